#pragma once
// The OCPP 2.0.1 service of a scratch station against the test central system (ocpp-rpc, protocol
// "ocpp2.0.1", strict schema validation, loopback): simulated charging points in the real core,
// the 2.0.1 schemas installed where the station looks for them ("./schemas/ocpp20/"), the test
// clock driving every interval of the service, and the station stop of a Reset recorded.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "qelt/cp/manufacturer/simulator/simulator_fixture.h"
#include "qelt/ocpp/ocpp201_service.h"
#include "qelt/ocpp/ocpp201_transaction_queue.h"
#include "support/central_system.h"
#include "support/wait_until.h"
#include "support/peer_requirement.h"

namespace qelt::test {

class Ocpp201ServiceTest : public SimulatorTest {
protected:
    using Log = CentralSystem::Log;

    static std::string peerSchemas()
    {
        return std::string(QELT_SOURCE_DIR) + "/tests/peers/node_modules/ocpp-rpc/lib/schemas/ocpp2_0_1.json";
    }

    void SetUp() override
    {
        SimulatorTest::SetUp();
        if (!CentralSystem::unavailableReason().empty()) {
            QELT_MISSING_PEER(CentralSystem::unavailableReason());
        }
        // The installation's schemas: the 2.0.1 file of the peer's ocpp-rpc.
        ASSERT_TRUE(runProgram({"mkdir", "-p", station.path("schemas/ocpp20")}));
        ASSERT_TRUE(runProgram({"cp", peerSchemas(), station.path("schemas/ocpp20/ocpp2_0_1.json")}));
        Ocpp201Service::setStationStopHandler([this] { ++stationStops; });
    }

    void TearDown() override
    {
        service.destroy();
        Ocpp201Service::setStationStopHandler(nullptr);
        SimulatorTest::TearDown();
    }

    bool startCentralSystem(nlohmann::json const& scenario = nlohmann::json::object())
    {
        CentralSystem::Options options;
        options.protocol = "ocpp2.0.1";
        options.scenario = scenario;
        return cs.start(options);
    }

    nlohmann::json document() const
    {
        return {{"server_url", cs.url()}, {"station_id", "CP201"}, {"call_request_timeout_ms", callTimeoutMs}};
    }

    // Starts the service and waits for its registration to be accepted.
    void startAccepted()
    {
        service.init(document());
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(waitAdvancing([] (Log const& log) { return !CentralSystem::calls(log, "StatusNotification").empty(); },
                                  stl::time::Sec(1)));
    }

    // Polls the central system's log; every `step` of the test clock between polls, when given.
    bool waitAdvancing(std::function<bool(Log const&)> const& pred, stl::time::TimeValue step = stl::time::TimeValue(),
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
    {
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(cs.log())) {
                return true;
            }
            if (step.value() > 0 && allAnswered(cs.log())) {
                clock.advance(step);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pred(cs.log());
    }

    // True when the central system answered every CALL it received: moving the test clock then
    // cannot time out a call in flight.
    static bool allAnswered(Log const& log)
    {
        for (nlohmann::json const& e : log) {
            if (e.value("dir", "") == "in" && e["message"].is_array() && e["message"][0] == 2 &&
                !CentralSystem::answerTo(log, e["message"][1], "out").is_object()) {
                return false;
            }
        }
        return true;
    }

    // Moves the test clock once the station has every answer it waits for.
    void advanceSettled(stl::time::TimeValue step)
    {
        ASSERT_TRUE(waitAdvancing(&Ocpp201ServiceTest::allAnswered));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the answer reaches the station
        clock.advance(step);
    }

    // Payloads of the CALLs of `action` the central system received.
    std::vector<nlohmann::json> payloads(std::string const& action) const
    {
        std::vector<nlohmann::json> out;
        for (nlohmann::json const& entry : CentralSystem::calls(cs.log(), action)) {
            out.push_back(entry["message"][3]);
        }
        return out;
    }
    std::size_t count(std::string const& action) const { return CentralSystem::calls(cs.log(), action).size(); }

    std::vector<nlohmann::json> statusesOf(int evse) const
    {
        std::vector<nlohmann::json> out;
        for (nlohmann::json const& p : payloads("StatusNotification")) {
            if (p["evseId"] == evse) {
                out.push_back(p);
            }
        }
        return out;
    }

    // A simulated AC point given its connector id as the station's user sets it.
    cp::InternalId addPoint(uint32_t connector)
    {
        cp::InternalId const id = addAC(false);
        EXPECT_EQ(core().updateCP(id, {{"connector_id", connector}}, cp::PrivilegesE::User), stl::ErrorE::Ok);
        EXPECT_EQ(core().getConnectorId(id), connector);
        return id;
    }

    // A card accepted at the station for this point (the station's own authorization).
    void cardAccepted(cp::InternalId id, char const* tag)
    {
        ASSERT_EQ(core().authorizeSession(stl::String(tag), cp::common::AuthorizedByE::RFID,
                                          stl::Optional<cp::InternalId>(id), false, nullptr),
                  stl::ErrorE::Ok);
    }

    void startCharging(cp::InternalId id)
    {
        ASSERT_TRUE(apply(id, sim::SimActionTypeE::StartCharging, 7400));
        consumer(id).setAvailablePower(100000.0f);
        simulator().tickAll();
    }

    // A vehicle plugged in, a card accepted at the station and charging begun.
    void plugCardCharge(cp::InternalId id, char const* tag)
    {
        ASSERT_TRUE(apply(id, sim::SimActionTypeE::ConnectVehicle));
        cardAccepted(id, tag);
        startCharging(id);
    }
    // The same, until the central system has the transaction's first TransactionEvent.
    void chargeWithCard(cp::InternalId id, char const* tag)
    {
        std::size_t const before = count("TransactionEvent");
        plugCardCharge(id, tag);
        ASSERT_TRUE(waitAdvancing([&](Log const&) { return count("TransactionEvent") > before; }));
    }

    // Waits until the service's durable store holds no TransactionEvent, read through a
    // connection of its own: an event leaves it only once the station has its answer, which the
    // central system's log cannot tell.
    bool waitEventsDelivered()
    {
        std::string const path = station.path("ocpp/ocpp201.db");
        Ocpp201TransactionQueue store;
        if (!fileExists(path) || store.open(path) != stl::ErrorE::Ok) {
            return false;
        }
        return waitUntil([&store] {
            Ocpp201TransactionQueue::Entry head;
            return !store.front(head);
        });
    }

    bool noValidationFailure() const
    {
        Log const failures = CentralSystem::events(cs.log(), "strictValidationFailure");
        for (nlohmann::json const& f : failures) {
            ADD_FAILURE() << f.dump();
        }
        return failures.empty();
    }

    // On the test clock, far beyond any step a test takes: an answer still on its way to the
    // station when the clock jumps must not turn into a time-out (tests of the time-out set less).
    int callTimeoutMs = 600000;
    CentralSystem cs;
    Ocpp201Service service;
    std::atomic<int> stationStops{0};
};

} // namespace qelt::test
