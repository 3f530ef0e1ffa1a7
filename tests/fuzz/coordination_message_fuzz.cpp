// Fuzz target of the readers of coordination messages: any frame text, read as every message
// type, is read or refused without a throw or crash; a message that reads is written again with
// a signing form that reads back to the same message. Local texts of any bytes are written out.
//
// Input: the frame's text (at most the websocket service's 1 MiB message limit).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/coordination/messages/display_sync_messages.h"
#include "qelt/coordination/messages/group_limit_messages.h"
#include "qelt/coordination/messages/message_signing.h"
#include "qelt/coordination/messages/station_messages.h"
#include "qelt/coordination/messages/sync_session_messages.h"
#include "qelt/coordination/messages/topological_sync_messages.h"
#include "qelt/ws/client_message.h"

namespace {

using namespace qelt::coordination;

constexpr std::size_t kMaxInput = 1024 * 1024;

template <typename M>
std::unique_ptr<CoordinationMessageBase> make()
{
    return std::make_unique<M>();
}

std::vector<std::function<std::unique_ptr<CoordinationMessageBase>()>> const kTypes = {
    make<AuthChallengeMessage>,          make<AuthResponseMessage>,      make<StationAnnounceMessage>,
    make<CurrentStatusReportMessage>,    make<CurrentAllocationMessage>, make<DisplayStateUpdateMessage>,
    make<HeartbeatMessage>,              make<TopologicalSyncRequestMessage>, make<TopologicalSyncDataMessage>,
    make<SyncInitMessage>,               make<SyncAuthResponseMessage>,  make<SyncDataHeaderMessage>,
    make<SyncDataChunkMessage>,          make<SyncDataAckMessage>,       make<SyncCompleteMessage>,
    make<SyncResultMessage>,             make<ElectionBroadcastMessage>, make<ElectionConflictMessage>,
    make<GroupSlaveStatusMessage>,       make<GroupPowerAllocationMessage>, make<GroupConfigSyncMessage>,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > kMaxInput) {
        return 0;
    }
    std::string const text(reinterpret_cast<char const*>(data), size);

    // Any bytes as a local name are written out (replaced where they are not UTF-8).
    GroupChargingPointStatus cp;
    cp.name = stl::String(text.c_str(), text.size());
    GroupSlaveStatusMessage local;
    local.charging_points = {cp};
    if (nlohmann::json::parse(signingForm(local.serialize()), nullptr, false).is_discarded()) {
        std::abort();
    }

    nlohmann::json message;
    std::string error;
    if (!qelt::ws::ClientMessage::parse(text, message, error)) {
        return 0;
    }
    for (auto const& type : kTypes) {
        std::unique_ptr<CoordinationMessageBase> first = type();
        if (!first->deserialize(message)) {
            continue;
        }
        std::string const form = signingForm(first->serialize());
        std::unique_ptr<CoordinationMessageBase> second = type();
        if (!second->deserialize(nlohmann::json::parse(form)) || signingForm(second->serialize()) != form) {
            std::abort(); // what a station writes reads back to the same message
        }
    }
    return 0;
}
