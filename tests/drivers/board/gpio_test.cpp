#include "drivers/board/gpio.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "drivers/board/gpio_memory_chip.h"
#include "log_capture.h"
#include "rs485_fixture.h"
#include "test_clock.h"

namespace {

using stl::ErrorE;
using stl::driver::board::GPIO;
using stl::driver::board::GPIO_reserve;
using stl::driver::board::GPIODirE;
using stl::driver::board::GPIOEdgeE;
using stl::driver::board::GPIOEdgeEvent;
using stl::driver::board::GPIOLvlE;
using stl::driver::board::MemoryGPIOChip;
using qelt::test::LogCapture;
using qelt::test::TestClock;
using rs485test::waitFor;

// Levels the edge callback saw, in order.
struct Seen {
    std::mutex mutex;
    std::vector<GPIOLvlE> levels;

    static void record(void* self, GPIOLvlE level)
    {
        Seen* seen = static_cast<Seen*>(self);
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->levels.push_back(level);
    }
    std::vector<GPIOLvlE> get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return levels;
    }
    std::size_t size() { return get().size(); }
};

// A line starts as a push-pull output at its inactive level under the station's consumer label;
// pins outside the chip and a missing chip give no line.
TEST(GpioTest, ReservationMakesAnInactiveOutput)
{
    MemoryGPIOChip chip(32);
    LogCapture log;
    EXPECT_FALSE(GPIO_reserve(32, false));
    EXPECT_TRUE(log.has("Invalid GPIO pin 32 Error:"));

    auto plain = GPIO_reserve(31, false);
    ASSERT_TRUE(plain);
    EXPECT_EQ(chip.consumer(31), "DUDIzado-STL");
    EXPECT_EQ(chip.settings(31).direction, GPIODirE::Output);
    EXPECT_FALSE(chip.physical(31));
    EXPECT_TRUE(log.hasMessage("GPIO 31 reserved (active_low=false)"));

    auto inverted = GPIO_reserve(5, true);
    ASSERT_TRUE(inverted);
    EXPECT_TRUE(chip.physical(5)); // inactive with active-low: the wire is high
    EXPECT_FALSE(GPIO_reserve(5, true)); // taken

    chip.setPresent(false);
    log.clear();
    EXPECT_FALSE(GPIO_reserve(6, false));
    EXPECT_TRUE(log.hasMessage("Failed to open GPIO chip /dev/gpiochip0"));
}

// Without any chip (this machine has none) reservation fails with a logged error.
TEST(GpioTest, NoChipNoLine)
{
    LogCapture log;
    EXPECT_FALSE(GPIO_reserve(4, false));
    EXPECT_TRUE(log.hasMessage("Failed to open GPIO chip /dev/gpiochip0"));
}

// The level setter writes only changes; Invalid is refused; a failed write keeps the level.
TEST(GpioTest, LevelSetterWritesOnlyChanges)
{
    MemoryGPIOChip chip(8);
    auto line = GPIO_reserve(3, false);
    ASSERT_TRUE(line);
    std::size_t const afterReserve = chip.valueWrites(3);
    EXPECT_EQ(line->set(GPIOLvlE::Low), ErrorE::Ok);
    EXPECT_EQ(chip.valueWrites(3), afterReserve);
    EXPECT_EQ(line->set(GPIOLvlE::High), ErrorE::Ok);
    EXPECT_EQ(chip.valueWrites(3), afterReserve + 1);
    EXPECT_TRUE(chip.physical(3));
    EXPECT_EQ(line->set(GPIOLvlE::High), ErrorE::Ok);
    EXPECT_EQ(chip.valueWrites(3), afterReserve + 1);
    EXPECT_EQ(line->set(GPIOLvlE::Invalid), ErrorE::InvalidArgument);

    chip.setFailing(3, true);
    EXPECT_EQ(line->set(GPIOLvlE::Low), ErrorE::ExecutionError);
    EXPECT_EQ(line->level(), GPIOLvlE::High);
}

// The direction setter reconfigures only on a change; an input gets pull-up and no edge until
// watched; switching to output drives the recorded level at once.
TEST(GpioTest, DirectionSetterReconfiguresOnChange)
{
    MemoryGPIOChip chip(8);
    auto line = GPIO_reserve(2, false);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->set(GPIODirE::Input), ErrorE::Ok); // recorded as input already
    EXPECT_EQ(chip.reconfigurations(2), 0u);
    EXPECT_EQ(chip.settings(2).direction, GPIODirE::Output);

    EXPECT_EQ(line->set(GPIODirE::Output), ErrorE::Ok);
    EXPECT_EQ(line->set(GPIODirE::Input), ErrorE::Ok);
    EXPECT_EQ(chip.reconfigurations(2), 2u);
    EXPECT_EQ(chip.settings(2).direction, GPIODirE::Input);
    EXPECT_TRUE(chip.settings(2).pullUp);
    EXPECT_EQ(chip.settings(2).edge, GPIOEdgeE::None);

    auto out = GPIO_reserve(6, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->set(GPIOLvlE::High), ErrorE::Ok);
    EXPECT_EQ(out->set(GPIODirE::Input), ErrorE::Ok);
    EXPECT_EQ(out->set(GPIODirE::Output), ErrorE::Ok);
    EXPECT_TRUE(chip.physical(6));
    EXPECT_TRUE(chip.settings(6).pushPull);

    chip.setFailing(2, true);
    EXPECT_EQ(line->set(GPIODirE::Output), ErrorE::ExecutionError);
    EXPECT_EQ(line->direction(), GPIODirE::Output); // recorded even when it failed
}

// The edge callback runs on the line's worker with the line's lock held, and the setters take no
// lock: a callback that switches its own line's direction returns (a watched line refuses output,
// as any line with edge detection does, and goes back to input with its edges) and the worker goes
// on delivering edges.
TEST(GpioTest, CallbackMaySwitchItsOwnLinesDirection)
{
    MemoryGPIOChip chip(8);
    struct Flip {
        GPIO* line = nullptr;
        std::mutex mutex;
        std::vector<std::pair<ErrorE, ErrorE>> results; // (to output, back to input) per callback

        static void onEdge(void* self, GPIOLvlE)
        {
            Flip* flip = static_cast<Flip*>(self);
            ErrorE const toOutput = flip->line->set(GPIODirE::Output);
            ErrorE const toInput = flip->line->set(GPIODirE::Input);
            std::lock_guard<std::mutex> lock(flip->mutex);
            flip->results.emplace_back(toOutput, toInput);
        }
        std::size_t calls()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return results.size();
        }
    } flip;
    auto line = GPIO_reserve(3, false);
    ASSERT_TRUE(line);
    flip.line = line.get();
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Flip::onEdge, &flip), ErrorE::Ok);

    chip.queueEvent(3, GPIOEdgeEvent::kRising);
    if (!waitFor([&] { return flip.calls() == 1; }, 5000)) {
        // The worker is stuck inside the callback: leave the line alone, so the test ends instead
        // of waiting on it.
        (void)line.release();
        FAIL() << "the edge callback did not return";
    }
    chip.queueEvent(3, GPIOEdgeEvent::kFalling);
    ASSERT_TRUE(waitFor([&] { return flip.calls() == 2; }, 5000));
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
    for (auto const& result : flip.results) {
        EXPECT_EQ(result.first, ErrorE::InvalidArgument);
        EXPECT_EQ(result.second, ErrorE::Ok);
    }
    EXPECT_EQ(line->direction(), GPIODirE::Input);
    EXPECT_EQ(chip.settings(3).direction, GPIODirE::Input);
    EXPECT_EQ(chip.settings(3).edge, GPIOEdgeE::Both);
}

// Refused watches start no worker; a second watch is Busy; unwatch without a watch is refused;
// an output cannot be watched for edges, though its worker then runs.
TEST(GpioTest, WatchRefusals)
{
    MemoryGPIOChip chip(8);
    Seen seen;
    auto line = GPIO_reserve(1, false);
    ASSERT_TRUE(line);
    LogCapture log;
    EXPECT_EQ(line->watch(GPIOEdgeE::Both, nullptr, &seen), ErrorE::InvalidArgument);
    EXPECT_TRUE(log.hasMessage("Invalid GPIO watch func"));
    EXPECT_EQ(line->watch(GPIOEdgeE::None, &Seen::record, &seen), ErrorE::InvalidArgument);
    EXPECT_TRUE(log.hasMessage("Invalid GPIO edge mode"));
    EXPECT_FALSE(line->running());
    EXPECT_EQ(line->unwatch(), ErrorE::OperationNotInProgress);

    EXPECT_EQ(line->watch(GPIOEdgeE::Rising, &Seen::record, &seen), ErrorE::Ok);
    EXPECT_TRUE(line->running());
    EXPECT_EQ(chip.settings(1).direction, GPIODirE::Input);
    EXPECT_EQ(chip.settings(1).edge, GPIOEdgeE::Rising);
    EXPECT_EQ(chip.settings(1).debounceUs, 50000u);
    EXPECT_EQ(line->watch(GPIOEdgeE::Rising, &Seen::record, &seen), ErrorE::Busy);
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
    EXPECT_FALSE(line->running());

    // Recorded edge stays: switching to output is refused now.
    EXPECT_EQ(line->set(GPIODirE::Output), ErrorE::InvalidArgument);
    EXPECT_TRUE(log.hasMessage("Edge detection can be set only for input GPIOs"));

    auto out = GPIO_reserve(7, false);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->set(GPIODirE::Output), ErrorE::Ok);
    EXPECT_EQ(out->watch(GPIOEdgeE::Both, &Seen::record, &seen), ErrorE::InvalidArgument);
    EXPECT_TRUE(out->running());
    EXPECT_EQ(out->unwatch(), ErrorE::Ok);
}

// An input change is reported once it has held for the 50 ms debounce of the clock; a bounce
// shorter than that is not reported. Rising and falling are logical edges (active-low inverts).
TEST(GpioTest, EdgesAreDebouncedOnTheClock)
{
    TestClock clock;
    MemoryGPIOChip chip(8);
    Seen seen;
    auto button = GPIO_reserve(3, true);
    ASSERT_TRUE(button);
    ASSERT_EQ(button->watch(GPIOEdgeE::Both, &Seen::record, &seen), ErrorE::Ok);
    EXPECT_TRUE(chip.physical(3)); // pulled up: released

    chip.setInput(3, false); // pressed: the wire goes low, the logical level high
    clock.advance(stl::time::Millis(49));
    rs485test::letPassesRun();
    EXPECT_EQ(seen.size(), 0u);
    clock.advance(stl::time::Millis(1));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen.get()[0], GPIOLvlE::High);
    EXPECT_EQ(button->level(), GPIOLvlE::High);

    chip.setInput(3, true);
    clock.advance(stl::time::Millis(20));
    chip.setInput(3, false); // back before the debounce ended
    clock.advance(stl::time::Millis(100));
    rs485test::letPassesRun();
    EXPECT_EQ(seen.size(), 1u);

    chip.setInput(3, true);
    clock.advance(stl::time::Millis(50));
    ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.get()[1], GPIOLvlE::Low);
    EXPECT_EQ(button->unwatch(), ErrorE::Ok);
}

// More than 16 pending events are delivered over several passes, in order; an unknown event type
// calls back with the level unchanged.
TEST(GpioTest, BurstsAndUnknownEventsReachTheCallbackInOrder)
{
    MemoryGPIOChip chip(8);
    Seen seen;
    auto line = GPIO_reserve(4, false);
    ASSERT_TRUE(line);
    std::vector<GPIOLvlE> expected;
    for (int i = 0; i < 20; ++i) {
        bool const rising = i % 2 == 0;
        chip.queueEvent(4, rising ? GPIOEdgeEvent::kRising : GPIOEdgeEvent::kFalling);
        expected.push_back(rising ? GPIOLvlE::High : GPIOLvlE::Low);
    }
    chip.queueEvent(4, GPIOEdgeEvent::kRising);
    chip.queueEvent(4, 7);
    expected.push_back(GPIOLvlE::High);
    expected.push_back(GPIOLvlE::High);
    LogCapture log;
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Seen::record, &seen), ErrorE::Ok);
    ASSERT_TRUE(waitFor([&] { return seen.size() == expected.size(); }));
    EXPECT_EQ(seen.get(), expected);
    EXPECT_TRUE(log.hasMessage("Unknown edge event type: 7 for GPIO 4"));
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);

    // Watching again after unwatch starts a new worker.
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Seen::record, &seen), ErrorE::Ok);
    chip.queueEvent(4, GPIOEdgeEvent::kFalling);
    ASSERT_TRUE(waitFor([&] { return seen.size() == expected.size() + 1; }));
}

// A worker that ended by itself (the edge wait failed) leaves the line watchable again.
TEST(GpioTest, WatchRestartsAfterTheWorkerEndedByItself)
{
    MemoryGPIOChip chip(8);
    Seen seen;
    auto line = GPIO_reserve(5, false);
    ASSERT_TRUE(line);
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Seen::record, &seen), ErrorE::Ok);
    LogCapture log;
    chip.setFailing(5, true);
    ASSERT_TRUE(waitFor([&] { return !line->running(); }));
    EXPECT_TRUE(log.hasMessage("Failed to wait for edge events of GPIO 5"));
    EXPECT_EQ(line->unwatch(), ErrorE::OperationNotInProgress);
    chip.setFailing(5, false);
    ASSERT_EQ(line->watch(GPIOEdgeE::Both, &Seen::record, &seen), ErrorE::Ok);
    chip.queueEvent(5, GPIOEdgeEvent::kRising);
    ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
    EXPECT_EQ(line->unwatch(), ErrorE::Ok);
}

// Destroying a watched line stops its worker and gives the line back to the chip.
TEST(GpioTest, DestructionReleasesTheLine)
{
    MemoryGPIOChip chip(8);
    Seen seen;
    {
        auto line = GPIO_reserve(2, false);
        ASSERT_TRUE(line);
        ASSERT_EQ(line->watch(GPIOEdgeE::Falling, &Seen::record, &seen), ErrorE::Ok);
        EXPECT_TRUE(chip.requested(2));
    }
    EXPECT_FALSE(chip.requested(2));
    EXPECT_TRUE(GPIO_reserve(2, false));
}

} // namespace
