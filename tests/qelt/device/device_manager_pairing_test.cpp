// Pairing: the 120 s window on the test clock, new codes per window and per restart, success and
// retry, the cap on wrong codes, and a code that never reaches the log.

#include <gtest/gtest.h>

#include <string>

#include "device_manager_fixture.h"
#include "qelt/pair_code_generator.h"
#include "qelt/qelt_device.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace {

using qelt::DeviceManager;
using qelt::device::PairingResponseE;
using qelt::device::PairingStatusE;
using qelt::test::TestClock;
using stl::time::Millis;
using stl::time::Sec;

DeviceManager& manager()
{
    return DeviceManager::instance();
}

std::string code()
{
    return manager().pairingCode().c_str();
}

// A code the window does not hold: the same length, another last digit.
std::string wrongCode()
{
    std::string other = code();
    other.back() = other.back() == '9' ? '0' : static_cast<char>(other.back() + 1);
    return other;
}

// A window holds a six-digit code; a second start gives a new window and the time left starts again.
TEST(PairingTest, EachWindowHasItsOwnCode)
{
    TestClock clock;
    EXPECT_EQ(manager().tryPair("123456"), PairingResponseE::NotInProgress); // before any window
    EXPECT_EQ(code(), "");
    manager().pairingStart();
    std::string const first = code();
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(manager().pairingStatus(), PairingStatusE::InProgress);
    EXPECT_EQ(manager().lastPairingResponse(), PairingResponseE::None);
    clock.advance(Sec(30));
    EXPECT_EQ(Sec(manager().pairingRemaining()).value(), 90);
    // a few windows in a row: a repeat of the previous code is one in a million per window
    int differing = 0;
    std::string previous = first;
    for (int i = 0; i < 5; ++i) {
        manager().pairingStart();
        differing += code() != previous ? 1 : 0;
        previous = code();
    }
    EXPECT_GE(differing, 4);
    EXPECT_EQ(Sec(manager().pairingRemaining()).value(), 120);
}

// After 120 s the window is over: the time left reads 0 at once, the status notices on its next
// read and the last response becomes timeout; whole seconds are shown.
TEST(PairingTest, WindowTimesOut)
{
    TestClock clock;
    manager().pairingStart();
    clock.advanceMonotonic(Millis(119500));
    EXPECT_EQ(Sec(manager().pairingRemaining()).value(), 0); // 0.5 s left shows as 0
    clock.advanceMonotonic(Millis(500));
    EXPECT_EQ(manager().lastPairingResponse(), PairingResponseE::None);
    EXPECT_EQ(manager().pairingStatus(), PairingStatusE::NotInProgress);
    EXPECT_EQ(manager().lastPairingResponse(), PairingResponseE::Timeout);
    EXPECT_EQ(manager().tryPair(code()), PairingResponseE::NotInProgress);
}

// A wrong length or a wrong code leaves the window open; the right code succeeds once, and the
// success stays after the window's time; a retry then finds no window.
TEST(PairingTest, SuccessThenRetry)
{
    TestClock clock;
    manager().pairingStart();
    EXPECT_EQ(manager().tryPair(code().substr(0, 5)), PairingResponseE::InvalidCode);
    EXPECT_EQ(manager().tryPair(wrongCode()), PairingResponseE::InvalidCode);
    EXPECT_EQ(manager().pairingStatus(), PairingStatusE::InProgress);
    EXPECT_EQ(manager().tryPair(code()), PairingResponseE::Success);
    EXPECT_EQ(manager().pairingStatus(), PairingStatusE::NotInProgress);
    clock.advanceMonotonic(Sec(200));
    EXPECT_EQ(manager().pairingStatus(), PairingStatusE::NotInProgress);
    EXPECT_EQ(manager().lastPairingResponse(), PairingResponseE::Success);
    EXPECT_EQ(manager().tryPair(code()), PairingResponseE::NotInProgress);
    manager().pairingStop();
    EXPECT_EQ(manager().lastPairingResponse(), PairingResponseE::None);
}

// Ten wrong codes close the window, so the code cannot be guessed by trying; a new window allows
// ten again.
TEST(PairingTest, WrongCodesAreCapped)
{
    TestClock clock;
    manager().pairingStart();
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(manager().tryPair(wrongCode()), PairingResponseE::InvalidCode);
    }
    EXPECT_EQ(manager().pairingStatus(), PairingStatusE::InProgress);
    EXPECT_EQ(manager().tryPair(wrongCode()), PairingResponseE::InvalidCode);
    EXPECT_EQ(manager().pairingStatus(), PairingStatusE::NotInProgress);
    EXPECT_EQ(manager().tryPair(code()), PairingResponseE::NotInProgress); // even the right one
    manager().pairingStart();
    EXPECT_EQ(manager().tryPair(code()), PairingResponseE::Success);
}

// The code appears in none of the lines pairing writes, at any level.
TEST(PairingTest, CodeNeverLogged)
{
    TestClock clock;
    qelt::test::LogCapture log(spdlog::level::trace);
    manager().pairingStart();
    std::string const secret = code();
    manager().tryPair(wrongCode());
    manager().tryPair(secret.substr(0, 5));
    manager().tryPair(secret);
    (void)manager().pairingStatus();
    EXPECT_FALSE(log.has(secret)) << log.text();
    EXPECT_TRUE(log.hasMessage("Generated pair code:"));
}

// A restarted station opens its first window with a code of its own (the generator draws from
// the system's cryptographic source, not from a seed that repeats).
TEST(PairingRestartTest, NewCodePerRestart)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (int life = 0; life < 2; ++life) {
        ASSERT_EQ(qelt::test::runInChild([&fds] {
                      DeviceManager::instance().pairingStart();
                      std::string const text = DeviceManager::instance().pairingCode().c_str();
                      return write(fds[1], text.data(), 6) == 6 ? 0 : 1;
                  }),
                  0);
    }
    char codes[12] = {};
    ASSERT_EQ(read(fds[0], codes, sizeof codes), 12);
    close(fds[0]);
    close(fds[1]);
    EXPECT_NE(std::string(codes, 6), std::string(codes + 6, 6));
}

} // namespace
