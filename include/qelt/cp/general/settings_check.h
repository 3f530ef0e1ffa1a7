#pragma once
// The check of a change to a charging point's settings before any of it is applied or stored: a
// value the station would read back differently (a number cut to 32 bits, a price that becomes
// infinite) or, for a change stored as it is, a key of another JSON type than the one every reader
// of the entry takes.

#include <string>

#include <nlohmann/json.hpp>

namespace qelt {
namespace cp {
namespace general {

enum class SettingsCheckE {
    // Keys of another JSON type are skipped by the records' readers: only numbers of the right
    // kind are checked for their range.
    RangeOnly,
    // The change is also written into the stored entry, whose readers at the next start refuse a
    // key of another type: every known key must have its type (an integer key a JSON integer).
    TypesAndRange,
};

// Why `change` is refused ("\"priority\" must be ..."), or empty when every key it holds reads. A
// change that is not an object is the caller's to refuse. Unknown keys are not looked at.
std::string refusedSettingsKey(nlohmann::json const& change, SettingsCheckE check);

} // namespace general
} // namespace cp
} // namespace qelt
