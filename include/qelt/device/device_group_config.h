#pragma once
// The station's settings for working with the other stations of its site: its topological and
// energy groups, the master and discovery switches, the group current budget, fixed peer addresses
// and the shared group key. The JSON form is the configuration section "group"; every key is the
// field's name.
//
// A plain value: copies carry every value and every changed flag. The group key is a secret: it
// is never logged, and serialize() writes it only when asked (the configuration file).

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {

class DeviceGroupConfig {
public:
    DeviceGroupConfig() = default;
    DeviceGroupConfig(DeviceGroupConfig const&) = default;
    DeviceGroupConfig(DeviceGroupConfig&&) = default;
    DeviceGroupConfig& operator=(DeviceGroupConfig const&) = default;
    DeviceGroupConfig& operator=(DeviceGroupConfig&&) = default;
    ~DeviceGroupConfig() = default;

    // The fourteen keys other than "group_auth_key" always; that one (also when empty) only with
    // `includeKey`.
    nlohmann::json serialize(bool includeKey) const;

    // Applies the keys that are present onto the current values; absent keys and values of the
    // wrong type leave their fields alone. The group ids take any JSON number; any other value
    // there ends the read with ParserError, the fields read before it keeping their new values.
    // "static_peers", when an array, replaces the list with its entries that are a host name or an
    // IP literal with an optional port; other entries are dropped with a warning.
    stl::ErrorE deserialize(nlohmann::json const& document);

    // stations sharing data sets and display state
    stl::Parameter<uint64_t> topological_group_id{0};
    // stations sharing one current budget
    stl::Parameter<uint64_t> energy_group_id{0};
    stl::Parameter<bool> is_master{false};
    stl::Parameter<bool> discovery_enabled{true};
    stl::Parameter<bool> group_current_limit_enabled{false};
    // this station's priority within the group budget
    stl::Parameter<uint32_t> station_priority{100};
    stl::Parameter<uint32_t> update_interval_ms{10000};  // master's reallocation interval [ms]
    stl::Parameter<uint32_t> failover_timeout_ms{30000}; // silence of the master before an election [ms]
    stl::Parameter<uint32_t> slave_timeout_ms{10000};    // silence after which the master drops a station [ms]
    stl::Parameter<bool> group_max_current_enabled{false};
    stl::Parameter<uint32_t> group_max_current_amps{0}; // cap of the group's total current [A]
    stl::Parameter<stl::String> transient_reserve_unit{stl::String("percent")};
    stl::Parameter<uint32_t> transient_reserve_value{7}; // reserve held back, in transient_reserve_unit
    // peers that coordination dials itself: "host" or "host:port" ("[v6]:port" for IPv6 with a port)
    std::vector<stl::String> static_peers;
    // PEM text of an ML-DSA-65 private key or of the public key only; empty: none
    stl::Parameter<stl::String> group_auth_key;
};

// Whether `address` is a host name (RFC 1123 labels) or an IP literal, optionally followed by ":"
// and a port 1..65535; an IPv6 literal with a port stands in square brackets.
bool isValidPeerAddress(stl::String const& address);

} // namespace qelt
