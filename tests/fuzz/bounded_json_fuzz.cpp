// Fuzz target of the bounded JSON parse under every outside face: any text is taken or refused
// without a throw or crash, and the verdict agrees with the library's plain parse of the same text
// measured afterwards (a text with a zero byte, where the plain parse stops, is always malformed): a
// document taken is the plain parse's, within both bounds, with the count of the text's values
// given (a repeated key counts each time); malformed text carries the plain parse's message; a
// refusal at a bound is one the text (when it parses) really passes.
//
// Input: one byte of bounds (low 3 bits: depth 0..7; next 3 bits: value bound 1 << 0..7 values,
// 7 meaning none; bit 6: keys count), then the text (at most 4 KiB, so the measuring
// callback parse stays short).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "stl/bounded_json.h"

namespace {

constexpr std::size_t kMaxInput = 4096;

struct Measure {
    std::size_t depth = 0;  // objects and arrays nested, the outermost at 1
    std::size_t values = 0; // every value of the text, and keys when asked
};

// The text's values as the library's parser with a callback sees them, one event each: a key seen
// twice in one object counts twice, though the document keeps only its last value.
Measure measure(char const* first, char const* last, bool keys, nlohmann::json& document)
{
    Measure m;
    std::size_t open = 0;
    using Event = nlohmann::json::parse_event_t;
    document = nlohmann::json::parse(first, last, [&](int, Event event, nlohmann::json&) {
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            ++m.values;
            m.depth = ++open > m.depth ? open : m.depth;
            break;
        case Event::object_end:
        case Event::array_end:
            --open;
            break;
        case Event::key:
            m.values += keys ? 1 : 0;
            break;
        case Event::value:
            ++m.values;
            break;
        }
        return true;
    });
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > kMaxInput + 1) {
        return 0;
    }
    using stl::parser::JsonBoundE;
    stl::parser::JsonBounds bounds;
    bounds.maxDepth = data[0] & 7u;
    unsigned const valueBits = (data[0] >> 3) & 7u;
    bounds.maxValues = valueBits == 7 ? std::numeric_limits<std::size_t>::max() : std::size_t{1} << valueBits;
    bounds.keysAreValues = (data[0] & 0x40u) != 0;
    char const* text = reinterpret_cast<char const*>(data + 1);
    stl::parser::BoundedJson const parsed = stl::parser::parseBoundedJson(text, text + size - 1, bounds);
    if ((parsed.result == JsonBoundE::Ok) != parsed.reason.empty()) {
        std::abort();
    }
    // The library's parser stops at a zero byte; the bounded parse refuses any text with one.
    if (std::memchr(text, 0, size - 1) != nullptr) {
        if (parsed.result != JsonBoundE::Malformed) {
            std::abort();
        }
        return 0;
    }

    nlohmann::json plain;
    std::string thrown;
    try {
        plain = nlohmann::json::parse(text, text + size - 1);
    } catch (nlohmann::json::exception const& e) {
        thrown = e.what();
    }
    Measure m;
    if (thrown.empty()) {
        nlohmann::json measured;
        m = measure(text, text + size - 1, bounds.keysAreValues, measured);
        if (measured != plain) {
            std::abort();
        }
    }
    switch (parsed.result) {
    case JsonBoundE::Ok:
        if (!thrown.empty() || parsed.value != plain || parsed.values != m.values || m.depth > bounds.maxDepth ||
            m.values > bounds.maxValues) {
            std::abort();
        }
        break;
    case JsonBoundE::Malformed:
        if (parsed.reason != thrown) {
            std::abort();
        }
        break;
    case JsonBoundE::TooDeep:
        if (thrown.empty() && m.depth <= bounds.maxDepth) {
            std::abort();
        }
        break;
    case JsonBoundE::TooManyValues:
        if (thrown.empty() && m.values <= bounds.maxValues) {
            std::abort();
        }
        break;
    }
    return 0;
}
