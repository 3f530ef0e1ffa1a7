#include <gtest/gtest.h>

#include "stl/error.h"

// Codes outside 1..87 have no name; the ends of the table keep theirs.
TEST(ErrorNames, TableEndsAndOutOfRange)
{
    struct Case { int value; char const* name; };
    Case const cases[] = {
        {0, "Unknown"}, {1, "Ok"}, {14, "ItemAlreadyExists"}, {84, "Timeout"},
        {87, "NotConfigSynced"}, {88, "Unknown"}, {100000, "Unknown"}, {-1, "Unknown"},
    };
    for (auto const& c : cases) {
        EXPECT_STREQ(stlErrorToString(static_cast<stl::ErrorE>(c.value)), c.name) << c.value;
    }
}
