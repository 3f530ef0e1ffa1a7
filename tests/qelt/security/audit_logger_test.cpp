// The audit log's set-up: directory, file, append at start, a second init, a blocked directory.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "qelt/security/audit_logger.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using qelt::security::AuditLogger;

class AuditLoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/audit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

// A missing directory is created with its parents and an empty owner-only "audit.log" in it; a
// second init changes nothing.
TEST_F(AuditLoggerTest, CreatesDirectoryAndFileOnce)
{
    qelt::test::LogCapture log;
    std::string const dir = (m_dir / "data/logs/audit").string();
    ASSERT_TRUE(AuditLogger::instance().init(dir, 10485760, 5));
    fs::path const file = dir + "/audit.log";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(log.hasMessage("[AuditLogger] Initialized — writing to " + file.string()));
    auto const first = AuditLogger::instance().logger();
    EXPECT_TRUE(AuditLogger::instance().init((m_dir / "other").string(), 1, 1));
    EXPECT_EQ(AuditLogger::instance().logger(), first);
    EXPECT_FALSE(fs::exists(m_dir / "other"));
}

// An existing "audit.log" is opened for appending: neither truncated nor rotated at start; records
// hold only their text.
TEST_F(AuditLoggerTest, AppendsToExistingFile)
{
    std::ofstream(m_dir / "audit.log") << "earlier record\n";
    ASSERT_TRUE(AuditLogger::instance().init(m_dir.string(), 10485760, 5));
    AuditLogger::instance().logger()->info("new record");
    std::ifstream in(m_dir / "audit.log");
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "earlier record\nnew record\n");
    EXPECT_FALSE(fs::exists(m_dir / "audit.1.log"));
}

// A plain file where the directory should be: the error is logged and init fails.
TEST_F(AuditLoggerTest, BlockedDirectoryFails)
{
    qelt::test::LogCapture log;
    std::ofstream(m_dir / "logs") << "x";
    EXPECT_FALSE(AuditLogger::instance().init((m_dir / "logs/audit").string(), 10485760, 5));
    EXPECT_FALSE(AuditLogger::instance().initialized());
    EXPECT_TRUE(log.has("[AuditLogger] Cannot create log directory"));
}

} // namespace
