// Time to send one SK9822 frame for a 300-LED strip (start frame, 300 LED frames, 19 end bytes),
// bit-banged with 35 ns pauses on the in-memory GPIO chip.
#include <benchmark/benchmark.h>

#include <vector>

#include "drivers/board/gpio_memory_chip.h"
#include "drivers/led/sk9822.h"
#include "log/logger.h"

namespace {

void BM_SK9822Frame300(benchmark::State& state)
{
    logging::setLevel(spdlog::level::warn);
    stl::driver::board::MemoryGPIOChip chip(32);
    stl::driver::led::SK9822 strip(300, 10, 11, false);
    if (strip.configureHardware() != stl::ErrorE::Ok) {
        state.SkipWithError("configuration failed");
        return;
    }
    std::vector<stl::color::RGBA> colors(300);
    for (std::size_t i = 0; i < colors.size(); ++i) {
        colors[i] = stl::color::RGBA(static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 13), 200);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(strip.apply(colors.data(), colors.size(), false));
    }
    state.SetItemsProcessed(state.iterations() * 300);
}

} // namespace

BENCHMARK(BM_SK9822Frame300)->Unit(benchmark::kMicrosecond);
