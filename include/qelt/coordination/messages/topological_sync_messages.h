#pragma once
// The broadcast sync of a topological group: TOPOLOGICAL_SYNC_REQUEST asks the group for data
// sets, TOPOLOGICAL_SYNC_DATA carries one data set with its version. The payload records are read
// leniently: every key optional, a record element of the wrong kind left out of its list.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/messages/coordination_message_base.h"
#include "stl/string.h"

namespace qelt::coordination {

struct SyncRFIDCard {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    stl::String uid;
    stl::String name;
    uint64_t added_at = 0;  // [ms since the epoch]
    uint64_t expire_at = 0; // [ms since the epoch]
    bool active = true;
    bool expires = false;
};

struct SyncLEDColor {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    stl::String state; // LED state name
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

struct SyncLEDConfig {
    nlohmann::json serialize() const;
    // Reads up to the first key of the wrong kind; false then (the message stays readable).
    bool deserialize(nlohmann::json const& value);

    std::vector<SyncLEDColor> colors;
    uint8_t brightness_max = 100; // [%]
    bool brightness_auto = false;
};

struct SyncTimer {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    uint64_t id = 0;
    uint32_t start_hour = 0;
    uint32_t start_minute = 0;
    uint32_t stop_hour = 0;
    uint32_t stop_minute = 0;
    uint8_t day_of_week = 0;
    bool enable = true;
};

struct SyncDeviceConfig {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    bool auto_authorize = false;
    stl::String charging_strategy;
    uint32_t phase_count = 3;
    uint32_t grid_frequency = 50; // [Hz]
    uint32_t grid_voltage = 230;  // [V]
};

struct SyncDisplayContentItem {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    stl::String name;
    stl::String mime_type;
    stl::String url;
    uint64_t size = 0; // [bytes]
    stl::String checksum;
};

struct SyncDisplayContent {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    std::vector<SyncDisplayContentItem> items;
    uint32_t display_time_sec = 10; // [s]
};

class TopologicalSyncRequestMessage : public CoordinationMessageBase {
public:
    TopologicalSyncRequestMessage() : CoordinationMessageBase(MessageTypeE::TOPOLOGICAL_SYNC_REQUEST) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    std::vector<SyncDataTypeE> requested_types; // unknown names read as NONE
    bool request_full_sync = false;
};

class TopologicalSyncDataMessage : public CoordinationMessageBase {
public:
    TopologicalSyncDataMessage() : CoordinationMessageBase(MessageTypeE::TOPOLOGICAL_SYNC_DATA) {}
    // The payload key of data_type only ("rfid_cards", "led_config", "timers", "device_config",
    // "display_content"); none for any other type.
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    SyncDataTypeE data_type = SyncDataTypeE::NONE;
    uint64_t sync_version = 0;
    bool is_full_sync = false; // replaces the whole set and bypasses the version check
    bool is_last_chunk = true;
    uint32_t chunk_index = 0;
    uint32_t total_chunks = 1;

    std::vector<SyncRFIDCard> rfid_cards;
    SyncLEDConfig led_config;
    std::vector<SyncTimer> timers;
    SyncDeviceConfig device_config;
    SyncDisplayContent display_content;
};

} // namespace qelt::coordination
