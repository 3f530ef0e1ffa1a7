#include "stl/json_file.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "log/logger.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using stl::ErrorE;
using stl::parser::SaveFaultE;
using stl::parser::SaveStepE;

// Collects the process logger's output as "<level> <message>" lines for its scope.
using LogCapture = qelt::test::LogCapture;

std::string readFile(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(fs::path const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned permissions(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The text the serialiser must produce: indent 4, no line feed at the end.
std::string fileText(json const& doc)
{
    return doc.dump(4);
}

class JsonFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qelt-json-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        stl::parser::setSaveFaultHook(nullptr);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // A fresh subdirectory, so the cases of a table do not see each other's files.
    fs::path freshDir(std::string const& name)
    {
        fs::path const dir = m_dir / name;
        fs::create_directories(dir);
        return dir;
    }

    fs::path m_dir;
};

json const kDocA = {{"device", {{"name", "A"}}}, {"version", "1.0"}};
json const kDocB = {{"device", {{"name", "B"}}}, {"version", "1.0"}};
json const kDocZ = {{"device", {{"name", "Z"}}}, {"version", "1.0"}};

// Loading takes the file when it parses, else its ".backup"; the error is that of the file itself.
TEST_F(JsonFileTest, LoadFallsBackToBackupAndReportsTheFilesOwnError)
{
    json const sentinel = {{"untouched", true}};
    struct Case {
        char const* name;
        std::optional<std::string> file;
        std::optional<std::string> backup;
        ErrorE result;
        json expected; // the document afterwards
        std::vector<std::string> logLines;
    };
    std::vector<Case> const cases = {
        {"valid", fileText(kDocA), fileText(kDocZ), ErrorE::Ok, kDocA, {}},
        {"missing_with_backup", std::nullopt, fileText(kDocZ), ErrorE::Ok, kDocZ, {"could not be open."}},
        {"broken_without_backup",
         std::string("{\"device\": "),
         std::nullopt,
         ErrorE::FormatError,
         sentinel,
         {"could not be parsed.", ".backup\" could not be open."}},
        {"empty_with_backup", std::string(), fileText(kDocZ), ErrorE::Ok, kDocZ, {"[read size: 0]"}},
        {"empty_without_backup", std::string(), std::nullopt, ErrorE::ReadError, sentinel, {"[read size: 0]"}},
        {"missing_without_backup", std::nullopt, std::nullopt, ErrorE::ItemDoesNotExist, sentinel, {}},
        {"both_broken", std::string("[1,"), std::string("nope"), ErrorE::FormatError, sentinel, {}},
        {"trailing_comma", std::string("{\"a\": 1,}"), std::nullopt, ErrorE::FormatError, sentinel, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const path = freshDir(c.name) / "config.json";
        if (c.file) {
            writeFile(path, *c.file);
        }
        if (c.backup) {
            writeFile(path.string() + ".backup", *c.backup);
        }
        json doc = sentinel;
        LogCapture log;
        EXPECT_EQ(stl::parser::JSON_load(path, doc), c.result);
        EXPECT_EQ(doc, c.expected);
        for (std::string const& line : c.logLines) {
            EXPECT_TRUE(log.has(line)) << line << "\n" << log.text();
        }
    }
}

// Anything but a regular file in place of the file is unreadable, and a FIFO is never waited on:
// loading falls back to the backup, and a save is refused.
TEST_F(JsonFileTest, NonRegularFileInPlaceOfTheFile)
{
    ::alarm(10); // an open that blocks ends this test process instead of hanging it
    struct Case {
        char const* name;
        void (*make)(fs::path const&);
    };
    Case const cases[] = {
        {"directory", [](fs::path const& p) { fs::create_directories(p / "inside"); }},
        {"fifo", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const path = freshDir(c.name) / "config.json";
        c.make(path);
        writeFile(path.string() + ".backup", fileText(kDocZ));
        json doc;
        LogCapture log;
        EXPECT_EQ(stl::parser::JSON_load(path, doc), ErrorE::Ok);
        EXPECT_EQ(doc, kDocZ);
        EXPECT_TRUE(log.has("error Config \"" + path.string() + "\" could not be read. [read size: 0]")) << log.text();
        EXPECT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::ReadError);
        EXPECT_EQ(readFile(path.string() + ".backup"), fileText(kDocZ));
        EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    }
    ::alarm(0);
}

// Where the backup step finds nothing yet (the first save) it logs no error; a file that is there
// but cannot be opened or read is still logged as an error.
TEST_F(JsonFileTest, BackupStepLogsOnlyRealFaults)
{
    ::alarm(10);
    struct Case {
        char const* name;
        void (*make)(fs::path const&);
        ErrorE backup;       // of the backup step
        ErrorE save;         // of the whole save
        char const* errorLine; // nullptr: no error line at all
    };
    Case const cases[] = {
        {"nothing", [](fs::path const&) {}, ErrorE::ItemDoesNotExist, ErrorE::Ok, nullptr},
        {"dangling_link", [](fs::path const& p) { fs::create_symlink(p.parent_path() / "gone", p); },
         ErrorE::ItemDoesNotExist, ErrorE::Ok, "could not be open."},
        {"link_loop", [](fs::path const& p) { fs::create_symlink(p.filename(), p); }, ErrorE::ItemDoesNotExist,
         ErrorE::Ok, "could not be open."},
        {"fifo", [](fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, ErrorE::ReadError,
         ErrorE::ReadError, "could not be read."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const path = freshDir(c.name) / "config.json";
        c.make(path);
        LogCapture log;
        EXPECT_EQ(stl::parser::JSON_backup_create(path), c.backup);
        EXPECT_EQ(stl::parser::JSON_save(path, kDocA), c.save);
        std::size_t errors = 0;
        for (LogCapture::Entry const& entry : log.entries()) {
            errors += entry.level >= spdlog::level::err ? 1 : 0;
        }
        if (c.errorLine == nullptr) {
            EXPECT_EQ(errors, 0u) << log.text();
        } else {
            EXPECT_GT(errors, 0u) << log.text();
            EXPECT_TRUE(log.has("error Config \"" + path.string() + "\" " + c.errorLine)) << log.text();
        }
        if (c.save == ErrorE::Ok) {
            EXPECT_EQ(readFile(path), fileText(kDocA));
        }
        EXPECT_FALSE(fs::exists(path.string() + ".backup"));
    }
    ::alarm(0);
}

// A symbolic link at the backup or the temporary file is removed with an error line, never followed:
// the file it points to (outside the folder) keeps its bytes and mode, a missing one is not created,
// and the save completes.
TEST_F(JsonFileTest, LinkAtBackupOrTemporaryIsNotFollowed)
{
    struct Case {
        char const* name;
        char const* suffix;
        bool targetExists;
    };
    Case const cases[] = {
        {"backup_to_file", ".backup", true},
        {"backup_dangling", ".backup", false},
        {"temp_to_file", ".tmp", true},
        {"temp_dangling", ".tmp", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const outside = freshDir(std::string(c.name) + "_outside") / "victim";
        fs::path const path = freshDir(c.name) / "config.json";
        ASSERT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::Ok);
        if (c.targetExists) {
            writeFile(outside, "precious");
            ::chmod(outside.c_str(), 0644);
        }
        std::string const link = path.string() + c.suffix;
        fs::remove(link);
        fs::create_symlink(outside, link);

        LogCapture log;
        EXPECT_EQ(stl::parser::JSON_save(path, kDocB), ErrorE::Ok);
        EXPECT_TRUE(log.has("error File \"" + link + "\" is a symbolic link")) << log.text();
        if (c.targetExists) {
            EXPECT_EQ(readFile(outside), "precious");
            EXPECT_EQ(permissions(outside), 0644u);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        }
        EXPECT_EQ(readFile(path), fileText(kDocB));
        EXPECT_FALSE(fs::is_symlink(path.string() + ".backup"));
        EXPECT_EQ(readFile(path.string() + ".backup"), fileText(kDocA));
        EXPECT_FALSE(fs::exists(fs::symlink_status(path.string() + ".tmp")));
    }
}

// Files are written with an indent of 4, keys ascending at every level, UTF-8 unchanged, no final line feed.
TEST_F(JsonFileTest, SaveWritesIndentedSortedText)
{
    fs::path const path = m_dir / "config.json";
    ASSERT_EQ(stl::parser::JSON_save(path, json{{"a", 1}}), ErrorE::Ok);
    EXPECT_EQ(readFile(path), "{\n    \"a\": 1\n}");

    json doc = json::object();
    doc["z"] = {{"b", 2}, {"a", "\xc3\xbc"}};
    doc["a"] = json::array({1});
    ASSERT_EQ(stl::parser::JSON_save(path, doc), ErrorE::Ok);
    EXPECT_EQ(readFile(path), "{\n"
                              "    \"a\": [\n"
                              "        1\n"
                              "    ],\n"
                              "    \"z\": {\n"
                              "        \"a\": \"\xc3\xbc\",\n"
                              "        \"b\": 2\n"
                              "    }\n"
                              "}");
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// Each save first copies the current document to ".backup": after A then B the file holds B, the backup A.
TEST_F(JsonFileTest, BackupHoldsThePreviousDocument)
{
    fs::path const path = m_dir / "config.json";
    ASSERT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::Ok);
    EXPECT_FALSE(fs::exists(path.string() + ".backup")) << "the first save has no current file to copy";
    ASSERT_EQ(stl::parser::JSON_save(path, kDocB), ErrorE::Ok);
    EXPECT_EQ(readFile(path), fileText(kDocB));
    EXPECT_EQ(readFile(path.string() + ".backup"), fileText(kDocA));
}

// A save of the document the file already holds writes nothing: the file keeps its inode and time,
// and the backup still holds the document before it. A file with the same text but readable by
// others is written again, owner-only.
TEST_F(JsonFileTest, SameDocumentWritesNothing)
{
    fs::path const path = m_dir / "config.json";
    std::string const backup = path.string() + ".backup";
    ASSERT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::Ok);
    ASSERT_EQ(stl::parser::JSON_save(path, kDocB), ErrorE::Ok);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // a document equal to B built another way
    json const sameAsB = json::parse(fileText(kDocB));
    ASSERT_EQ(stl::parser::JSON_save(path, sameAsB), ErrorE::Ok);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(readFile(backup), fileText(kDocA));
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(stl::parser::JSON_save(path, kDocB), ErrorE::Ok);
    EXPECT_EQ(permissions(path), 0600u);
    EXPECT_EQ(readFile(path), fileText(kDocB));
}

// A current file that does not parse is never copied over the backup, which may be the last good copy.
TEST_F(JsonFileTest, BrokenCurrentFileLeavesTheBackupAlone)
{
    for (std::string const& broken : {std::string("{\"device\": {\"na"), std::string()}) {
        SCOPED_TRACE(broken.empty() ? "empty" : "torn");
        fs::path const path = freshDir(broken.empty() ? "empty" : "torn") / "config.json";
        writeFile(path, broken);
        writeFile(path.string() + ".backup", fileText(kDocA));
        EXPECT_EQ(stl::parser::JSON_backup_create(path), ErrorE::FormatError);
        ASSERT_EQ(stl::parser::JSON_save(path, kDocB), ErrorE::Ok);
        EXPECT_EQ(readFile(path), fileText(kDocB));
        EXPECT_EQ(readFile(path.string() + ".backup"), fileText(kDocA));
    }
}

// The configuration holds secrets: file, backup and temporary file are owner-only (0600), also when they existed with wider modes.
TEST_F(JsonFileTest, FilesAreOwnerOnly)
{
    mode_t const saved = ::umask(0);
    fs::path const path = m_dir / "config.json";
    std::string const backup = path.string() + ".backup";
    std::string const temp = path.string() + ".tmp";

    ASSERT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::Ok);
    EXPECT_EQ(permissions(path), 0600u);
    ASSERT_EQ(stl::parser::JSON_save(path, kDocB), ErrorE::Ok);
    EXPECT_EQ(permissions(path), 0600u);
    EXPECT_EQ(permissions(backup), 0600u);

    // Files left by older firmware with group and world read access.
    ::chmod(path.c_str(), 0644);
    ::chmod(backup.c_str(), 0664);
    writeFile(temp, "left over");
    ::chmod(temp.c_str(), 0644);
    stl::parser::setSaveFaultHook([](SaveStepE step) { return step == SaveStepE::Rename ? SaveFaultE::Crash : SaveFaultE::None; });
    EXPECT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::OperationCanceled);
    EXPECT_EQ(permissions(temp), 0600u);
    EXPECT_EQ(permissions(backup), 0600u);
    stl::parser::setSaveFaultHook(nullptr);
    ASSERT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::Ok);
    EXPECT_EQ(permissions(path), 0600u);
    ::umask(saved);
}

// A document that cannot be serialised (invalid UTF-8) fails with UnknownError and leaves the file as it was.
TEST_F(JsonFileTest, InvalidUtf8FailsWithoutTouchingTheFile)
{
    fs::path const path = m_dir / "config.json";
    ASSERT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::Ok);
    LogCapture log;
    EXPECT_EQ(stl::parser::JSON_save(path, json{{"name", "\xff\xfe"}}), ErrorE::UnknownError);
    EXPECT_TRUE(log.has("could not be dumped!"));
    EXPECT_EQ(readFile(path), fileText(kDocA));
    EXPECT_EQ(readFile(path.string() + ".backup"), fileText(kDocA));
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// A backup that cannot be written is a failed save, and a temporary file that cannot be created too; the file stays as it was.
TEST_F(JsonFileTest, UnwritableBackupOrTemporaryFailsTheSave)
{
    struct Case {
        char const* name;
        char const* blockedSuffix; // made a directory, so it cannot be opened as a file
        char const* logLine;
    };
    Case const cases[] = {
        {"backup", ".backup", ".backup\" not open!"},
        {"temp", ".tmp", ".tmp\" not open! errno="},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path const path = freshDir(c.name) / "config.json";
        ASSERT_EQ(stl::parser::JSON_save(path, kDocA), ErrorE::Ok);
        fs::remove(path.string() + c.blockedSuffix);
        fs::create_directories(path.string() + c.blockedSuffix + "/inside");
        LogCapture log;
        EXPECT_EQ(stl::parser::JSON_save(path, kDocB), ErrorE::PermissionError);
        EXPECT_TRUE(log.has(c.logLine)) << log.text();
        EXPECT_EQ(readFile(path), fileText(kDocA));
    }
}

SaveStepE s_faultStep = SaveStepE::BackupWrite;
SaveFaultE s_faultKind = SaveFaultE::None;

SaveFaultE injectFault(SaveStepE step)
{
    return step == s_faultStep ? s_faultKind : SaveFaultE::None;
}

// Whatever step of a save fails or is cut short by a crash, what loads afterwards is the old or the new
// document (never nothing while a good copy existed), and the next save succeeds.
TEST_F(JsonFileTest, FaultAtAnyStepLeavesOldOrNewDocument)
{
    SaveStepE const steps[] = {SaveStepE::BackupWrite, SaveStepE::TempWrite, SaveStepE::TempSync, SaveStepE::Rename,
                               SaveStepE::DirectorySync};
    char const* const stepNames[] = {"backup_write", "temp_write", "temp_sync", "rename", "directory_sync"};
    int caseNo = 0;
    for (bool const currentIsGood : {true, false}) {
        for (SaveStepE const step : steps) {
            for (SaveFaultE const kind : {SaveFaultE::Fail, SaveFaultE::Crash}) {
                std::string const name = std::string(currentIsGood ? "good_" : "torn_") +
                    stepNames[static_cast<int>(step)] + (kind == SaveFaultE::Fail ? "_fail" : "_crash");
                SCOPED_TRACE(name);
                fs::path const path = freshDir(std::to_string(caseNo++)) / "config.json";
                std::string const backup = path.string() + ".backup";
                std::string const temp = path.string() + ".tmp";
                // Good start: A current, an older Z as backup. Torn start: a broken current file
                // and A as the one good copy, in its backup.
                writeFile(path, currentIsGood ? fileText(kDocA) : std::string("{\"device\": {\"name\": \"A"));
                writeFile(backup, fileText(currentIsGood ? kDocZ : kDocA));

                // A broken current file is not copied, so the backup step is never reached.
                bool const reached = currentIsGood || step != SaveStepE::BackupWrite;
                bool const renamed = !reached || step == SaveStepE::DirectorySync;
                ErrorE expected = ErrorE::Ok;
                if (reached && kind == SaveFaultE::Crash) {
                    expected = ErrorE::OperationCanceled;
                } else if (reached && !renamed) {
                    expected = ErrorE::WriteError;
                }

                s_faultStep = step;
                s_faultKind = kind;
                stl::parser::setSaveFaultHook(&injectFault);
                EXPECT_EQ(stl::parser::JSON_save(path, kDocB), expected);
                stl::parser::setSaveFaultHook(nullptr);

                json loaded;
                ASSERT_EQ(stl::parser::JSON_load(path, loaded), ErrorE::Ok);
                EXPECT_EQ(loaded, renamed ? kDocB : kDocA);
                // A failed save removes its temporary file; a crash after writing it leaves it.
                bool const tempLeft = reached && kind == SaveFaultE::Crash &&
                    (step == SaveStepE::TempWrite || step == SaveStepE::TempSync || step == SaveStepE::Rename);
                EXPECT_EQ(fs::exists(temp), tempLeft);
                if (currentIsGood && step != SaveStepE::BackupWrite) {
                    EXPECT_EQ(readFile(backup), fileText(kDocA));
                }
                // The backup is replaced like the file itself: cut short while it is written, the
                // previous backup is still there whole.
                if (currentIsGood && step == SaveStepE::BackupWrite) {
                    EXPECT_EQ(readFile(backup), fileText(kDocZ));
                }
                if (!currentIsGood) {
                    EXPECT_EQ(readFile(backup), fileText(kDocA));
                }

                // What a crash left behind does not stand in the way of the next save.
                ASSERT_EQ(stl::parser::JSON_save(path, kDocB), ErrorE::Ok);
                EXPECT_EQ(readFile(path), fileText(kDocB));
                EXPECT_FALSE(fs::exists(temp));
                EXPECT_FALSE(fs::exists(backup + ".tmp"));
                json fromBackup;
                ASSERT_EQ(stl::parser::JSON_load(backup, fromBackup), ErrorE::Ok);
            }
        }
    }
}

// A path without "/" is synced in the working directory, and the save succeeds there.
TEST_F(JsonFileTest, RelativePathWithoutDirectory)
{
    fs::path const saved = fs::current_path();
    fs::current_path(m_dir);
    EXPECT_EQ(stl::parser::JSON_save("config.json", kDocA), ErrorE::Ok);
    json loaded;
    EXPECT_EQ(stl::parser::JSON_load("config.json", loaded), ErrorE::Ok);
    fs::current_path(saved);
    EXPECT_EQ(loaded, kDocA);
    EXPECT_EQ(readFile(m_dir / "config.json"), fileText(kDocA));
}

// The compact text form has no blanks, sorted keys and UTF-8 unchanged.
TEST(JsonToString, CompactText)
{
    json doc = json::object();
    doc["b"] = 1;
    doc["a"] = "\xc3\xbc";
    stl::String const text = stl::string::toString(doc);
    EXPECT_STREQ(text.c_str(), "{\"a\":\"\xc3\xbc\",\"b\":1}");
}

} // namespace
