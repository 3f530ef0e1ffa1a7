#include "sync_counting_vfs.h"

#include <cstddef>
#include <stdexcept>

#include "stl/time.h"

namespace qelt::test {
namespace {

char const* const kVfsName = "qelt-sync-counting";

// Our header, then the real VFS's file object in the same allocation.
struct ShimFile {
    sqlite3_file base;
    SyncCountingVfs* owner;
    SyncCountingVfs::Kind kind;
    bool dirty;
};
constexpr size_t kShimSize = (sizeof(ShimFile) + 15) / 16 * 16;

ShimFile* shim(sqlite3_file* file)
{
    return reinterpret_cast<ShimFile*>(file);
}

sqlite3_file* realFile(sqlite3_file* file)
{
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kShimSize);
}

SyncCountingVfs* owner(sqlite3_vfs* vfs)
{
    return static_cast<SyncCountingVfs*>(vfs->pAppData);
}

int shimClose(sqlite3_file* file)
{
    ShimFile* s = shim(file);
    s->owner->noteClose(s->kind, s->dirty);
    return realFile(file)->pMethods->xClose(realFile(file));
}

int shimRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset)
{
    return realFile(file)->pMethods->xRead(realFile(file), buffer, amount, offset);
}

int shimWrite(sqlite3_file* file, void const* buffer, int amount, sqlite3_int64 offset)
{
    int const rc = realFile(file)->pMethods->xWrite(realFile(file), buffer, amount, offset);
    if (rc == SQLITE_OK) {
        shim(file)->owner->noteWrite(shim(file)->kind, shim(file)->dirty);
    }
    return rc;
}

int shimTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    int const rc = realFile(file)->pMethods->xTruncate(realFile(file), size);
    if (rc == SQLITE_OK) {
        shim(file)->owner->noteWrite(shim(file)->kind, shim(file)->dirty);
    }
    return rc;
}

int shimSync(sqlite3_file* file, int flags)
{
    int const rc = realFile(file)->pMethods->xSync(realFile(file), flags);
    if (rc == SQLITE_OK) {
        shim(file)->owner->noteSync(shim(file)->kind, shim(file)->dirty);
    }
    return rc;
}

int shimFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    return realFile(file)->pMethods->xFileSize(realFile(file), size);
}

int shimLock(sqlite3_file* file, int level)
{
    return realFile(file)->pMethods->xLock(realFile(file), level);
}

int shimUnlock(sqlite3_file* file, int level)
{
    return realFile(file)->pMethods->xUnlock(realFile(file), level);
}

int shimCheckReservedLock(sqlite3_file* file, int* out)
{
    return realFile(file)->pMethods->xCheckReservedLock(realFile(file), out);
}

int shimFileControl(sqlite3_file* file, int op, void* arg)
{
    return realFile(file)->pMethods->xFileControl(realFile(file), op, arg);
}

int shimSectorSize(sqlite3_file* file)
{
    return realFile(file)->pMethods->xSectorSize(realFile(file));
}

int shimDeviceCharacteristics(sqlite3_file* file)
{
    return realFile(file)->pMethods->xDeviceCharacteristics(realFile(file));
}

int shimShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out)
{
    return realFile(file)->pMethods->xShmMap(realFile(file), region, size, extend, out);
}

int shimShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    return realFile(file)->pMethods->xShmLock(realFile(file), offset, n, flags);
}

void shimShmBarrier(sqlite3_file* file)
{
    realFile(file)->pMethods->xShmBarrier(realFile(file));
}

int shimShmUnmap(sqlite3_file* file, int deleteFlag)
{
    return realFile(file)->pMethods->xShmUnmap(realFile(file), deleteFlag);
}

int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    return realFile(file)->pMethods->xFetch(realFile(file), offset, amount, out);
}

int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page)
{
    return realFile(file)->pMethods->xUnfetch(realFile(file), offset, page);
}

// Version 3 like the unix VFS (memory-mapped I/O), whose methods these forward to.
sqlite3_io_methods const kShimMethods = {
    3,          shimClose,         shimRead,        shimWrite,       shimTruncate,
    shimSync,   shimFileSize,      shimLock,        shimUnlock,      shimCheckReservedLock,
    shimFileControl, shimSectorSize, shimDeviceCharacteristics, shimShmMap, shimShmLock,
    shimShmBarrier, shimShmUnmap,  shimFetch,       shimUnfetch,
};

int vfsOpen(sqlite3_vfs* vfs, char const* name, sqlite3_file* file, int flags, int* outFlags)
{
    SyncCountingVfs* counting = owner(vfs);
    ShimFile* s = shim(file);
    s->base.pMethods = nullptr;
    s->owner = counting;
    s->kind = (flags & SQLITE_OPEN_WAL) != 0       ? SyncCountingVfs::Kind::Wal
              : (flags & SQLITE_OPEN_MAIN_DB) != 0 ? SyncCountingVfs::Kind::MainDb
                                                   : SyncCountingVfs::Kind::Other;
    s->dirty = false;
    sqlite3_file* real = realFile(file);
    int const rc = counting->real()->xOpen(counting->real(), name, real, flags, outFlags);
    // SQLite closes a file whose methods are set, also after a failed open.
    if (real->pMethods != nullptr) {
        s->base.pMethods = &kShimMethods;
    }
    return rc;
}

int vfsDelete(sqlite3_vfs* vfs, char const* name, int syncDir)
{
    return owner(vfs)->real()->xDelete(owner(vfs)->real(), name, syncDir);
}

int vfsAccess(sqlite3_vfs* vfs, char const* name, int flags, int* out)
{
    return owner(vfs)->real()->xAccess(owner(vfs)->real(), name, flags, out);
}

int vfsFullPathname(sqlite3_vfs* vfs, char const* name, int size, char* out)
{
    return owner(vfs)->real()->xFullPathname(owner(vfs)->real(), name, size, out);
}

void* vfsDlOpen(sqlite3_vfs* vfs, char const* name)
{
    return owner(vfs)->real()->xDlOpen(owner(vfs)->real(), name);
}

void vfsDlError(sqlite3_vfs* vfs, int size, char* out)
{
    owner(vfs)->real()->xDlError(owner(vfs)->real(), size, out);
}

void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, char const* symbol))(void)
{
    return owner(vfs)->real()->xDlSym(owner(vfs)->real(), handle, symbol);
}

void vfsDlClose(sqlite3_vfs* vfs, void* handle)
{
    owner(vfs)->real()->xDlClose(owner(vfs)->real(), handle);
}

int vfsRandomness(sqlite3_vfs* vfs, int size, char* out)
{
    return owner(vfs)->real()->xRandomness(owner(vfs)->real(), size, out);
}

int vfsSleep(sqlite3_vfs* vfs, int microseconds)
{
    return owner(vfs)->real()->xSleep(owner(vfs)->real(), microseconds);
}

int vfsCurrentTime(sqlite3_vfs* vfs, double* out)
{
    return owner(vfs)->real()->xCurrentTime(owner(vfs)->real(), out);
}

int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out)
{
    return owner(vfs)->real()->xGetLastError(owner(vfs)->real(), size, out);
}

int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out)
{
    return owner(vfs)->real()->xCurrentTimeInt64(owner(vfs)->real(), out);
}

} // namespace

SyncCountingVfs::SyncCountingVfs()
{
    m_real = sqlite3_vfs_find(nullptr);
    if (m_real == nullptr || m_real->iVersion < 2) {
        throw std::runtime_error("no default SQLite VFS to wrap");
    }
    m_vfs.iVersion = 2;
    m_vfs.szOsFile = static_cast<int>(kShimSize) + m_real->szOsFile;
    m_vfs.mxPathname = m_real->mxPathname;
    m_vfs.zName = kVfsName;
    m_vfs.pAppData = this;
    m_vfs.xOpen = vfsOpen;
    m_vfs.xDelete = vfsDelete;
    m_vfs.xAccess = vfsAccess;
    m_vfs.xFullPathname = vfsFullPathname;
    m_vfs.xDlOpen = vfsDlOpen;
    m_vfs.xDlError = vfsDlError;
    m_vfs.xDlSym = vfsDlSym;
    m_vfs.xDlClose = vfsDlClose;
    m_vfs.xRandomness = vfsRandomness;
    m_vfs.xSleep = vfsSleep;
    m_vfs.xCurrentTime = vfsCurrentTime;
    m_vfs.xGetLastError = vfsGetLastError;
    m_vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    if (sqlite3_vfs_register(&m_vfs, 1) != SQLITE_OK) {
        throw std::runtime_error("registering the sync-counting VFS failed");
    }
}

SyncCountingVfs::~SyncCountingVfs()
{
    sqlite3_vfs_unregister(&m_vfs);
    // Back to the VFS that was the default before.
    sqlite3_vfs_register(m_real, 1);
}

std::vector<int64_t> SyncCountingVfs::walSyncTimesMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_walSyncTimesMs;
}

std::vector<int64_t> SyncCountingVfs::databaseSyncTimesMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_databaseSyncTimesMs;
}

void SyncCountingVfs::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_walSyncs = 0;
    m_databaseSyncs = 0;
    m_walSyncTimesMs.clear();
    m_databaseSyncTimesMs.clear();
}

void SyncCountingVfs::noteWrite(Kind kind, bool& dirty)
{
    if (dirty || kind == Kind::Other) {
        return;
    }
    dirty = true;
    (kind == Kind::Wal ? m_walDirty : m_databaseDirty)++;
}

void SyncCountingVfs::noteSync(Kind kind, bool& dirty)
{
    if (kind == Kind::Other) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool const wal = kind == Kind::Wal;
        ++(wal ? m_walSyncs : m_databaseSyncs);
        (wal ? m_walSyncTimesMs : m_databaseSyncTimesMs).push_back(stl::time::getUpTime().value());
    }
    if (dirty) {
        dirty = false;
        (kind == Kind::Wal ? m_walDirty : m_databaseDirty)--;
    }
}

void SyncCountingVfs::noteClose(Kind kind, bool& dirty)
{
    if (dirty && kind != Kind::Other) {
        dirty = false;
        (kind == Kind::Wal ? m_walDirty : m_databaseDirty)--;
    }
}

} // namespace qelt::test
