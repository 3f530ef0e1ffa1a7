// Sync sessions: the manager's two state machines driven message by message (the other side played
// by the test with the group key), and two stations of one group joined by an in-memory wire with
// real signing and acceptance pushing media files to each other.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "qelt/coordination/sync/sync_session_test_support.h"
#include "wait_until.h"

namespace {

using namespace qelt::coordination;
using qelt::test::RecordingTransport;
using qelt::test::SyncPair;
using qelt::test::waitUntil;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kPeer[] = "10.0.0.2";

std::string text(stl::String const& s) { return std::string(s.c_str(), s.length()); }

// One manager whose coordination service records what it sends; the test answers as the peer.
class SyncStates : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "sync-states-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::setenv(stl::filesystem::kHostRootEnv, m_root.c_str(), 1);
        m_media = stl::filesystem::hostPath(std::string(SYNC_MEDIA_DIRECTORY));
        fs::create_directories(m_media);
        m_key = qelt::test::groupKey(1);
        {
            stl::LockGuard<stl::Mutex> lock(m_service.mutex());
            ASSERT_TRUE(m_service.authenticator().loadKeyFromString(qelt::test::str(m_key.privatePem)));
        }
        ASSERT_TRUE(m_peerKey.loadKeyFromString(qelt::test::str(m_key.privatePem)));
        m_service.setTransport(&m_transport);
        m_manager.setTopologicalGroupId(7);
        m_manager.setStationId("SN-A");
        m_manager.setCoordinationService(&m_service);
        m_manager.setMediaDirectory(SYNC_MEDIA_DIRECTORY);
    }
    void TearDown() override
    {
        m_manager.cancelSession();
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    // The `index`-th message sent (waits for it); null when none came.
    json sent(std::size_t index)
    {
        if (!waitUntil([&] { return m_transport.sent().size() > index; }, std::chrono::seconds(20))) {
            return nullptr;
        }
        return m_transport.sent()[index].message;
    }
    std::size_t sentCount()
    {
        m_manager.waitIdle();
        return m_transport.sent().size();
    }

    // Starts a session to the peer on its own thread.
    std::future<StationSyncResult> start(std::vector<SyncDataTypeE> types, bool files, uint32_t timeoutMs = 20000)
    {
        return std::async(std::launch::async, [this, types, files, timeoutMs] {
            return m_manager.syncToStation(kPeer, types, files, timeoutMs);
        });
    }

    SyncAuthResponseMessage readyAnswer(json const& init)
    {
        SyncAuthResponseMessage answer;
        answer.ready = true;
        answer.signed_challenge = m_peerKey.signChallenge(stl::String(init.at("auth_challenge").get<std::string>().c_str()));
        return answer;
    }
    static SyncDataAckMessage ack(json const& chunk, bool success = true, char const* error = "")
    {
        SyncDataAckMessage a;
        a.chunk_index = chunk.at("chunk_index").get<uint32_t>();
        a.success = success;
        a.error = error;
        return a;
    }

    std::string m_root;
    std::string m_media;
    qelt::test::GroupKey m_key;
    PQAuthenticator m_peerKey;
    RecordingTransport m_transport;
    StationCoordinationService m_service;
    SyncSessionManager m_manager;
};

// A file is announced with the chunk count of its size and sent chunk by chunk, each after the
// previous one's acknowledgement; only the peer's acknowledgements count; the session succeeds on
// the target's result.
TEST_F(SyncStates, InitiatorSendsEachFileChunkAfterTheLastAcknowledgement)
{
    std::vector<uint8_t> const content = qelt::test::patternBytes(2 * SYNC_FILE_CHUNK_BYTES + 1);
    qelt::test::writeFileBytes(fs::path(m_media) / "clip.mp4", content);
    auto result = start({}, true);

    json const init = sent(0);
    ASSERT_EQ(init.at("type"), "SYNC_INIT");
    EXPECT_EQ(init.at("estimated_files"), 1);
    EXPECT_EQ(init.at("estimated_total_bytes"), content.size());
    EXPECT_EQ(init.at("topological_group_id"), 7);
    EXPECT_EQ(init.at("auth_challenge").get<std::string>().size(), 44u);
    m_manager.handleSyncAuthResponse(readyAnswer(init), kPeer);

    json const header = sent(1);
    ASSERT_EQ(header.at("type"), "SYNC_DATA_HEADER");
    EXPECT_EQ(header.at("kind"), "file");
    EXPECT_EQ(header.at("filename"), "clip.mp4");
    EXPECT_EQ(header.at("mime_type"), "video/mp4");
    EXPECT_EQ(header.at("total_size"), content.size());
    EXPECT_EQ(header.at("total_chunks"), 3);
    EXPECT_EQ(header.at("checksum"), qelt::test::sha256Hex(content));

    std::vector<uint8_t> received;
    std::size_t next = 2;
    for (uint32_t i = 0; i < 3; ++i) {
        json const chunk = sent(next++);
        ASSERT_EQ(chunk.at("type"), "SYNC_DATA_CHUNK");
        EXPECT_EQ(chunk.at("chunk_index"), i);
        EXPECT_EQ(chunk.at("is_last_chunk"), i == 2);
        std::vector<uint8_t> const bytes =
            SyncFileManager::decodeBase64(stl::String(chunk.at("data").get<std::string>().c_str()));
        received.insert(received.end(), bytes.begin(), bytes.end());
        // An acknowledgement from another address moves nothing.
        m_manager.handleSyncDataAck(ack(chunk), "10.0.0.9");
        EXPECT_EQ(sentCount(), next);
        m_manager.handleSyncDataAck(ack(chunk), kPeer);
    }
    EXPECT_EQ(received, content);
    json const complete = sent(next);
    ASSERT_EQ(complete.at("type"), "SYNC_COMPLETE");
    EXPECT_EQ(complete.at("files_synced"), 1);
    EXPECT_EQ(complete.at("total_bytes_sent"), content.size());

    SyncSessionManager::SessionStatus const status = m_manager.getStatus();
    EXPECT_TRUE(status.active);
    EXPECT_TRUE(status.is_initiator);
    EXPECT_EQ(status.bytes_total, content.size());
    EXPECT_FLOAT_EQ(status.progress, 1.0f);

    SyncResultMessage done;
    done.success = true;
    done.files_applied = 1;
    m_manager.handleSyncResult(done, "10.0.0.9"); // not the peer
    m_manager.waitIdle();
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    m_manager.handleSyncResult(done, kPeer);
    StationSyncResult const r = result.get();
    EXPECT_TRUE(r.success) << text(r.error);
    EXPECT_EQ(r.files_synced, 1u);
    EXPECT_EQ(r.bytes_sent, content.size());
    EXPECT_FALSE(m_manager.getStatus().active);
}

// Each way the target can end a session gives its reason to the caller.
TEST_F(SyncStates, TargetAnswersThatEndTheSession)
{
    qelt::test::writeFileBytes(fs::path(m_media) / "logo.png", qelt::test::patternBytes(100));
    PQAuthenticator otherKey;
    ASSERT_TRUE(otherKey.loadKeyFromString(qelt::test::str(qelt::test::groupKey(9).privatePem)));
    struct Case {
        char const* name;
        char const* expected;
    };
    Case const cases[] = {
        {"group mismatch", "Group ID mismatch"},
        {"not ready", "Target not ready"},
        {"other key", "Authentication failed - signature verification failed"},
        {"bare negative ack", "Chunk transfer failed"},
        {"negative ack", "Failed to write file chunk"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        m_transport.clear();
        auto result = start({}, true);
        json const init = sent(0);
        ASSERT_FALSE(init.is_null());
        std::string const name = c.name;
        SyncAuthResponseMessage answer;
        if (name == "group mismatch") {
            answer.error = "Group ID mismatch";
        } else if (name == "other key") {
            answer.ready = true;
            answer.signed_challenge = otherKey.signChallenge(stl::String(init.at("auth_challenge").get<std::string>().c_str()));
        } else if (name != "not ready") {
            answer = readyAnswer(init);
        }
        m_manager.handleSyncAuthResponse(answer, kPeer);
        if (name.find("ack") != std::string::npos) {
            json const chunk = sent(2);
            ASSERT_EQ(chunk.at("type"), "SYNC_DATA_CHUNK");
            m_manager.handleSyncDataAck(ack(chunk, false, name == "negative ack" ? "Failed to write file chunk" : ""),
                                        kPeer);
        }
        StationSyncResult const r = result.get();
        EXPECT_FALSE(r.success);
        EXPECT_EQ(text(r.error), c.expected);
        EXPECT_FALSE(m_manager.getStatus().active);
    }
}

// A target that never answers ends the session at the time-out; its answers after that are
// ignored and send nothing.
TEST_F(SyncStates, TimeOutAndLateAnswersAreIgnored)
{
    qelt::test::writeFileBytes(fs::path(m_media) / "a.jpg", qelt::test::patternBytes(10));
    auto const began = std::chrono::steady_clock::now();
    StationSyncResult const r = m_manager.syncToStation(kPeer, {}, true, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(text(r.error), "Sync timed out");
    json const init = sent(0);
    ASSERT_FALSE(init.is_null());

    qelt::test::LogCapture logs;
    m_manager.handleSyncAuthResponse(readyAnswer(init), kPeer);
    SyncDataAckMessage late;
    late.success = true;
    m_manager.handleSyncDataAck(late, kPeer);
    EXPECT_EQ(sentCount(), 1u);
    EXPECT_TRUE(logs.has("Received SYNC_AUTH_RESPONSE but no initiator session active"));
    EXPECT_FALSE(m_manager.getStatus().active);
}

// While one session runs a second is refused at once; cancelling ends the running one.
TEST_F(SyncStates, SecondSessionRefusedAndCancelEndsTheFirst)
{
    auto first = start({}, true, 60000);
    ASSERT_FALSE(sent(0).is_null());
    StationSyncResult const second = m_manager.syncToStation("10.0.0.3", {}, true, 60000);
    EXPECT_FALSE(second.success);
    EXPECT_EQ(text(second.error), "Another sync session is already active");
    EXPECT_EQ(sentCount(), 1u);

    auto const began = std::chrono::steady_clock::now();
    m_manager.cancelSession();
    StationSyncResult const r = first.get();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(text(r.error), "Sync cancelled");
    EXPECT_FALSE(m_manager.getStatus().active);
}

// A data set with empty text is skipped; one with text goes whole in one chunk; a session of only
// empty data sets and no files is SYNC_INIT and SYNC_COMPLETE.
TEST_F(SyncStates, DataSetsFromTheProvider)
{
    m_manager.setDataProvider([](SyncDataTypeE type) {
        return type == SyncDataTypeE::TIMERS ? stl::String("[{\"id\":1}]") : stl::String();
    });
    auto result = start({SyncDataTypeE::RFID_CARDS, SyncDataTypeE::TIMERS}, false);
    json const init = sent(0);
    EXPECT_EQ(init.at("data_types"), json::array({"rfid_cards", "timers"}));
    EXPECT_EQ(init.at("estimated_items"), 2);
    m_manager.handleSyncAuthResponse(readyAnswer(init), kPeer);
    json const header = sent(1);
    EXPECT_EQ(header.at("kind"), "config");
    EXPECT_EQ(header.at("data_type"), "timers");
    EXPECT_EQ(header.at("total_size"), 10);
    EXPECT_EQ(header.at("total_chunks"), 1);
    json const chunk = sent(2);
    EXPECT_EQ(chunk.at("data"), "[{\"id\":1}]");
    EXPECT_EQ(chunk.at("is_last_chunk"), true);
    EXPECT_FLOAT_EQ(m_manager.getStatus().progress, 0.5f);
    m_manager.handleSyncDataAck(ack(chunk), kPeer);
    EXPECT_EQ(sent(3).at("type"), "SYNC_COMPLETE");
    SyncResultMessage done;
    done.success = true;
    m_manager.handleSyncResult(done, kPeer);
    StationSyncResult const r = result.get();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.items_synced, 1u);
    EXPECT_EQ(r.bytes_sent, 10u);

    m_transport.clear();
    m_manager.setDataProvider({});
    auto empty = start({SyncDataTypeE::LED_COLORS}, false);
    m_manager.handleSyncAuthResponse(readyAnswer(sent(0)), kPeer);
    EXPECT_EQ(sent(1).at("type"), "SYNC_COMPLETE");
    EXPECT_EQ(sent(1).at("items_synced"), 0);
    m_manager.handleSyncResult(done, kPeer);
    EXPECT_TRUE(empty.get().success);
}

// The target side: a session only from the own group, the challenge signed with the group key,
// files stored only when their checksum matches, data sets without an applier reported as failed,
// and messages from any other address than the session's initiator ignored.
TEST_F(SyncStates, TargetStoresWhatItsInitiatorSends)
{
    SyncInitMessage init;
    init.topological_group_id = 8;
    init.auth_challenge = m_peerKey.generateChallenge();
    m_manager.handleSyncInit(init, kPeer);
    json const refused = sent(0);
    EXPECT_EQ(refused.at("type"), "SYNC_AUTH_RESPONSE");
    EXPECT_EQ(refused.at("ready"), false);
    EXPECT_EQ(refused.at("error"), "Group ID mismatch");
    EXPECT_FALSE(m_manager.getStatus().active);

    init.topological_group_id = 7;
    m_manager.handleSyncInit(init, kPeer);
    json const accepted = sent(1);
    EXPECT_EQ(accepted.at("ready"), true);
    EXPECT_TRUE(m_peerKey.verifyResponse(init.auth_challenge,
                                         stl::String(accepted.at("signed_challenge").get<std::string>().c_str())));
    EXPECT_TRUE(m_manager.getStatus().active);
    EXPECT_FALSE(m_manager.getStatus().is_initiator);

    auto sendFile = [&](std::string const& name, std::vector<uint8_t> const& bytes, std::string const& checksum,
                        stl::String const& from) {
        SyncDataHeaderMessage header;
        header.kind = SyncItemKindE::FILE;
        header.filename = stl::String(name.c_str());
        header.checksum = stl::String(checksum.c_str());
        header.total_size = bytes.size();
        m_manager.handleSyncDataHeader(header, from);
        for (std::size_t at = 0, i = 0; at < bytes.size(); at += SYNC_FILE_CHUNK_BYTES, ++i) {
            std::size_t const n = std::min(SYNC_FILE_CHUNK_BYTES, bytes.size() - at);
            SyncDataChunkMessage chunk;
            chunk.chunk_index = static_cast<uint32_t>(i);
            chunk.data = SyncFileManager::encodeBase64(bytes.data() + at, n);
            chunk.is_last_chunk = at + n == bytes.size();
            m_manager.handleSyncDataChunk(chunk, from);
        }
    };
    std::vector<uint8_t> const good = qelt::test::patternBytes(SYNC_FILE_CHUNK_BYTES + 1, 3);
    std::vector<uint8_t> const bad = qelt::test::patternBytes(500, 4);
    std::size_t const before = sentCount();
    sendFile("intruder.png", bad, qelt::test::sha256Hex(bad), "10.0.0.9");
    EXPECT_EQ(sentCount(), before);
    sendFile("good.mp4", good, qelt::test::sha256Hex(good), kPeer);
    sendFile("bad.png", bad, qelt::test::sha256Hex(good), kPeer);
    // A configuration item whose only chunk is empty is refused, not a crash.
    SyncDataHeaderMessage timers;
    timers.data_type = SyncDataTypeE::TIMERS;
    m_manager.handleSyncDataHeader(timers, kPeer);
    SyncDataChunkMessage emptyChunk;
    emptyChunk.is_last_chunk = true;
    m_manager.handleSyncDataChunk(emptyChunk, kPeer);
    SyncDataHeaderMessage cards;
    cards.data_type = SyncDataTypeE::RFID_CARDS;
    m_manager.handleSyncDataHeader(cards, kPeer);
    SyncDataChunkMessage cardChunk;
    cardChunk.data = "[]";
    cardChunk.is_last_chunk = true;
    m_manager.handleSyncDataChunk(cardChunk, kPeer);
    m_manager.handleSyncComplete(SyncCompleteMessage(), "10.0.0.9");
    m_manager.handleSyncComplete(SyncCompleteMessage(), kPeer);
    m_manager.waitIdle();

    std::vector<RecordingTransport::Sent> const out = m_transport.sent();
    std::size_t acks = 0;
    for (auto const& s : out) {
        if (s.message.at("type") == "SYNC_DATA_ACK") {
            ++acks;
            EXPECT_EQ(s.target, kPeer);
            EXPECT_EQ(s.message.at("success"), true);
        }
    }
    EXPECT_EQ(acks, 2u + 1u + 1u + 1u);
    json const result = out.back().message;
    ASSERT_EQ(result.at("type"), "SYNC_RESULT");
    EXPECT_EQ(result.at("success"), false);
    EXPECT_EQ(result.at("files_applied"), 1);
    EXPECT_EQ(result.at("failed_files"), json::array({"bad.png"}));
    EXPECT_EQ(result.at("items_applied"), 0);
    EXPECT_EQ(result.at("data_type_results"),
              json::array({{{"data_type", "timers"}, {"success", false}, {"error", "Failed to apply config data"}},
                           {{"data_type", "rfid_cards"}, {"success", false}, {"error", "Failed to apply config data"}}}));
    EXPECT_EQ(qelt::test::readFileBytes(fs::path(m_media) / "good.mp4"), good);
    EXPECT_FALSE(fs::exists(fs::path(m_media) / "bad.png"));
    EXPECT_FALSE(fs::exists(fs::path(m_media) / "intruder.png"));
    EXPECT_FALSE(m_manager.getStatus().active);
}

// A SYNC_INIT from a second station replaces the open session; the first station's messages are
// then ignored. A target without a private key refuses.
TEST_F(SyncStates, SecondInitiatorReplacesTheSessionAndAKeylessTargetRefuses)
{
    SyncInitMessage init;
    init.topological_group_id = 7;
    init.auth_challenge = m_peerKey.generateChallenge();
    m_manager.handleSyncInit(init, kPeer);
    m_manager.handleSyncInit(init, "10.0.0.3");
    m_manager.waitIdle();
    EXPECT_EQ(text(m_manager.getStatus().peer), "10.0.0.3");
    std::size_t const before = sentCount();
    SyncDataChunkMessage chunk;
    chunk.is_last_chunk = true;
    m_manager.handleSyncDataChunk(chunk, kPeer);
    EXPECT_EQ(sentCount(), before);

    {
        stl::LockGuard<stl::Mutex> lock(m_service.mutex());
        ASSERT_TRUE(m_service.authenticator().loadKeyFromString(qelt::test::str(m_key.publicPem)));
    }
    m_transport.clear();
    m_manager.handleSyncInit(init, kPeer);
    json const answer = sent(0);
    EXPECT_EQ(answer.at("ready"), false);
    EXPECT_EQ(answer.at("error"), "No authentication key configured");
}

// ---- two stations over the in-memory wire ----

// A broadcast pushes every media file to the other station of the group, where each arrives with
// the same bytes (its SHA-256 checked), and reports the station's result.
TEST(SyncSessionPair, BroadcastPushesMediaFilesToTheGroup)
{
    SyncPair pair;
    ASSERT_TRUE(pair.meet());
    std::vector<std::size_t> const sizes = {1, SYNC_FILE_CHUNK_BYTES, SYNC_FILE_CHUNK_BYTES + 1, 2 * SYNC_FILE_CHUNK_BYTES};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        qelt::test::writeFileBytes(pair.a->mediaFolder() / ("f" + std::to_string(i) + ".jpg"),
                                   qelt::test::patternBytes(sizes[i], static_cast<uint32_t>(i)));
    }
    SyncBroadcastResult const r = pair.a->manager.broadcastToGroup({}, true, 30000);
    ASSERT_TRUE(r.success) << text(r.error);
    EXPECT_EQ(r.stations_succeeded, 1u);
    EXPECT_EQ(r.stations_failed, 0u);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(text(r.results[0].station), "10.0.0.2");
    EXPECT_EQ(r.results[0].files_synced, sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string const name = "f" + std::to_string(i) + ".jpg";
        EXPECT_EQ(qelt::test::readFileBytes(pair.b->mediaFolder() / name),
                  qelt::test::patternBytes(sizes[i], static_cast<uint32_t>(i)))
            << name;
    }
    EXPECT_FALSE(pair.a->manager.getStatus().active);
    pair.b->manager.waitIdle();
    EXPECT_FALSE(pair.b->manager.getStatus().active);
}

// What a real target answers across the wire, and what a target that cannot be reached gives.
TEST(SyncSessionPair, RefusalsAcrossTheWire)
{
    {
        SCOPED_TRACE("group mismatch");
        SyncPair pair(7, 8);
        StationSyncResult const r = pair.a->manager.syncToStation("10.0.0.2", {}, true, 20000);
        EXPECT_EQ(text(r.error), "Group ID mismatch");
    }
    {
        SCOPED_TRACE("different keys: the target drops the session's messages");
        SyncPair pair(7, 7, 1, 2);
        StationSyncResult const r = pair.a->manager.syncToStation("10.0.0.2", {}, true, 500);
        EXPECT_EQ(text(r.error), "Sync timed out");
        EXPECT_FALSE(pair.b->manager.getStatus().active);
    }
    {
        SCOPED_TRACE("target without room for the file");
        SyncPair pair;
        qelt::test::writeFileBytes(pair.a->mediaFolder() / "big.mp4", qelt::test::patternBytes(1000));
        pair.b->manager.fileManager().setMediaQuotaBytes(10);
        StationSyncResult const r = pair.a->manager.syncToStation("10.0.0.2", {}, true, 20000);
        EXPECT_EQ(text(r.error), "Failed to write file chunk");
        EXPECT_FALSE(fs::exists(pair.b->mediaFolder() / "big.mp4"));
    }
    {
        SCOPED_TRACE("no station in the group");
        SyncPair pair;
        SyncBroadcastResult const r = pair.a->manager.broadcastToGroup({}, true, 1000);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(text(r.error), "No stations found in topological group");
    }
}

// A cancel during a broadcast ends the running session and the broadcast, with "Sync cancelled".
TEST(SyncSessionPair, CancelEndsTheBroadcast)
{
    SyncPair pair;
    ASSERT_TRUE(pair.meet());
    pair.a->wire.drop.store(true); // the target never hears the session
    auto broadcast = std::async(std::launch::async, [&] { return pair.a->manager.broadcastToGroup({}, true, 60000); });
    ASSERT_TRUE(waitUntil([&] { return pair.a->manager.getStatus().active; }));
    auto const began = std::chrono::steady_clock::now();
    pair.a->manager.cancelSession();
    SyncBroadcastResult const r = broadcast.get();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(text(r.error), "Sync cancelled");
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(text(r.results[0].error), "Sync cancelled");
}

// The receiving station's I/O thread only checks a session message and queues it: reading,
// base64, hashing, writing and signing happen on the session worker, so no delivery holds the
// I/O thread for long even while megabytes stream through it.
TEST(SyncSessionPair, LargeTransferKeepsTheIoThreadFree)
{
    SyncPair pair;
    std::vector<uint8_t> const content = qelt::test::patternBytes(4u << 20);
    qelt::test::writeFileBytes(pair.a->mediaFolder() / "movie.mp4", content);
    auto const began = std::chrono::steady_clock::now();
    StationSyncResult const r = pair.a->manager.syncToStation("10.0.0.2", {}, true, 50000);
    auto const took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r.success) << text(r.error);
    EXPECT_EQ(qelt::test::readFileBytes(pair.b->mediaFolder() / "movie.mp4"), content);
    std::printf("4 MiB in %lld ms; longest delivery on B's I/O thread %lld us, on A's %lld us\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<long long>(pair.a->wire.maxHandleUs.load()),
                static_cast<long long>(pair.b->wire.maxHandleUs.load()));
    // The slave time-out of group current limiting is 10 s; one delivery stays far below it.
    EXPECT_LT(pair.a->wire.maxHandleUs.load(), 2000000);
    EXPECT_LT(pair.b->wire.maxHandleUs.load(), 2000000);
}

} // namespace
