// Bounded JSON parsing: the nesting and value bounds as counted, refusals with their reason and
// the library's own exception, and a cost linear in the text whatever its shape.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parse_cost.h"
#include "stl/bounded_json.h"

namespace {

using stl::parser::BoundedJson;
using stl::parser::JsonBoundE;
using stl::parser::JsonBounds;
using stl::parser::parseBoundedJson;

BoundedJson parse(std::string const& text, JsonBounds const& bounds)
{
    return parseBoundedJson(text.data(), text.data() + text.size(), bounds);
}

JsonBounds bounds(std::size_t maxDepth, std::size_t maxValues = 1000, bool keysAreValues = false)
{
    JsonBounds b;
    b.maxDepth = maxDepth;
    b.maxValues = maxValues;
    b.keysAreValues = keysAreValues;
    return b;
}

std::string nested(std::size_t depth, std::string const& inner = "")
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Objects and arrays count a level each, numbers, strings and literals none; every value counts
// once, keys only when asked; the first value past a bound ends the pass, so what follows it is
// never read (the garbage after a refusal is not reported).
TEST(BoundedJson, BoundsAsCounted)
{
    struct Case {
        char const* name;
        std::string text;
        JsonBounds bounds;
        JsonBoundE result;
        std::size_t values;
    };
    Case const cases[] = {
        {"every kind of value", R"({"a":[1,-2,3.5,"s",true,null],"b":{}})", bounds(2), JsonBoundE::Ok, 9},
        {"keys counted", R"({"a":[1,-2,3.5,"s",true,null],"b":{}})", bounds(2, 1000, true), JsonBoundE::Ok, 11},
        {"a scalar alone", "42", bounds(0), JsonBoundE::Ok, 1},
        {"arrays at the depth", nested(64), bounds(64), JsonBoundE::Ok, 64},
        {"a scalar inside the deepest array adds no level", nested(64, "1"), bounds(64), JsonBoundE::Ok, 65},
        {"one array deeper", nested(65), bounds(64), JsonBoundE::TooDeep, 64},
        {"an object one level deeper", "[[{}]]", bounds(2), JsonBoundE::TooDeep, 2},
        {"deep, then the text breaks off", std::string(100000, '['), bounds(64), JsonBoundE::TooDeep, 64},
        {"values at the bound", "[1,2,3]", bounds(1, 4), JsonBoundE::Ok, 4},
        {"one value more", "[1,2,3]", bounds(1, 3), JsonBoundE::TooManyValues, 4},
        {"keys make it one more", R"({"a":1})", bounds(1, 2, true), JsonBoundE::TooManyValues, 3},
        {"keys left out", R"({"a":1})", bounds(1, 2), JsonBoundE::Ok, 2},
        // The document keeps a repeated key's last value, but the parse builds every one.
        {"a repeated key counts each time", R"({"a":[1,2],"a":3})", bounds(2), JsonBoundE::Ok, 5},
        {"a repeated key past the bound", R"({"a":[1,2],"a":3})", bounds(2, 4), JsonBoundE::TooManyValues, 5},
        {"too many, then garbage", "[1,2,3,4 oops", bounds(1, 2), JsonBoundE::TooManyValues, 3},
        {"empty text", "", bounds(64), JsonBoundE::Malformed, 0},
        {"trailing text", "{} x", bounds(64), JsonBoundE::Malformed, 1},
        {"a comment", "/* c */ {}", bounds(64), JsonBoundE::Malformed, 0},
        {"not UTF-8", "\"\xff\"", bounds(64), JsonBoundE::Malformed, 0},
        {"cut short", R"({"a":[1,2)", bounds(64), JsonBoundE::Malformed, 4},
        // The library's parser alone stops at a zero byte and accepts the text before it.
        {"a zero byte, then more", std::string(R"({"a":1})") + '\0' + "junk", bounds(64), JsonBoundE::Malformed, 0},
        {"a zero byte at the end", std::string(R"({"a":1})") + '\0', bounds(64), JsonBoundE::Malformed, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedJson const parsed = parse(c.text, c.bounds);
        EXPECT_EQ(parsed.result, c.result);
        EXPECT_EQ(parsed.values, c.values);
        EXPECT_EQ(parsed.reason.empty(), c.result == JsonBoundE::Ok);
        if (c.result == JsonBoundE::Ok) {
            EXPECT_EQ(parsed.value, nlohmann::json::parse(c.text));
        } else {
            EXPECT_TRUE(parsed.value.is_null());
        }
        EXPECT_EQ(parsed.malformed != nullptr, c.result == JsonBoundE::Malformed);
    }
}

// A refusal says which bound it met; malformed text carries what the library's parser throws for
// it, the same type and message.
TEST(BoundedJson, RefusalsCarryTheirReason)
{
    EXPECT_EQ(parse(nested(5), bounds(4)).reason, "nesting deeper than 4 levels");
    EXPECT_EQ(parse("[1,2]", bounds(4, 2)).reason, "more than 2 values");

    struct Case {
        char const* text;
        bool outOfRange; // else a parse_error
    };
    for (Case const& c : {Case{"{oops", false}, Case{"[1] [2]", false}, Case{"1e999", true}}) {
        SCOPED_TRACE(c.text);
        std::string thrown;
        try {
            nlohmann::json const value = nlohmann::json::parse(c.text);
        } catch (nlohmann::json::exception const& e) {
            thrown = e.what();
        }
        BoundedJson const parsed = parse(c.text, bounds(64));
        ASSERT_EQ(parsed.result, JsonBoundE::Malformed);
        EXPECT_EQ(parsed.reason, thrown);
        try {
            std::rethrow_exception(parsed.malformed);
        } catch (nlohmann::json::out_of_range const& e) {
            EXPECT_TRUE(c.outOfRange);
            EXPECT_EQ(e.what(), thrown);
        } catch (nlohmann::json::parse_error const& e) {
            EXPECT_FALSE(c.outOfRange);
            EXPECT_EQ(e.what(), thrown);
        }
    }
}

// The cost is linear in the text whatever its shape: objects, arrays or members side by side cost
// a few plain parses of the same text, not one walk of the container per value that ends.
TEST(BoundedJson, CostIsLinearWhateverTheShape)
{
    std::string members = "{";
    for (int i = 0; i < 65536; ++i) {
        members += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\":{}";
    }
    members += "}";
    std::string arrays = qelt::test::siblingObjects(131000);
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        arrays[i] = arrays[i] == '{' ? '[' : arrays[i] == '}' ? ']' : arrays[i];
    }
    struct Case {
        char const* name;
        std::string text;
    };
    for (Case const& c : {Case{"objects in an array", qelt::test::siblingObjects(131000)}, Case{"arrays in an array", arrays},
                          Case{"objects as members", members}}) {
        SCOPED_TRACE(c.name);
        JsonBounds const wide = bounds(64, 1u << 20, true);
        double const cost = qelt::test::costInPlainParses(c.text, [&] {
            EXPECT_EQ(parse(c.text, wide).result, JsonBoundE::Ok);
        });
        EXPECT_LT(cost, 10.0);
    }
}

} // namespace
