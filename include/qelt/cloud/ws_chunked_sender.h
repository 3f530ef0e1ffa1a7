#pragma once
// Cuts one message (a JSON value or a byte buffer) into the complete frames of the cloud link,
// compressing JSON of 64 bytes or more when that makes it smaller. One sender per message, built on
// the stack of the sending call:
//
//     WSChunkedSender sender;
//     sender.prepareJSON(streamId, value, flags::Request, kPriorityJson, true);
//     while (sender.hasMore()) { auto frame = sender.getNextChunk(); ... }

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cloud/ws_message_header.h"

namespace qelt::ws {

class WSChunkedSender {
public:
    // Loads a message. `completeMessage` allows compression and announces the total (total chunks
    // in every header, flag Last on the last frame). A message over 4 GiB loads nothing.
    void prepare(uint32_t streamId, DataTypeE dataType, uint8_t const* data, std::size_t length, uint16_t flags,
                 uint8_t priority, bool completeMessage);
    // The value's text with an indent of 0 (one member or element a line), UTF-8 kept; a text that
    // is not valid UTF-8 throws the JSON library's type_error to the caller.
    void prepareJSON(uint32_t streamId, nlohmann::json const& value, uint16_t flags, uint8_t priority,
                     bool completeMessage);

    // The next frame, header included, or empty when every frame was built.
    std::vector<uint8_t> getNextChunk();

    bool hasMore() const { return m_nextChunk < m_totalChunks; }
    uint32_t totalChunks() const { return m_totalChunks; }
    uint16_t flags() const { return m_flags; }
    // The message payload as it goes on the wire (compressed when flag Compressed is set).
    std::vector<uint8_t> const& data() const { return m_data; }

private:
    uint32_t m_streamId = 0;
    DataTypeE m_dataType{};
    uint16_t m_flags = 0;
    uint8_t m_priority = kPriorityJson;
    std::vector<uint8_t> m_data;
    uint32_t m_totalChunks = 0;
    uint32_t m_nextChunk = 0;
    uint32_t m_sequence = 0;
    bool m_completeMessage = true;
};

// The cloud link's text form of a JSON value: indent 0, strict UTF-8.
std::string serializeCloudJson(nlohmann::json const& value);

} // namespace qelt::ws
