#include "json_fields.h"

#include <cmath>
#include <limits>

namespace qelt::coordination::fields {

namespace {

constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr double kTwoPow63 = 9223372036854775808.0;

// Any number or boolean as the low 64 bits of its whole value.
bool numberBits(json const& value, uint64_t& out)
{
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
        return true;
    }
    if (value.is_number_unsigned()) {
        out = value.get<uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {
        out = static_cast<uint64_t>(value.get<int64_t>());
        return true;
    }
    if (value.is_number_float()) {
        double const whole = std::trunc(value.get<double>());
        if (!std::isfinite(whole) || whole >= kTwoPow64 || whole < -kTwoPow63) {
            return false;
        }
        out = whole < 0 ? static_cast<uint64_t>(static_cast<int64_t>(whole)) : static_cast<uint64_t>(whole);
        return true;
    }
    return false;
}

template <typename T>
bool readUnsigned(json const& object, char const* key, T& out)
{
    json const* value = find(object, key);
    if (value == nullptr) {
        return true;
    }
    uint64_t bits = 0;
    if (!numberBits(*value, bits)) {
        return false;
    }
    out = static_cast<T>(bits);
    return true;
}

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes), 0 when there is none.
std::size_t sequenceLength(unsigned char const* p, std::size_t left)
{
    unsigned char const lead = p[0];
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
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing past U+10FFFF
        }
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace

json const* find(json const& object, char const* key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool toU64(json const& value, uint64_t& out)
{
    return numberBits(value, out);
}

bool toText(json const& value, stl::String& out)
{
    if (!value.is_string()) {
        return false;
    }
    std::string const& s = value.get_ref<std::string const&>();
    out = stl::String(s.c_str(), s.size());
    return true;
}

bool readU64(json const& object, char const* key, uint64_t& out) { return readUnsigned(object, key, out); }
bool readU32(json const& object, char const* key, uint32_t& out) { return readUnsigned(object, key, out); }
bool readU16(json const& object, char const* key, uint16_t& out) { return readUnsigned(object, key, out); }
bool readU8(json const& object, char const* key, uint8_t& out) { return readUnsigned(object, key, out); }

bool readFloat(json const& object, char const* key, float& out)
{
    json const* value = find(object, key);
    if (value == nullptr) {
        return true;
    }
    if (value->is_boolean()) {
        out = value->get<bool>() ? 1.0f : 0.0f;
        return true;
    }
    if (value->is_number_unsigned()) {
        out = static_cast<float>(value->get<uint64_t>());
        return true;
    }
    if (value->is_number_integer()) {
        out = static_cast<float>(value->get<int64_t>());
        return true;
    }
    if (value->is_number_float()) {
        double const d = value->get<double>();
        if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
            return false;
        }
        out = static_cast<float>(d);
        return true;
    }
    return false;
}

bool readBool(json const& object, char const* key, bool& out)
{
    json const* value = find(object, key);
    if (value == nullptr) {
        return true;
    }
    if (!value->is_boolean()) {
        return false;
    }
    out = value->get<bool>();
    return true;
}

bool readText(json const& object, char const* key, stl::String& out)
{
    json const* value = find(object, key);
    return value == nullptr || toText(*value, out);
}

std::string validUtf8(char const* data, std::size_t length)
{
    std::string out;
    out.reserve(length);
    auto const* bytes = reinterpret_cast<unsigned char const*>(data);
    std::size_t i = 0;
    while (i < length) {
        std::size_t const n = sequenceLength(bytes + i, length - i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(data + i, n);
        i += n;
    }
    return out;
}

json text(stl::String const& value)
{
    return json(validUtf8(value.c_str(), value.length()));
}

} // namespace qelt::coordination::fields
