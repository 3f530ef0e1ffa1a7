// Events per second through one source into four receivers: emit, then every receiver takes its copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "log/logger.h"
#include "stl/event/event_channel.h"
#include "stl/event/event_queue.h"

namespace {

// About the size of a meter status event.
class MeterEvent : public stl::event::EventBase {
public:
    MeterEvent(std::uint32_t mode, std::uint32_t seq) : EventBase(50, mode), m_seq(seq) {}
    stl::UniquePtr<stl::event::EventBase> clone() const override { return stl::makeUnique<MeterEvent>(*this); }

private:
    std::uint32_t m_seq;
    float m_currentA[3] = {16.0f, 16.0f, 16.0f}; // phase currents [A]
    float m_powerW = 11000.0f;                   // active power [W]
};

constexpr int kReceivers = 4;
constexpr int kBatch = 16; // events emitted before the receivers poll

// The station runs at Info: debug lines of the queues are dropped unformatted.
void atStationLevel()
{
    logging::getLogger()->set_level(spdlog::level::info);
}

// Queue variant. Argument 0: coalesce mode (0 replaces a queued event of the same ID, 1 appends).
void BM_EventQueueEmitReceive(benchmark::State& state)
{
    atStationLevel();
    auto const mode = static_cast<std::uint32_t>(state.range(0));
    stl::event::EventSource source;
    std::vector<stl::UniquePtr<stl::event::EventReceiver>> receivers;
    for (int i = 0; i < kReceivers; ++i) {
        receivers.push_back(source.createReceiver());
    }
    std::uint32_t seq = 0;
    std::int64_t received = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            source.emit(stl::makeUnique<MeterEvent>(mode, seq++));
        }
        for (auto& receiver : receivers) {
            while (auto event = receiver->receive()) {
                benchmark::DoNotOptimize(event);
                ++received;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
    state.counters["received"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventQueueEmitReceive)->Arg(0)->Arg(1);

// Channel variant, four receivers subscribed without filters.
void BM_EventChannelEmitReceive(benchmark::State& state)
{
    atStationLevel();
    auto const mode = static_cast<std::uint32_t>(state.range(0));
    stl::event::channel::EventSource source;
    std::vector<stl::event::channel::EventReceiver> receivers(kReceivers);
    for (auto& receiver : receivers) {
        source.subscribe(receiver);
    }
    std::uint32_t seq = 0;
    std::int64_t received = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            source.emit(stl::makeUnique<MeterEvent>(mode, seq++));
        }
        for (auto& receiver : receivers) {
            while (auto event = receiver.receive()) {
                benchmark::DoNotOptimize(event);
                ++received;
            }
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
    state.counters["received"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EventChannelEmitReceive)->Arg(0)->Arg(1);

} // namespace
