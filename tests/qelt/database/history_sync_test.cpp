// What of the charging history survives a power cut: which commits sync the write-ahead log, seen at the
// disk's edge (a VFS over the real one) on a real station database file.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station_database_fixture.h"

#include "qelt/qelt_database.h"
#include "support/sync_counting_vfs.h"
#include "support/test_clock.h"

namespace {

using qelt::QELTDatabase;
using qelt::cp::common::AuthorizedByE;
using qelt::cp::common::StopReasonE;
using stl::ErrorE;

constexpr int64_t kSyncBoundMs = 60000; // longest time an in-session update may wait for a sync [ms]

class HistorySyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelt::setDatabasePath(m_dir.file("database").c_str());
        ASSERT_EQ(db().open(), ErrorE::Ok);
    }
    void TearDown() override { qelt::g_database.reset(); }

    static QELTDatabase& db() { return QELTDatabase::instance(); }

    unsigned long start(char const* evse = "305419896")
    {
        unsigned long id = 0;
        EXPECT_EQ(db().writeChargingStart("04A1B2C3", "04A1B2C3", 1000.0f, evse, AuthorizedByE::RFID, id, 1,
                                          qelt::ChargingRecordPricing()),
                  ErrorE::Ok);
        EXPECT_NE(id, 0u);
        return id;
    }

    // One charging update of a running session, `seconds` into it.
    void update(unsigned long id, uint64_t seconds)
    {
        float const energy = 1000.0f + 2.0f * static_cast<float>(seconds); // [Wh], 7.2 kW
        ASSERT_EQ(db().updateLastCharging(id, energy, 0, 0, energy - 1000.0f, seconds, 0, 0, seconds,
                                          StopReasonE::Unknown, ""),
                  ErrorE::Ok);
    }

    std::string synchronousLevel()
    {
        SQLITE3_QUERY query("PRAGMA synchronous;");
        qelt::g_database->execute(query);
        auto const rows = qelt::g_database->copy_result();
        return rows->empty() ? "<none>" : rows->front().front();
    }

    qelt::test::SyncCountingVfs m_disk; // registered before the station opens its file
    qelt::test::ScratchDir m_dir;
    qelt::test::TestClock m_clock;
};

// A session's boundaries reach the disk when their call returns: the row created at its start, the row
// closed at its end, the closing of a row a restart found running, and the metrics whose spool is deleted
// next. In-session updates stay unsynced (synchronous NORMAL) and the connection returns to NORMAL.
TEST_F(HistorySyncTest, SessionBoundariesSyncTheLog)
{
    unsigned long const id = start();
    update(id, 1);
    ASSERT_TRUE(m_disk.walUnsynced()) << "in-session updates are not meant to sync";

    struct Case {
        char const* what;
        std::function<ErrorE()> write;
        bool synced;
    };
    unsigned long second = 0;
    std::vector<Case> const cases = {
        {"session start", [&] { second = start("1111"); return ErrorE::Ok; }, true},
        {"charging update", [&] { return db().updateLastCharging(id, 1010, 0, 0, 10, 5, 0, 0, 5,
                                                                 StopReasonE::Unknown, ""); }, false},
        {"transaction id", [&] { return db().updateLastChargingTransactionId("305419896", "4711"); }, false},
        {"session end", [&] { return db().updateLastCharging(id, 1020, 0, 0, 20, 10, 0, 0, 10,
                                                             StopReasonE::EvDisconnected, "ev"); }, true},
        {"metrics blob", [&] { return db().updateChargingMetrics(static_cast<int64_t>(id), "H4sI", "cjson-gz-b64",
                                                                 1, 10); }, true},
        {"interrupted session closed", [&] { return db().finalizeInterruptedSession(second, 1773043600000,
                                                                                   StopReasonE::Reboot); }, true},
    };
    for (Case const& c : cases) {
        update(id, 2); // something unsynced before each write
        m_disk.reset();
        ASSERT_EQ(c.write(), ErrorE::Ok) << c.what;
        EXPECT_EQ(m_disk.walSyncs() > 0, c.synced) << c.what;
        EXPECT_EQ(m_disk.walUnsynced(), !c.synced) << c.what;
        EXPECT_EQ(synchronousLevel(), "1") << c.what << ": the connection stays at NORMAL";
    }
}

// Distinct moments (on the test clock) at which the log was synced; one commit may sync it twice (its
// frames, and the header of a log started afresh).
size_t syncMoments(std::vector<int64_t> const& times)
{
    size_t moments = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        moments += (i == 0 || times[i] != times[i - 1]) ? 1 : 0;
    }
    return moments;
}

// A session shorter than the bound syncs twice: for its row and for closing it.
TEST_F(HistorySyncTest, ShortSessionSyncsAtItsBoundariesOnly)
{
    m_disk.reset();
    unsigned long const id = start();
    uint64_t seconds = 0;
    while ((seconds + 1) * 1000 < kSyncBoundMs) {
        m_clock.advance(stl::time::Sec(1));
        update(id, ++seconds);
    }
    ASSERT_EQ(db().updateLastCharging(id, 1118, 0, 0, 118, seconds, 0, 0, seconds, StopReasonE::Local, "rfid"),
              ErrorE::Ok);
    EXPECT_EQ(syncMoments(m_disk.walSyncTimesMs()), 2u);
    EXPECT_FALSE(m_disk.walUnsynced());
}

// While a session runs, its updates (one a second, as a board reports) sync the log once the last sync is
// a minute old: a power cut takes back at most the last minute of a session. Beyond SQLite's own syncs at
// a checkpoint (the log's and then the file's, and the header of the log started afresh after it), the
// log is synced no more often than once a minute.
TEST_F(HistorySyncTest, InSessionUpdatesSyncOnceAMinute)
{
    unsigned long const id = start();
    m_disk.reset();
    constexpr uint64_t kSeconds = 900;
    int64_t lastSyncMs = stl::time::getUpTime().value();
    for (uint64_t s = 1; s <= kSeconds; ++s) {
        m_clock.advance(stl::time::Sec(1));
        update(id, s);
        std::vector<int64_t> const syncs = m_disk.walSyncTimesMs();
        if (!syncs.empty()) {
            lastSyncMs = syncs.back();
        }
        ASSERT_LE(stl::time::getUpTime().value() - lastSyncMs, kSyncBoundMs) << "after " << s << " s";
    }
    size_t const bounded = kSeconds * 1000 / kSyncBoundMs;
    size_t const checkpoints = syncMoments(m_disk.databaseSyncTimesMs());
    size_t const moments = syncMoments(m_disk.walSyncTimesMs());
    EXPECT_GE(moments, bounded);
    EXPECT_LE(moments, bounded + 2 * checkpoints);
}

} // namespace
