#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/rfid/serial/elatec_twn4_serial.h"
#include "serial_pty.h"
#include "twn4_simulator.h"

namespace {

using stl::driver::rfid::ElatecTWN4_Serial;

// The reader's worker, a DESFire relay and a status query share one port: every caller gets the
// answer to its own command, never another's.
TEST(TWN4ExchangeConcurrencyTest, CallersNeverSwapAnswers)
{
    qelt::test::HostRoot root;
    qelt::test::SerialPty pty;
    root.link("/dev/ttyUSB0", pty.slavePath());
    qelt::test::TWN4Simulator device(pty);
    device.setCard(4, {0x04, 0x11, 0x22, 0x33});
    ElatecTWN4_Serial reader("/dev/ttyUSB0");
    std::atomic<int> cards{0};
    reader.cardReadCallback = [](stl::String const&, void* user) { ++*static_cast<std::atomic<int>*>(user); };
    reader.callbackUser = &cards;
    ASSERT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    device.setAnswerDelayMs(1);

    constexpr int kRounds = 40;
    std::atomic<int> apduMismatches{0};
    std::atomic<int> versionMismatches{0};
    auto relay = [&](uint8_t tag) {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<uint8_t> const apdu{0x90, static_cast<uint8_t>(i), tag};
            std::vector<uint8_t> answer;
            bool const ok = reader.protocol().exchangeAPDU(apdu, answer);
            std::vector<uint8_t> const expected{tag, static_cast<uint8_t>(i), 0x90, 0x90, 0x00};
            if (!ok || answer != expected) {
                ++apduMismatches;
            }
        }
    };
    auto status = [&] {
        for (int i = 0; i < kRounds; ++i) {
            stl::String version;
            if (!reader.protocol().getVersionString(version) || !(version == "TWN4/B1.08/CCL4.03/PRS1.04")) {
                ++versionMismatches;
            }
        }
    };
    std::vector<std::thread> callers;
    callers.emplace_back(relay, 0x5A);
    callers.emplace_back(relay, 0xA5);
    callers.emplace_back(status);
    callers.emplace_back(status);
    for (std::thread& caller : callers) {
        caller.join();
    }
    reader.deinitHardwareCustom();
    EXPECT_EQ(apduMismatches.load(), 0);
    EXPECT_EQ(versionMismatches.load(), 0);
    // The worker kept searching in between and got its own answers too.
    EXPECT_GT(cards.load(), 0);
}

} // namespace
