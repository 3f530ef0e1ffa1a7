#include "log/logger.h"
#include "log/escape.h"
#include "log/open_log_files.h"

#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Redirects the process's standard output (file descriptor 1) into a scratch file for its scope,
// so the real console sink is what the test reads.
class StdoutCapture {
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        restore();
        std::fclose(m_file);
    }

    // Everything written so far; stops the capture.
    std::string text()
    {
        restore();
        std::rewind(m_file);
        std::string out;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) {
            out.append(buf, n);
        }
        return out;
    }

private:
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stdout);
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    int m_saved = -1;
    std::FILE* m_file = nullptr;
};

std::string stripAnsi(std::string const& text)
{
    static std::regex const escape("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, escape, "");
}

std::vector<std::string> lines(std::string const& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

// The head of a line as the layout writes it: "[" file padded to 30, ":" line padded to 5, "][" level "][".
std::string head(std::string const& file, int line, std::string const& level4)
{
    std::string f = file;
    f.resize(std::max<std::size_t>(30, f.size()), ' ');
    std::string l = std::to_string(line);
    l.resize(std::max<std::size_t>(5, l.size()), ' ');
    return "[" + f + ":" + l + "][" + level4 + "][";
}

std::string const kTime = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";

// Every case starts from a process without a logger, as the station process does.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset()
    {
        logging::s_logger.reset();
        spdlog::drop_all();
        logging::log = logging::LvlE::Debug;
    }
};

} // namespace

// The first getLogger creates "app" at debug, registers it as spdlog's default; later calls return the same one.
TEST_F(LoggerTest, GetLoggerCreatesAppLoggerOnce)
{
    ASSERT_EQ(logging::s_logger, nullptr);
    auto& first = logging::getLogger();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name(), "app");
    EXPECT_EQ(first->level(), spdlog::level::debug);
    EXPECT_EQ(spdlog::default_logger(), first);
    auto* const created = first.get();
    EXPECT_EQ(logging::getLogger().get(), created);
    EXPECT_EQ(logging::log.load(), logging::LvlE::Debug);
}

// setLevel before any logger exists changes nothing and creates nothing.
TEST_F(LoggerTest, SetLevelWithoutLoggerDoesNothing)
{
    logging::setLevel(logging::LvlE::Error);
    logging::setLevel(spdlog::level::warn);
    EXPECT_EQ(logging::s_logger, nullptr);
    EXPECT_EQ(logging::getLogger()->level(), spdlog::level::debug);
}

// init replaces an earlier logger and makes the new one the default.
TEST_F(LoggerTest, InitReplacesLogger)
{
    logging::init("first", spdlog::level::info);
    logging::init("second", spdlog::level::warn);
    EXPECT_EQ(logging::getLogger()->name(), "second");
    EXPECT_EQ(logging::getLogger()->level(), spdlog::level::warn);
    EXPECT_EQ(spdlog::default_logger()->name(), "second");
}

// Station level names: capitalised or all lower case; anything else is Info.
TEST(LoggerLevels, StrToLvl)
{
    struct Case {
        char const* text;
        logging::LvlE level;
    };
    Case const cases[] = {
        {"None", logging::LvlE::None},       {"none", logging::LvlE::None},
        {"Debug", logging::LvlE::Debug},     {"debug", logging::LvlE::Debug},
        {"Info", logging::LvlE::Info},       {"info", logging::LvlE::Info},
        {"Success", logging::LvlE::Success}, {"success", logging::LvlE::Success},
        {"Warning", logging::LvlE::Warning}, {"warning", logging::LvlE::Warning},
        {"Fail", logging::LvlE::Fail},       {"fail", logging::LvlE::Fail},
        {"Error", logging::LvlE::Error},     {"error", logging::LvlE::Error},
        {"Exception", logging::LvlE::Exception}, {"exception", logging::LvlE::Exception},
        {"Extra", logging::LvlE::Extra},     {"extra", logging::LvlE::Extra},
        {"Force", logging::LvlE::Force},     {"force", logging::LvlE::Force},
        {"WARNING", logging::LvlE::Info},    {"", logging::LvlE::Info},
        {"DeBug", logging::LvlE::Info},      {"warn", logging::LvlE::Info},
        {"debug ", logging::LvlE::Info},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(logging::strToLvl(c.text), c.level) << '"' << c.text << '"';
    }
}

// Station levels map onto spdlog levels by the table; values above 9 are info.
TEST(LoggerLevels, ToSpdlogLevel)
{
    struct Case {
        int value;
        spdlog::level::level_enum level;
    };
    Case const cases[] = {
        {0, spdlog::level::off},   {1, spdlog::level::debug},    {2, spdlog::level::info},
        {3, spdlog::level::info},  {4, spdlog::level::warn},     {5, spdlog::level::err},
        {6, spdlog::level::err},   {7, spdlog::level::critical}, {8, spdlog::level::trace},
        {9, spdlog::level::critical}, {10, spdlog::level::info}, {42, spdlog::level::info},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(logging::toSpdlogLevel(static_cast<logging::LvlE>(c.value)), c.level) << c.value;
    }
}

// The console line: padded base name and line, 4-character level, local time, message; one line per call.
TEST_F(LoggerTest, ConsoleLineLayoutPerLevel)
{
    struct Case {
        spdlog::level::level_enum level;
        char const* name4;
    };
    Case const cases[] = {
        {spdlog::level::trace, "trac"}, {spdlog::level::debug, "debu"}, {spdlog::level::info, "info"},
        {spdlog::level::warn, "warn"},  {spdlog::level::err, "erro"},   {spdlog::level::critical, "crit"},
    };
    logging::init("app", spdlog::level::trace);
    StdoutCapture capture;
    int const line = __LINE__ + 2;
    for (Case const& c : cases) {
        QELT_LOG_AT(c.level, "value {} and {}", 42, "text");
    }
    std::vector<std::string> const out = lines(stripAnsi(capture.text()));
    ASSERT_EQ(out.size(), std::size(cases));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::string const expectedHead = head("logger_test.cpp", line, cases[i].name4);
        EXPECT_EQ(out[i].substr(0, expectedHead.size()), expectedHead) << out[i];
        EXPECT_TRUE(std::regex_match(out[i].substr(expectedHead.size()), std::regex(kTime + R"(\] value 42 and text)")))
            << out[i];
    }
}

// Colour markers surround the level name even though standard output is a file here.
TEST_F(LoggerTest, ColoursAlwaysOn)
{
    logging::init("app", spdlog::level::debug);
    StdoutCapture capture;
    LOG_INFO("coloured");
    std::string const raw = capture.text();
    // Green on, the level name, reset.
    EXPECT_NE(raw.find("][\x1b[32minfo\x1b[m]["), std::string::npos) << raw;
}

// Each macro logs at its level with the file and line of its own call site.
TEST_F(LoggerTest, MacrosCarryCallSite)
{
    logging::init("app", spdlog::level::trace);
    StdoutCapture capture;
    int const first = __LINE__ + 1;
    LOG_TRACE("t {}", 1);
    LOG_DEBUG("d {}", 2);
    LOG_INFO("i {}", 3);
    LOG_WARN("w {}", 4);
    LOG_ERROR("e {}", 5);
    LOG_CRITICAL("c {}", 6);
    LOG_INFO("plain text without arguments");
    std::vector<std::string> const out = lines(stripAnsi(capture.text()));
    char const* const levels[] = {"trac", "debu", "info", "warn", "erro", "crit", "info"};
    char const* const messages[] = {"t 1", "d 2", "i 3", "w 4", "e 5", "c 6", "plain text without arguments"};
    ASSERT_EQ(out.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        std::string const expectedHead = head("logger_test.cpp", first + i, levels[i]);
        EXPECT_EQ(out[i].substr(0, expectedHead.size()), expectedHead) << out[i];
        EXPECT_EQ(out[i].substr(out[i].size() - std::string(messages[i]).size()), messages[i]) << out[i];
    }
}

// A format text built at run time goes through fmt::runtime.
TEST_F(LoggerTest, RuntimeFormat)
{
    logging::init("app", spdlog::level::debug);
    std::string const format = std::string("runtime ") + "{}-{}";
    StdoutCapture capture;
    LOG_INFO(fmt::runtime(format), 7, "x");
    std::string const out = stripAnsi(capture.text());
    EXPECT_NE(out.find("] runtime 7-x\n"), std::string::npos) << out;
}

// A message below the logger's level is not written; after setLevel(Debug) it is.
TEST_F(LoggerTest, LevelFiltering)
{
    logging::init("app", spdlog::level::info);
    StdoutCapture capture;
    LOG_DEBUG("hidden debug");
    LOG_INFO("visible info");
    logging::log = logging::LvlE::Debug;
    logging::setLevel(logging::log);
    LOG_DEBUG("visible debug");
    logging::setLevel(logging::LvlE::None);
    LOG_CRITICAL("hidden critical");
    logging::setLevel(spdlog::level::err);
    LOG_WARN("hidden warning");
    LOG_ERROR("visible error");
    std::vector<std::string> const out = lines(stripAnsi(capture.text()));
    ASSERT_EQ(out.size(), 3u) << capture.text();
    EXPECT_NE(out[0].find("] visible info"), std::string::npos);
    EXPECT_NE(out[1].find("] visible debug"), std::string::npos);
    EXPECT_NE(out[2].find("] visible error"), std::string::npos);
}

// The file sink gets the same layout without colour codes and starts from an empty file.
TEST_F(LoggerTest, InitWithFileTruncatesAndWritesPlainLines)
{
    char dirTemplate[] = "/tmp/logger_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    std::string const path = std::string(dirTemplate) + "/process.log";
    {
        std::ofstream old(path);
        old << "left over from an earlier run\n";
    }
    StdoutCapture capture;
    stl::ErrorE const result = logging::initWithFile("app", path, spdlog::level::debug);
    int const line = __LINE__ + 1;
    LOG_WARN("to both {}", 1);
    logging::getLogger()->flush();
    std::string const console = stripAnsi(capture.text());
    ASSERT_EQ(result, stl::ErrorE::Ok);

    std::ifstream in(path);
    std::string const fileText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> const fileLines = lines(fileText);
    ASSERT_EQ(fileLines.size(), 1u) << fileText;
    EXPECT_EQ(fileText.find('\x1b'), std::string::npos);
    std::string const expectedHead = head("logger_test.cpp", line, "warn");
    EXPECT_EQ(fileLines[0].substr(0, expectedHead.size()), expectedHead);
    EXPECT_TRUE(std::regex_match(fileLines[0].substr(expectedHead.size()), std::regex(kTime + R"(\] to both 1)")));
    EXPECT_EQ(lines(console).size(), 1u);
    EXPECT_EQ(lines(console)[0], fileLines[0]);
    std::remove(path.c_str());
    ::rmdir(dirTemplate);
}

// The log file's descriptor is close-on-exec: commands the station runs do not inherit it.
TEST_F(LoggerTest, LogFileIsCloseOnExec)
{
    char dirTemplate[] = "/tmp/logger_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    std::string const path = std::string(dirTemplate) + "/process.log";
    ASSERT_EQ(logging::initWithFile("app", path, spdlog::level::debug), stl::ErrorE::Ok);
    int found = -1;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) {
            found = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_GE(found, 0) << "no descriptor of " << path;
    EXPECT_NE(::fcntl(found, F_GETFD) & FD_CLOEXEC, 0);
    logging::init("app", spdlog::level::debug);
    std::remove(path.c_str());
    ::rmdir(dirTemplate);
}

// The log file is known as one the station holds open (uploads must not replace it); a file
// beside it is not.
TEST_F(LoggerTest, LogFileIsKnownAsHeldOpen)
{
    char dirTemplate[] = "/tmp/logger_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    std::string const path = std::string(dirTemplate) + "/process.log";
    std::string const other = std::string(dirTemplate) + "/other.log";
    std::ofstream(other) << "x";
    ASSERT_EQ(logging::initWithFile("app", path, spdlog::level::debug), stl::ErrorE::Ok);
    struct stat held {};
    struct stat beside {};
    ASSERT_EQ(::stat(path.c_str(), &held), 0);
    ASSERT_EQ(::stat(other.c_str(), &beside), 0);
    EXPECT_TRUE(logging::isOpenLogFile(held.st_dev, held.st_ino));
    EXPECT_FALSE(logging::isOpenLogFile(beside.st_dev, beside.st_ino));
    logging::init("app", spdlog::level::debug);
    std::remove(path.c_str());
    std::remove(other.c_str());
    ::rmdir(dirTemplate);
}

// A log file that cannot be opened leaves a console-only logger and reports FileNotOpen.
TEST_F(LoggerTest, InitWithFileUnopenableFile)
{
    char dirTemplate[] = "/tmp/logger_test_XXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    // A plain file where the log's directory would have to be.
    std::string const blocker = std::string(dirTemplate) + "/blocker";
    std::ofstream(blocker) << "x";
    StdoutCapture capture;
    stl::ErrorE const result = logging::initWithFile("app", blocker + "/process.log", spdlog::level::debug);
    LOG_INFO("still logging");
    std::string const out = stripAnsi(capture.text());
    EXPECT_EQ(result, stl::ErrorE::FileNotOpen);
    ASSERT_NE(logging::s_logger, nullptr);
    EXPECT_EQ(logging::getLogger()->sinks().size(), 1u);
    EXPECT_NE(out.find("][erro]["), std::string::npos) << out;
    EXPECT_NE(out.find("] still logging"), std::string::npos) << out;
    std::remove(blocker.c_str());
    ::rmdir(dirTemplate);
}

// Hex dump: lines of N bytes, lower-case hex separated by spaces, optional 4-digit offsets, one debug message.
TEST_F(LoggerTest, DumpFormats)
{
    struct Case {
        std::vector<unsigned char> bytes;
        std::size_t perLine;
        bool noOffsets;
        std::string message;
    };
    std::vector<unsigned char> twentyOne(21);
    for (std::size_t i = 0; i < twentyOne.size(); ++i) {
        twentyOne[i] = static_cast<unsigned char>(0xF0 + i);
    }
    Case const cases[] = {
        {{0x01, 0xAB, 0x10}, 2, false, "0000: 01 ab\n0002: 10"},
        {{0x01, 0xAB, 0x10}, 2, true, "01 ab\n10"},
        {{0x00, 0xFF}, 1, false, "0000: 00\n0001: ff"},
        {{0x7F}, 16, false, "0000: 7f"},
        {{0x0A, 0x0B, 0x0C, 0x0D}, 4, true, "0a 0b 0c 0d"},
        {twentyOne, 20, true,
         "f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff 00 01 02 03\n04"},
        {twentyOne, 10, false,
         "0000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9\n000a: fa fb fc fd fe ff 00 01 02 03\n0014: 04"},
    };
    logging::init("app", spdlog::level::debug);
    for (Case const& c : cases) {
        StdoutCapture capture;
        logging::LogHelper::dump(c.bytes.data(), c.bytes.size(), c.perLine, c.noOffsets);
        std::string const out = stripAnsi(capture.text());
        std::string::size_type const start = out.find("] ");
        ASSERT_NE(start, std::string::npos) << out;
        EXPECT_NE(out.find("[debu]["), std::string::npos) << out;
        EXPECT_EQ(out.substr(out.find("] ", out.find("[debu][")) + 2), c.message + "\n");
    }
}

// Nothing to dump, or a dump below the logger's level, writes nothing.
TEST_F(LoggerTest, DumpWritesNothing)
{
    unsigned char const bytes[] = {1, 2, 3};
    logging::init("app", spdlog::level::debug);
    StdoutCapture capture;
    logging::LogHelper::dump(nullptr, 3, 2, false);
    logging::LogHelper::dump(bytes, 0, 2, false);
    logging::setLevel(logging::LvlE::Info);
    logging::LogHelper::dump(bytes, 3, 2, false);
    EXPECT_EQ(capture.text(), "");
}

// The stream writer drops trailing CR/LF, logs once at its level with the logging header's location.
TEST_F(LoggerTest, LogStreamWrapperLogsOnce)
{
    logging::init("app", spdlog::level::debug);
    StdoutCapture capture;
    {
        logging::LogStreamWrapper w(spdlog::level::warn);
        w << "value " << 12 << " ok" << "\r\n\n";
        w.flush();
        w.flush();
    }
    std::vector<std::string> const out = lines(stripAnsi(capture.text()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("[logger.h ", 0), 0u) << out[0];
    EXPECT_NE(out[0].find("][warn]["), std::string::npos) << out[0];
    EXPECT_EQ(out[0].substr(out[0].size() - 13), "] value 12 ok");
}

// The destructor flushes a wrapper that was never flushed; braces in the text are not a format.
TEST_F(LoggerTest, LogStreamWrapperFlushesOnDestruction)
{
    logging::init("app", spdlog::level::debug);
    StdoutCapture capture;
    {
        logging::LogStreamWrapper w(spdlog::level::err);
        w << "a {} b\n";
    }
    std::vector<std::string> const out = lines(stripAnsi(capture.text()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find("][erro]["), std::string::npos) << out[0];
    EXPECT_EQ(out[0].substr(out[0].size() - 8), "] a {} b");
}

// Only line ends collected, or a level outside trace..critical, logs nothing.
TEST_F(LoggerTest, LogStreamWrapperLogsNothing)
{
    logging::init("app", spdlog::level::trace);
    StdoutCapture capture;
    {
        logging::LogStreamWrapper w(spdlog::level::info);
        w << "\n";
    }
    {
        logging::LogStreamWrapper w(spdlog::level::info);
        w << "\r\n\r";
    }
    {
        logging::LogStreamWrapper w(spdlog::level::off);
        w << "not at any level";
    }
    {
        logging::LogStreamWrapper w(spdlog::level::info);
    }
    EXPECT_EQ(capture.text(), "");
}

// Result codes format as their names; platform texts format as their bytes, with width and alignment.
TEST(LoggerFormatters, PlatformTypes)
{
    EXPECT_EQ(fmt::format("{}", stl::ErrorE::Ok), "Ok");
    EXPECT_EQ(fmt::format("{}", stl::ErrorE::Timeout), "Timeout");
    EXPECT_EQ(fmt::format("{}", stl::ErrorE::NotConfigSynced), "NotConfigSynced");
    EXPECT_EQ(fmt::format("{}", static_cast<stl::ErrorE>(0)), "Unknown");
    EXPECT_EQ(fmt::format("[{:>9}]", stl::ErrorE::Busy), "[     Busy]");
    EXPECT_EQ(fmt::format("{}", stl::String("station-01")), "station-01");
    EXPECT_EQ(fmt::format("{}", stl::String()), "");
    EXPECT_EQ(fmt::format("[{:<6}]", stl::String("ab")), "[ab    ]");
    EXPECT_EQ(fmt::format("{}|{}", stl::String("a"), std::string("b")), "a|b");
}

// Outside text in a log line: every control character is written out, so no line can be split or
// forged; printable text and well-formed UTF-8 stay as they are, and every byte outside a
// well-formed sequence is written out (a terminal may read it as a control: 0x9B is CSI).
TEST(LoggerEscaped, ControlCharactersAreWrittenOut)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string shown;
    };
    Case const cases[] = {
        {"/data/a.txt", "/data/a.txt"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"nul\0.evil"s, "nul\\x00.evil"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"next\xc2\x85line", "next\\xc2\\x85line"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
        {"", ""},
        // Valid sequences of two, three and four bytes, at both ends of each range.
        {"\xc2\xa0\xdf\xbf", "\xc2\xa0\xdf\xbf"},
        {"\xe0\xa0\x80\xe2\x82\xac\xed\x9f\xbf\xef\xbf\xbf", "\xe0\xa0\x80\xe2\x82\xac\xed\x9f\xbf\xef\xbf\xbf"},
        {"\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        // Bytes that start no sequence, alone or around valid text.
        {"help\x9b", "help\\x9b"},
        {"\xff\xc2", "\\xff\\xc2"},
        {"a\x80" "b\xbf" "c", "a\\x80b\\xbfc"},
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        // Overlong forms: of '/', of NUL and of U+07FF in three bytes, of U+FFFF in four.
        {"\xc0\xaf", "\\xc0\\xaf"},
        {"\xc1\x80", "\\xc1\\x80"},
        {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        // Surrogates (U+D800, U+DFFF) and code points beyond U+10FFFF.
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // Sequences cut short, by the end of the text or by a byte that does not continue them:
        // the bytes after the break are read afresh.
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        {"\xe2\x82" "A", "\\xe2\\x82A"},
        {"\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
        {"\xc2\n", "\\xc2\\n"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(logging::escaped(c.text), c.shown) << c.shown;
    }
}
