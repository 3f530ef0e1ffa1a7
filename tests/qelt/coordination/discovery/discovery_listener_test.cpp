// The discovery listener fed raw datagrams over loopback, inside a network namespace of the
// test's own: each check of a received packet, the per-sender rate limit, the group filters and
// the table cap. Every datagram comes from a sender address of its own (127.x.y.z) unless a case
// is about the rate limit; a dropped datagram is followed by one that is accepted, so the drop
// has happened when the accepted one is counted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "private_network.h"
#include "qelt/coordination/discovery/discovery_packet.h"
#include "qelt/coordination/discovery/qelt_discovery_server.h"
#include "qelt/device/device_group_config.h"
#include "qelt/qelt_device.h"
#include "test_clock.h"
#include "thread_wakeups.h"
#include "wait_until.h"

namespace {

using namespace qelt::coordination::discovery;
using nlohmann::json;

std::string packetJson(std::string const& serial, uint64_t energy = 0, uint64_t topological = 0,
                       bool withStatus = true)
{
    json document = {{"device", {{"serial_number", serial}}},
                     {"config", {{"custom_name", "Hall " + serial}}},
                     {"group", {{"energy_group_id", energy}, {"topological_group_id", topological}}}};
    if (withStatus) {
        document["status"] = {{"status", "operational"}, {"runtime", 5}};
    }
    return packetText(document);
}

class DiscoveryListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!qelt::test::enterPrivateNetwork(why)) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(QELTDiscoveryServer::instance().start());
        ASSERT_TRUE(qelt::test::waitUntil([this] { return m_log.has("Discovery server started."); })) << m_log.text();
    }

    void TearDown() override { QELTDiscoveryServer::instance().stop(); }

    // One datagram from `source` (any 127.0.0.0/8 address) to the listener.
    void send(std::vector<uint8_t> const& bytes, std::string const& source)
    {
        int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0) << source;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kDiscoveryPort);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // A fresh sender address each call.
    std::string nextSource()
    {
        ++m_sources;
        return "127.1." + std::to_string(m_sources / 250) + "." + std::to_string(1 + m_sources % 250);
    }

    bool acceptedCount(uint32_t count)
    {
        return qelt::test::waitUntil([count] { return QELTDiscoveryServer::instance().messagesReceived() >= count; });
    }

    // Sends an accepted packet after whatever was sent before and waits until it is taken: the
    // listener reads its socket in order, so everything sent before has been handled then. It
    // waits for this marker's own line, not for a count, which a packet still in flight before it
    // would also raise.
    void settle()
    {
        std::string const source = nextSource();
        send(encodePacket(packetJson("MARKER")), source);
        std::string const taken = "Discovery: Added/updated device MARKER at " + source + ":";
        ASSERT_TRUE(qelt::test::waitUntil([&] { return m_log.has(taken); })) << m_log.text();
    }

    qelt::test::TestClock m_clock;
    qelt::test::LogCapture m_log{spdlog::level::trace};
    int m_sources = 0;
};

} // namespace

// Each check of a received datagram: what is dropped silently, what is dropped with a warning,
// and what is accepted.
TEST_F(DiscoveryListener, PacketChecks)
{
    std::vector<uint8_t> const good = encodePacket(packetJson("S1"));
    std::vector<uint8_t> shortPacket(259, 0);
    std::vector<uint8_t> longLength = good;
    longLength[2] = 0x10; // L far beyond the datagram
    std::vector<uint8_t> badCrc = good;
    badCrc[260] ^= 0x20;
    std::vector<uint8_t> trailing(good.begin(), good.end() - 4);
    trailing.insert(trailing.end(), 40, ' ');
    uint32_t const crc = crc32c(0, trailing.data(), trailing.size());
    trailing.insert(trailing.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    // A valid packet of 5000 bytes arrives cut to 4096: L says more than the datagram holds.
    std::vector<uint8_t> const oversized = encodePacket(packetJson("S9") + std::string(5000 - 260 - packetJson("S9").size(), ' '));
    ASSERT_EQ(oversized.size(), 5000u);

    struct Case {
        char const* rule;
        std::vector<uint8_t> bytes;
        bool accepted;
        char const* log; // a part of the line logged for it, or nullptr for none
    };
    std::vector<Case> const cases = {
        {"259 bytes are dropped without a log", shortPacket, false, nullptr},
        {"260 bytes with L = 0 reach JSON parsing and fail there", encodePacket(""), false,
         "Discovery: JSON parse error: "},
        {"a length beyond the datagram is dropped without a log", longLength, false, nullptr},
        {"a CRC mismatch is dropped with a warning", badCrc, false, "Discovery: CRC mismatch from 127.1."},
        {"bytes after the text are ignored when the CRC covers them", trailing, true, nullptr},
        {"a datagram past 4096 bytes is cut: its length field no longer fits, no log", oversized, false, nullptr},
        {"a packet without serial number", encodePacket(R"({"device":{}})"), false,
         "Discovery: No serial number in payload"},
        {"a serial number that is no text", encodePacket(R"({"serial_number":7})"), false,
         "Discovery: JSON parse error: "},
    };
    for (Case const& c : cases) {
        m_log.clear();
        uint32_t const before = QELTDiscoveryServer::instance().messagesReceived();
        send(c.bytes, nextSource());
        settle();
        EXPECT_EQ(QELTDiscoveryServer::instance().messagesReceived(), before + (c.accepted ? 2u : 1u)) << c.rule;
        // The membership refresh (no interface to join here) may warn at any moment: not the packet's.
        std::size_t const warnings =
            m_log.count("warning ") - m_log.count("warning Discovery: no multicast membership on any interface");
        if (c.log == nullptr) {
            EXPECT_EQ(warnings, 0u) << c.rule << "\n" << m_log.text();
        } else {
            EXPECT_TRUE(m_log.has(c.log)) << c.rule << "\n" << m_log.text();
        }
    }
    std::map<stl::String, DiscoveryResult> const table = QELTDiscoveryServer::instance().table();
    ASSERT_EQ(table.count("S1"), 1u);
    EXPECT_EQ(std::string(table.at("S1").name.c_str()), "Hall S1");
    EXPECT_EQ(table.count("S9"), 0u);
}

// A sender heard less than 2000 ms ago (whole-second clock) is dropped; another sender address
// is not; from 2000 ms on the first is heard again. A packet that passed the limit counts for it
// even when a later check drops it.
TEST_F(DiscoveryListener, RateLimitPerSenderAddress)
{
    std::vector<uint8_t> const packet = encodePacket(packetJson("S1"));
    send(packet, "127.0.0.9");
    ASSERT_TRUE(acceptedCount(1));
    send(packet, "127.0.0.9");
    settle();
    EXPECT_EQ(QELTDiscoveryServer::instance().messagesReceived(), 2u);
    EXPECT_TRUE(m_log.has("Discovery: Rate-limited packet from 127.0.0.9")) << m_log.text();

    m_clock.advance(stl::time::Millis(1999));
    send(packet, "127.0.0.9");
    settle();
    EXPECT_EQ(QELTDiscoveryServer::instance().messagesReceived(), 3u) << "1999 ms after: still limited";
    m_clock.advance(stl::time::Millis(1));
    send(packet, "127.0.0.9");
    ASSERT_TRUE(acceptedCount(4)) << "2000 ms after: heard again";

    // Passed the limit, dropped for its payload: the next packet within 2 s is limited.
    send(encodePacket(R"({"device":{}})"), "127.0.0.10");
    settle();
    m_log.clear();
    send(packet, "127.0.0.10");
    settle();
    EXPECT_TRUE(m_log.has("Discovery: Rate-limited packet from 127.0.0.10")) << m_log.text();

    // A clock set back does not silence a sender until it has caught up again.
    m_clock.setUtc(stl::time::Sec(qelt::test::TestClock::kDefaultUtcSec - 3600));
    uint32_t const before = QELTDiscoveryServer::instance().messagesReceived();
    send(packet, "127.0.0.9");
    ASSERT_TRUE(acceptedCount(before + 1)) << m_log.text();
}

// A station with group ids of its own accepts only its groups; id 0 accepts every value and a
// packet without "group" carries 0 for both.
TEST_F(DiscoveryListener, GroupFilters)
{
    struct Case {
        uint64_t ourEnergy;
        uint64_t ourTopological;
        uint64_t theirEnergy;
        uint64_t theirTopological;
        bool accepted;
        char const* log;
    };
    std::vector<Case> const cases = {
        {0, 0, 6, 9, true, nullptr},
        {5, 0, 5, 9, true, nullptr},
        {5, 0, 6, 0, false, "Discovery: Rejecting device S with energy_group_id 6 (ours: 5)"},
        {5, 0, 0, 0, false, "Discovery: Rejecting device S with energy_group_id 0 (ours: 5)"},
        {0, 2, 8, 3, false, "Discovery: Rejecting device S with topological_group_id 3 (ours: 2)"},
        {5, 2, 5, 2, true, nullptr},
    };
    for (Case const& c : cases) {
        qelt::DeviceGroupConfig config = qelt::DeviceManager::instance().groupConfig();
        config.energy_group_id.set(c.ourEnergy);
        config.topological_group_id.set(c.ourTopological);
        qelt::DeviceManager::instance().groupConfigure(config); // no configuration file here: kept in memory
        QELTDiscoveryServer::instance().clear();
        m_log.clear();
        send(encodePacket(packetJson("S", c.theirEnergy, c.theirTopological)), nextSource());
        // The marker must pass the same filters: it carries our own groups.
        send(encodePacket(packetJson("MARKER", c.ourEnergy, c.ourTopological)), nextSource());
        ASSERT_TRUE(qelt::test::waitUntil([] { return QELTDiscoveryServer::instance().table().count("MARKER") == 1; }));
        EXPECT_EQ(QELTDiscoveryServer::instance().table().count("S"), c.accepted ? 1u : 0u)
            << c.ourEnergy << "/" << c.ourTopological << " hears " << c.theirEnergy << "/" << c.theirTopological;
        if (c.log != nullptr) {
            EXPECT_TRUE(m_log.has(c.log)) << m_log.text();
        }
    }
}

// A full table refuses a new station while every entry is live, known stations still update;
// once an entry expired, a new station takes its place. An update without status is reported
// "unknown" and an entry older than 30000 ms "online": false.
TEST_F(DiscoveryListener, TableCapAndExpiry)
{
    QELTDiscoveryServer& server = QELTDiscoveryServer::instance();
    for (uint32_t i = 0; i < QELTDiscoveryServer::MAX_DISCOVERED_DEVICES; ++i) {
        send(encodePacket(packetJson("S" + std::to_string(i))), nextSource());
        if (i % 32 == 31) {
            // In batches: a burst beyond the socket's receive buffer would be dropped by the system.
            ASSERT_TRUE(acceptedCount(i + 1)) << server.messagesReceived();
        }
    }
    ASSERT_TRUE(acceptedCount(QELTDiscoveryServer::MAX_DISCOVERED_DEVICES)) << server.messagesReceived();
    ASSERT_EQ(server.deviceCount(), 256u);

    m_log.clear();
    send(encodePacket(packetJson("NEW")), nextSource());
    send(encodePacket(packetJson("S7", 0, 0, false)), nextSource());
    ASSERT_TRUE(acceptedCount(257));
    EXPECT_TRUE(m_log.has("Discovery: Reached max device limit (256), rejecting new device NEW")) << m_log.text();
    EXPECT_EQ(server.table().count("NEW"), 0u);

    json const listed = server.getSerializedResult();
    ASSERT_EQ(listed.size(), 256u);
    EXPECT_EQ(listed.at(0).at("id"), 1);
    for (json const& entry : listed) {
        if (entry.at("serial_number") == "S7") {
            EXPECT_EQ(entry.at("state"), "unknown");
        } else {
            EXPECT_EQ(entry.at("state"), "operational");
        }
        EXPECT_TRUE(entry.at("online").get<bool>());
    }

    // The UTC clock counts whole seconds: 30 s later an entry is exactly 30000 ms old and still
    // online, one second on it has expired.
    m_clock.advance(stl::time::Sec(30));
    EXPECT_EQ(server.onlineDeviceCount(), 256u);
    m_clock.advance(stl::time::Sec(1));
    EXPECT_EQ(server.onlineDeviceCount(), 0u);
    EXPECT_FALSE(server.getSerializedResult().at(0).at("online").get<bool>());
    send(encodePacket(packetJson("NEW")), nextSource());
    ASSERT_TRUE(acceptedCount(258)) << m_log.text();
    EXPECT_EQ(server.table().count("NEW"), 1u);
    EXPECT_EQ(server.deviceCount(), 256u);
    EXPECT_EQ(server.onlineDeviceCount(), 1u);
}

// A flood of refused datagrams writes a handful of lines: the first refusal of a sender, then at
// most one line a minute per sender with the count refused since; another sender gets its own
// first line. The packets are refused all the same and nothing else is counted.
TEST_F(DiscoveryListener, RefusalFloodIsLoggedBounded)
{
    std::vector<uint8_t> badCrc = encodePacket(packetJson("S1"));
    badCrc.back() ^= 0x01;
    std::vector<uint8_t> const noSerial = encodePacket(R"({"device":{}})");
    m_log.clear();
    // In batches the socket's receive buffer holds, each followed by an accepted marker.
    uint32_t markers = 0;
    for (int batch = 0; batch < 40; ++batch) {
        for (int i = 0; i < 50; ++i) {
            send(badCrc, "127.0.0.9");
        }
        settle();
        ++markers;
    }
    send(badCrc, "127.0.0.10");
    settle();
    ++markers;
    EXPECT_EQ(m_log.count("Discovery: CRC mismatch from 127.0.0.9:"), 1u) << m_log.text().substr(0, 2000);
    EXPECT_EQ(m_log.count("Discovery: CRC mismatch from 127.0.0.10:"), 1u);

    // Payload refusals are limited per sender too: 25 packets 2 s apart (each past the rate
    // limit), all within one minute.
    for (int i = 0; i < 25; ++i) {
        m_clock.advance(stl::time::Millis(2000));
        send(noSerial, "127.0.0.11");
    }
    settle();
    ++markers;
    EXPECT_EQ(m_log.count("Discovery: No serial number in payload"), 1u);

    m_clock.advance(stl::time::Sec(60));
    send(badCrc, "127.0.0.9");
    settle();
    ++markers;
    EXPECT_EQ(m_log.count("Discovery: CRC mismatch from 127.0.0.9:"), 2u);
    EXPECT_TRUE(m_log.has("refused from 127.0.0.9 in the last ")) << m_log.text().substr(0, 4000);
    EXPECT_EQ(QELTDiscoveryServer::instance().table().count("S1"), 0u);
    EXPECT_EQ(QELTDiscoveryServer::instance().messagesReceived(), markers) << "the markers only";
}

// With nothing to hear, the listener sleeps in one wait on its socket and stop descriptor: it
// does not wake in steps, and a datagram or the stop ends the wait.
TEST(DiscoveryListenerIdle, SleepsUntilADatagramOrTheStop)
{
    std::string why;
    if (!qelt::test::enterPrivateNetwork(why)) {
        GTEST_SKIP() << why;
    }
    qelt::test::LogCapture log(spdlog::level::info);
    auto const before = qelt::test::threadIds();
    ASSERT_TRUE(QELTDiscoveryServer::instance().start());
    ASSERT_TRUE(qelt::test::waitUntil([&log] { return log.has("Discovery server started."); }));
    auto const workers = qelt::test::newThreads(before);
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(workers));
    // A worker waking in 50 ms steps switches about 20 times in this second.
    EXPECT_LE(qelt::test::wakeupsDuring(workers, std::chrono::milliseconds(1000)), 2);
    QELTDiscoveryServer::instance().stop();
    EXPECT_FALSE(QELTDiscoveryServer::instance().running());
    EXPECT_TRUE(log.has("Discovery server stopped"));
}
