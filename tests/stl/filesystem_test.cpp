#include "stl/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"

namespace {

namespace fs = std::filesystem;
using stl::filesystem::FileInfo;

// Collects the lines of the process logger as "level|text" while it lives.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512))
    {
        m_sink->set_pattern("%l|%v");
        logging::getLogger()->sinks().push_back(m_sink);
        logging::getLogger()->set_level(spdlog::level::trace);
    }
    ~LogCapture()
    {
        auto& sinks = logging::getLogger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    bool hasPrefix(std::string const& prefix) const
    {
        for (std::string const& line : m_sink->last_formatted()) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

// A scratch tree:
//   a.txt (3 bytes), empty.bin (0 bytes), link-to-a -> a.txt, dangling -> missing,
//   sub/ b.txt (5 bytes), sub/deep/ c.txt (7 bytes), link-to-sub -> sub
class FilesystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qelt-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        write(m_root / "a.txt", "abc");
        write(m_root / "empty.bin", "");
        fs::create_directories(m_root / "sub" / "deep");
        write(m_root / "sub" / "b.txt", "bbbbb");
        write(m_root / "sub" / "deep" / "c.txt", "ccccccc");
        fs::create_symlink("a.txt", m_root / "link-to-a");
        fs::create_symlink("missing", m_root / "dangling");
        fs::create_directory_symlink("sub", m_root / "link-to-sub");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    static void write(fs::path const& path, std::string const& content) { std::ofstream(path) << content; }

    // Entry path relative to the root -> (size, depth, isDirectory).
    std::map<std::string, std::tuple<uint64_t, int32_t, bool>> byName(std::vector<FileInfo> const& list) const
    {
        std::map<std::string, std::tuple<uint64_t, int32_t, bool>> out;
        for (FileInfo const& info : list) {
            out[info.path.lexically_relative(m_root).string()] = {info.size, info.depth, info.isDirectory};
        }
        return out;
    }

    fs::path m_root;
};

using Entries = std::map<std::string, std::tuple<uint64_t, int32_t, bool>>;

// One level: every entry with depth 0; symlinks are followed for size and kind, dangling ones skipped.
TEST_F(FilesystemTest, ListsOneLevel)
{
    LogCapture log;
    std::vector<FileInfo> out;
    ASSERT_TRUE(stl::filesystem::listFiles(m_root, false, 5, out));
    Entries expected = {
        {"a.txt", {3, 0, false}},  {"empty.bin", {0, 0, false}},  {"link-to-a", {3, 0, false}},
        {"sub", {0, 0, true}},     {"link-to-sub", {0, 0, true}},
    };
    EXPECT_EQ(byName(out), expected);
    EXPECT_TRUE(log.hasPrefix("debug|Skipping unstattable entry " + (m_root / "dangling").string() + ": "));
    // Paths are the listed path joined with the entry's name.
    for (FileInfo const& info : out) {
        EXPECT_EQ(info.path.parent_path(), m_root);
    }
}

// Recursive: entries down to maxDepth, with their depth; a link to a directory is not descended.
TEST_F(FilesystemTest, ListsRecursivelyToMaxDepth)
{
    struct Case {
        int32_t maxDepth;
        Entries expected;
    };
    Entries const top = {
        {"a.txt", {3, 0, false}},  {"empty.bin", {0, 0, false}},  {"link-to-a", {3, 0, false}},
        {"sub", {0, 0, true}},     {"link-to-sub", {0, 0, true}},
    };
    Entries one = top;
    one["sub/b.txt"] = {5, 1, false};
    one["sub/deep"] = {0, 1, true};
    Entries two = one;
    two["sub/deep/c.txt"] = {7, 2, false};
    Case const cases[] = {{-1, {}}, {0, top}, {1, one}, {2, two}, {100, two}};
    for (Case const& c : cases) {
        std::vector<FileInfo> out;
        ASSERT_TRUE(stl::filesystem::listFiles(m_root, true, c.maxDepth, out)) << c.maxDepth;
        EXPECT_EQ(byName(out), c.expected) << "maxDepth " << c.maxDepth;
    }
}

// A regular file lists as itself; a link to one is followed.
TEST_F(FilesystemTest, RegularFileIsOneEntry)
{
    for (char const* name : {"a.txt", "link-to-a"}) {
        std::vector<FileInfo> out;
        ASSERT_TRUE(stl::filesystem::listFiles(m_root / name, true, 3, out));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].path, m_root / name);
        EXPECT_EQ(out[0].size, 3u);
        EXPECT_EQ(out[0].depth, 0);
        EXPECT_FALSE(out[0].isDirectory);
    }
}

// A missing path is false with the warning line and appends nothing.
TEST_F(FilesystemTest, MissingPath)
{
    LogCapture log;
    std::vector<FileInfo> out;
    FileInfo kept;
    kept.path = "kept";
    out.push_back(kept);
    EXPECT_FALSE(stl::filesystem::listFiles(m_root / "nope", false, 0, out));
    EXPECT_TRUE(log.hasPrefix("warning|Directory does not exist: " + (m_root / "nope").string()));
    EXPECT_FALSE(stl::filesystem::listFiles(m_root / "dangling", false, 0, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, "kept");
}

// A path that exists but is neither file nor directory ends in the file-system error.
TEST_F(FilesystemTest, NonDirectoryIsFilesystemError)
{
    fs::path fifo = m_root / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LogCapture log;
    std::vector<FileInfo> out;
    EXPECT_FALSE(stl::filesystem::listFiles(fifo, false, 0, out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.hasPrefix("error|Filesystem error: "));
}

// realPath resolves ".", "..", and symbolic links like realpath(3).
TEST_F(FilesystemTest, RealPathResolves)
{
    fs::path canonicalRoot = fs::canonical(m_root);
    fs::path out;
    ASSERT_TRUE(stl::filesystem::realPath(m_root / "link-to-sub" / ".." / "link-to-a", out));
    EXPECT_EQ(out, canonicalRoot / "a.txt");
    ASSERT_TRUE(stl::filesystem::realPath(m_root / "sub" / "deep" / "." / "c.txt", out));
    EXPECT_EQ(out, canonicalRoot / "sub" / "deep" / "c.txt");
}

// realPath of "." is the working directory, and so is getCurrentDirectory.
TEST_F(FilesystemTest, DotIsWorkingDirectory)
{
    fs::path previous = fs::current_path();
    ASSERT_EQ(::chdir((m_root / "sub").c_str()), 0);
    fs::path out;
    EXPECT_TRUE(stl::filesystem::realPath(".", out));
    EXPECT_EQ(out, fs::canonical(m_root / "sub"));
    EXPECT_EQ(stl::filesystem::getCurrentDirectory(), fs::canonical(m_root / "sub"));
    ASSERT_EQ(::chdir(previous.c_str()), 0);
}

// A path that cannot be resolved is false with the error line (path and errno), out unchanged.
TEST_F(FilesystemTest, RealPathFailure)
{
    // A missing path is an answer for the caller, not a fault: no error line (it would become an
    // incident for every path an operator mistypes).
    LogCapture log;
    fs::path out = "unchanged";
    EXPECT_FALSE(stl::filesystem::realPath(m_root / "dangling", out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(log.hasPrefix("debug|Failed to resolve path: " + (m_root / "dangling").string() + " - " +
                              std::to_string(ENOENT)));
    EXPECT_FALSE(log.hasPrefix("error|"));
}

// A removed working directory cannot be read: empty path with the error line.
TEST_F(FilesystemTest, CurrentDirectoryGone)
{
    fs::path previous = fs::current_path();
    fs::path doomed = m_root / "doomed";
    fs::create_directory(doomed);
    ASSERT_EQ(::chdir(doomed.c_str()), 0);
    fs::remove(doomed);
    LogCapture log;
    EXPECT_EQ(stl::filesystem::getCurrentDirectory(), fs::path());
    EXPECT_TRUE(log.hasPrefix("error|Failed to get current working directory: " + std::to_string(ENOENT)));
    ASSERT_EQ(::chdir(previous.c_str()), 0);
}

} // namespace

namespace {

// A regular file is read whole, through a symbolic link too, and also when its size says 0 (as the
// files of /proc do); nothing at the name, a FIFO (refused at once, without waiting for a writer),
// a directory and a file beyond the limit leave the output as it was.
TEST_F(FilesystemTest, ReadsOnlyRegularFilesWithoutBlocking)
{
    ASSERT_EQ(::mkfifo((m_root / "fifo").c_str(), 0600), 0);
    struct Case {
        char const* name;
        std::size_t limit;
        stl::ErrorE result;
        std::string bytes;
    };
    Case const cases[] = {
        {"a.txt", 3, stl::ErrorE::Ok, "abc"},
        {"link-to-a", 16, stl::ErrorE::Ok, "abc"},
        {"empty.bin", 16, stl::ErrorE::Ok, ""},
        {"a.txt", 2, stl::ErrorE::TooLarge, "unchanged"},
        {"missing", 16, stl::ErrorE::ItemDoesNotExist, "unchanged"},
        {"dangling", 16, stl::ErrorE::ItemDoesNotExist, "unchanged"},
        {"fifo", 16, stl::ErrorE::InvalidDataType, "unchanged"},
        {"sub", 16, stl::ErrorE::InvalidDataType, "unchanged"},
    };
    for (Case const& c : cases) {
        std::string bytes = "unchanged";
        EXPECT_EQ(stl::filesystem::readRegularFile(m_root / c.name, c.limit, bytes), c.result) << c.name;
        EXPECT_EQ(bytes, c.bytes) << c.name;
    }
    // A size of 0 does not end the read: the content is read to its end.
    std::string version;
    ASSERT_EQ(stl::filesystem::readRegularFile("/proc/version", 65536, version), stl::ErrorE::Ok);
    EXPECT_EQ(version.compare(0, 14, "Linux version "), 0) << version;
}

} // namespace
