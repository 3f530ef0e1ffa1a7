// The reporter under concurrent use: reporters on several threads (as the logging threads), the
// cloud client's take/requeue/acknowledge cycle and the spool writer at the same time. No record is
// lost or duplicated: each key's first record arrives exactly once.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/incident/incident_reporter.h"

namespace {

namespace fs = std::filesystem;
using qelt::incident::Batch;
using qelt::incident::IncidentReporter;

std::atomic<uint64_t> g_ms{0};
uint64_t nowMs()
{
    return g_ms.load();
}

// Every key of every thread is delivered once, whatever the interleaving with the cloud cycle.
TEST(IncidentReporterConcurrency, ReportsWhileTheCloudCycles)
{
    char tmpl[] = "/tmp/incident-conc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path const dir = tmpl;
    constexpr int kThreads = 4;
    constexpr int kKeysPerThread = 200;
    {
        // bounds large enough that nothing is dropped or evicted
        IncidentReporter reporter(dir / "spool.jsonl", {300000, 100000, 100000}, &nowMs);
        std::atomic<bool> done{false};
        std::multiset<std::string> delivered;
        std::thread cloud([&] {
            int round = 0;
            while (!done.load()) {
                Batch batch = reporter.takePending();
                if (++round % 3 == 0 && !batch.incidents.empty()) {
                    reporter.requeue(std::move(batch)); // a failed send
                    continue;
                }
                for (auto const& incident : batch.incidents) {
                    delivered.insert(incident.key);
                }
                reporter.acknowledge();
            }
        });
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&reporter, t] {
                for (int i = 0; i < kKeysPerThread; ++i) {
                    std::string const key = "t" + std::to_string(t) + ":" + std::to_string(i);
                    reporter.report(key, "log_error", "m");
                    reporter.report(key, "log_error", "repeat"); // counted only
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        done.store(true);
        cloud.join();
        // what came after the cloud's last round, a requeued batch among it
        Batch rest = reporter.takePending();
        for (auto const& incident : rest.incidents) {
            delivered.insert(incident.key);
        }
        ASSERT_TRUE(reporter.flushSpool());
        EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kKeysPerThread));
        EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()).size(), delivered.size())
            << "no record delivered twice";
        EXPECT_EQ(reporter.snapshot().size(), static_cast<std::size_t>(kThreads * kKeysPerThread));
    }
    fs::remove_all(dir);
}

} // namespace
