#pragma once
// A scratch station (real configuration file and station database) with the real charging-point
// core, the simulator's vendor manager installed, the test clock and a listener that records every
// event with what current limiting held at that moment. Ticks run on the test thread, one simulated
// second of the test clock each.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_event_listener.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"

namespace qelt::test {

namespace sim = qelt::cp::simulator;

// Every event the core handled, in order, with whether the charging point's consumer was
// registered with current limiting when the event arrived.
class RecordingListener : public cp::CPEventListener {
public:
    struct Entry {
        cp::CPEventData event;
        bool consumerRegistered = false;
    };

    void onCPEvent(cp::CPEventData const& event) override
    {
        Entry entry{event, false};
        if (CurrentConsumerBase* consumer = sim::SimulatorManager::instance().getConsumerPtr(event.id)) {
            entry.consumerRegistered = CurrentLimitManager::instance().consumerRegistered(*consumer);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
    }

    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    std::vector<cp::CPEventE> types() const
    {
        std::vector<cp::CPEventE> result;
        for (Entry const& entry : entries()) {
            result.push_back(entry.event.type);
        }
        return result;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

class SimulatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        sim::SimulatorManager::seedThisThread(20260309);
        core().registerVendorManager(&sim::SimulatorVendorManager::instance());
        core().addEventListener(&listener);
    }

    void TearDown() override
    {
        core().removeEventListener(&listener);
        simulator().stop();
    }

    static sim::SimulatorManager& simulator() { return sim::SimulatorManager::instance(); }
    static cp::GeneralCPManager& core() { return cp::GeneralCPManager::instance(); }

    // Created as a station user's request would: registered with the core by the simulator.
    static cp::InternalId addAC(bool autoScenario, char const* mode = "3-phase", uint32_t id = 0)
    {
        return simulator().addCP(cp::common::CurrentFlowE::AC, stl::String("Sim AC"), stl::String("cable"),
                                 stl::String("type2"), stl::String(mode), 0, 0.0f, 0.0f, cp::InternalId(id), false,
                                 autoScenario);
    }
    static cp::InternalId addDC(bool autoScenario, uint32_t id = 0)
    {
        return simulator().addCP(cp::common::CurrentFlowE::DC, stl::String("Sim DC"), stl::String("cable"),
                                 stl::String("ccs2"), stl::String(), 0, 0.0f, 0.0f, cp::InternalId(id), false,
                                 autoScenario);
    }

    static bool apply(cp::InternalId id, sim::SimActionTypeE type, uint32_t power = 0, float soc = 0.0f,
                      char const* text = "")
    {
        sim::SimAction action;
        action.type = static_cast<uint32_t>(type);
        action.power = power;
        action.soc = soc;
        action.error = stl::String(text);
        action.warning = stl::String(text);
        action.token = stl::String(text);
        return simulator().applyAction(id, action);
    }

    // The charging point's object of the simulator's report; null when it has none.
    static nlohmann::json report(cp::InternalId id)
    {
        for (nlohmann::json const& entry : simulator().getAllCPsJSON()) {
            if (entry.at("internal_id").get<uint32_t>() == id.value()) {
                return entry;
            }
        }
        return nlohmann::json();
    }

    static CurrentConsumerBase& consumer(cp::InternalId id)
    {
        CurrentConsumerBase* found = simulator().getConsumerPtr(id);
        if (found == nullptr) {
            throw std::runtime_error("no consumer");
        }
        return *found;
    }

    // One second of station time and one tick. The grant is written into the consumer just before
    // the tick reads it, in place of a distribution (current limiting's breakers stay at 0 A in
    // these tests, so its own distribution grants nothing).
    void tick(int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            clock.advance(stl::time::Sec(1));
            simulator().tickAll();
        }
    }
    void tickGranted(cp::InternalId id, float grantW, int count = 1)
    {
        for (int i = 0; i < count; ++i) {
            consumer(id).setAvailablePower(grantW);
            tick();
        }
    }

    // Events for one charging point since the last clear.
    std::vector<RecordingListener::Entry> eventsFor(cp::InternalId id) const
    {
        std::vector<RecordingListener::Entry> result;
        for (auto const& entry : listener.entries()) {
            if (entry.event.id == id) {
                result.push_back(entry);
            }
        }
        return result;
    }

    static Rows historyRows()
    {
        return ScratchStation::rows("SELECT stop_reason, stop_energy, start_energy FROM charging_reports ORDER BY id");
    }

    TestClock clock;
    ScratchStation station;
    RecordingListener listener;
};

} // namespace qelt::test
