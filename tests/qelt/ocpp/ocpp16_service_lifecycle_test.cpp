// The OCPP 1.6 service's start, boot announcement and connector statuses against the local
// central system.

#include <algorithm>
#include <chrono>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ocpp16_service_fixture.h"
#include "support/log_capture.h"

namespace {

using qelt::protocol::ProtocolConnectionStatusE;
using qelt::test::Ocpp16ServiceTest;
namespace sim = qelt::cp::simulator;

// The boot: BootNotification accepted, then one StatusNotification per connector id from 1 to the
// highest configured one; a connector id no charging point has is Unavailable, never merged into
// another (points on 1 and 3 are announced on 1 and 3).
TEST_F(Ocpp16ServiceTest, BootAnnouncesEveryConfiguredConnector)
{
    startCentralSystem();
    addPoint(1);
    addPoint(3);
    startService();
    ASSERT_TRUE(cs.waitFor([&](Log const&) { return statuses(3).size() >= 1; }));
    EXPECT_EQ(actions().front(), "BootNotification");
    EXPECT_EQ(statuses(1), std::vector<std::string>({"Available"}));
    EXPECT_EQ(statuses(2), std::vector<std::string>({"Unavailable"}));
    EXPECT_EQ(statuses(3), std::vector<std::string>({"Available"}));
    EXPECT_TRUE(statuses(4).empty());
    EXPECT_EQ(service.connectionStatus(), ProtocolConnectionStatusE::Connected);
    EXPECT_TRUE(noStrictFailures());
}

// A connector id far outside what a station has (a slip in config.json) leaves that point out of
// OCPP with a warning: the boot announces connectors 1 and 2 only, instead of hundreds of
// thousands of Unavailable ones or a pass that never ends, and the service stops at once.
TEST_F(Ocpp16ServiceTest, OutOfRangeConnectorIdIsLeftOut)
{
    startCentralSystem();
    addPoint(4294967295u);
    addPoint(300000);
    addPoint(2);
    qelt::test::LogCapture log;
    startService();
    ASSERT_TRUE(cs.waitFor([&](Log const&) { return statuses(2).size() >= 1; }));
    EXPECT_EQ(statuses(1), std::vector<std::string>({"Unavailable"}));
    EXPECT_EQ(statuses(2), std::vector<std::string>({"Available"}));
    EXPECT_EQ(payloads("StatusNotification").size(), 2u);
    EXPECT_TRUE(log.has("connector_id 4294967295 outside 1..255"));
    EXPECT_TRUE(log.has("connector_id 300000 outside 1..255"));
    auto const before = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_FALSE(service.running());
}

// Two charging points on one connector id cannot both be that connector: the start is refused
// and the reason names both.
TEST_F(Ocpp16ServiceTest, DuplicateConnectorIdIsRefusedAtStart)
{
    startCentralSystem();
    qelt::cp::InternalId const a = addPoint(2);
    qelt::cp::InternalId const b = addPoint(2);
    service.init(document());
    EXPECT_FALSE(service.start());
    std::string const why = service.startError();
    EXPECT_NE(why.find(std::to_string(a.value())), std::string::npos) << why;
    EXPECT_NE(why.find(std::to_string(b.value())), std::string::npos) << why;
    EXPECT_NE(why.find("connector_id 2"), std::string::npos) << why;
    EXPECT_FALSE(service.running());
}

// Without a websocket URL there is no central system to speak to: the start says so.
TEST_F(Ocpp16ServiceTest, StartWithoutUrlIsRefused)
{
    service.init({{"station_id", "CP1"}});
    EXPECT_FALSE(service.start());
    EXPECT_NE(service.startError().find("server_url"), std::string::npos);
    EXPECT_EQ(service.authorizeIdTag(stl::String("04AABB")), 3); // not supported while stopped
}

// The vehicle's arrival and departure reach the central system as Preparing and Available; a
// second start while running changes nothing; stop reports Disconnected.
TEST_F(Ocpp16ServiceTest, VehicleEventsBecomeStatuses)
{
    startCentralSystem();
    qelt::cp::InternalId const id = addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    EXPECT_TRUE(service.start()); // already running
    ASSERT_TRUE(act(id, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(waitStatus(1, "Preparing"));
    ASSERT_TRUE(act(id, sim::SimActionTypeE::DisconnectVehicle));
    ASSERT_TRUE(waitStatus(1, "Available"));
    EXPECT_EQ(statuses(1), std::vector<std::string>({"Available", "Preparing", "Available"}));
    EXPECT_TRUE(payloads("StartTransaction").empty());
    service.stop();
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.connectionStatus(), ProtocolConnectionStatusE::Disconnected);
    EXPECT_TRUE(noStrictFailures());
}

// A new session of the central system after a lost connection gets every status again, even
// those it already had.
TEST_F(Ocpp16ServiceTest, ReconnectionReannouncesStatuses)
{
    startCentralSystem();
    addPoint(1);
    startService();
    ASSERT_TRUE(waitStatus(1, "Available"));
    ASSERT_TRUE(cs.closeConnections());
    ASSERT_TRUE(cs.waitFor([&](Log const&) { return statuses(1).size() >= 2; }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(statuses(1), std::vector<std::string>({"Available", "Available"}));
}

} // namespace

namespace {

// A stop while the central system cannot be reached ends the service at once: it waits neither
// for the wait between registration checks (a second) nor for the dial's back-off. The stop is
// given right after the first refused attempt, so a stop that waited for the registration round
// would take most of a second (the bound leaves the stop three quarters of one).
TEST_F(Ocpp16ServiceTest, StopDoesNotWaitForAnUnreachableCentralSystem)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0); // bound, not listening: refused
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    addPoint(1);
    qelt::test::LogCapture log;
    startService({{"server_url", "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))}});
    ASSERT_TRUE(eventually([&log] { return log.has("[ocpp-ws] Connection to"); }));
    auto const before = std::chrono::steady_clock::now();
    service.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(750));
    EXPECT_FALSE(service.running());
    ::close(fd);
}

} // namespace
