#include "qelt/coordination/messages/sync_session_messages.h"

#include "json_fields.h"

namespace qelt::coordination {

using nlohmann::json;
using namespace fields;

namespace {

bool readDataType(json const& object, char const* key, SyncDataTypeE& out)
{
    json const* value = find(object, key);
    if (value == nullptr) {
        return true;
    }
    stl::String name;
    if (!toText(*value, name)) {
        return false;
    }
    out = stringToSyncDataType(name);
    return true;
}

// An array replaces the list, each element a string; any other value is ignored.
bool readTextList(json const& object, char const* key, std::vector<stl::String>& out)
{
    json const* value = find(object, key);
    if (value == nullptr || !value->is_array()) {
        return true;
    }
    out.clear();
    for (json const& element : *value) {
        stl::String item;
        if (!toText(element, item)) {
            return false;
        }
        out.push_back(item);
    }
    return true;
}

json textList(std::vector<stl::String> const& list)
{
    json out = json::array();
    for (stl::String const& item : list) {
        out.push_back(text(item));
    }
    return out;
}

} // namespace

char const* syncItemKindToString(SyncItemKindE kind)
{
    switch (kind) {
    case SyncItemKindE::CONFIG:
        return "config";
    case SyncItemKindE::FILE:
        return "file";
    }
    return "unknown";
}

json SyncInitMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    json types = json::array();
    for (SyncDataTypeE type : data_types) {
        types.push_back(syncDataTypeToString(type));
    }
    out["auth_challenge"] = text(auth_challenge);
    out["data_types"] = std::move(types);
    out["includes_files"] = includes_files;
    out["estimated_items"] = static_cast<uint64_t>(estimated_items);
    out["estimated_files"] = static_cast<uint64_t>(estimated_files);
    out["estimated_total_bytes"] = estimated_total_bytes;
    return out;
}

bool SyncInitMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value) || !readText(value, "auth_challenge", auth_challenge)) {
        return false;
    }
    json const* types = find(value, "data_types");
    if (types != nullptr && types->is_array()) {
        data_types.clear();
        for (json const& element : *types) {
            stl::String name;
            if (!toText(element, name)) {
                return false;
            }
            data_types.push_back(stringToSyncDataType(name));
        }
    }
    return readBool(value, "includes_files", includes_files) &&
           readCountU32(value, "estimated_items", estimated_items) && readCountU32(value, "estimated_files", estimated_files) &&
           readCountU64(value, "estimated_total_bytes", estimated_total_bytes);
}

json SyncAuthResponseMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["signed_challenge"] = text(signed_challenge);
    out["ready"] = ready;
    out["error"] = text(error);
    return out;
}

bool SyncAuthResponseMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readText(value, "signed_challenge", signed_challenge) &&
           readBool(value, "ready", ready) && readText(value, "error", error);
}

json SyncDataHeaderMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["kind"] = syncItemKindToString(kind);
    out["data_type"] = syncDataTypeToString(data_type);
    out["filename"] = text(filename);
    out["mime_type"] = text(mime_type);
    out["total_size"] = total_size;
    out["checksum"] = text(checksum);
    out["total_chunks"] = static_cast<uint64_t>(total_chunks);
    out["sync_version"] = sync_version;
    return out;
}

bool SyncDataHeaderMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value)) {
        return false;
    }
    if (json const* name = find(value, "kind")) {
        stl::String wire;
        if (!toText(*name, wire)) {
            return false;
        }
        kind = wire == "file" ? SyncItemKindE::FILE : SyncItemKindE::CONFIG;
    }
    return readDataType(value, "data_type", data_type) && readText(value, "filename", filename) &&
           readText(value, "mime_type", mime_type) && readCountU64(value, "total_size", total_size) &&
           readText(value, "checksum", checksum) && readCountU32(value, "total_chunks", total_chunks) &&
           readCountU64(value, "sync_version", sync_version);
}

json SyncDataChunkMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["chunk_index"] = static_cast<uint64_t>(chunk_index);
    out["data"] = text(data);
    out["is_last_chunk"] = is_last_chunk;
    return out;
}

bool SyncDataChunkMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readCountU32(value, "chunk_index", chunk_index) &&
           readText(value, "data", data) && readBool(value, "is_last_chunk", is_last_chunk);
}

json SyncDataAckMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["chunk_index"] = static_cast<uint64_t>(chunk_index);
    out["success"] = success;
    out["error"] = text(error);
    return out;
}

bool SyncDataAckMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readCountU32(value, "chunk_index", chunk_index) &&
           readBool(value, "success", success) && readText(value, "error", error);
}

json SyncCompleteMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["success"] = success;
    out["items_synced"] = static_cast<uint64_t>(items_synced);
    out["files_synced"] = static_cast<uint64_t>(files_synced);
    out["total_bytes_sent"] = total_bytes_sent;
    return out;
}

bool SyncCompleteMessage::deserialize(json const& value)
{
    return CoordinationMessageBase::deserialize(value) && readBool(value, "success", success) &&
           readCountU32(value, "items_synced", items_synced) && readCountU32(value, "files_synced", files_synced) &&
           readCountU64(value, "total_bytes_sent", total_bytes_sent);
}

json SyncDataTypeResult::serialize() const
{
    return json{{"data_type", syncDataTypeToString(data_type)}, {"success", success}, {"error", text(error)}};
}

bool SyncDataTypeResult::deserialize(json const& value)
{
    return value.is_object() && readDataType(value, "data_type", data_type) && readBool(value, "success", success) &&
           readText(value, "error", error);
}

json SyncResultMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["success"] = success;
    out["error"] = text(error);
    out["data_type_results"] = writeRecords(data_type_results);
    out["failed_files"] = textList(failed_files);
    out["items_applied"] = static_cast<uint64_t>(items_applied);
    out["files_applied"] = static_cast<uint64_t>(files_applied);
    out["total_bytes_received"] = total_bytes_received;
    return out;
}

bool SyncResultMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value) || !readBool(value, "success", success) ||
        !readText(value, "error", error)) {
        return false;
    }
    readRecords<SyncDataTypeResult>(value, "data_type_results", data_type_results);
    return readTextList(value, "failed_files", failed_files) && readCountU32(value, "items_applied", items_applied) &&
           readCountU32(value, "files_applied", files_applied) &&
           readCountU64(value, "total_bytes_received", total_bytes_received);
}

} // namespace qelt::coordination
