// The media files of sync sessions on a real scratch folder under QELT_HOST_ROOT: the names a
// peer may send, receives that must leave the old file and no temporary file behind, chunked
// reading at the chunk-size boundaries, the folder scan, the media-type table and the base64 codec.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "log_capture.h"
#include "qelt/config_manager.h"
#include "qelt/coordination/sync/sync_file_manager.h"
#include "station_scratch.h"
#include "stl/host_path.h"

namespace {

using qelt::coordination::SYNC_FILE_CHUNK_BYTES;
using qelt::coordination::SYNC_MEDIA_DIRECTORY;
using qelt::coordination::SyncFileInfo;
using qelt::coordination::SyncFileManager;
namespace fs = std::filesystem;

std::string str(stl::String const& text) { return std::string(text.c_str(), text.length()); }
stl::String stlText(std::string const& text) { return stl::String(text.c_str(), text.size()); }

std::vector<uint8_t> pattern(std::size_t size, uint8_t seed = 7)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

std::string sha256Hex(std::vector<uint8_t> const& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char d : digest) {
        out += kHex[d >> 4];
        out += kHex[d & 15];
    }
    return out;
}

void writeBytes(std::string const& path, std::vector<uint8_t> const& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SyncFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "sync-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::setenv(stl::filesystem::kHostRootEnv, m_root.c_str(), 1);
        m_media = m_root + SYNC_MEDIA_DIRECTORY;
        m_manager.setMediaDirectory(SYNC_MEDIA_DIRECTORY);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    std::set<std::string> mediaEntries() const
    {
        std::set<std::string> names;
        std::error_code ec;
        for (auto const& entry : fs::directory_iterator(m_media, ec)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Sends `bytes` in base64 chunks of the session's size, as a peer does.
    bool receive(std::string const& name, std::vector<uint8_t> const& bytes, std::string const& checksum,
                 uint64_t announced)
    {
        if (!m_manager.startFileWrite(stlText(name), stlText(checksum), announced)) {
            return false;
        }
        for (std::size_t at = 0; at < bytes.size(); at += SYNC_FILE_CHUNK_BYTES) {
            std::size_t const n = std::min(SYNC_FILE_CHUNK_BYTES, bytes.size() - at);
            if (!m_manager.writeChunkBase64(SyncFileManager::encodeBase64(bytes.data() + at, n))) {
                return false;
            }
        }
        return m_manager.finalizeFile();
    }

    std::string m_root;
    std::string m_media;
    SyncFileManager m_manager;
};

// Only a plain name with a known media extension may come from a peer; a refusal creates
// nothing, not even the media folder.
TEST_F(SyncFiles, NamesThatCouldLeaveTheFolderOrHideAFileAreRefusedBeforeAnythingIsCreated)
{
    std::string const withNul("a\0b.jpg", 7);
    std::vector<std::string> const refused = {
        "../x.jpg", "../x", "a/b.png", "/etc/passwd.png", "..", ".", withNul, "", ".hidden.jpg", ".tmp_x.jpg",
        "notes.txt", "archive.tar.gz", "noextension", "trailing.", "x.jpg/",
    };
    for (auto const& name : refused) {
        qelt::test::LogCapture log;
        EXPECT_FALSE(m_manager.startFileWrite(stlText(name), "00", 3)) << name;
        EXPECT_FALSE(m_manager.isWriting()) << name;
        EXPECT_TRUE(log.has("error")) << name;
    }
    EXPECT_FALSE(fs::exists(m_media));
    EXPECT_FALSE(fs::exists(m_root + "/home/x.jpg"));

    for (std::string const name : {"photo.JPG", "clip.mp4", "a..b.png", "x.y.webm"}) {
        EXPECT_TRUE(m_manager.startFileWrite(stlText(name), "00", 3)) << name;
        m_manager.abortWrite();
    }
    EXPECT_TRUE(mediaEntries().empty());
}

// A received file replaces the old one only when its bytes hash to the announced SHA-256; the
// new folder is made with its parents on the first receive.
TEST_F(SyncFiles, ReceivedFileWithMatchingChecksumReplacesTheOldOne)
{
    std::vector<uint8_t> const content = pattern(100000);
    ASSERT_TRUE(receive("logo.png", content, sha256Hex(content), content.size()));
    EXPECT_EQ(readBytes(m_media + "/logo.png"), content);

    std::vector<uint8_t> const newer = pattern(70000, 9);
    ASSERT_TRUE(receive("logo.png", newer, sha256Hex(newer), newer.size()));
    EXPECT_EQ(readBytes(m_media + "/logo.png"), newer);
    EXPECT_EQ(mediaEntries(), std::set<std::string>{"logo.png"});
}

// Every refusal of a receive leaves the existing file as it was and no temporary file.
TEST_F(SyncFiles, RefusedReceiveLeavesTheOldFileAndNoTemporaryFile)
{
    struct Case {
        char const* rule;
        std::size_t size;
        std::string checksum; // "" stands for the right one
        uint64_t announced;   // 0 stands for the real size
        uint64_t quota;
    };
    std::size_t const big = 3 * SYNC_FILE_CHUNK_BYTES;
    std::vector<Case> const cases = {
        {"checksum of other bytes", big, std::string(64, 'a'), 0, 1 << 30},
        {"checksum in upper case is not the announced text", 10, "UPPER", 0, 1 << 30},
        {"empty checksum", big, "-", 0, 1 << 30},
        {"grows past its announced size", big, "", big - 1, 1 << 30},
        {"announced beyond the quota", big, "", 0, big - 1},
        {"grows past the quota with no size announced", big, "", qelt::coordination::SYNC_SIZE_UNKNOWN, big - 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.rule);
        fs::create_directories(m_media);
        std::vector<uint8_t> const old = {'o', 'l', 'd'};
        writeBytes(m_media + "/logo.png", old);
        m_manager.setMediaQuotaBytes(c.quota);
        std::vector<uint8_t> const content = pattern(c.size);
        std::string checksum = c.checksum.empty() ? sha256Hex(content) : c.checksum;
        if (checksum == "-") {
            checksum.clear();
        }
        if (checksum == "UPPER") {
            checksum = sha256Hex(content);
            std::transform(checksum.begin(), checksum.end(), checksum.begin(), ::toupper);
        }
        EXPECT_FALSE(receive("logo.png", content, checksum, c.announced == 0 ? content.size() : c.announced));
        m_manager.abortWrite(); // as the session does after a failed step
        EXPECT_EQ(readBytes(m_media + "/logo.png"), old);
        EXPECT_EQ(mediaEntries(), std::set<std::string>{"logo.png"});
    }
}

// The quota counts what else lies in the folder, not the file being replaced.
TEST_F(SyncFiles, QuotaCountsTheRestOfTheFolder)
{
    fs::create_directories(m_media);
    writeBytes(m_media + "/a.png", pattern(600));
    writeBytes(m_media + "/b.png", pattern(300));
    m_manager.setMediaQuotaBytes(1000);
    std::vector<uint8_t> const fits = pattern(400, 3);    // replaces a.png: 300 + 400 <= 1000
    EXPECT_TRUE(receive("a.png", fits, sha256Hex(fits), fits.size()));
    std::vector<uint8_t> const tooBig = pattern(301, 4);  // new: 400 + 300 + 301 > 1000
    EXPECT_FALSE(receive("c.png", tooBig, sha256Hex(tooBig), tooBig.size()));
    EXPECT_EQ(mediaEntries(), (std::set<std::string>{"a.png", "b.png"}));
}

TEST(SyncFileQuota, ComesFromTheGroupSettingsWithADefaultOfOneGibibyte)
{
    EXPECT_EQ(SyncFileManager().mediaQuotaBytes(), uint64_t{1} << 30);
    qelt::test::ScratchStation station(false);
    station.initConfig();
    {
        auto group = qelt::ConfigManager::instance().edit("group");
        (*group)["media_quota_bytes"] = 5000;
    }
    EXPECT_EQ(SyncFileManager().mediaQuotaBytes(), 5000u);
}

// A second receive deletes the temporary file of the first; the folder's own leftovers of an
// interrupted receive and links planted at the temporary or final name are never followed.
TEST_F(SyncFiles, TemporaryFilesAreTheManagersOwnAndLinksAreNeverFollowed)
{
    ASSERT_TRUE(m_manager.startFileWrite("first.png", "00", 10));
    EXPECT_TRUE(fs::exists(m_media + "/.tmp_first.png"));
    ASSERT_TRUE(m_manager.startFileWrite("second.png", "00", 10));
    EXPECT_FALSE(fs::exists(m_media + "/.tmp_first.png"));
    m_manager.abortWrite();
    EXPECT_TRUE(mediaEntries().empty());

    std::string const outside = m_root + "/outside.png";
    std::vector<uint8_t> const kept = {'k', 'e', 'p', 't'};
    writeBytes(outside, kept);
    fs::create_symlink(outside, m_media + "/.tmp_a.png");
    fs::create_symlink(outside, m_media + "/a.png");
    std::vector<uint8_t> const content = pattern(5000);
    ASSERT_TRUE(receive("a.png", content, sha256Hex(content), content.size()));
    EXPECT_EQ(readBytes(outside), kept);
    EXPECT_FALSE(fs::is_symlink(m_media + "/a.png"));
    EXPECT_EQ(readBytes(m_media + "/a.png"), content);
    EXPECT_EQ(mediaEntries(), std::set<std::string>{"a.png"});
}

// Chunks of 65536 bytes: the count is the size divided by the chunk size rounded up, and a file
// of an exact multiple is at its end right after its last full chunk.
TEST_F(SyncFiles, FilesAreReadAndReceivedInChunksAtTheBoundaries)
{
    fs::create_directories(m_media);
    for (std::size_t const size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                                   std::size_t{131072}, std::size_t{131073}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> const content = pattern(size);
        std::string const path = m_media + "/source.mp4";
        writeBytes(path, content);
        ASSERT_TRUE(m_manager.openFileForReading(stlText(path)));
        std::vector<std::vector<uint8_t>> chunks;
        while (!m_manager.isEOF()) {
            chunks.push_back(m_manager.readChunk(SYNC_FILE_CHUNK_BYTES));
            ASSERT_LE(chunks.size(), 10u);
        }
        EXPECT_TRUE(m_manager.readChunk(SYNC_FILE_CHUNK_BYTES).empty());
        std::size_t const expectedChunks = (size + SYNC_FILE_CHUNK_BYTES - 1) / SYNC_FILE_CHUNK_BYTES;
        ASSERT_EQ(chunks.size(), expectedChunks);
        std::vector<uint8_t> joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            std::size_t const want = i + 1 < chunks.size() ? SYNC_FILE_CHUNK_BYTES : size - i * SYNC_FILE_CHUNK_BYTES;
            EXPECT_EQ(chunks[i].size(), want);
            EXPECT_LE(SyncFileManager::encodeBase64(chunks[i]).length(), 87384u);
            joined.insert(joined.end(), chunks[i].begin(), chunks[i].end());
        }
        EXPECT_EQ(joined, content);
        m_manager.closeReadFile();
        EXPECT_TRUE(m_manager.readChunk(SYNC_FILE_CHUNK_BYTES).empty());

        ASSERT_TRUE(receive("copy.mp4", content, sha256Hex(content), size));
        EXPECT_EQ(readBytes(m_media + "/copy.mp4"), content);
    }
    EXPECT_FALSE(m_manager.openFileForReading(stlText(m_media + "/missing.mp4")));
    EXPECT_FALSE(m_manager.openFileForReading(stlText(m_media)));
}

// The scan lists regular files with their facts; links, folders and receives in progress are
// not offered. A changed file is hashed again even when its size stays the same.
TEST_F(SyncFiles, ScanListsRegularFilesWithSizeTypeChecksumAndTime)
{
    EXPECT_TRUE(m_manager.getFilesForSync().empty()); // folder does not exist yet
    fs::create_directories(m_media + "/sub");
    std::vector<uint8_t> const a = pattern(70000);
    writeBytes(m_media + "/Banner.PNG", a);
    writeBytes(m_media + "/readme", {'x'});
    writeBytes(m_root + "/outside.jpg", {'s', 'e', 'c', 'r', 'e', 't'});
    fs::create_symlink(m_root + "/outside.jpg", m_media + "/link.jpg");
    ASSERT_TRUE(m_manager.startFileWrite("incoming.mp4", "00", 100));
    ASSERT_TRUE(m_manager.writeChunk(pattern(50)));
    struct timeval const times[2] = {{1700000000, 250000}, {1700000000, 250000}};
    ASSERT_EQ(::utimes((m_media + "/Banner.PNG").c_str(), times), 0);

    std::vector<SyncFileInfo> files = m_manager.getFilesForSync();
    std::sort(files.begin(), files.end(), [](auto const& l, auto const& r) { return str(l.file_name) < str(r.file_name); });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(str(files[0].file_name), "Banner.PNG");
    EXPECT_EQ(str(files[0].path), m_media + "/Banner.PNG");
    EXPECT_EQ(str(files[0].mime_type), "image/png");
    EXPECT_EQ(files[0].size, a.size());
    EXPECT_EQ(str(files[0].checksum), sha256Hex(a));
    EXPECT_EQ(files[0].modification_time, 1700000000250);
    EXPECT_EQ(str(files[1].file_name), "readme");
    EXPECT_EQ(str(files[1].mime_type), "application/octet-stream");

    std::vector<uint8_t> const b = pattern(70000, 99);
    writeBytes(m_media + "/Banner.PNG", b);
    struct timeval const later[2] = {{1700000005, 0}, {1700000005, 0}};
    ASSERT_EQ(::utimes((m_media + "/Banner.PNG").c_str(), later), 0);
    EXPECT_EQ(str(m_manager.calculateChecksum(stlText(m_media + "/Banner.PNG"))), sha256Hex(b));
}

TEST_F(SyncFiles, ChecksumIsTheSha256OfTheContent)
{
    fs::create_directories(m_media);
    struct Case {
        std::string content;
        char const* sha256;
    };
    std::vector<Case> const cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (auto const& c : cases) {
        qelt::test::writeFile(m_media + "/f.png", c.content);
        EXPECT_EQ(str(m_manager.calculateChecksum(stlText(m_media + "/f.png"))), c.sha256);
        ::unlink((m_media + "/f.png").c_str()); // a new file of the same size must not hit the cache
    }
    EXPECT_EQ(str(m_manager.calculateChecksum(stlText(m_media + "/none.png"))), "");
}

TEST(SyncFileMediaType, ExtensionAfterTheLastDotIgnoringCase)
{
    struct Case {
        char const* name;
        char const* type;
    };
    Case const cases[] = {
        {"a.jpg", "image/jpeg"},         {"a.JPG", "image/jpeg"},        {"a.JpEg", "image/jpeg"},
        {"a.png", "image/png"},          {"a.gif", "image/gif"},         {"a.WEBP", "image/webp"},
        {"a.svg", "image/svg+xml"},      {"a.bmp", "image/bmp"},         {"a.mp4", "video/mp4"},
        {"a.webm", "video/webm"},        {"a.ogg", "video/ogg"},         {"a.OGV", "video/ogg"},
        {"a.avi", "video/x-msvideo"},    {"a.mkv", "video/x-matroska"},  {"a.MOV", "video/quicktime"},
        {"a.tar.gz", "application/octet-stream"}, {"jpg", "application/octet-stream"},
        {"a.jpg.exe", "application/octet-stream"}, {"a.", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(str(SyncFileManager::getMimeTypeFromFilename(c.name)), c.type) << c.name;
    }
}

// The test vectors of RFC 4648, section 10.
TEST(SyncFileBase64, Rfc4648VectorsBothWays)
{
    struct Case {
        char const* bytes;
        char const* text;
    };
    Case const cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"}, {"a", "YQ=="},
    };
    for (auto const& c : cases) {
        std::string const bytes = c.bytes;
        std::vector<uint8_t> const raw(bytes.begin(), bytes.end());
        EXPECT_EQ(str(SyncFileManager::encodeBase64(raw)), c.text) << c.bytes;
        EXPECT_EQ(SyncFileManager::decodeBase64(c.text), raw) << c.text;
    }
    std::vector<uint8_t> const chunk = pattern(SYNC_FILE_CHUNK_BYTES);
    stl::String const text = SyncFileManager::encodeBase64(chunk);
    EXPECT_EQ(text.length(), 87384u);
    EXPECT_EQ(SyncFileManager::decodeBase64(text), chunk);
}

TEST(SyncFileBase64, TextOutsideTheAlphabetDoesNotDecode)
{
    std::vector<uint8_t> out;
    for (std::string const text : {"Zm9v!", "Zm 9v", "Zm9v\n", "Z", "Zm9vY", "Zg==Zg==", "-_8="}) {
        EXPECT_FALSE(SyncFileManager::decodeBase64(text.c_str(), text.size(), out)) << text;
        EXPECT_TRUE(out.empty()) << text;
    }
}

// A chunk that is not base64 writes nothing and leaves the receive open.
TEST_F(SyncFiles, ChunkThatIsNotBase64IsRefused)
{
    std::vector<uint8_t> const content = {'a', 'b', 'c'};
    ASSERT_TRUE(m_manager.startFileWrite("x.png", stlText(sha256Hex(content)), 3));
    EXPECT_FALSE(m_manager.writeChunkBase64("YW*j"));
    EXPECT_TRUE(m_manager.isWriting());
    EXPECT_TRUE(m_manager.writeChunkBase64("YWJj"));
    EXPECT_TRUE(m_manager.finalizeFile());
    EXPECT_EQ(readBytes(m_media + "/x.png"), content);
    EXPECT_FALSE(m_manager.finalizeFile());
    EXPECT_FALSE(m_manager.writeChunkBase64("YWJj"));
}

} // namespace

namespace {

TEST(SyncFileWithoutFolder, ScanIsEmptyAndReceivesAreRefused)
{
    qelt::test::LogCapture log;
    SyncFileManager manager;
    EXPECT_TRUE(manager.getFilesForSync().empty());
    EXPECT_TRUE(log.hasMessage("SyncFileManager: Media directory not set"));
    EXPECT_FALSE(manager.startFileWrite("a.png", "00", 1));
    EXPECT_FALSE(manager.ensureMediaDirectoryExists());
    EXPECT_FALSE(manager.isWriting());
}

// A peer's name cannot add lines of its own to the log.
TEST_F(SyncFiles, NameFromAPeerIsLoggedOnOneLine)
{
    qelt::test::LogCapture log;
    EXPECT_TRUE(m_manager.startFileWrite("a\nerror fake line.png", "", 1) == false);
    for (auto const& message : log.messages()) {
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    EXPECT_TRUE(log.has("a?error fake line.png"));
}

} // namespace

namespace {

// When the final move or the folder cannot be made, the receive fails and leaves nothing behind.
TEST_F(SyncFiles, FolderInTheWayFailsTheReceiveCleanly)
{
    fs::create_directories(m_media + "/logo.png");
    std::vector<uint8_t> const content = pattern(1000);
    {
        qelt::test::LogCapture log;
        EXPECT_FALSE(receive("logo.png", content, sha256Hex(content), content.size()));
        EXPECT_TRUE(log.has("SyncFileManager: Failed to move temp file to final location"));
    }
    EXPECT_TRUE(fs::is_directory(m_media + "/logo.png"));
    EXPECT_EQ(mediaEntries(), std::set<std::string>{"logo.png"});

    fs::remove_all(m_root + "/home");
    qelt::test::writeFile(m_root + "/home", "not a folder");
    qelt::test::LogCapture log;
    EXPECT_FALSE(m_manager.startFileWrite("logo.png", "00", 1));
    EXPECT_TRUE(log.has("SyncFileManager: Failed to create media directory"));
    EXPECT_EQ(qelt::test::readFile(m_root + "/home"), "not a folder");
}

} // namespace
