#pragma once
// The messages of the master election and the group current budget, and the records they carry.
// Amounts of current are in amperes. GROUP_CONFIG_SYNC is accepted and logged, never sent.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/messages/coordination_message_base.h"
#include "stl/string.h"

namespace qelt::coordination {

// The reading of one group meter that a station reads on behalf of the group.
struct NodeReading {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    uint64_t meter_id = 0;
    float worst_phase_a = 0.0f; // the meter's largest signed phase current [A]
    bool valid = false;         // the meter is online
};

// One charging point as group current limiting sees it.
struct GroupChargingPointStatus {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    uint64_t internal_id = 0;
    stl::String name;
    float current_a = 0.0f; // charging current while charging, else 0 [A]
    bool charging = false;
    // Charging, or authorized with a vehicle connected; local only, never written.
    bool wantsCurrent = false;
};

// What the master grants one station.
struct StationPowerAllocation {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    stl::String station_id;
    float allocated_amps = 0.0f;
    bool pause_charging = false;
    float requested_amps = 0.0f;
    float consumption_amps = 0.0f;
    uint32_t priority = 0;
    bool is_charging = false;
    uint64_t binding_meter_id = 0; // meter whose limit held the station below its request; 0 = none
    uint64_t upstream_meter_id = 0;
    std::vector<GroupChargingPointStatus> charging_points;
};

// The grid meter settings of GROUP_CONFIG_SYNC; read by the message itself.
struct EnergymeterSyncConfig {
    nlohmann::json serialize() const;

    stl::String type;
    stl::String address;
    uint32_t poll_interval_ms = 1000;
    bool enabled = true;
};

class ElectionBroadcastMessage : public CoordinationMessageBase {
public:
    ElectionBroadcastMessage() : CoordinationMessageBase(MessageTypeE::ELECTION_BROADCAST) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    uint64_t selection_number = 0;
    uint32_t regeneration_index = 0;
    bool is_master = false;
};

class ElectionConflictMessage : public CoordinationMessageBase {
public:
    ElectionConflictMessage() : CoordinationMessageBase(MessageTypeE::ELECTION_CONFLICT) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    std::vector<stl::String> conflicting_station_ids; // in station-id order
    uint64_t conflicting_number = 0;
    uint32_t new_regeneration_index = 0;
};

class GroupSlaveStatusMessage : public CoordinationMessageBase {
public:
    GroupSlaveStatusMessage() : CoordinationMessageBase(MessageTypeE::GROUP_SLAVE_STATUS) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    uint32_t station_priority = 100; // lower is served first
    float min_required_amps = 6.0f;
    float requested_amps = 0.0f;
    float current_consumption_amps = 0.0f;
    uint32_t active_consumers = 0;
    bool is_charging = false;
    uint64_t upstream_meter_id = 0; // 0 = none
    std::vector<uint64_t> upstream_chain; // reserved; senders leave it empty
    std::vector<NodeReading> host_published_readings;
    std::vector<GroupChargingPointStatus> charging_points;
    // The master the sender follows; empty while it follows none, e.g. hearing two masters at once.
    // A master counts the sender as its slave only when this names it.
    stl::String master_station_id;
    // The sender follows none and says so: "master_station_id" is written empty. Without the key a
    // status comes from a station that knows nothing of masters named in statuses.
    bool follows_no_master = false;
    // The last allocation the sender applied from a master (that master's grant of each station it
    // listed, and its total): a station that cannot hear that master learns what it handed out.
    // Written only when applied_master_id is set.
    stl::String applied_master_id;
    float applied_total_amps = 0.0f;
    std::vector<StationPowerAllocation> applied_allocations;
};

class GroupPowerAllocationMessage : public CoordinationMessageBase {
public:
    GroupPowerAllocationMessage() : CoordinationMessageBase(MessageTypeE::GROUP_POWER_ALLOCATION) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    float total_available_amps = 0.0f; // 0 when no group maximum is set
    std::vector<StationPowerAllocation> allocations; // in station-id order
    uint64_t allocation_sequence = 0;
    // The meter-tree status, passed through; written only when not empty.
    nlohmann::json nodes = nlohmann::json::array();
};

class GroupConfigSyncMessage : public CoordinationMessageBase {
public:
    GroupConfigSyncMessage() : CoordinationMessageBase(MessageTypeE::GROUP_CONFIG_SYNC) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    uint32_t charging_strategy = 0;
    bool charging_restoration = false;
    float main_cb_current_max = 0.0f; // [A]
    uint32_t input_phase_count = 3;
    EnergymeterSyncConfig energymeter_config;
};

} // namespace qelt::coordination
