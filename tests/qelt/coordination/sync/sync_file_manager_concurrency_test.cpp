// One file manager used from several threads at once, as sessions do: a receive on one thread,
// folder scans and checksums on others, a chunked read on another. Each sees consistent results
// and a scan never offers the file being received.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "qelt/coordination/sync/sync_file_manager.h"
#include "stl/host_path.h"

namespace {

using qelt::coordination::SYNC_FILE_CHUNK_BYTES;
using qelt::coordination::SYNC_MEDIA_DIRECTORY;
using qelt::coordination::SyncFileManager;
namespace fs = std::filesystem;

std::vector<uint8_t> pattern(std::size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 9));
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

TEST(SyncFileManagerThreads, ReceiveScanHashAndReadRunTogether)
{
    std::string dir = (fs::temp_directory_path() / "sync-threads-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    ::setenv(stl::filesystem::kHostRootEnv, dir.c_str(), 1);
    std::string const media = dir + SYNC_MEDIA_DIRECTORY;
    fs::create_directories(media);
    std::vector<uint8_t> const stable = pattern(3 * SYNC_FILE_CHUNK_BYTES + 5, 1);
    {
        std::ofstream out(media + "/stable.png", std::ios::binary);
        out.write(reinterpret_cast<char const*>(stable.data()), static_cast<std::streamsize>(stable.size()));
    }
    std::string const stableSum = sha256Hex(stable);

    SyncFileManager manager;
    manager.setMediaDirectory(SYNC_MEDIA_DIRECTORY);
    std::atomic<bool> receiving{true};
    std::atomic<int> failures{0};

    std::thread receiver([&] {
        for (int round = 0; round < 20; ++round) {
            std::vector<uint8_t> const content = pattern(2 * SYNC_FILE_CHUNK_BYTES + round, static_cast<uint8_t>(round));
            bool ok = manager.startFileWrite("incoming.mp4", sha256Hex(content).c_str(), content.size());
            for (std::size_t at = 0; ok && at < content.size(); at += SYNC_FILE_CHUNK_BYTES) {
                std::size_t const n = std::min(SYNC_FILE_CHUNK_BYTES, content.size() - at);
                ok = manager.writeChunkBase64(SyncFileManager::encodeBase64(content.data() + at, n));
            }
            if (!ok || !manager.finalizeFile()) {
                ++failures;
            }
        }
        receiving = false;
    });
    auto scanner = [&] {
        while (receiving) {
            for (auto const& file : manager.getFilesForSync()) {
                std::string const name(file.file_name.c_str(), file.file_name.length());
                if (name.rfind(".tmp_", 0) == 0) {
                    ++failures;
                }
                if (name == "stable.png" && !(file.checksum == stableSum.c_str())) {
                    ++failures;
                }
            }
            if (!(manager.calculateChecksum((media + "/stable.png").c_str()) == stableSum.c_str())) {
                ++failures;
            }
        }
    };
    std::thread scanA(scanner);
    std::thread scanB(scanner);
    std::thread reader([&] {
        while (receiving) {
            if (!manager.openFileForReading((media + "/stable.png").c_str())) {
                ++failures;
                continue;
            }
            std::vector<uint8_t> joined;
            while (!manager.isEOF()) {
                auto const chunk = manager.readChunk(SYNC_FILE_CHUNK_BYTES);
                joined.insert(joined.end(), chunk.begin(), chunk.end());
            }
            manager.closeReadFile();
            if (joined != stable) {
                ++failures;
            }
        }
    });
    receiver.join();
    scanA.join();
    scanB.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(fs::exists(media + "/.tmp_incoming.mp4"));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace
