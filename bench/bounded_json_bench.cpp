// Each outside face's bounded JSON parse of 131 000 empty objects side by side (393 KB), beside
// the library's plain parse of the same text: the cloud's requests, a websocket frame, an HTTP body
// (refused once it passes its 65 536 values) and a network meter's answer.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "drivers/energymeter/network/base.h"
#include "qelt/cloud/bounded_json.h"
#include "qelt/cloud/ws_stream.h"
#include "qelt/http/http_request.h"
#include "qelt/ws/client_message.h"

namespace {

constexpr std::size_t kObjects = 131000;

std::string const& siblingObjects()
{
    static std::string const text = [] {
        std::string t = "[";
        for (std::size_t i = 0; i < kObjects; ++i) {
            t += i == 0 ? "{}" : ",{}";
        }
        return t + "]";
    }();
    return text;
}

template <class Parse>
void run(benchmark::State& state, Parse&& parse)
{
    std::string const& text = siblingObjects();
    for (auto _ : state) {
        parse(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainParse(benchmark::State& state)
{
    run(state, [](std::string const& text) { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}

void BM_CloudRequest(benchmark::State& state)
{
    run(state, [&](std::string const& text) {
        nlohmann::json out;
        std::string error;
        if (!qelt::ws::parseBoundedJson(text.data(), text.size(), qelt::ws::WSStream::kMaxJsonDepth, out, error)) {
            state.SkipWithError(error.c_str());
        }
        benchmark::DoNotOptimize(out);
    });
}

void BM_WebsocketFrame(benchmark::State& state)
{
    run(state, [&](std::string const& text) {
        nlohmann::json out;
        std::string error;
        if (!qelt::ws::ClientMessage::parse(text, out, error)) {
            state.SkipWithError(error.c_str());
        }
        benchmark::DoNotOptimize(out);
    });
}

void BM_HttpBodyRefused(benchmark::State& state)
{
    run(state, [&](std::string const& text) {
        try {
            benchmark::DoNotOptimize(qelt::http::parseBody(text));
            state.SkipWithError("a body past the value bound was taken");
        } catch (qelt::http::BodyTooLarge const&) {
        }
    });
}

void BM_NetworkMeterAnswer(benchmark::State& state)
{
    run(state, [](std::string const& text) {
        benchmark::DoNotOptimize(stl::driver::energymeter::EnergymeterNetworkBase::parseBounded(text));
    });
}

} // namespace

BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloudRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebsocketFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpBodyRefused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkMeterAnswer)->Unit(benchmark::kMillisecond);
