#pragma once
// JSON helpers of the station records (settings, identity, group settings).
//
// Texts cross into JSON in both directions through these helpers. The JSON writer refuses bytes
// that are not UTF-8, and a record's texts may come from anywhere (a peer's document built from
// binary data, an identity file), so every text is repaired on its way in and on its way out:
// each byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace device {
namespace record_json {

// Length of the well-formed UTF-8 sequence at data[0] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there.
inline std::size_t utf8SequenceLength(unsigned char const* data, std::size_t available)
{
    unsigned char const lead = data[0];
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0; // overlong below U+0800
        } else if (lead == 0xED) {
            high = 0x9F; // surrogates U+D800..U+DFFF
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90; // overlong below U+10000
        } else if (lead == 0xF4) {
            high = 0x8F; // above U+10FFFF
        }
    } else {
        return 0;
    }
    if (available < length || data[1] < low || data[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (data[i] < 0x80 || data[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

inline bool isValidUtf8(char const* data, std::size_t size)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(data);
    for (std::size_t i = 0; i < size;) {
        std::size_t const length = utf8SequenceLength(bytes + i, size - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string repairedUtf8(char const* data, std::size_t size)
{
    auto const* bytes = reinterpret_cast<unsigned char const*>(data);
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size;) {
        std::size_t const length = utf8SequenceLength(bytes + i, size - i);
        if (length == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(data + i, length);
            i += length;
        }
    }
    return out;
}

// The member `key` of an object; nullptr when `document` is no object or lacks the key.
inline nlohmann::json const* find(nlohmann::json const& document, char const* key)
{
    if (!document.is_object()) {
        return nullptr;
    }
    auto const it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

inline bool has(nlohmann::json const& document, char const* key) { return find(document, key) != nullptr; }

// A non-negative JSON integer. Parsing text stores those as unsigned; a document built in code may
// hold them as signed integers, which count the same.
inline bool isUnsigned(nlohmann::json const& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// The JSON library's narrowing of an integer: the low bits of its two's-complement value.
inline uint64_t integerBits(nlohmann::json const& value)
{
    return value.is_number_unsigned() ? value.get<uint64_t>() : static_cast<uint64_t>(value.get<int64_t>());
}

// A floating number truncated toward zero into [0, limit]; false when it lies outside (a plain
// conversion would be undefined there).
inline bool truncatedInRange(double number, double limitExclusive, uint64_t& out)
{
    if (!(number > -1.0) || !(number < limitExclusive)) {
        return false;
    }
    out = static_cast<uint64_t>(number);
    return true;
}

// A JSON number as a 32-bit float; false for a value beyond the float range.
inline bool toFloat(nlohmann::json const& value, float& out)
{
    double const number = value.get<double>();
    if (!std::isfinite(number) || std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
        return false;
    }
    out = static_cast<float>(number);
    return true;
}

// The text of a JSON string; `repaired` tells whether invalid bytes had to be replaced.
inline stl::String toText(nlohmann::json const& value, bool& repaired)
{
    std::string const& text = value.get_ref<std::string const&>();
    repaired = !isValidUtf8(text.data(), text.size());
    if (!repaired) {
        return stl::String(text.c_str(), text.size());
    }
    std::string const fixed = repairedUtf8(text.data(), text.size());
    return stl::String(fixed.c_str(), fixed.size());
}

// A text as a JSON string that the writer always accepts.
inline nlohmann::json text(stl::String const& value)
{
    if (isValidUtf8(value.c_str(), value.length())) {
        return nlohmann::json(std::string(value.c_str(), value.length()));
    }
    return nlohmann::json(repairedUtf8(value.c_str(), value.length()));
}

inline nlohmann::json text(stl::Parameter<stl::String> const& field) { return text(field.get()); }

} // namespace record_json
} // namespace device
} // namespace qelt
