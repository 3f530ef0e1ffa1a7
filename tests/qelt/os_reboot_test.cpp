// The OS reboot procedure as far as a test may run it: QELT_ALLOW_REBOOT is never set here, so the
// procedure logs its reason and stops before it records the reason or calls reboot(2).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "qelt/os_reboot.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

class OsRebootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::unsetenv("QELT_ALLOW_REBOOT");
        char tmpl[] = "/tmp/reboot-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_previous = fs::current_path();
        fs::current_path(m_dir);
    }
    void TearDown() override
    {
        fs::current_path(m_previous);
        fs::remove_all(m_dir);
    }
    bool reasonRecorded() const { return fs::exists(fs::symlink_status(m_dir / qelt::kRebootReasonPath)); }
    fs::path m_dir;
    fs::path m_previous;
};

// The request logs its reason at warning; without the permission nothing else happens, no error
// is logged and no reason is left behind (a later crash of this run is no commanded reboot). A
// null reason is logged as an empty text.
TEST_F(OsRebootTest, LogsReasonAndRecordsNothingWithoutRebooting)
{
    struct Case {
        char const* reason;
        std::string text;
    };
    Case const cases[] = {{"OCPP 1.6 Hard reset", "OCPP 1.6 Hard reset"}, {nullptr, ""}};
    for (Case const& c : cases) {
        qelt::test::LogCapture log(spdlog::level::debug);
        qelt::runOsReboot(c.reason, 0);
        EXPECT_EQ(log.countMessage("Rebooting OS via reboot(2): " + c.text), 1u) << log.text();
        EXPECT_TRUE(log.hasMessage("[System] Reboot requested; not performed (QELT_ALLOW_REBOOT is not \"1\")"));
        EXPECT_EQ(log.count("error"), 0u) << log.text();
        EXPECT_FALSE(reasonRecorded());
    }
}

// A scheduled reboot answers at once and runs its procedure after the delay.
TEST_F(OsRebootTest, ScheduledAfterDelay)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    qelt::scheduleOsReboot("cloud-wire reboot command", 1);
    EXPECT_EQ(log.count("Rebooting OS"), 0u);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!log.has("not performed") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(log.hasMessage("Rebooting OS via reboot(2): cloud-wire reboot command"));
    EXPECT_FALSE(reasonRecorded());
}

} // namespace
