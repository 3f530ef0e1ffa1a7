#pragma once
// The metric samples of one charging session, kept in memory and mirrored into a spool file (one
// compact JSON line per sample) from which a restart restores them or crash recovery salvages them.
//
// The charging-point core owns one sampler per charging point and uses it only under its own lock:
//
//     sampler.startSession(rowId, session.startTime, SessionMetricSampler::spoolPathFor(rowId));
//     ...on each charging update while charging:
//     sample.t = sampler.secondsSinceStart(nowMs);
//     sampler.offerSample(sample, nowMs, qelt::metricsDenseSamplingEnabled());
//     ...at the end of the session:
//     stl::String blob;
//     if (!sampler.m_samples.empty() && sampler.buildBlob(meta, blob) == stl::ErrorE::Ok) {
//         ...store the blob in the history row...
//     }
//     sampler.removeSpool();      // only once the blob is stored (or there was nothing to store)
//     sampler.endSession();
//
// Building a blob never deletes the spool, so a spool whose blob could not be stored survives for
// the crash recovery of the next start. Spool writes never report failure: the in-memory samples
// stay complete either way.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/metrics/metric_sample.h"
#include "qelt/metrics/metrics_blob.h"
#include "stl/error.h"
#include "stl/string.h"

namespace qelt {

// The station setting "metrics_dense_sampling", read anew on every call.
bool metricsDenseSamplingEnabled();

namespace metrics {

class SessionMetricSampler {
public:
    static constexpr char kSpoolPrefix[] = "metrics_spool_";
    static constexpr char kSpoolExtension[] = ".jsonl";

    // "metrics_spool_" + recordId in decimal + ".jsonl", relative to the working directory.
    static stl::String spoolPathFor(uint64_t recordId);

    float m_minPowerStepW = 200.0f;   // a larger power change is recorded at once [W]
    uint64_t m_minIntervalMs = 30000; // otherwise the least time between two samples [ms]
    uint64_t m_maxSamples = 2000;     // above this count the samples are thinned
    uint64_t m_maxSamplesDense = 10000; // the same while dense sampling is on
    std::vector<MetricSample> m_samples; // in time order
    stl::String m_spoolPath;          // empty: no spool, samples in memory only
    uint64_t m_recordId = 0;          // history row of the session
    uint64_t m_startMs = 0;           // session start [UTC ms]
    MetricSample m_lastSample;
    uint64_t m_lastSampleMs = 0;      // when m_lastSample was taken [UTC ms]
    bool m_hasLastSample = false;
    bool m_dense = false;             // the dense-sampling setting at the last offered sample
    bool m_active = false;            // a session is open and charging updates are sampled
    // A power cut takes back at most this much of a spool, as of the session's history row [ms].
    static constexpr uint64_t kSpoolSyncIntervalMs = 60000;
    uint64_t m_lastSpoolSyncMs = 0;   // when the spool was last synced [UTC ms]
    bool m_spoolUnsynced = false;     // lines appended since the last sync
    bool m_spoolEntrySynced = false;  // the spool's folder entry is durable

    // Opens a session: no samples, active, and the spool (when `spoolPath` is not empty) created
    // empty, replacing a file of that name.
    void startSession(uint64_t recordId, uint64_t startMs, stl::String const& spoolPath);

    // (nowMs - m_startMs) / 1000, truncated; 0 when nowMs lies before the start.
    uint32_t secondsSinceStart(uint64_t nowMs) const;

    // Whether a charging update's sample is kept. It is dropped only when a last sample exists,
    // dense sampling is off, the strategy is unchanged, the power differs by at most
    // m_minPowerStepW, and the clock has not passed m_lastSampleMs by m_minIntervalMs or more.
    bool isNews(MetricSample const& sample, uint64_t nowMs, bool dense) const;

    // One charging update of an active session taken at nowMs [UTC ms]. Remembers `dense`; when
    // the sample is news it is appended to m_samples and the spool and becomes the last sample,
    // and the samples are thinned once their count exceeds the limit for `dense`. The spool is
    // synced with its first line (its folder entry too) and then once the last sync is
    // kSpoolSyncIntervalMs old. Returns whether the sample was kept; an inactive sampler keeps
    // nothing.
    bool offerSample(MetricSample const& sample, uint64_t nowMs, bool dense);
    // The same at stl::time::getUTCTimestamp() with metricsDenseSamplingEnabled().
    bool offerSample(MetricSample const& sample);

    // makeBlob of m_samples from m_startMs. The spool is left as it is.
    stl::ErrorE buildBlob(BlobMeta const& meta, stl::String& blob) const;

    // Closes the session in memory: no samples, no last sample, inactive. The spool is left as it is,
    // synced when lines were appended since its last sync.
    void endSession();

    // Deletes the spool and a temporary file of an interrupted rewrite; nothing without a path.
    void removeSpool() const;
    static void removeSpoolFile(stl::String const& path);

    // Appends the sample's line to the spool; nothing without a path.
    void appendSpool(MetricSample const& sample);
    // Syncs the spool when lines wait for it: at once while its folder entry is not durable yet,
    // otherwise once the last sync is kSpoolSyncIntervalMs before nowMs [UTC ms] (or the clock went
    // back), and always with `force`.
    void syncSpool(uint64_t nowMs, bool force);
    // Replaces the spool by the lines of m_samples, through a temporary file and a rename, so a
    // crash leaves the old or the new spool whole. Nothing without a path.
    void rewriteSpool();
    // Keeps the first sample, every sample at an odd position before the last, and the last one
    // (n samples become n / 2 + 1 when n is even, n / 2 + 2 when odd), then rewrites the spool.
    // Fewer than three samples stay as they are.
    void thin();

    // The spool object: "t", "e", "p", "s", "rq", "av", "v1".."v3", "a1".."a3", "ti", "ta"; "gw" and
    // "gwh" with the grid flag; "soc" with the state-of-charge flag. Floats widened to double.
    static nlohmann::json toJson(MetricSample const& sample);
    // The sample of a spool object: missing or wrong-typed keys read as 0; "gw" sets the grid flag
    // (then a missing "gwh" is 0), "soc" the state-of-charge flag. A null number (how a NaN was
    // written) reads as NaN.
    static MetricSample fromJson(nlohmann::json const& value);
    // Whether a parsed spool line is usable: an object whose known keys have their types ("t" an
    // unsigned 32-bit integer, "s" an unsigned 8-bit integer, the others numbers or null).
    static bool isSpoolObject(nlohmann::json const& value);

    // Makes the sampler hold the samples of the spool at `path` for a session started at startMs
    // [UTC ms]: unusable lines are skipped, a missing file gives no samples. The last sample read
    // becomes m_lastSample, taken at startMs + its t * 1000. Leaves the sampler inactive and the
    // file unchanged; a count above the limit is thinned at the next kept sample.
    void loadSpool(stl::String const& path, uint64_t startMs);
};

} // namespace metrics
} // namespace qelt
