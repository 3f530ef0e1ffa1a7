#include "qelt/cp/internal_id.h"

#include <cstdint>
#include <map>
#include <unordered_set>

#include <gtest/gtest.h>

namespace {

using qelt::cp::InternalId;

std::unordered_set<uint32_t> heldIds()
{
    stl::LockGuard<stl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry();
}

bool isHeld(uint32_t value) { return heldIds().count(value) != 0; }

// The text form is plain decimal digits within 32 bits; anything else has no identifier.
TEST(InternalIdTest, FromString)
{
    struct Case {
        char const* text;
        bool parses;
        uint32_t value;
    };
    Case const cases[] = {
        {"4294967295", true, 4294967295u},
        {"007", true, 7},
        {"0", true, 0},
        {"123456789", true, 123456789},
        {"4294967296", false, 0},
        {"99999999999999999999999", false, 0},
        {"18446744073709551617", false, 0}, // wraps to 1 in 64 bits
        {"-1", false, 0},
        {"+1", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"12a", false, 0},
        {"", false, 0},
    };
    for (Case const& c : cases) {
        stl::Optional<InternalId> const id = InternalId::fromString(stl::String(c.text));
        ASSERT_EQ(id.hasValue(), c.parses) << '"' << c.text << '"';
        if (c.parses) {
            EXPECT_EQ(id.value().value(), c.value) << '"' << c.text << '"';
        }
    }
}

// The text form is the number in decimal without sign or leading zeros, and parses back to itself.
TEST(InternalIdTest, ToStringRoundTrips)
{
    std::map<uint32_t, char const*> const cases = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967295u, "4294967295"}};
    for (auto const& c : cases) {
        stl::String const text = InternalId(c.first).toString();
        EXPECT_STREQ(text.c_str(), c.second);
        EXPECT_EQ(InternalId::fromString(text).value(), InternalId(c.first));
    }
}

// Log lines carry the identifier as its decimal digits.
TEST(InternalIdTest, FormatsAsDecimal)
{
    EXPECT_EQ(fmt::format("CP {}", InternalId(4000000000u)), "CP 4000000000");
}

// Identifiers are ordered and compared by their number.
TEST(InternalIdTest, OrderedByNumber)
{
    EXPECT_LT(InternalId(3), InternalId(70));
    EXPECT_EQ(InternalId(5), InternalId(5));
    EXPECT_NE(InternalId(5), InternalId(6));
    EXPECT_FALSE(InternalId().isValid());
    EXPECT_EQ(InternalId().value(), 0u);
}

// generate draws a non-zero value that nothing held before, and holds it from then on.
TEST(InternalIdTest, GenerateDrawsAFreeValueAndHoldsIt)
{
    for (int i = 0; i < 200; ++i) {
        std::unordered_set<uint32_t> const before = heldIds();
        InternalId const id = InternalId::generate();
        EXPECT_NE(id.value(), 0u);
        EXPECT_EQ(before.count(id.value()), 0u);
        EXPECT_TRUE(isHeld(id.value()));
        EXPECT_EQ(heldIds().size(), before.size() + 1);
    }
}

// A reserved identifier is held until released; the registry is a set, so one release frees a value
// however often it was reserved.
TEST(InternalIdTest, ReserveAndReleaseAreSetOperations)
{
    InternalId const id(123456);
    InternalId::reserve(id);
    EXPECT_TRUE(isHeld(123456));
    InternalId::reserve(id);
    size_t const size = heldIds().size();
    InternalId::release(id);
    EXPECT_FALSE(isHeld(123456));
    EXPECT_EQ(heldIds().size(), size - 1);
    // Releasing what is not held is silent.
    InternalId::release(id);
    EXPECT_FALSE(isHeld(123456));
}

// 0 is never held: reserving or releasing it changes nothing.
TEST(InternalIdTest, ZeroIsIgnored)
{
    std::unordered_set<uint32_t> const before = heldIds();
    InternalId::reserve(InternalId(0));
    EXPECT_EQ(heldIds(), before);
    InternalId::release(InternalId(0));
    EXPECT_EQ(heldIds(), before);
    EXPECT_FALSE(isHeld(0));
}

// The identifier is usable as the key of hashed containers.
TEST(InternalIdTest, Hashable)
{
    std::unordered_set<InternalId> ids;
    ids.insert(InternalId(1));
    ids.insert(InternalId(1));
    ids.insert(InternalId(2));
    EXPECT_EQ(ids.size(), 2u);
}

} // namespace
