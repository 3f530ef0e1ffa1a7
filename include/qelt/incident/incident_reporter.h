#pragma once
// Problems the operator should see: every error or critical log line, an abnormal end of the
// previous run and incidents reported by name. The first occurrence of a key is recorded at once;
// its repeats are only counted and rolled up into one record per key at most every window
// (5 min), so a line that repeats every second does not flood the cloud. Records wait in a
// bounded pending list until the cloud client takes them; the pending list, the records in flight
// and the count of records lost to the bound are kept in a spool file across restarts.
//
// The spool is written by the reporter's own thread, never by the thread that reports: a
// real-time bus worker that logs an error must not wait for the storage device.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelt::incident {

struct Incident {
    std::string key;     // identity of the problem (log lines: source file name ":" line)
    std::string type;    // category, e.g. "log_error", "abnormal_restart"
    std::string message; // latest text
    uint32_t count_delta = 0;  // occurrences this record stands for
    uint64_t first_ts_utc = 0; // start of the span [s since the epoch, UTC]
    uint64_t last_ts_utc = 0;  // end of the span [s since the epoch, UTC]
};

struct Batch {
    std::vector<Incident> incidents; // oldest first
    uint32_t droppedCount = 0;       // records dropped by the pending bound before this batch
};

class IncidentReporter {
public:
    struct Limits {
        uint64_t rollupWindowMs = 300000; // [ms]
        uint64_t maxKeys = 256;
        uint64_t maxPending = 100;
    };
    // monotonic time [ms]
    using Clock = uint64_t (*)();

    // Loads the spool; an empty path keeps everything in memory.
    IncidentReporter(std::filesystem::path spoolPath, Limits limits, Clock clock);
    IncidentReporter(IncidentReporter const&) = delete;
    IncidentReporter& operator=(IncidentReporter const&) = delete;
    // Writes a spool change still outstanding; open window counts are not recorded.
    ~IncidentReporter();

    void report(std::string const& key, std::string const& type, std::string const& message);
    // One record per tracked key: total count, first and last time seen.
    std::vector<Incident> snapshot() const;

    // For the cloud client: takes every pending record (records still in flight first) and marks
    // them in flight; an empty batch while a batch is in flight and nothing is pending.
    Batch takePending();
    // The batch could not be delivered: its records go back in front of the pending list and its
    // dropped count is kept for the next batch.
    void requeue(Batch&& batch);
    // The batch in flight was accepted.
    void acknowledge();

    // Waits (at most `timeoutMs` [ms]) until the spool file holds every change made so far; true
    // when it does (or there is no spool).
    bool flushSpool(uint64_t timeoutMs = 5000);

    static nlohmann::json incidentToJson(Incident const& incident);
    static bool incidentFromJson(nlohmann::json const& value, Incident& incident);

private:
    struct KeyState {
        std::string type;
        std::string message;
        uint32_t windowCount = 0;    // occurrences since the key's last appended record
        uint64_t windowStartMs = 0;  // [ms, monotonic]
        uint64_t windowStartUtc = 0; // [s]
        uint64_t lastSeenUtc = 0;    // [s]
        std::list<std::string>::iterator recencyPos;
        uint32_t totalCount = 0;
        uint64_t firstSeenUtc = 0; // [s]
    };

    void appendRollup(std::string const& key, KeyState& state, uint64_t nowUtc, uint64_t nowMs);
    void evictIfNeeded(uint64_t nowUtc, uint64_t nowMs);
    void appendPendingCapped(Incident incident);
    // Hands the current lists to the writer thread (mutex held).
    void persist();
    std::string spoolText() const;
    void loadSpool();
    void writerLoop();
    bool writeSpool(std::string const& text) const;

    std::filesystem::path m_spoolPath;
    Limits m_limits;
    Clock m_clock;

    mutable std::mutex m_mutex;
    std::vector<Incident> m_inFlight;
    std::vector<Incident> m_pending;
    uint32_t m_droppedCount = 0;
    bool m_dirty = false;
    std::list<std::string> m_recency; // most recently reported first
    std::unordered_map<std::string, KeyState> m_keys;

    // spool writer
    std::condition_variable m_writerWake;
    std::condition_variable m_written;
    uint64_t m_generation = 0;        // changes handed to the writer
    uint64_t m_writtenGeneration = 0; // changes the writer has dealt with
    bool m_stopWriter = false;
    std::thread m_writer;
};

// The process-wide reporter; null until the process entry sets it. Callers check for null.
IncidentReporter*& instanceSlot();

// Reports to the process-wide reporter when there is one (nothing happens otherwise). Fits the
// plain-function incident hooks of the drivers.
void reportToProcess(std::string const& key, std::string const& type, std::string const& message);

} // namespace qelt::incident
