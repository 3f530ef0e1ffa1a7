// The OS reboot procedure as far as a test may run it: QELT_ALLOW_REBOOT is never set here, so the
// procedure logs, records its reason and flushes the file systems, and stops before reboot(2).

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
    std::string reason() const
    {
        std::ifstream in(m_dir / qelt::kRebootReasonPath);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    fs::path m_dir;
    fs::path m_previous;
};

// The request logs its reason at warning and records it beside the running marker (so the next
// start knows it was commanded); without the permission nothing else happens and no error is
// logged. A null reason is logged and recorded as an empty text.
TEST_F(OsRebootTest, LogsAndRecordsReasonWithoutRebooting)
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
        EXPECT_EQ(reason(), c.text);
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
    EXPECT_EQ(reason(), "cloud-wire reboot command");
}

} // namespace
