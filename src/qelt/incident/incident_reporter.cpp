#include "qelt/incident/incident_reporter.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "log/logger.h"
#include "stl/filesystem.h"
#include "stl/time.h"

namespace qelt::incident {

namespace {

// The spool holds at most the pending and in-flight records; a file far beyond that is none the
// reporter wrote.
constexpr std::size_t kSpoolFileLimit = 16 * 1024 * 1024; // [bytes]

uint64_t utcNowSec()
{
    int64_t const ms = stl::time::getUTCTimestamp().value();
    return ms > 0 ? static_cast<uint64_t>(ms) / 1000 : 0;
}

// A whole number that is not negative (the parser gives unsigned, a built value may be signed).
bool isCount(nlohmann::json const& value, uint64_t max)
{
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>() <= max;
    }
    return value.is_number_integer() && value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) <= max;
}

bool writeAll(int fd, std::string const& text)
{
    char const* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t const n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

IncidentReporter*& instanceSlot()
{
    static IncidentReporter* slot = nullptr;
    return slot;
}

void reportToProcess(std::string const& key, std::string const& type, std::string const& message)
{
    IncidentReporter* reporter = instanceSlot();
    if (reporter != nullptr) {
        reporter->report(key, type, message);
    }
}

IncidentReporter::IncidentReporter(std::filesystem::path spoolPath, Limits limits, Clock clock)
    : m_spoolPath(std::move(spoolPath)), m_limits(limits), m_clock(clock)
{
    loadSpool();
    if (!m_spoolPath.empty()) {
        m_writer = std::thread([this] { writerLoop(); });
    }
}

IncidentReporter::~IncidentReporter()
{
    if (m_writer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopWriter = true;
        }
        m_writerWake.notify_all();
        m_writer.join();
    }
}

void IncidentReporter::report(std::string const& key, std::string const& type, std::string const& message)
{
    uint64_t const nowMs = m_clock();
    uint64_t const nowUtc = utcNowSec();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_keys.find(key);
    if (found != m_keys.end()) {
        KeyState& state = found->second;
        m_recency.erase(state.recencyPos);
        m_recency.push_front(key);
        state.recencyPos = m_recency.begin();
        state.lastSeenUtc = nowUtc;
        ++state.windowCount;
        ++state.totalCount;
        state.message = message;
        if (state.type.empty()) {
            state.type = type;
        }
        if (nowMs - state.windowStartMs >= m_limits.rollupWindowMs && state.windowCount != 0) {
            appendRollup(key, state, nowUtc, nowMs);
        }
    } else {
        evictIfNeeded(nowUtc, nowMs);
        m_recency.push_front(key);
        KeyState state;
        state.type = type;
        state.message = message;
        state.windowStartMs = nowMs;
        state.windowStartUtc = nowUtc;
        state.lastSeenUtc = nowUtc;
        state.firstSeenUtc = nowUtc;
        state.totalCount = 1;
        state.recencyPos = m_recency.begin();
        m_keys.emplace(key, std::move(state));
        appendPendingCapped(Incident{key, type, message, 1, nowUtc, nowUtc});
    }
    if (m_dirty) {
        persist();
        m_dirty = false;
    }
}

void IncidentReporter::appendRollup(std::string const& key, KeyState& state, uint64_t nowUtc, uint64_t nowMs)
{
    appendPendingCapped(Incident{key, state.type, state.message, state.windowCount, state.windowStartUtc, nowUtc});
    state.windowCount = 0;
    state.windowStartMs = nowMs;
    state.windowStartUtc = nowUtc;
}

void IncidentReporter::evictIfNeeded(uint64_t nowUtc, uint64_t nowMs)
{
    while (!m_keys.empty() && m_keys.size() >= m_limits.maxKeys && !m_recency.empty()) {
        std::string const oldest = m_recency.back();
        auto found = m_keys.find(oldest);
        if (found != m_keys.end()) {
            if (found->second.windowCount != 0) {
                appendRollup(oldest, found->second, nowUtc, nowMs);
            }
            m_keys.erase(found);
        }
        m_recency.pop_back();
    }
}

void IncidentReporter::appendPendingCapped(Incident incident)
{
    if (m_limits.maxPending > 0 && m_pending.size() >= m_limits.maxPending) {
        m_pending.erase(m_pending.begin());
        ++m_droppedCount;
    }
    m_pending.push_back(std::move(incident));
    m_dirty = true;
}

std::vector<Incident> IncidentReporter::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Incident> out;
    out.reserve(m_keys.size());
    for (auto const& [key, state] : m_keys) {
        out.push_back(Incident{key, state.type, state.message, state.totalCount, state.firstSeenUtc, state.lastSeenUtc});
    }
    return out;
}

Batch IncidentReporter::takePending()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Batch batch;
    if (m_pending.empty() && !m_inFlight.empty()) {
        return batch;
    }
    if (!m_pending.empty() && !m_inFlight.empty()) {
        m_pending.insert(m_pending.begin(), std::make_move_iterator(m_inFlight.begin()),
                         std::make_move_iterator(m_inFlight.end()));
        m_inFlight.clear();
    }
    batch.incidents = std::move(m_pending);
    m_pending.clear();
    batch.droppedCount = m_droppedCount;
    m_droppedCount = 0;
    m_inFlight = batch.incidents;
    persist();
    return batch;
}

void IncidentReporter::requeue(Batch&& batch)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inFlight.clear();
    m_pending.insert(m_pending.begin(), std::make_move_iterator(batch.incidents.begin()),
                     std::make_move_iterator(batch.incidents.end()));
    // the count left the reporter with the batch; without this it would be reported never
    m_droppedCount += batch.droppedCount;
    batch.incidents.clear();
    batch.droppedCount = 0;
    persist();
}

void IncidentReporter::acknowledge()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inFlight.clear();
    persist();
}

nlohmann::json IncidentReporter::incidentToJson(Incident const& incident)
{
    nlohmann::json out = nlohmann::json::object();
    out["key"] = incident.key;
    out["type"] = incident.type;
    out["message"] = incident.message;
    out["count_delta"] = incident.count_delta;
    out["first_ts_utc"] = incident.first_ts_utc;
    out["last_ts_utc"] = incident.last_ts_utc;
    return out;
}

bool IncidentReporter::incidentFromJson(nlohmann::json const& value, Incident& incident)
{
    if (!value.is_object()) {
        return false;
    }
    for (char const* name : {"key", "type", "message", "count_delta", "first_ts_utc", "last_ts_utc"}) {
        if (!value.contains(name)) {
            return false;
        }
    }
    nlohmann::json const& countDelta = value["count_delta"];
    nlohmann::json const& first = value["first_ts_utc"];
    nlohmann::json const& last = value["last_ts_utc"];
    if (!value["key"].is_string() || !value["type"].is_string() || !value["message"].is_string() ||
        !isCount(countDelta, UINT32_MAX) || !isCount(first, UINT64_MAX) || !isCount(last, UINT64_MAX)) {
        return false;
    }
    incident.key = value["key"].get<std::string>();
    incident.type = value["type"].get<std::string>();
    incident.message = value["message"].get<std::string>();
    incident.count_delta = countDelta.get<uint32_t>();
    incident.first_ts_utc = first.get<uint64_t>();
    incident.last_ts_utc = last.get<uint64_t>();
    return true;
}

std::string IncidentReporter::spoolText() const
{
    // Text that is not valid UTF-8 (a log line with raw bytes) is written with replacement
    // characters: a strict writer would fail on it and block every later rewrite.
    auto const line = [](nlohmann::json const& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    };
    std::string text;
    for (Incident const& incident : m_inFlight) {
        text += line(incidentToJson(incident));
    }
    for (Incident const& incident : m_pending) {
        text += line(incidentToJson(incident));
    }
    if (m_droppedCount != 0) {
        text += line(nlohmann::json{{"dropped_count", m_droppedCount}});
    }
    return text;
}

void IncidentReporter::persist()
{
    if (m_spoolPath.empty()) {
        return;
    }
    ++m_generation;
    m_writerWake.notify_one();
}

bool IncidentReporter::flushSpool(uint64_t timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_spoolPath.empty()) {
        return true;
    }
    uint64_t const target = m_generation;
    return m_written.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_writtenGeneration >= target; });
}

void IncidentReporter::writerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_writerWake.wait(lock, [&] { return m_stopWriter || m_generation != m_writtenGeneration; });
        if (m_generation == m_writtenGeneration) {
            return; // stop requested, nothing outstanding
        }
        uint64_t const generation = m_generation;
        std::string text;
        try {
            text = spoolText();
        } catch (std::exception const&) {
            // nothing sound to write; the next change tries again
            m_writtenGeneration = generation;
            m_written.notify_all();
            continue;
        }
        // Only this thread writes the file, so rewrites stay in order while reporters go on.
        lock.unlock();
        writeSpool(text);
        lock.lock();
        m_writtenGeneration = generation;
        m_written.notify_all();
    }
}

bool IncidentReporter::writeSpool(std::string const& text) const
{
    // Replaced whole: a crash leaves either the old or the new file, never a torn one.
    std::string const tmp = m_spoolPath.string() + ".tmp";
    // Non-blocking: a FIFO left at that name must not hold the writer (and the reporter's end) up.
    int const fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = writeAll(fd, text);
    ok = (::fsync(fd) == 0) && ok;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        return false;
    }
    if (::rename(tmp.c_str(), m_spoolPath.c_str()) != 0) {
        return false;
    }
    std::filesystem::path dir = m_spoolPath.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    int const dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void IncidentReporter::loadSpool()
{
    if (m_spoolPath.empty()) {
        return;
    }
    std::string text;
    stl::ErrorE const read = stl::filesystem::readRegularFile(m_spoolPath, kSpoolFileLimit, text);
    if (read == stl::ErrorE::ItemDoesNotExist) {
        return;
    }
    if (read != stl::ErrorE::Ok) {
        // Not a spool this reporter wrote (a FIFO, a directory, an oversized file): start empty;
        // the first write replaces it.
        LOG_WARN("[Incident] Spool {} is not a readable file of incidents, starting without it", m_spoolPath.string());
        return;
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            continue;
        }
        // a line is one record: the nesting of a record is 1, a deeper value is not one
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded()) {
            continue;
        }
        if (value.is_object() && value.size() == 1 && value.contains("dropped_count")) {
            nlohmann::json const& count = value["dropped_count"];
            if (isCount(count, UINT32_MAX)) {
                m_droppedCount = count.get<uint32_t>();
            }
            continue;
        }
        Incident incident;
        if (incidentFromJson(value, incident)) {
            m_pending.push_back(std::move(incident));
        }
    }
}

} // namespace qelt::incident
