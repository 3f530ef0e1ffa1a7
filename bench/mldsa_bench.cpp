// ML-DSA-65 of our own: key generation, signing (a 32-byte challenge and a 92 KB message) and
// verification. Each benchmark also reports p50 and p99 of one operation in milliseconds.
// bench/mldsa_bench.sh runs it beside @noble/post-quantum and prints the ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "mldsa/mldsa65.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Keys {
    std::vector<uint8_t> publicKey = std::vector<uint8_t>(mldsa::kPublicKeyBytes);
    std::vector<uint8_t> privateKey = std::vector<uint8_t>(mldsa::kPrivateKeyBytes);
    Keys() {
        uint8_t seed[mldsa::kSeedBytes] = {42};
        mldsa::keyPairFromSeed(seed, publicKey.data(), privateKey.data());
    }
};

Keys const& keys() {
    static Keys const k;
    return k;
}

std::vector<uint8_t> message(std::size_t length) {
    std::vector<uint8_t> out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(i * 7);
    return out;
}

void percentiles(benchmark::State& state, std::vector<double>& ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

template <typename F>
void timed(benchmark::State& state, F&& operation) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto const start = Clock::now();
        operation();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    percentiles(state, ms);
}

void BM_MlDsa65KeyGen(benchmark::State& state) {
    std::vector<uint8_t> pk(mldsa::kPublicKeyBytes), sk(mldsa::kPrivateKeyBytes);
    uint8_t seed[mldsa::kSeedBytes];
    timed(state, [&] { benchmark::DoNotOptimize(mldsa::generateKeyPair(seed, pk.data(), sk.data())); });
}

void sign(benchmark::State& state, std::size_t length) {
    std::vector<uint8_t> const m = message(length);
    std::vector<uint8_t> sig(mldsa::kSignatureBytes);
    timed(state, [&] {
        benchmark::DoNotOptimize(
            mldsa::sign(keys().privateKey.data(), m.data(), m.size(), nullptr, 0, nullptr, false, sig.data()));
    });
}

void BM_MlDsa65SignChallenge(benchmark::State& state) { sign(state, 32); }
void BM_MlDsa65Sign92KB(benchmark::State& state) { sign(state, 92 * 1024); }

void BM_MlDsa65Verify(benchmark::State& state) {
    std::vector<uint8_t> const m = message(32);
    std::vector<uint8_t> sig(mldsa::kSignatureBytes);
    mldsa::sign(keys().privateKey.data(), m.data(), m.size(), nullptr, 0, nullptr, false, sig.data());
    timed(state, [&] {
        benchmark::DoNotOptimize(
            mldsa::verify(keys().publicKey.data(), m.data(), m.size(), nullptr, 0, sig.data(), sig.size()));
    });
}

} // namespace

BENCHMARK(BM_MlDsa65KeyGen)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_MlDsa65SignChallenge)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_MlDsa65Sign92KB)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_MlDsa65Verify)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
