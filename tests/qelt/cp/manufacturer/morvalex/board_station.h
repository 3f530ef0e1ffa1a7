#pragma once
// A station with the board family installed: the simulated boards on a pseudo-terminal behind
// channel 1 of the RS485 service, the real bus worker, the charging-point core with the board
// factory and vendor manager, current limiting with 63 A breakers on three phases, and a test clock.
//
// The clock is frozen, so the worker serves a board only when the test lets a poll period pass
// (step); nothing else polls meanwhile. Failed exchanges are made with garbage answers, which fail
// at once, rather than with silence, whose time-outs would wait for the clock.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/board/rs485.h"
#include "drivers/board/rs485_manager.h"
#include "evse_board_sim.h"
#include "qelt/config_manager.h"
#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/cp/manufacturer/morvalex/evse_manager.h"
#include "qelt/cp/manufacturer/morvalex/morvalex_evse_factory.h"
#include "qelt/cp/manufacturer/morvalex/morvalex_vendor_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_rs485_service.h"
#include "serial_pty.h"
#include "station_scratch.h"
#include "stl/singleton.h"
#include "test_backend.h"
#include "test_clock.h"

namespace qelt::test {

class BoardStation {
public:
    using Sim = EvseBoardSim;

    // A further RS485 channel beside the boards' channel 1 (a meter's line, say): the device path
    // the station opens and the terminal behind it.
    struct Line {
        uint32_t channel;
        std::string device;
        std::string terminal;
    };

    explicit BoardStation(std::vector<Line> const& moreLines = {})
    {
        station.initConfig();
        root.link("/dev/ttyUSB0", sim.path());
        nlohmann::json channels = nlohmann::json::array(
            {{{"channel_id", 1}, {"serial_port", "/dev/ttyUSB0"}, {"baud_rate", 115200}}});
        for (Line const& line : moreLines) {
            root.link(line.device, line.terminal);
            channels.push_back({{"channel_id", line.channel}, {"serial_port", line.device}, {"baud_rate", 9600}});
        }
        ConfigManager::instance().setSection("rs485", {{"channels", channels}});
        EXPECT_TRUE(stl::Singleton<RS485Service>::instance().start());
        CurrentLimitManager& limits = CurrentLimitManager::instance();
        limits.setPhaseCount(3);
        EXPECT_EQ(limits.setMainBreakerCurrent(63.0f), stl::ErrorE::Ok);
        EXPECT_EQ(limits.setChargerBreakerCurrent(63.0f), stl::ErrorE::Ok);
        cp::CPFactoryRegistry::instance().registerFactory(&factory);
        core().registerVendorManager(&cp::MorvalexVendorManager::instance());
        core().addEventListener(&listener);
    }

    ~BoardStation()
    {
        core().removeEventListener(&listener);
        stl::Singleton<RS485Service>::instance().stop();
    }

    static cp::GeneralCPManager& core() { return cp::GeneralCPManager::instance(); }
    static EVSEManager& boards() { return EVSEManager::instance(); }
    static stl::driver::board::RS485& bus() { return *stl::driver::board::RS485Manager::instance().getChannel(1); }

    // A board charging point made through the factory registry, brought up to its first poll.
    cp::InternalId create(nlohmann::json config)
    {
        config["manufacturer"] = "morvalex";
        cp::CPCreationContext context;
        context.config = config;
        cp::CPCreationResult const result = cp::CPFactoryRegistry::instance().createCP(context);
        EXPECT_EQ(result.code, stl::ErrorE::Ok) << result.message.c_str();
        return result.id;
    }

    static EVSE::EVSEDevice* device(cp::InternalId id)
    {
        return dynamic_cast<EVSE::EVSEDevice*>(boards().getConsumer(id));
    }

    // Lets poll periods pass until the board is identified and configured.
    void bringUp(cp::InternalId id)
    {
        EVSE::EVSEDevice* board = device(id);
        ASSERT_NE(board, nullptr);
        for (int i = 0; i < 100 && !board->configured(); ++i) {
            clock.advance(stl::time::Millis(1000));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stl::LockGuard<stl::Mutex> wait(bus().busLock());
        }
        ASSERT_TRUE(board->configured());
    }

    // One poll period: the worker serves the board, and the serve has ended on return.
    void step()
    {
        std::size_t const before = sim.requestCount();
        clock.advance(stl::time::Millis(1000));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (sim.requestCount() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(sim.requestCount(), before) << "the worker did not poll";
        stl::LockGuard<stl::Mutex> wait(bus().busLock());
    }

    // The current (byte 9) and the enable byte (8) of the last main control request.
    std::pair<int, int> lastControl() const
    {
        std::pair<int, int> out{-1, -1};
        for (auto const& r : sim.requests()) {
            if (r.size() >= 12 && r[1] == 0xDD) {
                out = {r[9], r[8]};
            }
        }
        return out;
    }

    void board(uint32_t evseId, uint8_t vehicle, uint8_t charging)
    {
        sim.update(evseId, [&](Sim::Board& b) {
            b.status.vehicle = vehicle;
            b.status.charging = charging;
        });
    }

    // Failed exchanges for the next `polls` polls (three attempts each).
    void failPolls(uint32_t evseId, int polls)
    {
        for (int i = 0; i < 3 * polls; ++i) {
            sim.pushFault(evseId, Sim::Fault::Garbage, 4);
        }
    }

    std::vector<cp::CPEventE> eventsSince(std::size_t& seen) const
    {
        std::vector<cp::CPEventE> const all = listener.types();
        std::vector<cp::CPEventE> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return out;
    }

    TestClock clock; // outlives the worker
    ScratchStation station;
    HostRoot root;
    Sim sim;
    cp::MorvalexEVSEFactory factory;
    TestListener listener;
};

} // namespace qelt::test
