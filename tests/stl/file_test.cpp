#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "log/logger.h"
#include "stl/stream.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using stl::stream::FStream;
using SeekModeE = stl::stream::StreamBase::SeekModeE;

// Real files in a fresh temporary directory; the process logger's lines are collected too.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qelt-file-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;

        m_log = std::make_unique<qelt::test::LogCapture>(spdlog::level::debug);
    }

    void TearDown() override
    {
        m_log.reset();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path file(char const* name) const { return m_dir / name; }

    void writeFile(fs::path const& path, std::string const& content)
    {
        std::ofstream out(path, std::ios::binary);
        out << content;
    }

    std::string readFile(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string logText() const { return m_log->text(); }

    fs::path m_dir;
    std::unique_ptr<qelt::test::LogCapture> m_log;
};

std::size_t openDescriptorCount()
{
    std::size_t count = 0;
    for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Opening a missing file for reading (mode 2) fails with the "not open" error line and the errno.
TEST_F(FileTest, OpeningMissingFileForReadingFails)
{
    fs::path const path = file("missing");
    FStream stream(path, FStream::Read);
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(static_cast<bool>(stream));
    EXPECT_EQ(stream.fd(), -1);
    EXPECT_NE(logText().find("error File \"" + path.string() + "\" not open. Error " + std::to_string(ENOENT)),
              std::string::npos)
        << logText();
    EXPECT_FALSE(fs::exists(path));
}

// Mode 196 (Create + Truncate + Write) creates a missing file with permissions 0664 (umask 0 here)
// and logs the system's open flags and the mode at debug level.
TEST_F(FileTest, CreateTruncateWriteCreatesFileWith0664)
{
    fs::path const path = file("new");
    mode_t const oldMask = ::umask(0);
    FStream stream(path, FStream::Create | FStream::Truncate | FStream::Write);
    ::umask(oldMask);
    ASSERT_TRUE(stream.isOpen());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    int const flags = O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC;
    EXPECT_NE(logText().find("debug File \"" + path.string() + "\" open with following flags: " +
                             std::to_string(flags) + "[196]"),
              std::string::npos)
        << logText();
}

// The creation permissions are subject to the process umask.
TEST_F(FileTest, CreatePermissionsFollowUmask)
{
    fs::path const path = file("masked");
    mode_t const oldMask = ::umask(022);
    FStream stream(path, FStream::Create | FStream::Write);
    ::umask(oldMask);
    ASSERT_TRUE(stream.isOpen());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Each mode in use gives the access mode and flags its table names, and every descriptor is close-on-exec.
TEST_F(FileTest, ModesMapToTheirOpenFlags)
{
    struct Case {
        uint32_t mode;
        int accessMode;
        bool nonBlock;
        bool append;
    };
    Case const cases[] = {
        {0, O_RDONLY, false, false},
        {FStream::Read, O_RDONLY, false, false},
        {FStream::Write, O_WRONLY, false, false},
        {FStream::Read | FStream::Write, O_RDWR, false, false},
        {FStream::Create | FStream::Write, O_WRONLY, false, false},
        {FStream::Write | FStream::Append, O_WRONLY, false, true},
        {FStream::NonBlock | FStream::Read, O_RDONLY, true, false},
        {FStream::NoDelay | FStream::Read, O_RDONLY, true, false},
        {31, O_RDWR, true, false},
    };
    fs::path const path = file("modes");
    writeFile(path, "x");
    for (Case const& c : cases) {
        FStream stream(path, c.mode);
        ASSERT_TRUE(stream.isOpen()) << c.mode;
        int const flags = ::fcntl(stream.fd(), F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, c.accessMode) << c.mode;
        EXPECT_EQ((flags & O_NONBLOCK) != 0, c.nonBlock) << c.mode;
        EXPECT_EQ((flags & O_APPEND) != 0, c.append) << c.mode;
        // whatever the mode, commands the station runs do not inherit the file
        EXPECT_NE(::fcntl(stream.fd(), F_GETFD) & FD_CLOEXEC, 0) << c.mode;
    }
}

// The serial-port mode 31 opens a terminal device for reading and writing without blocking, and the
// descriptor takes terminal calls.
TEST_F(FileTest, SerialModeOpensTerminal)
{
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    {
        FStream port(name, 31);
        ASSERT_TRUE(port.isOpen());
        EXPECT_EQ(::isatty(port.fd()), 1);
        EXPECT_EQ(port.write("AT", 2), 2u);
        char buffer[4] = {};
        EXPECT_EQ(::read(master, buffer, sizeof(buffer)), 2);
        EXPECT_EQ(std::string(buffer, 2), "AT");
        // Nothing waiting: a non-blocking read returns at once with nothing.
        EXPECT_EQ(port.read(buffer, sizeof(buffer)), 0u);
    }
    ::close(slave);
    ::close(master);
}

// Create + Write (mode 132) writes into an existing file without emptying it; Truncate empties it.
TEST_F(FileTest, CreateWriteKeepsExistingContent)
{
    fs::path const path = file("existing");
    writeFile(path, "0123456789");
    {
        FStream stream(path, FStream::Create | FStream::Write);
        ASSERT_TRUE(stream.isOpen());
        EXPECT_EQ(stream.write("ab", 2), 2u);
    }
    EXPECT_EQ(readFile(path), "ab23456789");
    {
        FStream stream(path, FStream::Create | FStream::Truncate | FStream::Write);
        ASSERT_TRUE(stream.isOpen());
        EXPECT_EQ(stream.write("z", 1), 1u);
    }
    EXPECT_EQ(readFile(path), "z");
}

// With Append every write goes to the end, wherever the position was moved.
TEST_F(FileTest, AppendWritesAtEnd)
{
    fs::path const path = file("append");
    writeFile(path, "head");
    FStream stream(path, FStream::Read | FStream::Write | FStream::Append);
    ASSERT_TRUE(stream.isOpen());
    ASSERT_TRUE(stream.seek(0, SeekModeE::Begin));
    EXPECT_EQ(stream.write("tail", 4), 4u);
    EXPECT_EQ(readFile(path), "headtail");
}

// size() leaves the position where it was: after reading 10 of 100 bytes the size is 100 and the
// position still 10.
TEST_F(FileTest, SizeKeepsPosition)
{
    fs::path const path = file("hundred");
    writeFile(path, std::string(100, 'q'));
    FStream stream(path, FStream::Read);
    ASSERT_TRUE(stream.isOpen());
    char buffer[10];
    ASSERT_EQ(stream.read(buffer, sizeof(buffer)), 10u);
    EXPECT_EQ(stream.size(), 100u);
    EXPECT_EQ(stream.position(), 10u);
    EXPECT_EQ(stream.read(buffer, 1), 1u);
    EXPECT_EQ(stream.position(), 11u);
}

// Seeking: Begin is true when the new position equals the offset, also past the end; Current and
// End move relative to the position and the end.
TEST_F(FileTest, SeekModes)
{
    fs::path const path = file("abc");
    writeFile(path, "abc");
    FStream stream(path, FStream::Read);
    ASSERT_TRUE(stream.isOpen());
    EXPECT_TRUE(stream.seek(5, SeekModeE::Begin));
    EXPECT_EQ(stream.position(), 5u);
    EXPECT_TRUE(stream.seek(1, SeekModeE::Begin));
    EXPECT_TRUE(stream.seek(1, SeekModeE::Current));
    EXPECT_EQ(stream.position(), 2u);
    char c = 0;
    EXPECT_EQ(stream.read(&c, 1), 1u);
    EXPECT_EQ(c, 'c');
    EXPECT_TRUE(stream.seek(0, SeekModeE::End));
    EXPECT_EQ(stream.position(), 3u);
    EXPECT_EQ(stream.read(&c, 1), 0u); // end of file
    // A move back from the end: the offset wraps to the system's signed offset.
    EXPECT_TRUE(stream.seek(static_cast<std::size_t>(-2), SeekModeE::End));
    EXPECT_EQ(stream.position(), 1u);
}

// A seek the system refuses is reported as a failure, not as a success: a move before the start of
// the file, and any seek on a pipe.
TEST_F(FileTest, RefusedSeekIsFalse)
{
    fs::path const path = file("short");
    writeFile(path, "abc");
    FStream stream(path, FStream::Read);
    ASSERT_TRUE(stream.isOpen());
    EXPECT_FALSE(stream.seek(static_cast<std::size_t>(-10), SeekModeE::Current));
    EXPECT_EQ(stream.position(), 0u);

    fs::path const fifo = file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    FStream pipe(fifo, FStream::Read | FStream::NonBlock);
    ASSERT_TRUE(pipe.isOpen());
    EXPECT_FALSE(pipe.seek(0, SeekModeE::Begin));
    EXPECT_FALSE(pipe.seek(0, SeekModeE::Current));
    EXPECT_FALSE(pipe.seek(0, SeekModeE::End));
    EXPECT_EQ(pipe.position(), 0u);
    EXPECT_EQ(pipe.size(), 0u);
}

// A closed stream: seek false, position and size 0, reads and writes 0 with their error lines.
TEST_F(FileTest, ClosedStreamOperations)
{
    FStream stream;
    EXPECT_FALSE(stream.isOpen());
    EXPECT_FALSE(stream.seek(0, SeekModeE::Begin));
    EXPECT_EQ(stream.position(), 0u);
    EXPECT_EQ(stream.size(), 0u);
    char buffer[4] = {};
    EXPECT_EQ(stream.read(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(stream.write("x", 1), 0u);
    EXPECT_NE(logText().find("error Reading file \"\" failed: stream not open"), std::string::npos) << logText();
    EXPECT_NE(logText().find("error Writing file \"\" failed: stream not open"), std::string::npos) << logText();

    fs::path const path = file("closed");
    writeFile(path, "abc");
    ASSERT_TRUE(stream.open(path, FStream::Read));
    stream.close();
    EXPECT_FALSE(stream.isOpen());
    EXPECT_EQ(stream.fd(), -1);
    EXPECT_EQ(stream.read(buffer, sizeof(buffer)), 0u);
    EXPECT_NE(logText().find("error Reading file \"" + path.string() + "\" failed: stream not open"),
              std::string::npos)
        << logText();
}

// A read on a stream opened for writing only returns 0 and logs the result -1 and the errno.
TEST_F(FileTest, ReadOnWriteOnlyStreamFails)
{
    fs::path const path = file("wo");
    FStream stream(path, FStream::Create | FStream::Write);
    ASSERT_TRUE(stream.isOpen());
    char buffer[4];
    EXPECT_EQ(stream.read(buffer, sizeof(buffer)), 0u);
    EXPECT_NE(logText().find("error Reading file \"" + path.string() + "\" failed! -1 error: " + std::to_string(EBADF)),
              std::string::npos)
        << logText();
}

// A write on a stream opened for reading only returns 0 and logs nothing.
TEST_F(FileTest, WriteOnReadOnlyStreamFailsSilently)
{
    fs::path const path = file("ro");
    writeFile(path, "abc");
    FStream stream(path, FStream::Read);
    ASSERT_TRUE(stream.isOpen());
    std::string const before = logText();
    EXPECT_EQ(stream.write("x", 1), 0u);
    EXPECT_EQ(logText(), before);
    EXPECT_EQ(readFile(path), "abc");
}

// Reopening an open stream closes its old descriptor instead of leaking it.
TEST_F(FileTest, ReopenClosesPreviousDescriptor)
{
    fs::path const a = file("a");
    fs::path const b = file("b");
    writeFile(a, "A");
    writeFile(b, "B");
    FStream stream(a, FStream::Read);
    ASSERT_TRUE(stream.isOpen());
    std::size_t const openCount = openDescriptorCount();
    ASSERT_TRUE(stream.open(b, FStream::Read));
    EXPECT_EQ(openDescriptorCount(), openCount);
    EXPECT_EQ(stream.path(), b);
    char c = 0;
    EXPECT_EQ(stream.read(&c, 1), 1u);
    EXPECT_EQ(c, 'B');
}

// The destructor closes an open stream.
TEST_F(FileTest, DestructorClosesDescriptor)
{
    fs::path const path = file("d");
    writeFile(path, "d");
    std::size_t const before = openDescriptorCount();
    {
        FStream stream(path, FStream::Read);
        ASSERT_TRUE(stream.isOpen());
        EXPECT_EQ(openDescriptorCount(), before + 1);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

// load reads the stream's whole size with one read; loadString gives the same bytes as text.
TEST_F(FileTest, LoadReadsWholeFile)
{
    fs::path const path = file("load");
    std::string const content("line 1\nline\0 2\n", 15);
    writeFile(path, content);
    FStream stream(path, FStream::Read);
    ASSERT_TRUE(stream.isOpen());
    std::vector<uint8_t> const data = stl::stream::load(stream);
    EXPECT_EQ(std::string(data.begin(), data.end()), content);

    FStream again(path, FStream::Read);
    stl::String const text = stl::stream::loadString(again);
    EXPECT_EQ(std::string(text.c_str(), text.length()), content);
}

// load gives an empty result when one read does not deliver the whole size (here: from the middle).
TEST_F(FileTest, LoadFromMiddleIsEmpty)
{
    fs::path const path = file("partial");
    writeFile(path, "0123456789");
    FStream stream(path, FStream::Read);
    ASSERT_TRUE(stream.seek(4, SeekModeE::Begin));
    EXPECT_TRUE(stl::stream::load(stream).empty());
    FStream empty(file("none"), FStream::Create | FStream::Read | FStream::Write);
    EXPECT_TRUE(stl::stream::load(empty).empty());
    EXPECT_TRUE(stl::stream::loadString(empty).empty());
}

// Text output operators work on files as on any output stream.
TEST_F(FileTest, OutputOperatorsWriteToFile)
{
    fs::path const path = file("text");
    {
        FStream stream(path, FStream::Create | FStream::Truncate | FStream::Write);
        stream << "value=" << 42 << stl::endl;
        stream.dump("A", 1, 2, true);
    }
    EXPECT_EQ(readFile(path), "value=42\r\nData dump [1]:\r\n41    | A\r\n");
}

// An observer is alive while its stream lives and learns when it is destroyed.
TEST_F(FileTest, ObserverSeesStreamEnd)
{
    auto stream = std::make_unique<FStream>();
    stl::stream::FStreamObserver observer(*stream);
    EXPECT_TRUE(observer.alive());
    EXPECT_TRUE(static_cast<bool>(observer));
    EXPECT_EQ(&observer.file(), stream.get());
    stream.reset();
    EXPECT_FALSE(observer.alive());
    EXPECT_FALSE(static_cast<bool>(observer));
}

// An observer destroyed before its stream unregisters, so the stream's end touches nothing stale.
TEST_F(FileTest, ObserverDestroyedFirstUnregisters)
{
    FStream stream;
    {
        stl::stream::FStreamObserver first(stream);
        stl::stream::FStreamObserver second(stream);
        EXPECT_TRUE(first.alive());
    }
    stl::stream::FStreamObserver third(stream);
    EXPECT_TRUE(third.alive());
}

// A moved stream hands over path, mode, descriptor and observers; the source is closed and empty.
TEST_F(FileTest, MoveHandsOverDescriptorAndObservers)
{
    fs::path const path = file("move");
    writeFile(path, "xyz");
    FStream source(path, FStream::Read);
    ASSERT_TRUE(source.isOpen());
    int const fd = source.fd();
    stl::stream::FStreamObserver observer(source);

    FStream target(std::move(source));
    EXPECT_FALSE(source.isOpen());
    EXPECT_TRUE(source.path().empty());
    EXPECT_TRUE(target.isOpen());
    EXPECT_EQ(target.fd(), fd);
    EXPECT_EQ(target.path(), path);
    EXPECT_EQ(target.mode(), static_cast<uint32_t>(FStream::Read));
    EXPECT_TRUE(observer.alive());
    EXPECT_EQ(&observer.file(), static_cast<stl::stream::FStreamBase*>(&target));

    // Assignment closes what the target held, and the target's own observers learn it is gone.
    fs::path const other = file("other");
    writeFile(other, "o");
    FStream assigned(other, FStream::Read);
    stl::stream::FStreamObserver oldObserver(assigned);
    std::size_t const before = openDescriptorCount();
    assigned = std::move(target);
    EXPECT_EQ(openDescriptorCount(), before - 1);
    EXPECT_FALSE(oldObserver.alive());
    EXPECT_TRUE(observer.alive());
    EXPECT_EQ(&observer.file(), static_cast<stl::stream::FStreamBase*>(&assigned));
    char c = 0;
    EXPECT_EQ(assigned.read(&c, 1), 1u);
    EXPECT_EQ(c, 'x');
}

// file() of an observer whose stream is gone is an invariant violation that ends the process.
TEST_F(FileTest, DeadObserverFileAsserts)
{
    EXPECT_EXIT(
        {
            auto stream = std::make_unique<FStream>();
            stl::stream::FStreamObserver observer(*stream);
            stream.reset();
            observer.file();
        },
        ::testing::ExitedWithCode(255), "");
}

// An unknown seek mode is an invariant violation that ends the process.
TEST_F(FileTest, UnknownSeekModeAsserts)
{
    fs::path const path = file("seek");
    writeFile(path, "s");
    EXPECT_EXIT(
        {
            FStream stream(path, FStream::Read);
            stream.seek(0, static_cast<SeekModeE>(7));
        },
        ::testing::ExitedWithCode(255), "");
}

} // namespace
