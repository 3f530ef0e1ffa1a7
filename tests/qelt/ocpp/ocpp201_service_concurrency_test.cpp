// Card readers' Authorize calls on their own threads, charging-point events on another and the
// OCPP 2.0.1 worker's TransactionEvents and StatusNotifications all share one connection.

#include <atomic>
#include <thread>
#include <vector>

#include "ocpp201_service_fixture.h"

namespace {

using qelt::test::CentralSystem;
using qelt::test::Ocpp201ServiceTest;
using A = qelt::cp::simulator::SimActionTypeE;
using Log = CentralSystem::Log;

// Every Authorize of two readers gets its answer while the worker sends the periodic values of a
// charging transaction and the statuses of a point plugged in and out; every frame is valid.
TEST_F(Ocpp201ServiceTest, ReadersEventsAndWorkerShareTheConnection)
{
    // The test clock runs fast below, but moves at most half the call time-out in all, so that no
    // call can time out however slowly the machine serves the readers.
    callTimeoutMs = 600000;
    ASSERT_TRUE(startCentralSystem());
    qelt::cp::InternalId const charging = addPoint(1);
    qelt::cp::InternalId const plugging = addPoint(2);
    startAccepted();
    ASSERT_NO_FATAL_FAILURE(chargeWithCard(charging, "TAG-1"));

    std::atomic<bool> running{true};
    std::thread clockDriver([&] {
        for (int step = 0; running.load() && step < 600; ++step) {
            clock.advance(stl::time::Millis(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::thread events([&] {
        for (int i = 0; i < 21; ++i) {
            apply(plugging, i % 2 == 0 ? A::ConnectVehicle : A::DisconnectVehicle);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<int> accepted{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                if (service.authorizeIdTag(stl::String("04A1B2C3"),
                                           qelt::protocol::IProtocolService::IdTokenTypeE::Iso14443) == 0) {
                    ++accepted;
                }
            }
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    events.join();
    running.store(false);
    clockDriver.join();
    EXPECT_EQ(accepted.load(), 60);
    // The charging transaction's periodic values go out once a sample interval has passed.
    EXPECT_TRUE(waitAdvancing([this](Log const&) { return count("TransactionEvent") >= 2u; }, stl::time::Sec(1)));
    // The last status of the plugged point is Occupied: 21 changes end plugged in. A busy worker
    // may report only the latest of quick changes, never a stale one last.
    ASSERT_TRUE(waitAdvancing([this](Log const&) {
        std::vector<nlohmann::json> const statuses = statusesOf(2);
        return !statuses.empty() && statuses.back()["connectorStatus"] == "Occupied";
    }));
    EXPECT_TRUE(noValidationFailure());
}

// The facade's readers (a card reader's Authorize, the registry's status and running checks) run
// while another thread re-initialises and destroys the service: each reader sees an
// implementation that stays alive for its call or none, never a freed one.
TEST_F(Ocpp201ServiceTest, InitAndDestroyWhileReadersRun)
{
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                int const result = service.authorizeIdTag(stl::String("04A1B2C3"),
                                                          qelt::protocol::IProtocolService::IdTokenTypeE::Iso14443);
                EXPECT_EQ(result, 3); // never started: not supported
                EXPECT_FALSE(service.running());
                EXPECT_EQ(service.connectionStatus(), qelt::protocol::ProtocolConnectionStatusE::Disconnected);
                service.setConnectionStateCallback([](qelt::protocol::ProtocolConnectionStatusE) {});
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        service.init(document());
        if (i % 2 == 0) {
            service.destroy();
        }
    }
    done.store(true);
    for (std::thread& t : readers) {
        t.join();
    }
}

} // namespace
