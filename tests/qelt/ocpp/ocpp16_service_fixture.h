#pragma once
// The OCPP 1.6 charge-point service against the local central system (ocpp-rpc, strict mode,
// loopback, a free port), with hand-driven simulated charging points through the real core and a
// scratch station (configuration file and station database).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/ocpp/ocpp16_service.h"
#include "qelt/ocpp/ocpp16_service_impl.h"
#include "support/central_system.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"

namespace qelt::test {

namespace sim = qelt::cp::simulator;

class Ocpp16ServiceTest : public ::testing::Test {
protected:
    using Log = CentralSystem::Log;

    void SetUp() override
    {
        QELT_REQUIRE_CENTRAL_SYSTEM();
        station.initConfig();
        sim::SimulatorManager::seedThisThread(20260309);
        core().registerVendorManager(&sim::SimulatorVendorManager::instance());
        simulator().start(); // the simulated points tick once a second, as on a station
    }

    void TearDown() override
    {
        service.destroy();
        simulator().stop();
    }

    static cp::GeneralCPManager& core() { return cp::GeneralCPManager::instance(); }
    static sim::SimulatorManager& simulator() { return sim::SimulatorManager::instance(); }

    void startCentralSystem(nlohmann::json const& scenario = nlohmann::json::object())
    {
        CentralSystem::Options options;
        options.scenario = scenario;
        ASSERT_TRUE(cs.start(options));
    }

    // A hand-driven AC point; `connector` 0 keeps the id the core gave it.
    static cp::InternalId addPoint(uint32_t connector = 0)
    {
        cp::InternalId const id =
            simulator().addCP(cp::common::CurrentFlowE::AC, stl::String("Sim AC"), stl::String("cable"),
                              stl::String("type2"), stl::String("3-phase"), 0, 0.0f, 0.0f, cp::InternalId(0), false,
                              false);
        EXPECT_NE(id.value(), 0u);
        if (connector != 0) {
            EXPECT_EQ(core().updateCP(id, {{"connector_id", connector}}, cp::PrivilegesE::User), stl::ErrorE::Ok);
        }
        return id;
    }

    static bool act(cp::InternalId id, sim::SimActionTypeE type, std::string const& token = "",
                    cp::common::AuthorizedByE by = cp::common::AuthorizedByE::RFID)
    {
        sim::SimAction action;
        action.type = static_cast<uint32_t>(type);
        action.token = stl::String(token.c_str());
        action.authorizedBy = by;
        return simulator().applyAction(id, action);
    }

    nlohmann::json document(nlohmann::json const& extra = nlohmann::json::object()) const
    {
        nlohmann::json doc = {{"server_url", cs.url()}, {"station_id", "CP1"}, {"heartbeat_interval", 300}};
        if (clock) {
            // A call's time-out counts station time: a jump of the test clock would otherwise time
            // out a call the central system is about to answer, and the transaction messages behind
            // it would wait for a retry time the frozen clock never reaches.
            doc["call_request_timeout_ms"] = 600000;
        }
        doc.update(extra);
        return doc;
    }

    void startService(nlohmann::json const& extra = nlohmann::json::object())
    {
        service.init(document(extra));
        ASSERT_TRUE(service.start()) << service.startError();
    }

    // Payloads of the CALLs of `action` the central system received, in order.
    std::vector<nlohmann::json> payloads(std::string const& action) const
    {
        std::vector<nlohmann::json> result;
        for (nlohmann::json const& entry : CentralSystem::calls(cs.log(), action)) {
            result.push_back(entry["message"][3]);
        }
        return result;
    }

    // The statuses reported for a connector, in order.
    std::vector<std::string> statuses(uint32_t connector) const
    {
        std::vector<std::string> result;
        for (nlohmann::json const& p : payloads("StatusNotification")) {
            if (p["connectorId"] == connector) {
                result.push_back(p["status"].get<std::string>());
            }
        }
        return result;
    }

    std::string lastStatus(uint32_t connector) const
    {
        std::vector<std::string> const all = statuses(connector);
        return all.empty() ? std::string() : all.back();
    }

    bool waitStatus(uint32_t connector, std::string const& status, int timeoutMs = 20000) const
    {
        return cs.waitFor([&](Log const&) { return lastStatus(connector) == status; },
                          std::chrono::milliseconds(timeoutMs));
    }

    bool waitCalls(std::string const& action, std::size_t count, int timeoutMs = 20000) const
    {
        return cs.waitFor([&](Log const& log) { return CentralSystem::calls(log, action).size() >= count; },
                          std::chrono::milliseconds(timeoutMs));
    }

    // The transaction id the central system gave the first StartTransaction of a connector; -1
    // when none.
    int transactionIdOf(int connector) const
    {
        Log const log = cs.log();
        for (nlohmann::json const& entry : CentralSystem::calls(log, "StartTransaction")) {
            if (entry["message"][3]["connectorId"] == connector) {
                nlohmann::json const answer = CentralSystem::answerTo(log, entry["message"][1].get<std::string>(), "out");
                return answer.is_object() ? answer["message"][2]["transactionId"].get<int>() : -1;
            }
        }
        return -1;
    }

    // The actions the central system received, in order.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> result;
        for (nlohmann::json const& entry : cs.log()) {
            if (entry.value("dir", "") == "in" && entry["message"].is_array() && entry["message"][0] == 2) {
                result.push_back(entry["message"][2].get<std::string>());
            }
        }
        return result;
    }

    // A CALL from the central system; the outcome's "result", null on a CALLERROR or no answer.
    nlohmann::json call(std::string const& action, nlohmann::json const& payload)
    {
        nlohmann::json const outcome = cs.call(action, payload, std::chrono::milliseconds(15000));
        return outcome.is_object() && outcome.value("event", "") == "callResult" ? outcome["result"] : nlohmann::json();
    }

    static cp::general::GeneralStatus statusOf(cp::InternalId id)
    {
        cp::general::GeneralStatus status;
        EXPECT_EQ(core().userGetStatus(id, status), stl::ErrorE::Ok);
        return status;
    }

    // Polls `pred` every 20 ms for up to `timeoutMs`.
    template <typename Pred>
    static bool eventually(Pred pred, int timeoutMs = 20000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return pred();
    }

    // With the test clock: one second of station time every 100 ms until `pred` holds, so the
    // simulated points tick; false after 200 steps.
    template <typename Pred>
    bool pumpClockUntil(Pred pred)
    {
        for (int step = 0; step < 200; ++step) {
            if (pred()) {
                return true;
            }
            clock->advance(stl::time::Sec(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return pred();
    }

    bool noStrictFailures() const { return CentralSystem::events(cs.log(), "strictValidationFailure").empty(); }

    std::unique_ptr<TestClock> clock; // first: outlives every thread that reads it
    ScratchStation station;
    CentralSystem cs;
    Ocpp16Service service;
};

} // namespace qelt::test
