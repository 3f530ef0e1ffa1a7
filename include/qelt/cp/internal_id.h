#pragma once
// The station's own identifier of a configured thing (charging point, energy meter, RFID reader or card,
// authorization timer, history row).
//
// A random non-zero 32-bit number, unique among every identifier the process holds at one time whatever
// its kind, so the number alone names one thing. 0 means "no identifier" and is never drawn. In JSON it is
// an unsigned number; as text (HTTP paths, cloud commands, database columns, logs) its decimal digits.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>

#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/string.h"

namespace qelt {
namespace cp {

class InternalId {
public:
    constexpr InternalId() = default;
    constexpr explicit InternalId(uint32_t value) : m_value(value) {}

    constexpr uint32_t value() const { return m_value; }
    // false for 0, the "no identifier" value
    constexpr bool isValid() const { return m_value != 0; }

    // Draws a fresh identifier and enters it in the registry.
    static InternalId generate();
    // Enters an identifier loaded from storage or received from outside so generate() never draws it.
    // 0 is ignored; a value already held stays held (the registry is a set, not a count).
    static void reserve(InternalId const& id);
    // Removes an identifier whose thing was deleted; 0 and unknown values are ignored.
    static void release(InternalId const& id);
    // Decimal digits only, at most 4294967295; "0" gives the identifier 0. Anything else: no value.
    static stl::Optional<InternalId> fromString(stl::String const& text);

    stl::String toString() const;

    // Identifiers currently held. Callers that erase directly (removing a charging point or a board) hold
    // registryMutex() while they do; nothing else may be called with it held.
    static std::unordered_set<uint32_t>& registry();
    static stl::Mutex& registryMutex();

    friend constexpr bool operator==(InternalId const& a, InternalId const& b) { return a.m_value == b.m_value; }
    friend constexpr bool operator!=(InternalId const& a, InternalId const& b) { return a.m_value != b.m_value; }
    friend constexpr bool operator<(InternalId const& a, InternalId const& b) { return a.m_value < b.m_value; }
    friend constexpr bool operator>(InternalId const& a, InternalId const& b) { return a.m_value > b.m_value; }
    friend constexpr bool operator<=(InternalId const& a, InternalId const& b) { return a.m_value <= b.m_value; }
    friend constexpr bool operator>=(InternalId const& a, InternalId const& b) { return a.m_value >= b.m_value; }

private:
    uint32_t m_value = 0;
};

} // namespace cp
} // namespace qelt

namespace std {
template <>
struct hash<qelt::cp::InternalId> {
    size_t operator()(qelt::cp::InternalId const& id) const noexcept { return std::hash<uint32_t>()(id.value()); }
};
} // namespace std

// Log lines show the identifier as its decimal digits.
template <>
struct fmt::formatter<qelt::cp::InternalId> : fmt::formatter<uint32_t> {
    template <typename FormatContext>
    auto format(qelt::cp::InternalId const& id, FormatContext& ctx) const -> decltype(ctx.out())
    {
        return fmt::formatter<uint32_t>::format(id.value(), ctx);
    }
};
