#include "json_fields.h"

#include "../../device/record_json.h"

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

// A count takes only a JSON number: a flag where a count belongs is a message of the wrong kind.
template <typename T>
bool readCount(json const& object, char const* key, T& out)
{
    json const* value = find(object, key);
    if (value != nullptr && !value->is_number()) {
        return false;
    }
    return readUnsigned(object, key, out);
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
bool readCountU64(json const& object, char const* key, uint64_t& out) { return readCount(object, key, out); }
bool readCountU32(json const& object, char const* key, uint32_t& out) { return readCount(object, key, out); }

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
    return device::record_json::repairedUtf8(data, length);
}

json text(stl::String const& value)
{
    return json(validUtf8(value.c_str(), value.length()));
}

} // namespace qelt::coordination::fields
