// Size and build time of a session's metrics blob ("cjson-gz-b64") at the two sample limits:
// 2000 samples (normal sampling, thinned beyond) and 10000 (dense sampling).
//
// The samples look like a real session on a three-phase charging point: a slow ramp of power with
// meter noise, voltages wandering by tenths of a volt, an online grid meter, the vehicle's state
// of charge from the middle of the session on. Counters: "samples", "doc_bytes" (columnar JSON),
// "gzip_bytes", "blob_bytes" (the stored text), "ratio" (doc_bytes / blob_bytes).
// The columnar encoding and the compression are also timed alone.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qelt/metrics/metrics_blob.h"

namespace {

using qelt::metrics::BlobMeta;
using qelt::metrics::MetricSample;

constexpr uint64_t kStartMs = 1773043503000ull;

std::vector<MetricSample> sessionSamples(std::size_t count)
{
    std::vector<MetricSample> samples;
    samples.reserve(count);
    uint32_t noise = 2463534242u;
    auto next = [&noise]() {
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        return noise;
    };
    float energy = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        MetricSample s;
        s.t = static_cast<uint32_t>(i * 30);
        float const ramp = i < 20 ? float(i) / 20.0f : 1.0f;
        s.power_w = 11000.0f * ramp - float(next() % 400);
        energy += s.power_w * 30.0f / 3600.0f;
        s.energy_wh = energy;
        s.strategy = (i / 500) % 2 == 0 ? 1 : 2;
        s.req_w = 11040.0f;
        s.avail_w = s.strategy == 1 ? 11040.0f : 7360.0f;
        s.v_l1 = 229.0f + float(next() % 30) / 10.0f;
        s.v_l2 = 230.0f + float(next() % 30) / 10.0f;
        s.v_l3 = 228.5f + float(next() % 30) / 10.0f;
        s.a_l1 = s.power_w / 3.0f / s.v_l1;
        s.a_l2 = s.power_w / 3.0f / s.v_l2;
        s.a_l3 = s.power_w / 3.0f / s.v_l3;
        s.t_in = 38.0f + float(next() % 50) / 10.0f;
        s.t_amb = 14.5f;
        s.has_grid = true;
        s.grid_w = s.power_w + 800.0f + float(next() % 2000);
        s.grid_wh = 1250000.0f + energy * 1.3f;
        s.grid_a_l1 = s.grid_w / 3.0f / 230.0f;
        s.grid_a_l2 = s.grid_w / 3.0f / 230.0f;
        s.grid_a_l3 = -1.2f;
        s.grid_v_l1 = s.v_l1 + 0.4f;
        s.grid_v_l2 = s.v_l2 + 0.3f;
        s.grid_v_l3 = s.v_l3 + 0.5f;
        s.has_soc = i >= count / 2;
        s.soc = 20.0f + 70.0f * float(i) / float(count);
        s.vehicle_state = 3;
        s.charging_state = 2;
        s.conn_state = 2;
        s.meas_src = 1;
        s.cp_max_w = 11040.0f;
        s.cap_a = 16.0f;
        s.nom_v = 230.0f;
        s.sta_avail_w = s.avail_w + 3680.0f;
        s.sta_req_w = s.req_w + 3680.0f;
        s.active_n = 2;
        samples.push_back(s);
    }
    return samples;
}

BlobMeta meta()
{
    BlobMeta m;
    m.mainMeterPresent = true;
    m.mainMeterName = "Grid meter";
    m.connMeterSource = "paired";
    m.connMeterName = "Meter CP1";
    return m;
}

void BM_MakeBlob(benchmark::State& state)
{
    std::vector<MetricSample> const samples = sessionSamples(static_cast<std::size_t>(state.range(0)));
    BlobMeta const m = meta();
    stl::String blob;
    for (auto _ : state) {
        if (qelt::metrics::makeBlob(samples, kStartMs, m, blob) != stl::ErrorE::Ok) {
            state.SkipWithError("makeBlob failed");
            return;
        }
        benchmark::DoNotOptimize(blob.c_str());
    }

    nlohmann::json doc = qelt::metrics::encodeColumnar(samples, kStartMs);
    qelt::metrics::encodeMetaInto(doc, m);
    std::string const text = doc.dump();
    stl::String gzip;
    (void)qelt::metrics::gzipCompress(stl::String(text.data(), text.size()), gzip);
    state.counters["samples"] = double(samples.size());
    state.counters["doc_bytes"] = double(text.size());
    state.counters["gzip_bytes"] = double(gzip.length());
    state.counters["blob_bytes"] = double(blob.length());
    state.counters["ratio"] = double(text.size()) / double(blob.length());
}
BENCHMARK(BM_MakeBlob)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_EncodeColumnar(benchmark::State& state)
{
    std::vector<MetricSample> const samples = sessionSamples(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string const text = qelt::metrics::encodeColumnar(samples, kStartMs).dump();
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_EncodeColumnar)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_GzipLevel9(benchmark::State& state)
{
    std::vector<MetricSample> const samples = sessionSamples(static_cast<std::size_t>(state.range(0)));
    std::string const text = qelt::metrics::encodeColumnar(samples, kStartMs).dump();
    stl::String const input(text.data(), text.size());
    stl::String gzip;
    for (auto _ : state) {
        (void)qelt::metrics::gzipCompress(input, gzip);
        benchmark::DoNotOptimize(gzip.c_str());
    }
}
BENCHMARK(BM_GzipLevel9)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
