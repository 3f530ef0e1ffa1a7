#include "qelt/coordination/messages/station_messages.h"

#include "json_fields.h"

namespace qelt::coordination {

using nlohmann::json;
using namespace fields;

namespace {

bool readRole(json const& object, StationRoleE& role)
{
    uint8_t value = static_cast<uint8_t>(role);
    if (!readU8(object, "role", value)) {
        return false;
    }
    role = static_cast<StationRoleE>(value);
    return true;
}

} // namespace

json AuthChallengeMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["challenge"] = text(challenge);
    return out;
}

bool AuthChallengeMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readText(value, "challenge", challenge);
}

json AuthResponseMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["challenge"] = text(challenge);
    out["signed_challenge"] = text(signed_challenge);
    return out;
}

bool AuthResponseMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readText(value, "challenge", challenge) &&
           readText(value, "signed_challenge", signed_challenge);
}

json StationAnnounceMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["role"] = static_cast<uint64_t>(role);
    out["serial_number"] = text(serial_number);
    out["ip_address"] = text(ip_address);
    out["port"] = static_cast<uint64_t>(port);
    out["firmware_version"] = text(firmware_version);
    out["device_model"] = text(device_model);
    return out;
}

bool StationAnnounceMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readRole(value, role) &&
           readText(value, "serial_number", serial_number) && readText(value, "ip_address", ip_address) &&
           readU16(value, "port", port) && readText(value, "firmware_version", firmware_version) &&
           readText(value, "device_model", device_model);
}

json ConnectorCurrentStatus::serialize() const
{
    return json{
        {"connector_id", static_cast<uint64_t>(connector_id)},
        {"current_consumption_amps", number(current_consumption_amps)},
        {"requested_current_amps", number(requested_current_amps)},
        {"allocated_current_amps", number(allocated_current_amps)},
        {"max_current_amps", number(max_current_amps)},
        {"is_charging", is_charging},
    };
}

bool ConnectorCurrentStatus::deserialize(json const& value)
{
    return value.is_object() && readU32(value, "connector_id", connector_id) &&
           readFloat(value, "current_consumption_amps", current_consumption_amps) &&
           readFloat(value, "requested_current_amps", requested_current_amps) &&
           readFloat(value, "allocated_current_amps", allocated_current_amps) &&
           readFloat(value, "max_current_amps", max_current_amps) && readBool(value, "is_charging", is_charging);
}

json CurrentStatusReportMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["connectors"] = writeRecords(connectors);
    out["total_current_consumption_amps"] = number(total_current_consumption_amps);
    out["total_requested_current_amps"] = number(total_requested_current_amps);
    return out;
}

bool CurrentStatusReportMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value)) {
        return false;
    }
    readRecords<ConnectorCurrentStatus>(value, "connectors", connectors);
    return readFloat(value, "total_current_consumption_amps", total_current_consumption_amps) &&
           readFloat(value, "total_requested_current_amps", total_requested_current_amps);
}

json ConnectorCurrentAllocation::serialize() const
{
    return json{
        {"connector_id", static_cast<uint64_t>(connector_id)},
        {"allocated_current_amps", number(allocated_current_amps)},
    };
}

bool ConnectorCurrentAllocation::deserialize(json const& value)
{
    return value.is_object() && readU32(value, "connector_id", connector_id) &&
           readFloat(value, "allocated_current_amps", allocated_current_amps);
}

json CurrentAllocationMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["target_station_id"] = text(target_station_id);
    out["allocations"] = writeRecords(allocations);
    out["group_max_current_amps"] = number(group_max_current_amps);
    return out;
}

bool CurrentAllocationMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value) || !readText(value, "target_station_id", target_station_id)) {
        return false;
    }
    readRecords<ConnectorCurrentAllocation>(value, "allocations", allocations);
    return readFloat(value, "group_max_current_amps", group_max_current_amps);
}

json HeartbeatMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["role"] = static_cast<uint64_t>(role);
    out["authenticated"] = authenticated;
    out["uptime_seconds"] = static_cast<uint64_t>(uptime_seconds);
    out["active_connectors"] = static_cast<uint64_t>(active_connectors);
    return out;
}

bool HeartbeatMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readRole(value, role) &&
           readBool(value, "authenticated", authenticated) && readU32(value, "uptime_seconds", uptime_seconds) &&
           readU32(value, "active_connectors", active_connectors);
}

} // namespace qelt::coordination
