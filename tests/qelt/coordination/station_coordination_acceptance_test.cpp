// What the coordination service accepts of an inbound message: a group key held, a signature
// that verifies under it, a nonce not seen before, a date neither more than 30 s old nor more
// than 30 s ahead, a known type, and the filter of the type.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/messages/sync_session_messages.h"
#include "qelt/device/device_group_config.h"
#include "test_clock.h"

namespace {

using namespace qelt::coordination;
using nlohmann::json;
using qelt::test::signedBy;
using qelt::test::str;

class Acceptance : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelt::test::GroupKey const key = qelt::test::groupKey(7);
        ASSERT_TRUE(m_service.authenticator().loadKeyFromString(str(key.publicPem)));
        ASSERT_TRUE(m_peer.loadKeyFromString(str(key.privatePem)));
        ASSERT_TRUE(m_stranger.loadKeyFromString(str(qelt::test::groupKey(8).privatePem)));
        m_service.setStationId("ME");
        qelt::DeviceGroupConfig group;
        group.energy_group_id.set(5);
        group.topological_group_id.set(2);
        m_service.initialize(group);
        m_service.setTransport(&m_transport);
    }

    uint64_t now() const { return static_cast<uint64_t>(stl::time::getUTCTimestamp().value()); }

    json heartbeat(PQAuthenticator& signer, uint64_t timestamp, char const* from = "PEER")
    {
        HeartbeatMessage message;
        message.station_id = from;
        message.energy_group_id = 5;
        return signedBy(signer, message, timestamp);
    }

    qelt::test::TestClock m_clock;
    qelt::test::LogCapture m_log{spdlog::level::debug};
    qelt::test::RecordingTransport m_transport;
    StationCoordinationService m_service;
    PQAuthenticator m_peer;
    PQAuthenticator m_stranger;
};

} // namespace

TEST_F(Acceptance, Table)
{
    struct Case {
        char const* rule;
        std::function<json()> message;
        bool accepted;
        char const* log; // a part of the line that says why, or nullptr
    };
    std::vector<Case> const cases = {
        {"a signed heartbeat of now", [&] { return heartbeat(m_peer, now()); }, true, nullptr},
        {"no type",
         [&] {
             json m = heartbeat(m_peer, now());
             m.erase("type");
             return m;
         },
         false, "StationCoordinationService: Message missing type"},
        {"unsigned",
         [&] {
             json m = heartbeat(m_peer, now());
             m.erase("signature");
             return m;
         },
         false, "[Coordination] Received unsigned message, rejecting"},
        {"signed with another key", [&] { return heartbeat(m_stranger, now()); }, false,
         "[Coordination] Signature verification failed, rejecting message"},
        {"a changed value",
         [&] {
             json m = heartbeat(m_peer, now());
             m["uptime_seconds"] = 9;
             return m;
         },
         false, "[Coordination] Signature verification failed, rejecting message"},
        {"30000 ms old", [&] { return heartbeat(m_peer, now() - 30000); }, true, nullptr},
        {"30001 ms old", [&] { return heartbeat(m_peer, now() - 30001); }, false,
         "[Coordination] Rejecting stale message (age: 30001ms)"},
        {"30000 ms ahead", [&] { return heartbeat(m_peer, now() + 30000); }, true, nullptr},
        {"30001 ms ahead", [&] { return heartbeat(m_peer, now() + 30001); }, false,
         "[Coordination] Rejecting message dated 30001ms ahead"},
        {"without a timestamp",
         [&] {
             HeartbeatMessage message;
             message.station_id = "PEER";
             json m = message.serialize();
             m.erase("timestamp");
             signMessage(m_peer, m);
             return m;
         },
         false, "[Coordination] Rejecting message without timestamp"},
        {"a nonce given as a number",
         [&] {
             json m = heartbeat(m_peer, now());
             m["nonce"] = 5;
             return m;
         },
         false, "StationCoordinationService: Error handling message: "},
        {"an unknown type name",
         [&] {
             json m = heartbeat(m_peer, now());
             m["type"] = "UNKNOWN";
             m.erase("signature");
             signMessage(m_peer, m);
             return m;
         },
         false, "StationCoordinationService: Unknown message type"},
        {"a type name in lower case",
         [&] {
             json m = heartbeat(m_peer, now());
             m["type"] = "heartbeat";
             m.erase("signature");
             signMessage(m_peer, m);
             return m;
         },
         false, "StationCoordinationService: Unknown message type"},
    };
    // Each case from a sender of its own: refusals of one kind from one sender are logged once.
    int sender = 10;
    for (Case const& c : cases) {
        m_log.clear();
        stl::String const address(("10.0.0." + std::to_string(++sender)).c_str());
        EXPECT_EQ(m_service.handleMessage(c.message(), address), c.accepted) << c.rule << "\n" << m_log.text();
        if (c.log != nullptr) {
            EXPECT_TRUE(m_log.has(c.log)) << c.rule << "\n" << m_log.text();
        }
    }
}

// A nonce is remembered for 60000 ms of the monotonic clock: a replay within that is refused, one
// after the clean-up is taken (its date still in range, as the wall clock did not move).
TEST_F(Acceptance, ReplayMemory)
{
    json const message = heartbeat(m_peer, now());
    ASSERT_TRUE(m_service.handleMessage(message, "10.0.0.2"));
    EXPECT_FALSE(m_service.handleMessage(message, "10.0.0.2"));
    EXPECT_TRUE(m_log.has("[Coordination] Duplicate nonce detected, rejecting replay"));

    m_clock.advanceMonotonic(stl::time::Millis(60000));
    {
        stl::LockGuard<stl::Mutex> lock(m_service.mutex());
        m_service.evictExpiredNonces();
    }
    EXPECT_FALSE(m_service.handleMessage(message, "10.0.0.2")) << "60000 ms: still remembered";
    m_clock.advanceMonotonic(stl::time::Millis(1));
    {
        stl::LockGuard<stl::Mutex> lock(m_service.mutex());
        m_service.evictExpiredNonces();
    }
    EXPECT_TRUE(m_service.handleMessage(message, "10.0.0.2")) << "60001 ms: forgotten";
}

// A station without a key accepts nothing, signed or not.
TEST_F(Acceptance, WithoutKeyNothingIsAccepted)
{
    StationCoordinationService keyless;
    json const message = heartbeat(m_peer, now());
    EXPECT_FALSE(keyless.handleMessage(message, "10.0.0.2"));
    EXPECT_TRUE(m_log.has("StationCoordinationService: No group key"));
}

// The filters of the types: announces of another energy group or of the own station id name no
// peer; a heartbeat from a station that never announced changes nothing; an allocation for another
// station, or received by a master, reaches no hook.
TEST_F(Acceptance, TypeFilters)
{
    int allocations = 0;
    m_service.setCurrentAllocationCallback([&allocations](CurrentAllocationMessage const&) { ++allocations; });
    auto const announce = [&](char const* id, uint64_t energy) {
        StationAnnounceMessage message;
        message.station_id = id;
        message.serial_number = id;
        message.energy_group_id = energy;
        return signedBy(m_peer, message, now());
    };
    EXPECT_FALSE(m_service.handleMessage(announce("OTHER", 6), "10.0.0.3"));
    EXPECT_TRUE(m_log.has("StationCoordinationService: Station OTHER in different energy group, ignoring"));
    EXPECT_FALSE(m_service.handleMessage(announce("ME", 5), "10.0.0.4"));
    EXPECT_TRUE(m_service.handleMessage(heartbeat(m_peer, now(), "GHOST"), "10.0.0.5"));
    EXPECT_TRUE(m_service.getConnectedStationsVector().empty());

    auto const allocation = [&](char const* target) {
        CurrentAllocationMessage message;
        message.station_id = "PEER";
        message.target_station_id = target;
        return signedBy(m_peer, message, now());
    };
    m_service.handleMessage(allocation("SOMEONE"), "10.0.0.2");
    EXPECT_EQ(allocations, 0);
    m_service.handleMessage(allocation("ME"), "10.0.0.2");
    EXPECT_EQ(allocations, 1);
    qelt::DeviceGroupConfig master;
    master.energy_group_id.set(5);
    master.topological_group_id.set(2);
    master.is_master.set(true);
    m_service.initialize(master);
    m_service.handleMessage(allocation("ME"), "10.0.0.2");
    EXPECT_EQ(allocations, 1);
}

// Each sync message is logged once it has been read, with what identifies it: the chunk index of
// a chunk or its acknowledgement, the outcome of a result; one that does not read logs only the
// parse failure.
TEST_F(Acceptance, SyncReceptionLines)
{
    auto const send = [&](CoordinationMessageBase& message, std::function<void(json&)> const& change = {}) {
        message.station_id = "PEER";
        json m = signedBy(m_peer, message, now());
        if (change) {
            change(m);
            m.erase("signature");
            signMessage(m_peer, m);
        }
        m_log.clear();
        m_service.handleMessage(m, "10.0.0.9");
    };
    SyncDataChunkMessage chunk;
    chunk.chunk_index = 3;
    send(chunk);
    EXPECT_TRUE(m_log.hasMessage("StationCoordinationService: Received SYNC_DATA_CHUNK 3 from 10.0.0.9"))
        << m_log.text();
    SyncDataAckMessage ack;
    ack.chunk_index = 4;
    send(ack);
    EXPECT_TRUE(m_log.hasMessage("StationCoordinationService: Received SYNC_DATA_ACK 4 from 10.0.0.9"))
        << m_log.text();
    SyncResultMessage result;
    result.success = true;
    send(result);
    EXPECT_TRUE(m_log.hasMessage("StationCoordinationService: Received SYNC_RESULT from 10.0.0.9: success=true"))
        << m_log.text();
    SyncCompleteMessage complete;
    send(complete);
    EXPECT_TRUE(m_log.hasMessage("StationCoordinationService: Received SYNC_COMPLETE from 10.0.0.9"))
        << m_log.text();

    SyncInitMessage init;
    send(init, [](json& m) { m["includes_files"] = "yes"; });
    EXPECT_TRUE(m_log.hasMessage("StationCoordinationService: Failed to parse SYNC_INIT")) << m_log.text();
    EXPECT_FALSE(m_log.has("Received SYNC_INIT")) << m_log.text();
}

// A flood of refused messages writes a handful of lines: the first refusal of each kind from a
// sender, then at most one line a minute per kind and sender with the count refused since. Every
// message is refused all the same, and a good one from the same sender is still taken.
TEST_F(Acceptance, RefusalFloodIsLoggedBounded)
{
    json unsigned_ = heartbeat(m_peer, now());
    unsigned_.erase("signature");
    json const forged = heartbeat(m_stranger, now());
    json const replayed = heartbeat(m_peer, now());
    ASSERT_TRUE(m_service.handleMessage(replayed, "10.0.0.66"));
    m_log.clear();
    for (int i = 0; i < 3000; ++i) {
        EXPECT_FALSE(m_service.handleMessage(unsigned_, "10.0.0.66"));
    }
    for (int i = 0; i < 300; ++i) {
        EXPECT_FALSE(m_service.handleMessage(forged, "10.0.0.66"));
        EXPECT_FALSE(m_service.handleMessage(replayed, "10.0.0.66"));
    }
    EXPECT_FALSE(m_service.handleMessage(unsigned_, "10.0.0.67"));
    EXPECT_EQ(m_log.count("[Coordination] Received unsigned message, rejecting"), 2u) << "one per sender";
    EXPECT_EQ(m_log.count("[Coordination] Signature verification failed, rejecting message"), 1u);
    EXPECT_EQ(m_log.count("[Coordination] Duplicate nonce detected, rejecting replay"), 1u);
    EXPECT_LE(m_log.entries().size(), 6u) << m_log.text();
    EXPECT_TRUE(m_service.handleMessage(heartbeat(m_peer, now()), "10.0.0.66"));

    m_clock.advanceMonotonic(stl::time::Millis(59999));
    EXPECT_FALSE(m_service.handleMessage(unsigned_, "10.0.0.66"));
    EXPECT_EQ(m_log.count("[Coordination] Received unsigned message, rejecting"), 2u) << "within the minute";
    m_clock.advanceMonotonic(stl::time::Millis(1));
    EXPECT_FALSE(m_service.handleMessage(unsigned_, "10.0.0.66"));
    EXPECT_TRUE(m_log.has("[Coordination] Received unsigned message, rejecting (3001 refused from 10.0.0.66 in the "
                          "last 60 s)"))
        << m_log.text();
}
