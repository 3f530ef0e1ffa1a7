// Fuzz target of the metric spool reader: a spool file as a crash, a full disk or another firmware
// may leave it, loaded for a restored session and turned into the session's blob.
//
// Input: the file's bytes.
//
// Properties: every sample loaded writes a spool line that is usable and reads back to the same
// line; the blob builds.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/metrics/metrics_blob.h"
#include "qelt/metrics/session_metric_sampler.h"
#include "support/fuzz_support.h"

using qelt::metrics::SessionMetricSampler;

namespace {
std::string g_spool;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    g_spool = qelt::fuzz::scratchDir(argc, argv) + "/metrics_spool_1.jsonl";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    FILE* file = std::fopen(g_spool.c_str(), "wb");
    if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
        std::abort();
    }
    SessionMetricSampler sampler;
    uint64_t const startMs = 1773043503000;
    sampler.loadSpool(stl::String(g_spool.c_str()), startMs);
    for (qelt::metrics::MetricSample const& sample : sampler.m_samples) {
        nlohmann::json const line = SessionMetricSampler::toJson(sample);
        std::string const text = line.dump();
        nlohmann::json const parsed = nlohmann::json::parse(text);
        if (!SessionMetricSampler::isSpoolObject(parsed) ||
            SessionMetricSampler::toJson(SessionMetricSampler::fromJson(parsed)).dump() != text) {
            std::abort();
        }
    }
    qelt::metrics::BlobMeta meta;
    stl::String blob;
    if (!sampler.m_samples.empty() && sampler.buildBlob(meta, blob) != stl::ErrorE::Ok) {
        std::abort();
    }
    return 0;
}
