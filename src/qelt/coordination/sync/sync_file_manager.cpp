#include "qelt/coordination/sync/sync_file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include <openssl/evp.h>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "stl/host_path.h"

namespace qelt::coordination {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toStd(stl::String const& text) { return std::string(text.c_str(), text.length()); }
stl::String toStl(std::string const& text) { return stl::String(text.c_str(), text.size()); }

bool startsWith(std::string const& text, char const* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A peer's name as it may appear in the log: control bytes shown as "?".
std::string printable(std::string const& text)
{
    std::string out = text.substr(0, 300);
    for (char& c : out) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = '?';
        }
    }
    return out;
}

std::string hexDigest(unsigned char const* digest, unsigned length)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

int64_t mtimeNs(struct stat const& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Hashes the open descriptor from its start; "" on a read or digest failure.
std::string hashDescriptor(int fd)
{
    EVP_MD_CTX* const ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) {
        return {};
    }
    std::string result;
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
        std::vector<unsigned char> block(SYNC_FILE_CHUNK_BYTES);
        bool ok = true;
        for (;;) {
            ssize_t const got = ::read(fd, block.data(), block.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) {
                break;
            }
            if (EVP_DigestUpdate(ctx, block.data(), static_cast<std::size_t>(got)) != 1) {
                ok = false;
                break;
            }
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1) {
            result = hexDigest(digest, length);
        }
    }
    EVP_MD_CTX_free(ctx);
    return result;
}

uint64_t quotaFromSettings()
{
    nlohmann::json const group = ConfigManager::instance().getSection("group");
    auto const it = group.find("media_quota_bytes");
    if (it != group.end() && it->is_number_integer() && it->get<int64_t>() >= 0) {
        return it->get<uint64_t>();
    }
    if (it != group.end()) {
        LOG_WARN("SyncFileManager: Setting group.media_quota_bytes is not a byte count, using {} bytes",
                 SYNC_MEDIA_QUOTA_DEFAULT_BYTES);
    }
    return SYNC_MEDIA_QUOTA_DEFAULT_BYTES;
}

} // namespace

SyncFileManager::SyncFileManager() : m_quotaBytes(quotaFromSettings()) {}

SyncFileManager::~SyncFileManager()
{
    closeReadFileLocked();
    abortWriteLocked();
}

void SyncFileManager::setMediaDirectory(stl::String const& directory)
{
    std::string mapped = directory.empty() ? std::string() : stl::filesystem::hostPath(toStd(directory));
    while (mapped.size() > 1 && mapped.back() == '/') {
        mapped.pop_back();
    }
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_mediaDirectory = mapped;
}

stl::String SyncFileManager::mediaDirectory()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return toStl(m_mediaDirectory);
}

void SyncFileManager::setMediaQuotaBytes(uint64_t bytes)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_quotaBytes = bytes;
}

uint64_t SyncFileManager::mediaQuotaBytes()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_quotaBytes;
}

// The folder is listed and hashed without the manager's lock, so a long scan does not hold up a
// receive or a read running on another thread.
std::vector<SyncFileInfo> SyncFileManager::getFilesForSync()
{
    std::string directory;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        directory = m_mediaDirectory;
    }
    std::vector<SyncFileInfo> files;
    if (directory.empty()) {
        LOG_WARN("SyncFileManager: Media directory not set");
        return files;
    }
    DIR* const dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        if (errno != ENOENT) {
            LOG_ERROR("SyncFileManager: Error scanning media directory: {}", std::strerror(errno));
        }
        return files;
    }
    ::fcntl(::dirfd(dir), F_SETFD, FD_CLOEXEC);
    std::set<std::string> seen;
    for (;;) {
        errno = 0;
        struct dirent const* const entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                LOG_ERROR("SyncFileManager: Error scanning media directory: {}", std::strerror(errno));
            }
            break;
        }
        std::string const name = entry->d_name;
        if (name == "." || name == ".." || startsWith(name, SYNC_TEMP_PREFIX)) {
            continue; // a receive in progress (or one cut short) is never sent onward
        }
        std::string const path = directory + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue; // symbolic links, folders, devices, or gone since the listing
        }
        SyncFileInfo info;
        info.path = toStl(path);
        info.file_name = toStl(name);
        info.mime_type = getMimeTypeFromFilename(info.file_name);
        info.size = static_cast<uint64_t>(st.st_size);
        info.modification_time = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        info.checksum = calculateChecksum(info.path);
        seen.insert(path);
        files.push_back(std::move(info));
    }
    ::closedir(dir);

    stl::LockGuard<stl::Mutex> lock(m_cacheMutex);
    for (auto it = m_hashCache.begin(); it != m_hashCache.end();) {
        it = seen.count(it->first) != 0 ? std::next(it) : m_hashCache.erase(it);
    }
    return files;
}

stl::String SyncFileManager::calculateChecksum(stl::String const& path)
{
    std::string const key = toStd(path);
    int const fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return {};
    }
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        ::close(fd);
        return {};
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_cacheMutex);
        auto const it = m_hashCache.find(key);
        if (it != m_hashCache.end() && it->second.device == before.st_dev && it->second.inode == before.st_ino &&
            it->second.size == static_cast<uint64_t>(before.st_size) && it->second.mtimeNs == mtimeNs(before)) {
            std::string const cached = it->second.checksum;
            ::close(fd);
            return toStl(cached);
        }
    }
    std::string const checksum = hashDescriptor(fd);
    struct stat after {};
    bool const unchanged = ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
                           mtimeNs(after) == mtimeNs(before);
    ::close(fd);
    if (!checksum.empty() && unchanged) {
        // A file that changed while it was read is hashed afresh next time.
        stl::LockGuard<stl::Mutex> lock(m_cacheMutex);
        m_hashCache[key] = CachedHash{static_cast<uint64_t>(before.st_dev), static_cast<uint64_t>(before.st_ino),
                                      static_cast<uint64_t>(before.st_size), mtimeNs(before), checksum};
    }
    return toStl(checksum);
}

bool SyncFileManager::openFileForReading(stl::String const& path)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    closeReadFileLocked();
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            ::close(fd);
        }
        LOG_ERROR("SyncFileManager: Failed to open file for reading: {}", path);
        return false;
    }
    m_readFd = fd;
    m_readSize = static_cast<uint64_t>(st.st_size);
    m_readPosition = 0;
    m_readEnd = false;
    m_readFailed = false;
    LOG_DEBUG("SyncFileManager: Opened file for reading: {} ({} bytes)", path, m_readSize);
    return true;
}

std::vector<uint8_t> SyncFileManager::readChunk(std::size_t n)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    std::vector<uint8_t> out;
    if (m_readFd < 0 || m_readFailed || m_readPosition >= m_readSize) {
        return out;
    }
    // Never beyond the size noted at opening: that is the size the header announced.
    uint64_t const wanted = std::min<uint64_t>(n, m_readSize - m_readPosition);
    out.resize(static_cast<std::size_t>(wanted));
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t const r = ::read(m_readFd, out.data() + got, out.size() - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            m_readFailed = true;
            break;
        }
        if (r == 0) {
            m_readEnd = true;
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    m_readPosition += got;
    return out;
}

bool SyncFileManager::isEOF()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_readFd < 0 || m_readEnd || m_readFailed || m_readPosition >= m_readSize;
}

void SyncFileManager::closeReadFile()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    closeReadFileLocked();
}

void SyncFileManager::closeReadFileLocked()
{
    if (m_readFd >= 0) {
        ::close(m_readFd);
        m_readFd = -1;
    }
    m_readSize = 0;
    m_readPosition = 0;
    m_readEnd = false;
    m_readFailed = false;
}

bool SyncFileManager::ensureMediaDirectoryExists()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return ensureMediaDirectoryExistsLocked();
}

bool SyncFileManager::ensureMediaDirectoryExistsLocked()
{
    if (m_mediaDirectory.empty()) {
        LOG_ERROR("SyncFileManager: Media directory not set");
        return false;
    }
    try {
        if (std::filesystem::is_directory(m_mediaDirectory)) {
            return true;
        }
        std::filesystem::create_directories(m_mediaDirectory);
        return true;
    } catch (std::filesystem::filesystem_error const& e) {
        LOG_ERROR("SyncFileManager: Failed to create media directory: {}", e.what());
        return false;
    }
}

uint64_t SyncFileManager::usedBytesLocked(std::string const& except)
{
    uint64_t used = 0;
    DIR* const dir = ::opendir(m_mediaDirectory.c_str());
    if (dir == nullptr) {
        return 0;
    }
    ::fcntl(::dirfd(dir), F_SETFD, FD_CLOEXEC);
    while (struct dirent const* const entry = ::readdir(dir)) {
        std::string const name = entry->d_name;
        if (name == except || startsWith(name, SYNC_TEMP_PREFIX)) {
            continue; // the file being replaced and stale temporary files do not stay
        }
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            used += static_cast<uint64_t>(st.st_size);
        }
    }
    ::closedir(dir);
    return used;
}

bool SyncFileManager::startFileWrite(stl::String const& fileName, stl::String const& expectedChecksum,
                                     uint64_t announcedSize)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_writing) {
        LOG_WARN("SyncFileManager: Write already in progress, aborting previous");
        abortWriteLocked();
    }
    std::string const name = toStd(fileName);
    if (!isAcceptableFileName(fileName)) {
        LOG_ERROR("SyncFileManager: Refused file name from peer: \"{}\"", printable(name));
        return false;
    }
    if (expectedChecksum.empty()) {
        LOG_ERROR("SyncFileManager: Refused file {} without a checksum", printable(name));
        return false;
    }
    if (!ensureMediaDirectoryExistsLocked()) {
        return false;
    }
    uint64_t const otherBytes = usedBytesLocked(name);
    if (announcedSize != SYNC_SIZE_UNKNOWN &&
        (otherBytes > m_quotaBytes || announcedSize > m_quotaBytes - otherBytes)) {
        LOG_ERROR("SyncFileManager: Refused file {} ({} bytes): media folder quota of {} bytes, {} bytes in use",
                  printable(name), announcedSize, m_quotaBytes, otherBytes);
        return false;
    }

    m_writeFileName = name;
    m_tempPath = m_mediaDirectory + "/" + SYNC_TEMP_PREFIX + name;
    m_expectedChecksum = toStd(expectedChecksum);
    m_bytesWritten = 0;
    m_announcedSize = announcedSize;
    m_otherBytes = otherBytes;
    m_writeBroken = false;

    int constexpr kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(m_tempPath.c_str(), kFlags, 0644);
    if (fd < 0 && errno == EEXIST) {
        // Left by a receive that was cut short (power loss, crash): it is ours to replace. The
        // unlink removes a link itself, never what it points to.
        ::unlink(m_tempPath.c_str());
        fd = ::open(m_tempPath.c_str(), kFlags, 0644);
    }
    if (fd < 0) {
        LOG_ERROR("SyncFileManager: Failed to open temp file for writing: {}", printable(m_tempPath));
        m_tempPath.clear(); // not ours: never deleted by an abort
        return false;
    }
    m_writeFd = fd;

    if (m_sha256 != nullptr) {
        EVP_MD_CTX_free(m_sha256);
    }
    m_sha256 = EVP_MD_CTX_new();
    if (m_sha256 == nullptr || EVP_DigestInit_ex(m_sha256, EVP_sha256(), nullptr) != 1) {
        LOG_ERROR("SyncFileManager: Failed to initialize SHA256 context");
        endWriteLocked(true);
        return false;
    }
    m_writing = true;
    LOG_DEBUG("SyncFileManager: Started writing file: {} (temp: {})", printable(m_writeFileName), printable(m_tempPath));
    return true;
}

bool SyncFileManager::writeChunk(uint8_t const* data, std::size_t length)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!m_writing || m_writeFd < 0) {
        LOG_ERROR("SyncFileManager: No write in progress");
        return false;
    }
    uint64_t const total = m_bytesWritten + length;
    if (m_announcedSize != SYNC_SIZE_UNKNOWN && total > m_announcedSize) {
        LOG_ERROR("SyncFileManager: Refused file {}: more than its announced {} bytes", printable(m_writeFileName),
                  m_announcedSize);
        abortWriteLocked();
        return false;
    }
    if (m_otherBytes > m_quotaBytes || total > m_quotaBytes - m_otherBytes) {
        LOG_ERROR("SyncFileManager: Refused file {}: media folder quota of {} bytes exceeded", printable(m_writeFileName),
                  m_quotaBytes);
        abortWriteLocked();
        return false;
    }
    std::size_t done = 0;
    while (done < length) {
        ssize_t const w = ::write(m_writeFd, data + done, length - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            LOG_ERROR("SyncFileManager: Failed to write chunk");
            // Part of the chunk reached the file but not the digest: the file cannot be finalised.
            m_writeBroken = m_writeBroken || done > 0;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    if (length > 0 && EVP_DigestUpdate(m_sha256, data, length) != 1) {
        LOG_ERROR("SyncFileManager: Failed to update SHA256 hash");
        return false;
    }
    m_bytesWritten = total;
    return true;
}

bool SyncFileManager::writeChunkBase64(stl::String const& text)
{
    std::vector<uint8_t> bytes;
    if (!decodeBase64(text.c_str(), text.length(), bytes)) {
        LOG_ERROR("SyncFileManager: File chunk is not valid base64");
        return false;
    }
    return writeChunk(bytes.data(), bytes.size());
}

bool SyncFileManager::finalizeFile()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!m_writing || m_writeFd < 0) {
        LOG_ERROR("SyncFileManager: No write in progress");
        return false;
    }
    bool const closed = ::close(m_writeFd) == 0;
    m_writeFd = -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (m_sha256 == nullptr || EVP_DigestFinal_ex(m_sha256, digest, &length) != 1) {
        LOG_ERROR("SyncFileManager: Failed to finalize SHA256 hash");
        endWriteLocked(true);
        return false;
    }
    EVP_MD_CTX_free(m_sha256);
    m_sha256 = nullptr;
    std::string const computed = hexDigest(digest, length);
    if (computed != m_expectedChecksum) {
        LOG_ERROR("SyncFileManager: Checksum mismatch! Expected: {}, Got: {}", printable(m_expectedChecksum),
                  computed);
        endWriteLocked(true);
        return false;
    }
    if (!closed || m_writeBroken) {
        LOG_ERROR("SyncFileManager: Failed to write chunk");
        endWriteLocked(true);
        return false;
    }
    // rename() replaces an existing file in one step: at every moment the old or the new content
    // is in place. A link at the final name is replaced itself, never followed.
    std::string const finalPath = m_mediaDirectory + "/" + m_writeFileName;
    if (::rename(m_tempPath.c_str(), finalPath.c_str()) != 0) {
        LOG_ERROR("SyncFileManager: Failed to move temp file to final location: {}", std::strerror(errno));
        endWriteLocked(true);
        return false;
    }
    LOG_INFO("SyncFileManager: Successfully wrote file: {} ({} bytes)", printable(m_writeFileName), m_bytesWritten);
    endWriteLocked(false);
    return true;
}

void SyncFileManager::abortWrite()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    abortWriteLocked();
}

void SyncFileManager::abortWriteLocked()
{
    endWriteLocked(true);
    m_writeFileName.clear();
    m_tempPath.clear();
    m_expectedChecksum.clear();
    m_bytesWritten = 0;
    m_announcedSize = SYNC_SIZE_UNKNOWN;
}

void SyncFileManager::endWriteLocked(bool deleteTemp)
{
    if (m_writeFd >= 0) {
        ::close(m_writeFd);
        m_writeFd = -1;
    }
    if (deleteTemp && !m_tempPath.empty()) {
        ::unlink(m_tempPath.c_str());
    }
    if (m_sha256 != nullptr) {
        EVP_MD_CTX_free(m_sha256);
        m_sha256 = nullptr;
    }
    m_writing = false;
}

bool SyncFileManager::isWriting()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_writing;
}

stl::String SyncFileManager::getMimeTypeFromFilename(stl::String const& fileName)
{
    static constexpr std::array<std::pair<char const*, char const*>, 15> kTypes{{
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},     {"png", "image/png"},
        {"gif", "image/gif"},       {"webp", "image/webp"},     {"svg", "image/svg+xml"},
        {"bmp", "image/bmp"},       {"mp4", "video/mp4"},       {"webm", "video/webm"},
        {"ogg", "video/ogg"},       {"ogv", "video/ogg"},       {"avi", "video/x-msvideo"},
        {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"", ""},
    }};
    std::string const name = toStd(fileName);
    std::size_t const dot = name.rfind('.');
    if (dot != std::string::npos) {
        std::string extension = name.substr(dot + 1);
        for (char& c : extension) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        for (auto const& [ext, type] : kTypes) {
            if (*ext != '\0' && extension == ext) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

bool SyncFileManager::isAcceptableFileName(stl::String const& fileName)
{
    std::string const name = toStd(fileName);
    if (name.empty() || name == "." || name == ".." || name.front() == '.') {
        return false;
    }
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
        return false;
    }
    return !(getMimeTypeFromFilename(fileName) == "application/octet-stream");
}

stl::String SyncFileManager::encodeBase64(uint8_t const* data, std::size_t length)
{
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t const v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    std::size_t const rest = length - i;
    if (rest > 0) {
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2) {
            v |= uint32_t{data[i + 1]} << 8;
        }
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return toStl(out);
}

bool SyncFileManager::decodeBase64(char const* text, std::size_t length, std::vector<uint8_t>& out)
{
    out.clear();
    while (length > 0 && text[length - 1] == '=') {
        --length;
    }
    if (length % 4 == 1) {
        return false; // six bits cannot make a byte
    }
    static auto const kValues = [] {
        std::array<int8_t, 256> values{};
        values.fill(-1);
        for (int i = 0; i < 64; ++i) {
            values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
        }
        return values;
    }();
    out.reserve(length * 3 / 4);
    uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        int8_t const value = kValues[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            out.clear();
            return false;
        }
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((accumulator >> bits) & 0xff));
        }
    }
    return true;
}

std::vector<uint8_t> SyncFileManager::decodeBase64(stl::String const& text)
{
    std::vector<uint8_t> out;
    decodeBase64(text.c_str(), text.length(), out);
    return out;
}

} // namespace qelt::coordination
