#pragma once
// Reading and writing the fields of coordination messages and their records.
//
// Every key is optional: an absent key leaves the field as it is. A present key whose value is of
// the wrong kind makes the read fail (false); the caller stops there. Numbers: any JSON number
// kind fits an integer or float field, a boolean reads as 0 or 1; integers keep their low bits,
// fractions are cut toward zero, and a value no field of that width can hold (a float beyond
// the range) is of the wrong kind. Texts: only strings. Flags: only booleans.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "stl/string.h"

namespace qelt::coordination::fields {

using json = nlohmann::json;

// The member `key` of `object`, or null when `object` is no object or has no such member.
json const* find(json const& object, char const* key);

bool readU64(json const& object, char const* key, uint64_t& out);
bool readU32(json const& object, char const* key, uint32_t& out);
bool readU16(json const& object, char const* key, uint16_t& out);
bool readU8(json const& object, char const* key, uint8_t& out);
// Counts (sizes, indexes, totals): as above, but only a JSON number reads; a boolean fails.
bool readCountU64(json const& object, char const* key, uint64_t& out);
bool readCountU32(json const& object, char const* key, uint32_t& out);
bool readFloat(json const& object, char const* key, float& out);
bool readBool(json const& object, char const* key, bool& out);
bool readText(json const& object, char const* key, stl::String& out);

// One value, as above (no key lookup).
bool toU64(json const& value, uint64_t& out);
bool toText(json const& value, stl::String& out);

// A JSON string of `value`; bytes that are not well-formed UTF-8 are replaced by U+FFFD, so a
// message built from a local text can always be written out.
json text(stl::String const& value);
std::string validUtf8(char const* data, std::size_t length);

// A 32-bit float written as the JSON number of the same value widened to double.
inline json number(float value) { return json(static_cast<double>(value)); }

} // namespace qelt::coordination::fields

namespace qelt::coordination::fields {

// A list of records under `key`: a value that is no array leaves the list as it is; an array
// replaces it with the elements that read as a fresh record (the others are left out).
template <typename Record, typename List>
void readRecords(json const& object, char const* key, List& out)
{
    json const* value = find(object, key);
    if (value == nullptr || !value->is_array()) {
        return;
    }
    out.clear();
    for (json const& element : *value) {
        Record record;
        if (record.deserialize(element)) {
            out.push_back(record);
        }
    }
}

template <typename List>
json writeRecords(List const& list)
{
    json out = json::array();
    for (auto const& record : list) {
        out.push_back(record.serialize());
    }
    return out;
}

} // namespace qelt::coordination::fields
