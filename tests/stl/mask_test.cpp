#include "stl/mask.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    char const* secret;
    char const* masked;
};

// A masked text keeps the first and last 2 characters around "***", and only when at least half of the
// text stays hidden; the empty text stays empty.
TEST(MaskSecretTest, ShowsTwoCharactersAtEachEndOfLongEnoughTexts)
{
    MaskCase const cases[] = {
        {"", ""},
        {"A", "***"},
        {"0A1B", "***"},
        {"04A1B2C", "***"},              // 7 characters: showing 4 would reveal more than half
        {"04A1B2C3", "04***C3"},         // a 4-byte UID
        {"04A1B2C3D4E5F6", "04***F6"},   // a 7-byte UID
        {"idTag-with-20-chars!", "id***s!"},
    };
    for (MaskCase const& c : cases) {
        EXPECT_EQ(std::string(stl::maskSecret(stl::String(c.secret)).c_str()), c.masked) << c.secret;
    }
}

} // namespace
