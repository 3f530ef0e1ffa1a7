#pragma once
// The disk's edge for SQLite: a VFS over the default one that counts the syncs of each kind of file and
// tracks which written bytes no sync has covered yet, what a power cut would take back. While the object
// lives it is the process's default VFS, so every connection opened meanwhile (the station's own
// included) runs through it on the real files.
//
//     qelt::test::SyncCountingVfs disk;        // before the database is opened
//     ... open, write ...
//     EXPECT_FALSE(disk.walUnsynced());        // a power cut now loses nothing
//
// Close every connection opened through it before it goes out of scope.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qelt::test {

class SyncCountingVfs {
public:
    SyncCountingVfs();
    ~SyncCountingVfs();
    SyncCountingVfs(SyncCountingVfs const&) = delete;
    SyncCountingVfs& operator=(SyncCountingVfs const&) = delete;

    // xSync calls on write-ahead logs and on main database files since the start or the last reset().
    uint64_t walSyncs() const { return m_walSyncs.load(); }
    uint64_t databaseSyncs() const { return m_databaseSyncs.load(); }
    // Monotonic times of the write-ahead-log syncs (stl::time::getUpTime, the test clock where one is
    // installed) [ms].
    std::vector<int64_t> walSyncTimesMs() const;
    // The same for the main database files: SQLite syncs one only at a checkpoint.
    std::vector<int64_t> databaseSyncTimesMs() const;
    // Whether a write-ahead log / main database file has written bytes that no sync covered yet.
    bool walUnsynced() const { return m_walDirty.load() > 0; }
    bool databaseUnsynced() const { return m_databaseDirty.load() > 0; }

    // Counts and times start again; what is unsynced stays so.
    void reset();

    // Used by the file methods.
    enum class Kind : uint8_t { Other, MainDb, Wal };
    void noteWrite(Kind kind, bool& dirty);
    void noteSync(Kind kind, bool& dirty);
    void noteClose(Kind kind, bool& dirty);
    sqlite3_vfs* real() const { return m_real; }

private:
    sqlite3_vfs m_vfs{};
    sqlite3_vfs* m_real = nullptr;
    std::atomic<uint64_t> m_walSyncs{0};
    std::atomic<uint64_t> m_databaseSyncs{0};
    std::atomic<int> m_walDirty{0};      // open WAL files with unsynced writes
    std::atomic<int> m_databaseDirty{0}; // open database files with unsynced writes
    mutable std::mutex m_mutex;
    std::vector<int64_t> m_walSyncTimesMs;
    std::vector<int64_t> m_databaseSyncTimesMs;
};

} // namespace qelt::test
