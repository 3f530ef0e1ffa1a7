#include "qelt/coordination/messages/topological_sync_messages.h"

#include "json_fields.h"

namespace qelt::coordination {

using nlohmann::json;
using namespace fields;

namespace {

char const* payloadKey(SyncDataTypeE type)
{
    switch (type) {
    case SyncDataTypeE::RFID_CARDS:
        return "rfid_cards";
    case SyncDataTypeE::LED_COLORS:
        return "led_config";
    case SyncDataTypeE::TIMERS:
        return "timers";
    case SyncDataTypeE::DEVICE_CONFIG:
        return "device_config";
    case SyncDataTypeE::DISPLAY_CONTENT:
        return "display_content";
    default:
        return nullptr;
    }
}

// A nested record object: a value that is no object is ignored; a key of the wrong kind inside
// it ends its reading, the message staying readable.
template <typename Record>
void readNested(json const& object, char const* key, Record& record)
{
    json const* value = find(object, key);
    if (value != nullptr && value->is_object()) {
        record.deserialize(*value);
    }
}

} // namespace

json SyncRFIDCard::serialize() const
{
    return json{{"uid", text(uid)},         {"name", text(name)},  {"added_at", added_at},
                {"expire_at", expire_at},   {"active", active},    {"expires", expires}};
}

bool SyncRFIDCard::deserialize(json const& value)
{
    return value.is_object() && readText(value, "uid", uid) && readText(value, "name", name) &&
           readU64(value, "added_at", added_at) && readU64(value, "expire_at", expire_at) &&
           readBool(value, "active", active) && readBool(value, "expires", expires);
}

json SyncLEDColor::serialize() const
{
    return json{{"state", text(state)},
                {"r", static_cast<uint64_t>(r)},
                {"g", static_cast<uint64_t>(g)},
                {"b", static_cast<uint64_t>(b)}};
}

bool SyncLEDColor::deserialize(json const& value)
{
    return value.is_object() && readText(value, "state", state) && readU8(value, "r", r) && readU8(value, "g", g) &&
           readU8(value, "b", b);
}

json SyncLEDConfig::serialize() const
{
    return json{{"colors", writeRecords(colors)},
                {"brightness_max", static_cast<uint64_t>(brightness_max)},
                {"brightness_auto", brightness_auto}};
}

bool SyncLEDConfig::deserialize(json const& value)
{
    readRecords<SyncLEDColor>(value, "colors", colors);
    return readU8(value, "brightness_max", brightness_max) && readBool(value, "brightness_auto", brightness_auto);
}

json SyncTimer::serialize() const
{
    return json{{"id", id},
                {"start_hour", static_cast<uint64_t>(start_hour)},
                {"start_minute", static_cast<uint64_t>(start_minute)},
                {"stop_hour", static_cast<uint64_t>(stop_hour)},
                {"stop_minute", static_cast<uint64_t>(stop_minute)},
                {"day_of_week", static_cast<uint64_t>(day_of_week)},
                {"enable", enable}};
}

bool SyncTimer::deserialize(json const& value)
{
    return value.is_object() && readU64(value, "id", id) && readU32(value, "start_hour", start_hour) &&
           readU32(value, "start_minute", start_minute) && readU32(value, "stop_hour", stop_hour) &&
           readU32(value, "stop_minute", stop_minute) && readU8(value, "day_of_week", day_of_week) &&
           readBool(value, "enable", enable);
}

json SyncDeviceConfig::serialize() const
{
    return json{{"auto_authorize", auto_authorize},
                {"charging_strategy", text(charging_strategy)},
                {"phase_count", static_cast<uint64_t>(phase_count)},
                {"grid_frequency", static_cast<uint64_t>(grid_frequency)},
                {"grid_voltage", static_cast<uint64_t>(grid_voltage)}};
}

bool SyncDeviceConfig::deserialize(json const& value)
{
    return readBool(value, "auto_authorize", auto_authorize) &&
           readText(value, "charging_strategy", charging_strategy) && readU32(value, "phase_count", phase_count) &&
           readU32(value, "grid_frequency", grid_frequency) && readU32(value, "grid_voltage", grid_voltage);
}

json SyncDisplayContentItem::serialize() const
{
    return json{{"name", text(name)}, {"mime_type", text(mime_type)}, {"url", text(url)},
                {"size", size},       {"checksum", text(checksum)}};
}

bool SyncDisplayContentItem::deserialize(json const& value)
{
    return value.is_object() && readText(value, "name", name) && readText(value, "mime_type", mime_type) &&
           readText(value, "url", url) && readU64(value, "size", size) && readText(value, "checksum", checksum);
}

json SyncDisplayContent::serialize() const
{
    return json{{"items", writeRecords(items)}, {"display_time_sec", static_cast<uint64_t>(display_time_sec)}};
}

bool SyncDisplayContent::deserialize(json const& value)
{
    readRecords<SyncDisplayContentItem>(value, "items", items);
    return readU32(value, "display_time_sec", display_time_sec);
}

json TopologicalSyncRequestMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    json types = json::array();
    for (SyncDataTypeE type : requested_types) {
        types.push_back(syncDataTypeToString(type));
    }
    out["requested_types"] = std::move(types);
    out["request_full_sync"] = request_full_sync;
    return out;
}

bool TopologicalSyncRequestMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value)) {
        return false;
    }
    json const* types = find(value, "requested_types");
    if (types != nullptr && types->is_array()) {
        requested_types.clear();
        for (json const& element : *types) {
            stl::String name;
            if (!toText(element, name)) {
                return false;
            }
            requested_types.push_back(stringToSyncDataType(name));
        }
    }
    return readBool(value, "request_full_sync", request_full_sync);
}

json TopologicalSyncDataMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["data_type"] = syncDataTypeToString(data_type);
    out["sync_version"] = sync_version;
    out["is_full_sync"] = is_full_sync;
    out["is_last_chunk"] = is_last_chunk;
    out["chunk_index"] = static_cast<uint64_t>(chunk_index);
    out["total_chunks"] = static_cast<uint64_t>(total_chunks);
    switch (data_type) {
    case SyncDataTypeE::RFID_CARDS:
        out[payloadKey(data_type)] = writeRecords(rfid_cards);
        break;
    case SyncDataTypeE::LED_COLORS:
        out[payloadKey(data_type)] = led_config.serialize();
        break;
    case SyncDataTypeE::TIMERS:
        out[payloadKey(data_type)] = writeRecords(timers);
        break;
    case SyncDataTypeE::DEVICE_CONFIG:
        out[payloadKey(data_type)] = device_config.serialize();
        break;
    case SyncDataTypeE::DISPLAY_CONTENT:
        out[payloadKey(data_type)] = display_content.serialize();
        break;
    default:
        break;
    }
    return out;
}

bool TopologicalSyncDataMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value)) {
        return false;
    }
    if (json const* name = find(value, "data_type")) {
        stl::String wire;
        if (!toText(*name, wire)) {
            return false;
        }
        data_type = stringToSyncDataType(wire);
    }
    if (!(readU64(value, "sync_version", sync_version) && readBool(value, "is_full_sync", is_full_sync) &&
          readBool(value, "is_last_chunk", is_last_chunk) && readU32(value, "chunk_index", chunk_index) &&
          readU32(value, "total_chunks", total_chunks))) {
        return false;
    }
    readRecords<SyncRFIDCard>(value, "rfid_cards", rfid_cards);
    readNested(value, "led_config", led_config);
    readRecords<SyncTimer>(value, "timers", timers);
    readNested(value, "device_config", device_config);
    readNested(value, "display_content", display_content);
    return true;
}

} // namespace qelt::coordination
