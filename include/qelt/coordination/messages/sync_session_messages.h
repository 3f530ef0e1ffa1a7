#pragma once
// The messages of a sync session, which pushes data sets and media files from one station (the
// initiator) to one other station of its topological group (the target): SYNC_INIT and
// SYNC_AUTH_RESPONSE open it, SYNC_DATA_HEADER, SYNC_DATA_CHUNK and SYNC_DATA_ACK carry each item,
// SYNC_COMPLETE and SYNC_RESULT close it. Every own key is always written.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/messages/coordination_message_base.h"
#include "stl/string.h"

namespace qelt::coordination {

// What a SYNC_DATA_HEADER announces; written "config", "file", or "unknown" for other values.
enum class SyncItemKindE : uint8_t {
    CONFIG = 0,
    FILE = 1,
};

char const* syncItemKindToString(SyncItemKindE kind);

class SyncInitMessage : public CoordinationMessageBase {
public:
    SyncInitMessage() : CoordinationMessageBase(MessageTypeE::SYNC_INIT) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    stl::String auth_challenge;              // 32 random bytes in base64
    std::vector<SyncDataTypeE> data_types;   // in sending order
    bool includes_files = false;
    uint32_t estimated_items = 0;
    uint32_t estimated_files = 0;
    uint64_t estimated_total_bytes = 0;      // of the offered files [bytes]
};

class SyncAuthResponseMessage : public CoordinationMessageBase {
public:
    SyncAuthResponseMessage() : CoordinationMessageBase(MessageTypeE::SYNC_AUTH_RESPONSE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    stl::String signed_challenge; // base64 signature of the decoded challenge; "" on refusal
    bool ready = false;
    stl::String error;
};

class SyncDataHeaderMessage : public CoordinationMessageBase {
public:
    SyncDataHeaderMessage() : CoordinationMessageBase(MessageTypeE::SYNC_DATA_HEADER) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    SyncItemKindE kind = SyncItemKindE::CONFIG;
    SyncDataTypeE data_type = SyncDataTypeE::NONE; // NONE for a file
    stl::String filename;   // a plain name; empty for a data set
    stl::String mime_type;
    uint64_t total_size = 0; // [bytes]
    stl::String checksum;    // SHA-256 of a file, 64 lower-case hexadecimal digits
    uint32_t total_chunks = 1;
    uint64_t sync_version = 0; // [ms since the epoch]
};

class SyncDataChunkMessage : public CoordinationMessageBase {
public:
    SyncDataChunkMessage() : CoordinationMessageBase(MessageTypeE::SYNC_DATA_CHUNK) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    uint32_t chunk_index = 0;
    stl::String data; // a data set's text, or up to 65536 file bytes in base64
    bool is_last_chunk = false;
};

class SyncDataAckMessage : public CoordinationMessageBase {
public:
    SyncDataAckMessage() : CoordinationMessageBase(MessageTypeE::SYNC_DATA_ACK) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    uint32_t chunk_index = 0;
    bool success = false;
    stl::String error;
};

class SyncCompleteMessage : public CoordinationMessageBase {
public:
    SyncCompleteMessage() : CoordinationMessageBase(MessageTypeE::SYNC_COMPLETE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    bool success = false;
    uint32_t items_synced = 0;
    uint32_t files_synced = 0;
    uint64_t total_bytes_sent = 0; // [bytes]
};

struct SyncDataTypeResult {
    nlohmann::json serialize() const;
    bool deserialize(nlohmann::json const& value);

    SyncDataTypeE data_type = SyncDataTypeE::NONE;
    bool success = false;
    stl::String error;
};

class SyncResultMessage : public CoordinationMessageBase {
public:
    SyncResultMessage() : CoordinationMessageBase(MessageTypeE::SYNC_RESULT) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    bool success = false;
    stl::String error;
    std::vector<SyncDataTypeResult> data_type_results; // in arrival order
    std::vector<stl::String> failed_files;
    uint32_t items_applied = 0;
    uint32_t files_applied = 0;
    uint64_t total_bytes_received = 0; // [bytes of chunk text]
};

} // namespace qelt::coordination
