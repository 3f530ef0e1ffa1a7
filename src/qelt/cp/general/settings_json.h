#pragma once
// Merge readers of the charging-point settings records: a key that is missing or holds another JSON
// type leaves the field as it was; only a value of the accepted type is assigned, through set().

#include <cstdint>

#include <nlohmann/json.hpp>

#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace cp {
namespace general {
namespace settings_json {

// A non-negative JSON integer. Text parsing stores those as unsigned; a document built in code may
// hold them as signed integers.
inline bool isUnsigned(nlohmann::json const& value)
{
    return value.is_number_integer() && (value.is_number_unsigned() || value.get<int64_t>() >= 0);
}

inline nlohmann::json const* find(nlohmann::json const& document, char const* key)
{
    auto const it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

// The value of an unsigned key, or nullptr when it is missing or not a non-negative integer.
inline nlohmann::json const* findUnsigned(nlohmann::json const& document, char const* key)
{
    nlohmann::json const* value = find(document, key);
    return value != nullptr && isUnsigned(*value) ? value : nullptr;
}

// Larger numbers keep their low 32 bits.
inline uint32_t toUnsigned32(nlohmann::json const& value)
{
    return static_cast<uint32_t>(value.get<uint64_t>());
}

inline void readText(nlohmann::json const& document, char const* key, stl::Parameter<stl::String>& field)
{
    nlohmann::json const* value = find(document, key);
    if (value != nullptr && value->is_string()) {
        std::string const& text = value->get_ref<std::string const&>();
        field.set(stl::String(text.c_str(), text.size()));
    }
}

inline void readBool(nlohmann::json const& document, char const* key, stl::Parameter<bool>& field)
{
    nlohmann::json const* value = find(document, key);
    if (value != nullptr && value->is_boolean()) {
        field.set(value->get<bool>());
    }
}

inline void readUnsigned(nlohmann::json const& document, char const* key, stl::Parameter<uint32_t>& field)
{
    nlohmann::json const* value = findUnsigned(document, key);
    if (value != nullptr) {
        field.set(toUnsigned32(*value));
    }
}

inline void readUnsigned(nlohmann::json const& document, char const* key, stl::Parameter<uint64_t>& field)
{
    nlohmann::json const* value = findUnsigned(document, key);
    if (value != nullptr) {
        field.set(value->get<uint64_t>());
    }
}

inline void readFloat(nlohmann::json const& document, char const* key, stl::Parameter<float>& field)
{
    nlohmann::json const* value = find(document, key);
    if (value != nullptr && value->is_number()) {
        field.set(static_cast<float>(value->get<double>()));
    }
}

inline nlohmann::json text(stl::Parameter<stl::String> const& field)
{
    return nlohmann::json(std::string(field.get().c_str(), field.get().length()));
}

// The float widened to double, so 0.3f is written as 0.30000001192092896.
inline nlohmann::json number(stl::Parameter<float> const& field)
{
    return nlohmann::json(static_cast<double>(field.get()));
}

inline nlohmann::json number(stl::Parameter<uint32_t> const& field)
{
    return nlohmann::json(static_cast<uint64_t>(field.get()));
}

inline nlohmann::json number(stl::Parameter<uint64_t> const& field)
{
    return nlohmann::json(field.get());
}

} // namespace settings_json
} // namespace general
} // namespace cp
} // namespace qelt
