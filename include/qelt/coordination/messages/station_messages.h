#pragma once
// The station-level coordination messages: the challenge handshake, the announce, the heartbeat
// and the per-connector current report and allocation (received, never sent by this station, but
// written in full so that they can be).

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/messages/coordination_message_base.h"
#include "stl/string.h"

namespace qelt::coordination {

class AuthChallengeMessage : public CoordinationMessageBase {
public:
    AuthChallengeMessage() : CoordinationMessageBase(MessageTypeE::AUTH_CHALLENGE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    stl::String challenge; // 32 random bytes in base64 (44 characters)
};

class AuthResponseMessage : public CoordinationMessageBase {
public:
    AuthResponseMessage() : CoordinationMessageBase(MessageTypeE::AUTH_RESPONSE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    stl::String challenge;        // the challenge answered, unchanged
    stl::String signed_challenge; // base64 signature of the challenge's decoded bytes
};

class StationAnnounceMessage : public CoordinationMessageBase {
public:
    StationAnnounceMessage() : CoordinationMessageBase(MessageTypeE::STATION_ANNOUNCE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    StationRoleE role = StationRoleE::SLAVE;
    stl::String serial_number;
    stl::String ip_address; // left empty: receivers take the connection's address
    uint16_t port = 25433;  // the sender's websocket port
    stl::String firmware_version;
    stl::String device_model;
};

struct ConnectorCurrentStatus {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    uint32_t connector_id = 0;
    float current_consumption_amps = 0.0f;
    float requested_current_amps = 0.0f;
    float allocated_current_amps = 0.0f;
    float max_current_amps = 0.0f;
    bool is_charging = false;
};

class CurrentStatusReportMessage : public CoordinationMessageBase {
public:
    CurrentStatusReportMessage() : CoordinationMessageBase(MessageTypeE::CURRENT_STATUS_REPORT) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    std::vector<ConnectorCurrentStatus> connectors;
    float total_current_consumption_amps = 0.0f; // [A]
    float total_requested_current_amps = 0.0f;   // [A]
};

struct ConnectorCurrentAllocation {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    uint32_t connector_id = 0;
    float allocated_current_amps = 0.0f;
};

class CurrentAllocationMessage : public CoordinationMessageBase {
public:
    CurrentAllocationMessage() : CoordinationMessageBase(MessageTypeE::CURRENT_ALLOCATION) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    stl::String target_station_id;
    std::vector<ConnectorCurrentAllocation> allocations;
    float group_max_current_amps = 0.0f; // [A]
};

class HeartbeatMessage : public CoordinationMessageBase {
public:
    HeartbeatMessage() : CoordinationMessageBase(MessageTypeE::HEARTBEAT) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    StationRoleE role = StationRoleE::SLAVE;
    bool authenticated = true;
    uint32_t uptime_seconds = 0;
    uint32_t active_connectors = 0;
};

} // namespace qelt::coordination
