#pragma once
// The station binary started as a child process, as its supervisor sees it:
//
//     qelt::test::StationProcess station({"--db", "x.db"});
//     ASSERT_TRUE(station.waitForOut(qelt::test::kStationReadyText));
//     station.signal(SIGTERM);
//     EXPECT_EQ(station.waitExit(), 0);
//
// It runs in a temporary working directory of its own, with QELT_HOST_ROOT pointing at a temporary
// scratch tree; standard output and standard error are collected through pipes. Both directories
// are removed, and a child still running is killed, when the object ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qelt::test {

// Logged once the platform library has started.
inline constexpr char kStationReadyText[] = "[Main] Required libraries initialized";

// Every wait for the child is bounded by this unless a wait names its own limit; generous for
// sanitizer builds on a busy machine.
inline constexpr std::chrono::seconds kStationWaitLimit{20};

class StationProcess {
public:
    // Fills the working directory and the host root before the child starts (files a previous
    // run left, for example).
    using Prepare = std::function<void(std::filesystem::path const& workDir, std::filesystem::path const& hostRoot)>;

    // Where and how the child runs beyond the defaults.
    struct Options {
        // Environment entries that replace inherited ones and the test defaults ("NAME=value").
        std::vector<std::string> environment;
        // A network namespace (a path under /run/netns) the child enters before it starts; the
        // child is then also killed when the test process ends, whatever way it ends.
        std::string networkNamespace;
    };

    explicit StationProcess(std::vector<std::string> const& args, Prepare const& prepare = {});
    StationProcess(std::vector<std::string> const& args, Prepare const& prepare, Options const& options);
    StationProcess(StationProcess const&) = delete;
    StationProcess& operator=(StationProcess const&) = delete;
    ~StationProcess();

    pid_t pid() const { return m_pid; }
    std::filesystem::path workDir() const { return m_dir / "work"; }
    std::filesystem::path hostRoot() const { return m_dir / "host"; }
    std::string const& out() const { return m_outText; }
    std::string const& err() const { return m_errText; }

    // Collects whatever output is waiting, without waiting for more: a long-running child that
    // nobody waits on must not block on a full pipe.
    void drain();

    // Sends `sig` to the child (a failure is a test failure).
    void signal(int sig);

    // Reads output until `text` appears on standard output (standard error); false when the limit
    // passes first or both pipes close without it.
    bool waitForOut(std::string const& text, std::chrono::milliseconds limit = kStationWaitLimit);
    bool waitForErr(std::string const& text, std::chrono::milliseconds limit = kStationWaitLimit);

    // Waits for the end of the child, collecting its remaining output; the exit status, or -1 when
    // it did not exit normally within the limit (a signal death gives 128 + the signal).
    int waitExit(std::chrono::seconds limit = kStationWaitLimit);

    // Stops the child (SIGSTOP) and waits until the kernel reports it stopped.
    bool stopAndWait();

    // The signals the running child ignores, as the kernel reports them ("SigIgn" of its status):
    // bit N - 1 stands for signal N.
    uint64_t ignoredSignals() const;

private:
    bool waitFor(std::string const& buffer, std::string const& text, std::chrono::milliseconds limit);
    bool pump(std::chrono::steady_clock::time_point deadline);

    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
};

} // namespace qelt::test
