// Reading a network meter's answer: bounded in size and nesting, in time linear in its size.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/energymeter/network/base.h"
#include "parse_cost.h"

namespace {

using stl::driver::energymeter::EnergymeterNetworkBase;

// An answer of the largest size taken (1 MiB) made of empty objects side by side is read in time
// linear in its size: a few plain parses of the same text, not one walk of the array per object.
// Beside it, the bounds that refuse an answer, each with its own error.
TEST(NetworkMeterAnswer, SiblingObjectsCostLinearTime)
{
    std::string const answer = qelt::test::siblingObjects(EnergymeterNetworkBase::kMaxBodyBytes / 3);
    ASSERT_LE(answer.size(), EnergymeterNetworkBase::kMaxBodyBytes);
    double const cost = qelt::test::costInPlainParses(answer, [&] {
        EXPECT_EQ(EnergymeterNetworkBase::parseBounded(answer).size(), EnergymeterNetworkBase::kMaxBodyBytes / 3);
    });
    EXPECT_LT(cost, 10.0);

    std::string const deepest(EnergymeterNetworkBase::kMaxJsonDepth, '[');
    EXPECT_NO_THROW(EnergymeterNetworkBase::parseBounded(deepest + "1" + std::string(deepest.size(), ']')));
    EXPECT_THROW(EnergymeterNetworkBase::parseBounded("[" + deepest + std::string(deepest.size() + 1, ']')),
                 std::length_error);
    EXPECT_THROW(EnergymeterNetworkBase::parseBounded("[" + std::string(EnergymeterNetworkBase::kMaxBodyBytes, ' ') + "]"),
                 std::length_error);
    EXPECT_THROW(EnergymeterNetworkBase::parseBounded("{\"a\":"), nlohmann::json::parse_error);
    EXPECT_THROW(EnergymeterNetworkBase::parseBounded("1e999"), nlohmann::json::out_of_range);
}

} // namespace
