#pragma once
// The file side of a sync session: lists the media folder with each file's size, media type and
// SHA-256, reads one file at a time in chunks, and receives a file from a peer into a temporary
// file beside its final place, moving it into place only when its SHA-256 matches the announced
// one. Also the base64 codec of file chunks.
//
// Every operation may be called from any thread. Checksums are cached by file identity, size and
// modification time, so a rescan of an unchanged folder reads no file again; hashing holds neither
// the manager's lock nor the cache's lock while it reads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stl/mutex.h"
#include "stl/string.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace qelt::coordination {

// The board's media folder; it goes through the host-path helper.
inline constexpr char SYNC_MEDIA_DIRECTORY[] = "/home/device-manager";
// Received file N is written to SYNC_TEMP_PREFIX + N first.
inline constexpr char SYNC_TEMP_PREFIX[] = ".tmp_";
inline constexpr std::size_t SYNC_FILE_CHUNK_BYTES = 65536;
// Default of the setting "group"."media_quota_bytes": total size of the media folder [bytes].
inline constexpr uint64_t SYNC_MEDIA_QUOTA_DEFAULT_BYTES = uint64_t{1} << 30;
// Announced size of a file whose size the sender did not state.
inline constexpr uint64_t SYNC_SIZE_UNKNOWN = UINT64_MAX;

struct SyncFileInfo {
    stl::String path;      // media folder + "/" + file name, as this process opens it
    stl::String file_name; // without directory
    stl::String mime_type;
    uint64_t size = 0;         // [bytes]
    stl::String checksum;      // SHA-256, 64 lower-case hexadecimal digits; "" when unreadable
    int64_t modification_time = 0; // [ms since the Unix epoch, UTC]
};

class SyncFileManager {
public:
    // Reads the media-folder quota from the settings (default SYNC_MEDIA_QUOTA_DEFAULT_BYTES).
    SyncFileManager();
    // Closes the read file and aborts a receive in progress (its temporary file is deleted).
    ~SyncFileManager();
    SyncFileManager(SyncFileManager const&) = delete;
    SyncFileManager& operator=(SyncFileManager const&) = delete;

    // A board path; kept as mapped by the host-path helper.
    void setMediaDirectory(stl::String const& directory);
    stl::String mediaDirectory();
    void setMediaQuotaBytes(uint64_t bytes);
    uint64_t mediaQuotaBytes();

    // The regular files directly in the media folder, in listing order; symbolic links and the
    // temporary files of receives are left out.
    std::vector<SyncFileInfo> getFilesForSync();

    bool openFileForReading(stl::String const& path);
    // Up to n bytes from the read position, never past the size noted at opening; empty without
    // an open file, at the end, or after a read error.
    std::vector<uint8_t> readChunk(std::size_t n);
    // At the end, after a read error, without an open file, or once the noted size is read.
    bool isEOF();
    void closeReadFile();

    // Begins receiving `fileName`. Refused (false, nothing created): a name that is not a plain
    // file name, starts with "." or has an extension outside the media-type table; an empty
    // checksum; an announced size beyond the quota left.
    bool startFileWrite(stl::String const& fileName, stl::String const& expectedChecksum,
                        uint64_t announcedSize = SYNC_SIZE_UNKNOWN);
    // A chunk that would grow the file past its announced size or the quota ends the receive
    // (temporary file deleted). A failed write or hash update leaves the receive open.
    bool writeChunk(uint8_t const* data, std::size_t length);
    bool writeChunk(std::vector<uint8_t> const& bytes) { return writeChunk(bytes.data(), bytes.size()); }
    // Text that is not base64 is refused and leaves the receive open.
    bool writeChunkBase64(stl::String const& text);
    // Checks the checksum and renames the temporary file over the final one; on any failure the
    // temporary file is deleted and an existing final file stays as it was.
    bool finalizeFile();
    void abortWrite();
    bool isWriting();

    // SHA-256 of the file's content as lower-case hexadecimal; "" when it cannot be read.
    stl::String calculateChecksum(stl::String const& path);

    bool ensureMediaDirectoryExists();

    static stl::String getMimeTypeFromFilename(stl::String const& fileName);
    // Whether a peer may send a file of this name: a plain name (not empty, ".", "..", no "/" or
    // NUL), not starting with ".", with an extension of the media-type table.
    static bool isAcceptableFileName(stl::String const& fileName);

    static stl::String encodeBase64(uint8_t const* data, std::size_t length);
    static stl::String encodeBase64(std::vector<uint8_t> const& bytes) { return encodeBase64(bytes.data(), bytes.size()); }
    // Trailing "=" are dropped; false for a character outside the alphabet or a lone last
    // character. `out` has floor(3 L / 4) bytes for L remaining characters.
    static bool decodeBase64(char const* text, std::size_t length, std::vector<uint8_t>& out);
    // Empty for text that does not decode.
    static std::vector<uint8_t> decodeBase64(stl::String const& text);

private:
    struct CachedHash {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t size = 0;
        int64_t mtimeNs = 0;
        std::string checksum;
    };

    bool ensureMediaDirectoryExistsLocked();
    void closeReadFileLocked();
    void abortWriteLocked();
    void endWriteLocked(bool deleteTemp);
    // Bytes of the regular files in the folder other than `except` and temporary files.
    uint64_t usedBytesLocked(std::string const& except);

    stl::Mutex m_mutex{stl::String("SyncFileManager")};
    std::string m_mediaDirectory;
    uint64_t m_quotaBytes = SYNC_MEDIA_QUOTA_DEFAULT_BYTES;

    int m_readFd = -1;
    uint64_t m_readSize = 0;     // [bytes]
    uint64_t m_readPosition = 0; // [bytes]
    bool m_readEnd = false;
    bool m_readFailed = false;

    int m_writeFd = -1;
    std::string m_writeFileName;
    std::string m_tempPath;
    std::string m_expectedChecksum;
    uint64_t m_bytesWritten = 0;   // [bytes]
    uint64_t m_announcedSize = SYNC_SIZE_UNKNOWN; // [bytes]
    uint64_t m_otherBytes = 0;     // rest of the media folder when the receive began [bytes]
    EVP_MD_CTX* m_sha256 = nullptr;
    bool m_writing = false;
    bool m_writeBroken = false; // a chunk reached the file only in part

    // Leaf lock: nothing is called while it is held.
    stl::Mutex m_cacheMutex{stl::String("SyncFileHashCache")};
    std::map<std::string, CachedHash> m_hashCache;
};

} // namespace qelt::coordination
