// The OCPP 1.6 service under concurrent use: core events from the simulated points, the central
// system's requests on the stack's threads, authorizations from other callers and a stop, all at
// once. Run under ThreadSanitizer, it guards the service's locks and their order against the
// core's (connector map before the core's main lock).

#include <atomic>
#include <thread>

#include "ocpp16_service_fixture.h"

namespace {

using qelt::cp::common::AuthorizedByE;
using qelt::test::Ocpp16ServiceTest;
namespace sim = qelt::cp::simulator;

// Nothing deadlocks or races while events, requests and authorizations cross; the service stops
// with work still queued.
TEST_F(Ocpp16ServiceTest, EventsRequestsAndAuthorizationsCross)
{
    startCentralSystem();
    qelt::cp::InternalId const a = addPoint(1);
    qelt::cp::InternalId const b = addPoint(2);
    startService();
    ASSERT_TRUE(waitStatus(2, "Available"));

    std::atomic<bool> done{false};
    std::thread events([&] {
        for (int i = 0; i < 40 && !done.load(); ++i) {
            act(a, i % 2 == 0 ? sim::SimActionTypeE::ConnectVehicle : sim::SimActionTypeE::DisconnectVehicle);
            act(b, i % 2 == 0 ? sim::SimActionTypeE::ConnectVehicle : sim::SimActionTypeE::DisconnectVehicle);
            core().authorizeSession(stl::String("CONC-CARD"), AuthorizedByE::RFID,
                                    stl::Optional<qelt::cp::InternalId>(b), false, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    std::thread authorizations([&] {
        for (int i = 0; i < 20 && !done.load(); ++i) {
            service.authorizeIdTag(stl::String("CONC-AUTH"));
            (void)service.connectionStatus();
            (void)service.running();
        }
    });
    for (int i = 0; i < 6; ++i) {
        call("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "CONC-REMOTE"}});
        call("ChangeAvailability", {{"connectorId", 0}, {"type", i % 2 == 0 ? "Inoperative" : "Operative"}});
        call("RemoteStopTransaction", {{"transactionId", 1}});
    }
    done.store(true);
    events.join();
    authorizations.join();
    service.stop();
    EXPECT_FALSE(service.running());
    EXPECT_TRUE(noStrictFailures());
}

} // namespace
