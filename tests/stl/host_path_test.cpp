#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "stl/host_path.h"
#include "stl/stream.h"

namespace {

namespace fs = std::filesystem;
using stl::filesystem::hostPath;
using stl::filesystem::hostRoot;

// Sets QELT_HOST_ROOT for one test and restores the environment afterwards.
class HostPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char const* old = std::getenv("QELT_HOST_ROOT");
        m_hadRoot = old != nullptr;
        m_oldRoot = m_hadRoot ? old : "";
    }

    void TearDown() override
    {
        if (m_hadRoot) {
            ::setenv("QELT_HOST_ROOT", m_oldRoot.c_str(), 1);
        } else {
            ::unsetenv("QELT_HOST_ROOT");
        }
    }

    bool m_hadRoot = false;
    std::string m_oldRoot;
};

// Without a root, or with an empty one, board paths are the real paths.
TEST_F(HostPathTest, NoRootKeepsRealPaths)
{
    ::unsetenv("QELT_HOST_ROOT");
    EXPECT_EQ(hostRoot(), "");
    EXPECT_EQ(hostPath("/proc/device-tree/model"), "/proc/device-tree/model");
    ::setenv("QELT_HOST_ROOT", "", 1);
    EXPECT_EQ(hostPath("/data/logs/audit"), "/data/logs/audit");
    ::setenv("QELT_HOST_ROOT", "/", 1);
    EXPECT_EQ(hostRoot(), "");
    EXPECT_EQ(hostPath("/etc/qelt/platform"), "/etc/qelt/platform");
}

// With a root, every absolute board path lies under it; relative paths stay in the working
// directory; a path already under the root is not mapped twice.
TEST_F(HostPathTest, RootPrefixesAbsolutePaths)
{
    struct Case {
        char const* root;
        char const* path;
        char const* expected;
    };
    Case const cases[] = {
        {"/tmp/scratch", "/proc/device-tree/model", "/tmp/scratch/proc/device-tree/model"},
        {"/tmp/scratch/", "/data", "/tmp/scratch/data"},
        {"/tmp/scratch//", "/etc/qelt/machine_model", "/tmp/scratch/etc/qelt/machine_model"},
        {"/tmp/scratch", "/", "/tmp/scratch/"},
        {"/tmp/scratch", "/home/device-manager/x", "/tmp/scratch/home/device-manager/x"},
        {"/tmp/scratch", "incident_spool.jsonl", "incident_spool.jsonl"},
        {"/tmp/scratch", "./config.json", "./config.json"},
        {"/tmp/scratch", "", ""},
        {"/tmp/scratch", "/tmp/scratch/sys/class", "/tmp/scratch/sys/class"},
        {"/tmp/scratch", "/tmp/scratch", "/tmp/scratch"},
        {"/tmp/scratch", "/tmp/scratchpad/x", "/tmp/scratch/tmp/scratchpad/x"},
        {"relative-root", "/run/cooling/status.json", "relative-root/run/cooling/status.json"},
    };
    for (Case const& c : cases) {
        ::setenv("QELT_HOST_ROOT", c.root, 1);
        EXPECT_EQ(hostPath(c.path), c.expected) << c.root << " + " << c.path;
        EXPECT_EQ(hostPath(std::string(c.path)), c.expected) << c.root << " + " << c.path;
        EXPECT_EQ(hostPath(fs::path(c.path)), c.expected) << c.root << " + " << c.path;
        EXPECT_EQ(hostPath(stl::String(c.path)), c.expected) << c.root << " + " << c.path;
    }
}

// The root is read at every call, so a change of the variable takes effect at once.
TEST_F(HostPathTest, RootIsReadAtEveryCall)
{
    ::setenv("QELT_HOST_ROOT", "/a", 1);
    EXPECT_EQ(hostPath("/dev/i2c-0"), "/a/dev/i2c-0");
    ::setenv("QELT_HOST_ROOT", "/b", 1);
    EXPECT_EQ(hostPath("/dev/i2c-0"), "/b/dev/i2c-0");
}

// A file of a scratch tree is reached through its board path.
TEST_F(HostPathTest, BoardFileIsReadFromScratchTree)
{
    std::string pattern = (fs::temp_directory_path() / "qelt-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path const root = pattern;
    fs::create_directories(root / "proc/device-tree");
    {
        std::ofstream(root / "proc/device-tree/model") << "Compute Module 5 Rev 1.0";
    }
    ::setenv("QELT_HOST_ROOT", root.c_str(), 1);
    stl::stream::FStream model(hostPath("/proc/device-tree/model"), stl::stream::FStream::Read);
    ASSERT_TRUE(model.isOpen());
    EXPECT_EQ(stl::stream::loadString(model), "Compute Module 5 Rev 1.0");
    model.close();
    fs::remove_all(root);
}

} // namespace
