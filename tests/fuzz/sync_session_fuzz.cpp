// Fuzz target of the target side of sync sessions: any sequence of session messages from a peer
// (opening, headers, chunks, completion, and the initiator's answers arriving unasked) is handled
// without a throw or crash, and once the sessions are cancelled no temporary file of a receive is
// left in the media folder and nothing is written outside it.
//
// Input: one JSON object per line, each a coordination message as a peer sends it (its "type" and
// own keys); a line with "from_other": true comes from a second address.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/coordination/messages/sync_session_messages.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "stl/host_path.h"

using namespace qelt::coordination;
using nlohmann::json;

namespace {

// Everything sent is dropped.
class NoTransport : public CoordinationTransport {
public:
    void send(stl::String const&, json const&) override {}
    void broadcast(json const&) override {}
    void broadcastToEnergyGroup(uint64_t, json const&) override {}
    void broadcastToTopologicalGroup(uint64_t, json const&) override {}
    void connectToPeer(stl::String const&, uint16_t) override {}
};

std::string g_root;
NoTransport* g_transport = nullptr;
StationCoordinationService* g_service = nullptr;
SyncSessionManager* g_manager = nullptr;

template <typename M, typename H>
void deliver(json const& object, stl::String const& from, H handler)
{
    M message;
    if (message.deserialize(object)) {
        (g_manager->*handler)(message, from);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    static char root[] = "/tmp/sync-session-fuzz-XXXXXX";
    if (::mkdtemp(root) == nullptr) {
        std::abort();
    }
    g_root = root;
    ::setenv(stl::filesystem::kHostRootEnv, root, 1);
    g_transport = new NoTransport();
    g_service = new StationCoordinationService();
    g_service->setTransport(g_transport);
    {
        stl::LockGuard<stl::Mutex> lock(g_service->mutex());
        g_service->authenticator().generateKeyPair();
    }
    g_manager = new SyncSessionManager();
    g_manager->setTopologicalGroupId(7);
    g_manager->setStationId("SN-FUZZ");
    g_manager->setCoordinationService(g_service);
    g_manager->setMediaDirectory(SYNC_MEDIA_DIRECTORY);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::size_t at = 0;
    while (at <= input.size()) {
        std::size_t end = input.find('\n', at);
        if (end == std::string::npos) {
            end = input.size();
        }
        json const object = json::parse(input.substr(at, end - at), nullptr, false);
        at = end + 1;
        if (!object.is_object() || !object.contains("type") || !object["type"].is_string()) {
            continue;
        }
        stl::String const from = object.value("from_other", false) == true ? "10.0.0.3" : "10.0.0.2";
        std::string const type = object["type"];
        if (type == "SYNC_INIT") {
            deliver<SyncInitMessage>(object, from, &SyncSessionManager::handleSyncInit);
        } else if (type == "SYNC_AUTH_RESPONSE") {
            deliver<SyncAuthResponseMessage>(object, from, &SyncSessionManager::handleSyncAuthResponse);
        } else if (type == "SYNC_DATA_HEADER") {
            deliver<SyncDataHeaderMessage>(object, from, &SyncSessionManager::handleSyncDataHeader);
        } else if (type == "SYNC_DATA_CHUNK") {
            deliver<SyncDataChunkMessage>(object, from, &SyncSessionManager::handleSyncDataChunk);
        } else if (type == "SYNC_DATA_ACK") {
            deliver<SyncDataAckMessage>(object, from, &SyncSessionManager::handleSyncDataAck);
        } else if (type == "SYNC_COMPLETE") {
            deliver<SyncCompleteMessage>(object, from, &SyncSessionManager::handleSyncComplete);
        } else if (type == "SYNC_RESULT") {
            deliver<SyncResultMessage>(object, from, &SyncSessionManager::handleSyncResult);
        }
        g_manager->waitIdle();
    }
    g_manager->cancelSession();
    std::error_code ec;
    std::filesystem::path const media = std::string(stl::filesystem::hostPath(std::string(SYNC_MEDIA_DIRECTORY)));
    for (auto const& entry : std::filesystem::recursive_directory_iterator(g_root, ec)) {
        std::filesystem::path const& path = entry.path();
        if (path.filename().string().rfind(SYNC_TEMP_PREFIX, 0) == 0) {
            std::abort(); // a receive left its temporary file
        }
        if (entry.is_regular_file() && path.parent_path() != media) {
            std::abort(); // written outside the media folder
        }
    }
    return 0;
}
