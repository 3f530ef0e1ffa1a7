// Fuzz target of the reassembly of one message of the cloud link. The input gives the announced
// total and a series of frames (sequence, flags, data type, status, payload), each sealed with its
// CRC and fed to one stream through the stream table as the answer to the station's request. A
// message with an announced total completes only when every sequence number below it arrived; a
// complete message's JSON and binary parts are read without a crash; nothing is counted twice.
// A third stream takes its memory from a budget of half the data limit: it never holds more than
// the budget, a frame it refuses leaves it unchanged, what it holds covers its data (inflated
// too), the binary part it hands over carries at least its own bytes, and every byte comes back.
//
// Input: total chunks (u8; 0: not announced), data limit (u16 LE, bytes), then frames: sequence
// (u8), flags (u8), data type (u8), status (u8), payload length (u8) and the payload.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fuzz_input.h"
#include "qelt/cloud/ws_memory_budget.h"
#include "qelt/cloud/ws_stream.h"
#include "qelt/cloud/ws_stream_manager.h"

namespace {

using namespace qelt::ws;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    qelt::fuzz::FuzzInput in(data, size);
    uint32_t const total = in.u8();
    uint64_t const limit = 1 + in.u16le();
    WSStreamManager manager;
    auto const stream = manager.createStream();
    WSStream own(stream->streamId(), limit);
    auto const budget = std::make_shared<WSMemoryBudget>(limit / 2 + 1);
    auto budgeted = std::make_unique<WSStream>(stream->streamId(), limit, budget);
    std::set<uint32_t> fed;
    bool completedEarly = false;
    while (in.remaining() > 0) {
        WSMessageHeader h;
        h.streamId = stream->streamId();
        h.sequence = in.u8();
        h.totalChunks = total;
        h.flags = static_cast<uint16_t>(in.u8() | flags::Response);
        h.flags = static_cast<uint16_t>(h.flags & ~flags::Request);
        h.dataType = in.u8() % 3;
        h.status = in.u8();
        std::vector<uint8_t> const payload = in.bytes(in.u8());
        h.payloadSize = static_cast<uint32_t>(payload.size());
        h.totalSize = h.payloadSize;
        std::vector<uint8_t> frame(kHeaderSize + payload.size());
        util::serializeHeader(h, frame.data());
        std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
        bool const wasComplete = stream->state() == WSStream::StateE::Complete;
        manager.processMessage(frame.data(), frame.size());
        own.processChunk(h, payload.data());
        uint32_t const before = budgeted->receivedChunks();
        WSStream::StateE const stateBefore = budgeted->state();
        if (!budgeted->processChunk(h, payload.data())) {
            require(budgeted->receivedChunks() == before);
            require(budgeted->state() == stateBefore);
        }
        require(budget->used() == budgeted->heldBytes() && budget->used() <= budget->limit());
        fed.insert(h.sequence);
        if (!wasComplete && stream->state() == WSStream::StateE::Complete && total != 0) {
            for (uint32_t s = 0; s < total; ++s) {
                completedEarly = completedEarly || fed.count(s) == 0;
            }
        }
        require(stream->receivedChunks() <= fed.size());
    }
    require(!completedEarly);
    for (WSStream* s : {stream.get(), &own}) {
        nlohmann::json value;
        stl::ErrorE const result = s->getJSON(value);
        require((s->state() == WSStream::StateE::Complete) == (result != stl::ErrorE::InvalidState));
        std::vector<uint8_t> const binary = s->getBinaryData();
        require(binary.empty() || s->hasBinary());
        require(s->waitForCompletion(0) != stl::ErrorE::Ok || s->state() == WSStream::StateE::Complete);
    }
    if (budgeted->state() == WSStream::StateE::Complete) {
        require(budgeted->heldBytes() >= budgeted->getBinaryData().size());
        uint64_t handed = 0;
        std::vector<uint8_t> const binary = budgeted->takeBinaryData(handed);
        require(handed >= binary.size() && handed <= budget->used());
        budget->give(handed);
    }
    manager.cleanupStreams();
    budgeted.reset();
    require(budget->used() == 0 && budget->peak() <= budget->limit());
    return 0;
}
