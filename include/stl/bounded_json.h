#pragma once
// JSON from outside, parsed within bounds of nesting and value count, in time linear in the text
// whatever its shape.
//
// A first pass over the text builds nothing: it counts the values and the nesting and stops at
// the first one past a bound. Only text that passed is parsed into a tree, by the library's plain
// parser. (The library's parser with a callback, the other way to bound a parse, walks the whole
// enclosing container after every object or array that ends: n objects side by side cost n * n / 2
// steps.)

#include <cstddef>
#include <exception>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace stl {
namespace parser {

struct JsonBounds {
    // Objects and arrays nested in one another, the outermost one at 1; a number, string or
    // literal adds no level.
    std::size_t maxDepth = 64;
    // Values: numbers, strings, literals, objects and arrays [values].
    std::size_t maxValues = std::numeric_limits<std::size_t>::max();
    // An object's keys count among the values too.
    bool keysAreValues = false;
};

enum class JsonBoundE {
    Ok,
    TooDeep,       // an object or array deeper than maxDepth
    TooManyValues, // more than maxValues values
    Malformed,     // not strict JSON (comments and trailing text included)
};

struct BoundedJson {
    JsonBoundE result = JsonBoundE::Malformed;
    nlohmann::json value;         // the document, for Ok only
    std::size_t values = 0;       // values counted: all of the text's for Ok (a key repeated in one object
                                  // counts each time, as the parse builds each), up to the refusal otherwise
    std::exception_ptr malformed; // for Malformed: what the library's parser throws for this text
                                  // (a parse_error, or an out_of_range for a number beyond a double)
    // Why the text was refused: "nesting deeper than N levels", "more than N values" or the
    // library's message; empty for Ok.
    std::string reason;
};

// `[first, last)` as strict JSON (no comments, nothing after the document) within `bounds`.
BoundedJson parseBoundedJson(char const* first, char const* last, JsonBounds const& bounds);

} // namespace parser
} // namespace stl
