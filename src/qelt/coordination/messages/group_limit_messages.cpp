#include "qelt/coordination/messages/group_limit_messages.h"

#include "json_fields.h"

namespace qelt::coordination {

using nlohmann::json;
using namespace fields;

json NodeReading::serialize() const
{
    return json{{"meter_id", meter_id}, {"worst_phase_a", number(worst_phase_a)}, {"valid", valid}};
}

bool NodeReading::deserialize(json const& value)
{
    return value.is_object() && readU64(value, "meter_id", meter_id) &&
           readFloat(value, "worst_phase_a", worst_phase_a) && readBool(value, "valid", valid);
}

json GroupChargingPointStatus::serialize() const
{
    return json{{"internal_id", internal_id}, {"name", text(name)}, {"current_a", number(current_a)},
                {"charging", charging}};
}

bool GroupChargingPointStatus::deserialize(json const& value)
{
    return value.is_object() && readU64(value, "internal_id", internal_id) && readText(value, "name", name) &&
           readFloat(value, "current_a", current_a) && readBool(value, "charging", charging);
}

json StationPowerAllocation::serialize() const
{
    return json{
        {"station_id", text(station_id)},
        {"allocated_amps", number(allocated_amps)},
        {"pause_charging", pause_charging},
        {"requested_amps", number(requested_amps)},
        {"consumption_amps", number(consumption_amps)},
        {"priority", static_cast<uint64_t>(priority)},
        {"is_charging", is_charging},
        {"binding_meter_id", binding_meter_id},
        {"upstream_meter_id", upstream_meter_id},
        {"charging_points", writeRecords(charging_points)},
    };
}

bool StationPowerAllocation::deserialize(json const& value)
{
    if (!value.is_object()) {
        return false;
    }
    readRecords<GroupChargingPointStatus>(value, "charging_points", charging_points);
    return readText(value, "station_id", station_id) && readFloat(value, "allocated_amps", allocated_amps) &&
           readBool(value, "pause_charging", pause_charging) && readFloat(value, "requested_amps", requested_amps) &&
           readFloat(value, "consumption_amps", consumption_amps) && readU32(value, "priority", priority) &&
           readBool(value, "is_charging", is_charging) && readU64(value, "binding_meter_id", binding_meter_id) &&
           readU64(value, "upstream_meter_id", upstream_meter_id);
}

json EnergymeterSyncConfig::serialize() const
{
    return json{{"type", text(type)},
                {"address", text(address)},
                {"poll_interval_ms", static_cast<uint64_t>(poll_interval_ms)},
                {"enabled", enabled}};
}

json ElectionBroadcastMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["selection_number"] = selection_number;
    out["regeneration_index"] = static_cast<uint64_t>(regeneration_index);
    out["is_master"] = is_master;
    return out;
}

bool ElectionBroadcastMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readU64(value, "selection_number", selection_number) &&
           readU32(value, "regeneration_index", regeneration_index) && readBool(value, "is_master", is_master);
}

json ElectionConflictMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    json ids = json::array();
    for (stl::String const& id : conflicting_station_ids) {
        ids.push_back(text(id));
    }
    out["conflicting_station_ids"] = std::move(ids);
    out["conflicting_number"] = conflicting_number;
    out["new_regeneration_index"] = static_cast<uint64_t>(new_regeneration_index);
    return out;
}

bool ElectionConflictMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value) || !readU64(value, "conflicting_number", conflicting_number) ||
        !readU32(value, "new_regeneration_index", new_regeneration_index)) {
        return false;
    }
    json const* ids = find(value, "conflicting_station_ids");
    if (ids == nullptr || !ids->is_array()) {
        return true;
    }
    conflicting_station_ids.clear();
    for (json const& element : *ids) {
        stl::String id;
        if (!toText(element, id)) {
            return false;
        }
        conflicting_station_ids.push_back(id);
    }
    return true;
}

json GroupSlaveStatusMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["station_priority"] = static_cast<uint64_t>(station_priority);
    out["min_required_amps"] = number(min_required_amps);
    out["requested_amps"] = number(requested_amps);
    out["current_consumption_amps"] = number(current_consumption_amps);
    out["active_consumers"] = static_cast<uint64_t>(active_consumers);
    out["is_charging"] = is_charging;
    out["upstream_meter_id"] = upstream_meter_id;
    out["upstream_chain"] = upstream_chain;
    out["host_published_readings"] = writeRecords(host_published_readings);
    out["charging_points"] = writeRecords(charging_points);
    if (!master_station_id.empty() || follows_no_master) {
        out["master_station_id"] = text(master_station_id);
    }
    if (!applied_master_id.empty()) {
        out["applied_master_id"] = text(applied_master_id);
        out["applied_total_amps"] = number(applied_total_amps);
        out["applied_allocations"] = writeRecords(applied_allocations);
    }
    return out;
}

bool GroupSlaveStatusMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value)) {
        return false;
    }
    readRecords<GroupChargingPointStatus>(value, "charging_points", charging_points);
    if (!(readU32(value, "station_priority", station_priority) &&
          readFloat(value, "min_required_amps", min_required_amps) &&
          readFloat(value, "requested_amps", requested_amps) &&
          readFloat(value, "current_consumption_amps", current_consumption_amps) &&
          readU32(value, "active_consumers", active_consumers) && readBool(value, "is_charging", is_charging) &&
          readU64(value, "upstream_meter_id", upstream_meter_id) &&
          readText(value, "master_station_id", master_station_id) &&
          readText(value, "applied_master_id", applied_master_id) &&
          readFloat(value, "applied_total_amps", applied_total_amps))) {
        return false;
    }
    json const* named = find(value, "master_station_id");
    follows_no_master = named != nullptr && master_station_id.empty();
    readRecords<StationPowerAllocation>(value, "applied_allocations", applied_allocations);
    json const* chain = find(value, "upstream_chain");
    if (chain != nullptr && chain->is_array()) {
        upstream_chain.clear();
        for (json const& element : *chain) {
            uint64_t id = 0;
            if (!element.is_number() || !toU64(element, id)) {
                return false;
            }
            upstream_chain.push_back(id);
        }
    }
    readRecords<NodeReading>(value, "host_published_readings", host_published_readings);
    return true;
}

json GroupPowerAllocationMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["total_available_amps"] = number(total_available_amps);
    out["allocations"] = writeRecords(allocations);
    out["allocation_sequence"] = allocation_sequence;
    if (!nodes.is_null() && !nodes.empty()) {
        out["nodes"] = nodes;
    }
    return out;
}

bool GroupPowerAllocationMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value) ||
        !readFloat(value, "total_available_amps", total_available_amps) ||
        !readU64(value, "allocation_sequence", allocation_sequence)) {
        return false;
    }
    readRecords<StationPowerAllocation>(value, "allocations", allocations);
    json const* tree = find(value, "nodes");
    if (tree != nullptr && tree->is_array()) {
        nodes = *tree;
    }
    return true;
}

json GroupConfigSyncMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["charging_strategy"] = static_cast<uint64_t>(charging_strategy);
    out["charging_restoration"] = charging_restoration;
    out["main_cb_current_max"] = number(main_cb_current_max);
    out["input_phase_count"] = static_cast<uint64_t>(input_phase_count);
    out["energymeter_config"] = energymeter_config.serialize();
    return out;
}

bool GroupConfigSyncMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value) || !readU32(value, "charging_strategy", charging_strategy) ||
        !readBool(value, "charging_restoration", charging_restoration) ||
        !readFloat(value, "main_cb_current_max", main_cb_current_max) ||
        !readU32(value, "input_phase_count", input_phase_count)) {
        return false;
    }
    json const* meter = find(value, "energymeter_config");
    if (meter == nullptr) {
        return true;
    }
    EnergymeterSyncConfig& config = energymeter_config;
    return meter->is_object() && readText(*meter, "type", config.type) && readText(*meter, "address", config.address) &&
           readU32(*meter, "poll_interval_ms", config.poll_interval_ms) && readBool(*meter, "enabled", config.enabled);
}

} // namespace qelt::coordination
