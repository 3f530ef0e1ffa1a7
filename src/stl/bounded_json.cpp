#include "stl/bounded_json.h"

#include <cstring>

namespace stl {
namespace parser {

namespace {

using json = nlohmann::json;

// The library's event interface: every event returns whether the parse goes on, so the first value
// past a bound ends the pass. Nothing is built or kept.
class BoundCounter {
public:
    explicit BoundCounter(JsonBounds const& bounds) : m_bounds(bounds) {}

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, json::string_t const&) { return value(); }
    bool string(json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(); }
    bool key(json::string_t&) { return !m_bounds.keysAreValues || value(); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t, std::string const&, Exception const& error)
    {
        m_result = JsonBoundE::Malformed;
        m_malformed = std::make_exception_ptr(error);
        return false;
    }

    JsonBoundE result() const { return m_result; }
    std::size_t values() const { return m_values; }
    std::exception_ptr malformed() const { return m_malformed; }

private:
    bool value()
    {
        if (++m_values > m_bounds.maxValues) {
            m_result = JsonBoundE::TooManyValues;
            return false;
        }
        return true;
    }

    bool open()
    {
        if (++m_depth > m_bounds.maxDepth) {
            m_result = JsonBoundE::TooDeep;
            return false;
        }
        return value();
    }

    bool close()
    {
        --m_depth;
        return true;
    }

    JsonBounds const m_bounds;
    JsonBoundE m_result = JsonBoundE::Ok;
    std::size_t m_depth = 0;  // objects and arrays open at this point of the text
    std::size_t m_values = 0; // values so far
    std::exception_ptr m_malformed;
};

std::string messageOf(std::exception_ptr const& error)
{
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& e) {
        return e.what();
    }
}

} // namespace

BoundedJson parseBoundedJson(char const* first, char const* last, JsonBounds const& bounds)
{
    BoundedJson parsed;
    // The library's parser takes a zero byte for the end of the text and accepts whatever follows
    // it. No JSON text holds one (a string writes it escaped), so a text with one is malformed.
    if (void const* const zero = std::memchr(first, 0, static_cast<std::size_t>(last - first))) {
        std::size_t const at = static_cast<std::size_t>(static_cast<char const*>(zero) - first);
        parsed.result = JsonBoundE::Malformed;
        parsed.malformed = std::make_exception_ptr(json::parse_error::create(
            101, at + 1, "syntax error while parsing value - a zero byte at byte " + std::to_string(at + 1), nullptr));
        parsed.reason = messageOf(parsed.malformed);
        return parsed;
    }
    BoundCounter counter(bounds);
    json::sax_parse(first, last, &counter, json::input_format_t::json, true, false);
    parsed.result = counter.result();
    parsed.values = counter.values();
    parsed.malformed = counter.malformed();
    switch (parsed.result) {
    case JsonBoundE::Ok:
        // The same text the counting pass read to its end: this parse succeeds.
        parsed.value = json::parse(first, last, nullptr, true, false);
        break;
    case JsonBoundE::TooDeep:
        parsed.reason = "nesting deeper than " + std::to_string(bounds.maxDepth) + " levels";
        break;
    case JsonBoundE::TooManyValues:
        parsed.reason = "more than " + std::to_string(bounds.maxValues) + " values";
        break;
    case JsonBoundE::Malformed:
        parsed.reason = messageOf(parsed.malformed);
        break;
    }
    return parsed;
}

} // namespace parser
} // namespace stl
