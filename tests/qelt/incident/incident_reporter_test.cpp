// The incident reporter: first records, roll-ups, key eviction, the pending bound, the batch cycle
// with the cloud client and the spool across restarts, on the test clock.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include "log/logger.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/incident/incident_sink.h"
#include "support/test_clock.h"

namespace {

namespace fs = std::filesystem;
using qelt::incident::Batch;
using qelt::incident::Incident;
using qelt::incident::IncidentReporter;
using qelt::incident::IncidentSink;

std::atomic<uint64_t> g_monotonicMs{1000000};
uint64_t testMs()
{
    return g_monotonicMs.load();
}

constexpr uint64_t kStartUtc = qelt::test::TestClock::kDefaultUtcSec;
constexpr uint64_t kWindowMs = 300000;

class IncidentReporterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/incident-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_spool = m_dir / "incident_spool.jsonl";
        g_monotonicMs = 1000000;
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::unique_ptr<IncidentReporter> make(IncidentReporter::Limits limits = {})
    {
        return std::make_unique<IncidentReporter>(m_spool, limits, &testMs);
    }
    // Advances both clocks by `ms`.
    void advance(uint64_t ms)
    {
        g_monotonicMs += ms;
        m_clock.advance(stl::time::Millis(static_cast<int64_t>(ms)));
    }
    std::vector<nlohmann::json> spoolLines()
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(m_spool);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(nlohmann::json::parse(line));
        }
        return lines;
    }

    qelt::test::TestClock m_clock;
    fs::path m_dir;
    fs::path m_spool;
};

// A new key appends one record with count 1 and equal times, and the spool holds it at once;
// repeats within the window only count (the snapshot shows all of them).
TEST_F(IncidentReporterTest, FirstReportRecordsAndRepeatsOnlyCount)
{
    auto reporter = make();
    reporter->report("a.cpp:10", "log_error", "boom");
    ASSERT_TRUE(reporter->flushSpool());
    std::vector<nlohmann::json> lines = spoolLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].dump(),
              R"({"count_delta":1,"first_ts_utc":)" + std::to_string(kStartUtc) + R"(,"key":"a.cpp:10","last_ts_utc":)" +
                  std::to_string(kStartUtc) + R"(,"message":"boom","type":"log_error"})");
    for (int i = 0; i < 10; ++i) {
        advance(1000);
        reporter->report("a.cpp:10", "log_error", "boom " + std::to_string(i));
    }
    ASSERT_TRUE(reporter->flushSpool());
    EXPECT_EQ(spoolLines().size(), 1u);
    std::vector<Incident> const snap = reporter->snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].count_delta, 11u);
    EXPECT_EQ(snap[0].message, "boom 9");
    EXPECT_EQ(snap[0].first_ts_utc, kStartUtc);
    EXPECT_EQ(snap[0].last_ts_utc, kStartUtc + 10);
}

// The first repeat 300 s or more after the window began appends a roll-up counting every repeat
// since the previous record, itself included, spanning from the window start to now.
TEST_F(IncidentReporterTest, RollupAfterWindow)
{
    auto reporter = make();
    reporter->report("k", "t", "m0");
    advance(1000);
    reporter->report("k", "t", "m1");
    advance(kWindowMs - 1000 - 1);
    reporter->report("k", "t", "m2"); // 1 ms short of the window
    EXPECT_EQ(reporter->takePending().incidents.size(), 1u);
    reporter->acknowledge();
    advance(1);
    reporter->report("k", "t", "m3");
    Batch const batch = reporter->takePending();
    ASSERT_EQ(batch.incidents.size(), 1u);
    EXPECT_EQ(batch.incidents[0].count_delta, 3u);
    EXPECT_EQ(batch.incidents[0].message, "m3");
    EXPECT_EQ(batch.incidents[0].first_ts_utc, kStartUtc);
    EXPECT_EQ(batch.incidents[0].last_ts_utc, kStartUtc + kWindowMs / 1000);
}

// With the key table full, a new key evicts the least recently reported one, first appending the
// roll-up of its open repeats; a reported-again evicted key starts afresh.
TEST_F(IncidentReporterTest, EvictionRollsUpOpenCounts)
{
    auto reporter = make({kWindowMs, 3, 100});
    reporter->report("k1", "t", "m");
    reporter->report("k1", "t", "again"); // open count 1
    reporter->report("k2", "t", "m");
    reporter->report("k3", "t", "m");
    reporter->report("k2", "t", "m"); // k1 is now the least recent
    (void)reporter->takePending();
    reporter->acknowledge();
    reporter->report("k4", "t", "m");
    Batch const batch = reporter->takePending();
    ASSERT_EQ(batch.incidents.size(), 2u);
    EXPECT_EQ(batch.incidents[0].key, "k1");
    EXPECT_EQ(batch.incidents[0].count_delta, 1u);
    EXPECT_EQ(batch.incidents[0].message, "again");
    EXPECT_EQ(batch.incidents[1].key, "k4");
    EXPECT_EQ(reporter->snapshot().size(), 3u);
    reporter->acknowledge();
    reporter->report("k1", "t", "new");
    Batch const fresh = reporter->takePending();
    ASSERT_EQ(fresh.incidents.size(), 1u);
    EXPECT_EQ(fresh.incidents[0].count_delta, 1u);
}

// The 101st pending record drops the oldest; the spool ends with a "dropped_count" line, and after
// a restart the in-flight and pending records come back pending, oldest first, with the count.
TEST_F(IncidentReporterTest, PendingBoundAndRestartReload)
{
    {
        auto reporter = make();
        reporter->report("first", "t", "m");
        Batch const inFlight = reporter->takePending();
        ASSERT_EQ(inFlight.incidents.size(), 1u);
        for (int i = 0; i < 101; ++i) {
            reporter->report("k" + std::to_string(i), "t", "m");
        }
        ASSERT_TRUE(reporter->flushSpool());
        std::vector<nlohmann::json> const lines = spoolLines();
        ASSERT_EQ(lines.size(), 102u);
        EXPECT_EQ(lines.front().at("key"), "first");
        EXPECT_EQ(lines[1].at("key"), "k1");
        EXPECT_EQ(lines.back(), (nlohmann::json{{"dropped_count", 1}}));
    }
    // a torn or foreign line is skipped, the rest is loaded
    std::ofstream(m_spool, std::ios::app) << "not json\n{\"key\":\"x\"}\n\n";
    auto reloaded = make();
    Batch const batch = reloaded->takePending();
    ASSERT_EQ(batch.incidents.size(), 101u);
    EXPECT_EQ(batch.incidents.front().key, "first");
    EXPECT_EQ(batch.incidents[1].key, "k1");
    EXPECT_EQ(batch.incidents.back().key, "k100");
    EXPECT_EQ(batch.droppedCount, 1u);
    EXPECT_TRUE(reloaded->snapshot().empty()) << "keys are not rebuilt from the spool";
}

// takePending with nothing pending and a batch in flight gives an empty batch; with both, the
// in-flight records come first. A requeued batch goes in front of newer records and keeps its
// dropped count for the next batch.
TEST_F(IncidentReporterTest, BatchCycle)
{
    auto reporter = make({kWindowMs, 256, 2});
    reporter->report("a", "t", "m");
    reporter->report("b", "t", "m");
    reporter->report("c", "t", "m"); // drops "a"
    Batch first = reporter->takePending();
    ASSERT_EQ(first.incidents.size(), 2u);
    EXPECT_EQ(first.droppedCount, 1u);
    Batch const empty = reporter->takePending();
    EXPECT_TRUE(empty.incidents.empty());
    EXPECT_EQ(empty.droppedCount, 0u);

    reporter->report("d", "t", "m");
    Batch both = reporter->takePending();
    ASSERT_EQ(both.incidents.size(), 3u);
    EXPECT_EQ(both.incidents[0].key, "b");
    EXPECT_EQ(both.incidents[2].key, "d");

    both.droppedCount = 1; // as a failed batch carrying a count
    reporter->requeue(std::move(both));
    reporter->report("e", "t", "m");
    Batch again = reporter->takePending();
    ASSERT_EQ(again.incidents.size(), 3u) << "the bound drops one per new record";
    EXPECT_EQ(again.incidents[0].key, "c");
    EXPECT_EQ(again.incidents[2].key, "e");
    EXPECT_EQ(again.droppedCount, 2u) << "the requeued count is kept";

    reporter->acknowledge();
    ASSERT_TRUE(reporter->flushSpool());
    EXPECT_TRUE(spoolLines().empty());
}

// A later report's type fills an empty stored type; it never replaces a stored one.
TEST_F(IncidentReporterTest, EmptyTypeFilledLater)
{
    auto reporter = make();
    reporter->report("k", "", "m");
    reporter->report("k", "evse_fault", "m");
    reporter->report("k", "other", "m");
    EXPECT_EQ(reporter->snapshot().at(0).type, "evse_fault");
}

// A record with invalid UTF-8 is written with replacement characters and does not block later
// rewrites of the spool.
TEST_F(IncidentReporterTest, InvalidUtf8DoesNotBlockSpool)
{
    auto reporter = make();
    reporter->report("bad", "log_error", std::string("raw \xff\xfe bytes"));
    reporter->report("good", "log_error", "fine");
    ASSERT_TRUE(reporter->flushSpool());
    std::vector<nlohmann::json> const lines = spoolLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].at("key"), "good");
    EXPECT_FALSE(fs::exists(m_spool.string() + ".tmp"));
}

// With an empty spool path nothing is read or written and reporting works in memory.
TEST_F(IncidentReporterTest, EmptySpoolPathInMemory)
{
    IncidentReporter reporter("", {}, &testMs);
    reporter.report("k", "t", "m");
    EXPECT_TRUE(reporter.flushSpool());
    EXPECT_EQ(reporter.takePending().incidents.size(), 1u);
    EXPECT_TRUE(fs::is_empty(m_dir));
}

// incidentFromJson takes only objects with all six members of the right types and leaves the
// record untouched otherwise.
TEST(IncidentJson, ReadsOnlyCompleteRecords)
{
    nlohmann::json const good = {{"key", "k"}, {"type", "t"}, {"message", "m"},
                                 {"count_delta", 2}, {"first_ts_utc", 5}, {"last_ts_utc", 6}};
    Incident read;
    ASSERT_TRUE(IncidentReporter::incidentFromJson(good, read));
    EXPECT_EQ(IncidentReporter::incidentToJson(read), good);
    std::vector<nlohmann::json> bad = {nlohmann::json::array(), nlohmann::json("text")};
    for (char const* member : {"key", "type", "message", "count_delta", "first_ts_utc", "last_ts_utc"}) {
        nlohmann::json missing = good;
        missing.erase(member);
        bad.push_back(missing);
        nlohmann::json wrongType = good;
        bool const text = good[member].is_string();
        wrongType[member] = text ? nlohmann::json(1) : nlohmann::json("x");
        bad.push_back(wrongType);
    }
    nlohmann::json negative = good;
    negative["count_delta"] = -1;
    bad.push_back(negative);
    for (nlohmann::json const& value : bad) {
        Incident untouched{"keep", "", "", 9, 0, 0};
        EXPECT_FALSE(IncidentReporter::incidentFromJson(value, untouched)) << value.dump();
        EXPECT_EQ(untouched.key, "keep");
    }
}

// The sink turns error and critical lines into "log_error" incidents keyed "<file>:<line>", also
// when the configured level would not print them, and ignores lower levels.
TEST_F(IncidentReporterTest, SinkSeesErrorsWhateverTheLevel)
{
    auto reporter = std::shared_ptr<IncidentReporter>(make());
    auto& logger = logging::getLogger();
    logger->sinks().push_back(std::make_shared<IncidentSink>(reporter));
    for (logging::LvlE level : {logging::LvlE::None, logging::LvlE::Exception, logging::LvlE::Force}) {
        logging::setLevel(level);
        logger->log(spdlog::source_loc{"/src/x/a.cpp", 12, "f"}, spdlog::level::err, "failed {}", 1);
    }
    logging::setLevel(logging::LvlE::Debug);
    logger->log(spdlog::source_loc{"b.cpp", 7, "f"}, spdlog::level::critical, "crit");
    logger->log(spdlog::source_loc{}, spdlog::level::err, "no file");
    logger->log(spdlog::source_loc{"c.cpp", 1, "f"}, spdlog::level::warn, "only a warning");
    logger->sinks().pop_back();

    std::vector<Incident> const pending = reporter->takePending().incidents;
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_EQ(pending[0].key, "a.cpp:12");
    EXPECT_EQ(pending[0].type, "log_error");
    EXPECT_EQ(pending[0].message, "failed 1");
    EXPECT_EQ(pending[1].key, "b.cpp:7");
    EXPECT_EQ(pending[2].key, "unknown:0");
    ASSERT_EQ(reporter->snapshot().size(), 3u);
    for (Incident const& entry : reporter->snapshot()) {
        if (entry.key == "a.cpp:12") {
            EXPECT_EQ(entry.count_delta, 3u) << "seen at every level";
        }
    }
}

} // namespace
