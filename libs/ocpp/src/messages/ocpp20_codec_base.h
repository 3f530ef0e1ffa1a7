#pragma once
// Readers and writers of the field values of the OCPP 2.0.1 codec (ocpp20_codec.cpp).

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ocpp/messages/ocpp20/ocpp20_codec.h"
#include "ocpp/types/datetime.h"
#include "ocpp/types/optional.h"

namespace ocpp::messages::ocpp20::detail {

inline nlohmann::json write(std::string const& value) { return value; }
inline nlohmann::json write(int value) { return value; }
inline nlohmann::json write(double value) { return value; }
inline nlohmann::json write(bool value) { return value; }
inline nlohmann::json write(ocpp::types::DateTime const& value) { return value.str(); }
template <typename T>
nlohmann::json write(T const& value);
template <typename T>
nlohmann::json write(std::vector<T> const& values);

template <typename T>
nlohmann::json write(T const& value)
{
    return toJson(value);
}

template <typename T>
nlohmann::json write(std::vector<T> const& values)
{
    nlohmann::json array = nlohmann::json::array();
    for (auto const& v : values) {
        array.push_back(write(v));
    }
    return array;
}

inline bool read(nlohmann::json const& json, std::string& out)
{
    if (!json.is_string()) {
        return false;
    }
    out = json.get<std::string>();
    return true;
}

// An integer of the standard is 32 bits; a float with an integral value counts as an integer
// (JSON knows no difference), and the range is checked before converting.
inline bool read(nlohmann::json const& json, int& out)
{
    constexpr double kMin = static_cast<double>(std::numeric_limits<int32_t>::min());
    constexpr double kMax = static_cast<double>(std::numeric_limits<int32_t>::max());
    if (json.is_number_unsigned()) {
        uint64_t const v = json.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    if (json.is_number_integer()) {
        int64_t const v = json.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    if (json.is_number_float()) {
        double const v = json.get<double>();
        if (!std::isfinite(v) || v != std::floor(v) || v < kMin || v > kMax) {
            return false;
        }
        out = static_cast<int>(v);
        return true;
    }
    return false;
}

inline bool read(nlohmann::json const& json, double& out)
{
    if (!json.is_number()) {
        return false;
    }
    out = json.get<double>();
    return true;
}

inline bool read(nlohmann::json const& json, bool& out)
{
    if (!json.is_boolean()) {
        return false;
    }
    out = json.get<bool>();
    return true;
}

inline bool read(nlohmann::json const& json, ocpp::types::DateTime& out)
{
    return json.is_string() && out.assign(json.get_ref<std::string const&>());
}

template <typename T>
bool read(nlohmann::json const& json, T& out);
template <typename T>
bool read(nlohmann::json const& json, std::vector<T>& out);

template <typename T>
bool read(nlohmann::json const& json, T& out)
{
    return fromJson(json, out);
}

template <typename T>
bool read(nlohmann::json const& json, std::vector<T>& out)
{
    if (!json.is_array()) {
        return false;
    }
    out.clear();
    out.reserve(json.size());
    for (auto const& item : json) {
        T value{};
        if (!read(item, value)) {
            return false;
        }
        out.push_back(std::move(value));
    }
    return true;
}

template <typename T>
bool readRequired(nlohmann::json const& json, char const* name, T& out)
{
    auto const it = json.find(name);
    return it != json.end() && read(*it, out);
}

template <typename T>
bool readOptional(nlohmann::json const& json, char const* name, ocpp::types::Optional<T>& out)
{
    auto const it = json.find(name);
    if (it == json.end()) {
        out.reset();
        return true;
    }
    T value{};
    if (!read(*it, value)) {
        return false;
    }
    out = std::move(value);
    return true;
}

} // namespace ocpp::messages::ocpp20::detail
