#include "qelt/metrics/session_metric_sampler.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "qelt/metrics/spool_file.h"
#include "stl/time.h"

namespace qelt {
namespace metrics {

namespace {

using nlohmann::json;

// Keys of a spool line read as floats.
constexpr char const* kFloatKeys[] = {"e",  "p",  "rq", "av", "v1", "v2", "v3", "a1",
                                     "a2", "a3", "ti", "ta", "gw", "gwh", "soc"};

json number(float value)
{
    return json(static_cast<double>(value));
}

float readFloat(json const& object, char const* key)
{
    auto const it = object.find(key);
    if (it == object.end()) {
        return 0.0f;
    }
    if (it->is_number()) {
        return static_cast<float>(it->get<double>());
    }
    // The JSON library writes a NaN as null.
    if (it->is_null()) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return 0.0f;
}

template <typename T>
T readUnsigned(json const& object, char const* key)
{
    auto const it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) {
        return 0;
    }
    uint64_t const value = it->get<uint64_t>();
    return value > std::numeric_limits<T>::max() ? 0 : static_cast<T>(value);
}

template <typename T>
bool unsignedFits(json const& object, char const* key)
{
    auto const it = object.find(key);
    return it == object.end() ||
           (it->is_number_unsigned() && it->get<uint64_t>() <= std::numeric_limits<T>::max());
}

std::string lineOf(MetricSample const& sample)
{
    std::string line = SessionMetricSampler::toJson(sample).dump();
    line.push_back('\n');
    return line;
}

} // namespace

stl::String SessionMetricSampler::spoolPathFor(uint64_t recordId)
{
    stl::String path(kSpoolPrefix);
    std::string const id = std::to_string(recordId);
    path.append(id.c_str(), id.size());
    path.append(kSpoolExtension);
    return path;
}

void SessionMetricSampler::startSession(uint64_t recordId, uint64_t startMs, stl::String const& spoolPath)
{
    m_recordId = recordId;
    m_startMs = startMs;
    m_spoolPath = spoolPath;
    m_samples.clear();
    m_lastSample = MetricSample{};
    m_lastSampleMs = 0;
    m_hasLastSample = false;
    m_dense = false;
    m_active = true;
    m_lastSpoolSyncMs = startMs;
    m_spoolUnsynced = false;
    m_spoolEntrySynced = false;
    if (!m_spoolPath.empty()) {
        (void)spoolCreateEmpty(m_spoolPath);
    }
}

uint32_t SessionMetricSampler::secondsSinceStart(uint64_t nowMs) const
{
    if (nowMs <= m_startMs) {
        return 0;
    }
    uint64_t const seconds = (nowMs - m_startMs) / 1000;
    return seconds > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                          : static_cast<uint32_t>(seconds);
}

bool SessionMetricSampler::isNews(MetricSample const& sample, uint64_t nowMs, bool dense) const
{
    if (!m_hasLastSample || dense || sample.strategy != m_lastSample.strategy) {
        return true;
    }
    // A NaN power compares false here and so counts as a change.
    if (!(std::fabs(sample.power_w - m_lastSample.power_w) <= m_minPowerStepW)) {
        return true;
    }
    bool const tooSoon = nowMs <= m_lastSampleMs || nowMs - m_lastSampleMs < m_minIntervalMs;
    return !tooSoon;
}

bool SessionMetricSampler::offerSample(MetricSample const& sample, uint64_t nowMs, bool dense)
{
    if (!m_active) {
        return false;
    }
    m_dense = dense;
    if (!isNews(sample, nowMs, dense)) {
        return false;
    }
    m_samples.push_back(sample);
    m_lastSample = sample;
    m_lastSampleMs = nowMs;
    m_hasLastSample = true;
    appendSpool(sample);
    if (m_samples.size() > (dense ? m_maxSamplesDense : m_maxSamples)) {
        thin();
    }
    syncSpool(nowMs, false);
    return true;
}

bool SessionMetricSampler::offerSample(MetricSample const& sample)
{
    uint64_t const nowMs = static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
    return offerSample(sample, nowMs, metricsDenseSamplingEnabled());
}

stl::ErrorE SessionMetricSampler::buildBlob(BlobMeta const& meta, stl::String& blob) const
{
    return makeBlob(m_samples, m_startMs, meta, blob);
}

void SessionMetricSampler::endSession()
{
    syncSpool(m_lastSpoolSyncMs, true);
    m_samples.clear();
    m_hasLastSample = false;
    m_active = false;
}

void SessionMetricSampler::removeSpool() const
{
    removeSpoolFile(m_spoolPath);
}

void SessionMetricSampler::removeSpoolFile(stl::String const& path)
{
    spoolRemove(path);
}

void SessionMetricSampler::appendSpool(MetricSample const& sample)
{
    if (m_spoolPath.empty()) {
        return;
    }
    try {
        if (spoolAppendLine(m_spoolPath, lineOf(sample))) {
            m_spoolUnsynced = true;
        }
    } catch (std::exception const&) {
        // A spool line is a copy of a sample that memory still holds.
    }
}

void SessionMetricSampler::syncSpool(uint64_t nowMs, bool force)
{
    if (m_spoolPath.empty() || !m_spoolUnsynced) {
        return;
    }
    bool const due = !m_spoolEntrySynced || nowMs < m_lastSpoolSyncMs ||
                     nowMs - m_lastSpoolSyncMs >= kSpoolSyncIntervalMs;
    if (!force && !due) {
        return;
    }
    // A failed sync is tried again with the next line; memory holds every sample either way.
    if (spoolSync(m_spoolPath, !m_spoolEntrySynced)) {
        m_spoolEntrySynced = true;
        m_spoolUnsynced = false;
        m_lastSpoolSyncMs = nowMs;
    }
}

void SessionMetricSampler::rewriteSpool()
{
    if (m_spoolPath.empty()) {
        return;
    }
    try {
        std::string text;
        for (MetricSample const& sample : m_samples) {
            text += lineOf(sample);
        }
        if (spoolReplace(m_spoolPath, text)) {
            // synced whole, the folder entry with it
            m_spoolUnsynced = false;
            m_spoolEntrySynced = true;
        }
    } catch (std::exception const&) {
        // The old spool stays whole; memory holds the thinned samples.
    }
}

void SessionMetricSampler::thin()
{
    std::size_t const n = m_samples.size();
    if (n < 3) {
        return;
    }
    std::vector<MetricSample> kept;
    kept.reserve(n / 2 + 2);
    kept.push_back(m_samples[0]);
    for (std::size_t i = 1; i + 1 < n; i += 2) {
        kept.push_back(m_samples[i]);
    }
    kept.push_back(m_samples[n - 1]);
    m_samples = std::move(kept);
    rewriteSpool();
}

json SessionMetricSampler::toJson(MetricSample const& sample)
{
    json object = {
        {"t", sample.t},
        {"e", number(sample.energy_wh)},
        {"p", number(sample.power_w)},
        {"s", sample.strategy},
        {"rq", number(sample.req_w)},
        {"av", number(sample.avail_w)},
        {"v1", number(sample.v_l1)},
        {"v2", number(sample.v_l2)},
        {"v3", number(sample.v_l3)},
        {"a1", number(sample.a_l1)},
        {"a2", number(sample.a_l2)},
        {"a3", number(sample.a_l3)},
        {"ti", number(sample.t_in)},
        {"ta", number(sample.t_amb)},
    };
    if (sample.has_grid) {
        object["gw"] = number(sample.grid_w);
        object["gwh"] = number(sample.grid_wh);
    }
    if (sample.has_soc) {
        object["soc"] = number(sample.soc);
    }
    return object;
}

MetricSample SessionMetricSampler::fromJson(json const& value)
{
    MetricSample sample;
    if (!value.is_object()) {
        return sample;
    }
    sample.t = readUnsigned<uint32_t>(value, "t");
    sample.energy_wh = readFloat(value, "e");
    sample.power_w = readFloat(value, "p");
    sample.strategy = readUnsigned<uint8_t>(value, "s");
    sample.req_w = readFloat(value, "rq");
    sample.avail_w = readFloat(value, "av");
    sample.v_l1 = readFloat(value, "v1");
    sample.v_l2 = readFloat(value, "v2");
    sample.v_l3 = readFloat(value, "v3");
    sample.a_l1 = readFloat(value, "a1");
    sample.a_l2 = readFloat(value, "a2");
    sample.a_l3 = readFloat(value, "a3");
    sample.t_in = readFloat(value, "ti");
    sample.t_amb = readFloat(value, "ta");
    if (value.contains("gw")) {
        sample.has_grid = true;
        sample.grid_w = readFloat(value, "gw");
        sample.grid_wh = readFloat(value, "gwh");
    }
    if (value.contains("soc")) {
        sample.has_soc = true;
        sample.soc = readFloat(value, "soc");
    }
    return sample;
}

bool SessionMetricSampler::isSpoolObject(json const& value)
{
    if (!value.is_object()) {
        return false;
    }
    if (!unsignedFits<uint32_t>(value, "t") || !unsignedFits<uint8_t>(value, "s")) {
        return false;
    }
    for (char const* key : kFloatKeys) {
        auto const it = value.find(key);
        if (it != value.end() && !it->is_number() && !it->is_null()) {
            return false;
        }
    }
    return true;
}

void SessionMetricSampler::loadSpool(stl::String const& path, uint64_t startMs)
{
    m_spoolPath = path;
    m_startMs = startMs;
    m_samples.clear();
    m_hasLastSample = false;
    // what the file holds has survived; lines appended to it next sync with its folder entry
    m_lastSpoolSyncMs = startMs;
    m_spoolUnsynced = false;
    m_spoolEntrySynced = false;

    std::ifstream in(std::string(path.c_str(), path.length()), std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        json const value = json::parse(line, nullptr, false);
        if (value.is_discarded() || !isSpoolObject(value)) {
            continue;
        }
        m_samples.push_back(fromJson(value));
    }

    m_active = false;
    if (m_samples.empty()) {
        return;
    }
    m_lastSample = m_samples.back();
    m_lastSampleMs = startMs + static_cast<uint64_t>(m_lastSample.t) * 1000;
    m_hasLastSample = true;
}

} // namespace metrics
} // namespace qelt
