// Sync sessions under threads (also run under ThreadSanitizer): each of two stations is initiator
// towards the other and target of the other at the same time, while status is read from a third
// thread; the session lock comes before the coordination service's and the file manager's locks.

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qelt/coordination/sync/sync_session_test_support.h"

namespace {

using namespace qelt::coordination;
using qelt::test::SyncPair;

// Both stations push to each other at once; both sessions end well and each folder gets the
// other's files.
TEST(SyncSessionConcurrency, BothStationsPushToEachOtherAtOnce)
{
    SyncPair pair;
    std::vector<uint8_t> const fromA = qelt::test::patternBytes(3 * SYNC_FILE_CHUNK_BYTES + 5, 1);
    std::vector<uint8_t> const fromB = qelt::test::patternBytes(2 * SYNC_FILE_CHUNK_BYTES + 9, 2);
    qelt::test::writeFileBytes(pair.a->mediaFolder() / "a.mp4", fromA);
    qelt::test::writeFileBytes(pair.b->mediaFolder() / "b.mp4", fromB);

    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) {
            (void)pair.a->manager.getStatus();
            (void)pair.b->manager.getStatus();
            std::this_thread::yield();
        }
    });
    auto ab = std::async(std::launch::async,
                         [&] { return pair.a->manager.syncToStation("10.0.0.2", {}, true, 30000); });
    auto ba = std::async(std::launch::async,
                         [&] { return pair.b->manager.syncToStation("10.0.0.1", {}, true, 30000); });
    StationSyncResult const r1 = ab.get();
    StationSyncResult const r2 = ba.get();
    done.store(true);
    watcher.join();

    EXPECT_TRUE(r1.success) << r1.error.c_str();
    EXPECT_TRUE(r2.success) << r2.error.c_str();
    // Each station also holds the file it received, so each folder has both.
    EXPECT_EQ(qelt::test::readFileBytes(pair.b->mediaFolder() / "a.mp4"), fromA);
    EXPECT_EQ(qelt::test::readFileBytes(pair.a->mediaFolder() / "b.mp4"), fromB);
}

// A cancel from another thread while chunks stream ends the session at once and leaves both
// managers usable.
TEST(SyncSessionConcurrency, CancelWhileStreaming)
{
    SyncPair pair;
    qelt::test::writeFileBytes(pair.a->mediaFolder() / "big.mp4", qelt::test::patternBytes(2u << 20));
    auto session = std::async(std::launch::async,
                              [&] { return pair.a->manager.syncToStation("10.0.0.2", {}, true, 30000); });
    ASSERT_TRUE(qelt::test::waitUntil([&] { return pair.a->manager.getStatus().bytes_transferred > 0; }));
    pair.a->manager.cancelSession();
    StationSyncResult const r = session.get();
    // The session may have finished just before the cancel came.
    if (!r.success) {
        EXPECT_EQ(std::string(r.error.c_str()), "Sync cancelled");
    }
    pair.b->manager.waitIdle();
    qelt::test::writeFileBytes(pair.a->mediaFolder() / "big.mp4", qelt::test::patternBytes(1000));
    StationSyncResult const again = pair.a->manager.syncToStation("10.0.0.2", {}, true, 30000);
    EXPECT_TRUE(again.success) << again.error.c_str();
}

} // namespace
