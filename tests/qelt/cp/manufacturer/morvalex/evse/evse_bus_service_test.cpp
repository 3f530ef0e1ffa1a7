// The two bus operations that need no configured board: the scan for boards and setting a board's
// energy counter, with several simulated boards on one line.

#include <gtest/gtest.h>

#include "drivers/board/rs485_manager.h"
#include "evse_board_sim.h"
#include "log_capture.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse.h"

namespace {

using namespace qelt;
using Sim = qelt::test::EvseBoardSim;
using Fault = Sim::Fault;
using stl::driver::board::RS485Manager;

class EvseBusService : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sim.addBoard(2);
        m_sim.addBoard(5);
        m_sim.update(2, [](Sim::Board& b) { b.strings[2] = "Wallbox Two"; });
        m_sim.update(5, [](Sim::Board& b) {
            b.strings[2] = "Wallbox Five";
            b.strings[0] = "7.8.0";
        });
        stl::driver::board::RS485ChannelConfig config;
        config.channelId = 1;
        config.serialPort = m_sim.path();
        config.baudRate = 115200;
        ASSERT_TRUE(RS485Manager::instance().initChannel(config));
    }
    void TearDown() override { RS485Manager::instance().stopAll(); }

    Sim m_sim; // board 1 is there from the start
};

// A scan finds every board in the range once, in the order they answered, with model, firmware
// and phases read from each; the board outside the range is not asked.
TEST_F(EvseBusService, ScanFindsEveryBoardOnce)
{
    // Board 2 answers the range query twice.
    Sim::Bytes payload(24, 0);
    payload[0] = 1;
    Sim::Bytes twice = Sim::frame(0x1198, 2, payload);
    Sim::Bytes const again = twice;
    twice.insert(twice.end(), again.begin(), again.end());
    m_sim.pushRawAnswer(2, twice);
    std::vector<EVSEScanResult> found;
    qelt::test::LogCapture log;
    ASSERT_EQ(EVSE::scanBus(1, 1, 4, 500, found), stl::ErrorE::Ok);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, 1u);
    EXPECT_EQ(found[1].id, 2u);
    EXPECT_EQ(found[1].model, stl::String("Wallbox Two"));
    EXPECT_EQ(found[0].fwVersion, stl::String("7.23.3"));
    EXPECT_EQ(found[0].phases, stl::String("3-phase"));
    EXPECT_TRUE(log.hasMessage("[EVSE] scanBus: found EVSE 2 on channel 1"));
}

// An empty range ends after three receive time-outs with nothing found; an unknown channel is
// NotFound and named in the log.
TEST_F(EvseBusService, ScanOfEmptyRangeAndUnknownChannel)
{
    std::vector<EVSEScanResult> found;
    EXPECT_EQ(EVSE::scanBus(1, 10, 20, 500, found), stl::ErrorE::Ok);
    EXPECT_TRUE(found.empty());
    qelt::test::LogCapture log;
    EXPECT_EQ(EVSE::scanBus(7, 1, 4, 500, found), stl::ErrorE::NotFound);
    EXPECT_TRUE(log.hasMessage("[EVSE] scanBus: no RS485 bus for channel 7"));
}

// Setting the energy counter reaches only the addressed board; an answer from another board is a
// refusal naming both ids; a refused confirmation too.
TEST_F(EvseBusService, EnergyCounterReset)
{
    EXPECT_EQ(EVSE::resetEnergyCounter(1, 5, 123456), stl::ErrorE::Ok);
    EXPECT_EQ(m_sim.board(5).whTotalSet, 123456u);
    EXPECT_EQ(m_sim.board(2).whTotalSet, 0u);

    Sim::Bytes payload(24, 0);
    payload[0] = 1;
    m_sim.pushRawAnswer(5, Sim::frame(0x1198, 6, payload)); // answered as board 6
    qelt::test::LogCapture log;
    EXPECT_EQ(EVSE::resetEnergyCounter(1, 5, 1), stl::ErrorE::UnknownError);
    EXPECT_TRUE(log.hasMessage("[EVSE] resetEnergyCounter: EVSE 5 rejected set-Wh (reply id 6, confirmation 1)"));

    m_sim.update(2, [](Sim::Board& b) { b.setWhConfirm = 0; });
    EXPECT_EQ(EVSE::resetEnergyCounter(1, 2, 1), stl::ErrorE::UnknownError);
    m_sim.pushFault(2, Fault::BadCrc);
    EXPECT_EQ(EVSE::resetEnergyCounter(1, 2, 1), stl::ErrorE::BusError);
    EXPECT_EQ(EVSE::resetEnergyCounter(3, 2, 1), stl::ErrorE::NotFound);
}

} // namespace
