// Building the websocket clients' "charge_point_event" at full load: 16 charging points, each in a
// session whose power series holds the full 3600 samples.
//
// BM_PushBuildFull16   the entries of a push that carries every series whole (after a client
//                      connected) and its compact text; the text's size is reported as "bytes".
// BM_PushBuildDelta16  the same push when each series gained one point since the last one.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/ws/charge_point_status_builder.h"

namespace {

using qelt::ws::ChargePointStatusBuilder;

constexpr int kPoints = 16;
constexpr int kSamples = 3600;
constexpr int64_t kNow = 1'767'000'000'000; // [UTC ms]

std::vector<ChargePointStatusBuilder::Input> inputs(int64_t shiftMs)
{
    std::vector<ChargePointStatusBuilder::Input> all(kPoints);
    for (int p = 0; p < kPoints; ++p) {
        ChargePointStatusBuilder::Input& input = all[static_cast<std::size_t>(p)];
        input.id = qelt::cp::InternalId(100001 + static_cast<uint32_t>(p));
        input.config.connector_id.set(static_cast<uint32_t>(p + 1));
        input.stationPowerCapW = 22000;
        for (int i = 0; i < kSamples; ++i) {
            input.status.charging_power_series.push_back(
                {kNow - 3'600'000 + shiftMs + i * 1000, static_cast<uint32_t>(11000 + i % 100)});
        }
    }
    return all;
}

std::size_t push(std::vector<ChargePointStatusBuilder::Input> const& all, bool full, std::vector<int64_t>& lastSent)
{
    nlohmann::json payload = nlohmann::json::array();
    std::map<uint32_t, int64_t> const countdowns;
    for (std::size_t i = 0; i < all.size(); ++i) {
        payload.push_back(ChargePointStatusBuilder::entry(all[i], kNow, countdowns, full, lastSent[i]));
    }
    ChargePointStatusBuilder::order(payload);
    nlohmann::json const message = {{"event", "charge_point_event"}, {"payload", std::move(payload)}};
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

void BM_PushBuildFull16(benchmark::State& state)
{
    auto const all = inputs(0);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<int64_t> lastSent(kPoints, 0);
        bytes = push(all, true, lastSent);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PushBuildFull16)->Unit(benchmark::kMillisecond);

void BM_PushBuildDelta16(benchmark::State& state)
{
    auto const before = inputs(0);
    auto const after = inputs(1000);
    std::vector<int64_t> sent(kPoints, 0);
    push(before, true, sent);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<int64_t> lastSent = sent;
        bytes = push(after, false, lastSent);
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PushBuildDelta16)->Unit(benchmark::kMicrosecond);

} // namespace
