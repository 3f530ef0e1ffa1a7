// The station process started as the README's run command starts it on a first start: the real
// binary in a scratch working directory with the configuration the run script writes, one
// simulated AC charging point. It must show the point registered and idle, and stop with status 0
// on SIGINT.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWaitLimit{20};

// The configuration between the run script's "cat > config.json <<'JSON'" and "JSON" lines.
std::string runScriptConfig()
{
    std::ifstream script(std::string(QELT_SOURCE_DIR) + "/scripts/run.sh");
    std::string line;
    std::string text;
    bool inside = false;
    while (std::getline(script, line)) {
        if (inside && line == "JSON") {
            break;
        }
        if (inside) {
            text += line + "\n";
        }
        if (line.find("cat > config.json <<'JSON'") != std::string::npos) {
            inside = true;
        }
    }
    return text;
}

class Station {
public:
    Station()
    {
        std::string pattern = (fs::temp_directory_path() / "qelt-sim-station-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        m_dir = pattern;
        fs::create_directories(m_dir / "work");
        fs::create_directories(m_dir / "host");
    }
    ~Station()
    {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    fs::path work() const { return m_dir / "work"; }
    std::string const& output() const { return m_text; }

    void start()
    {
        std::vector<std::string> env;
        for (char** item = environ; *item != nullptr; ++item) {
            if (std::string(*item).rfind("QELT_HOST_ROOT=", 0) != 0) {
                env.emplace_back(*item);
            }
        }
        env.push_back("QELT_HOST_ROOT=" + (m_dir / "host").string());
        // A free port for the HTTP API: other stations may run beside this one.
        if (std::getenv("QELT_HTTP_PORT") == nullptr) {
            env.push_back("QELT_HTTP_PORT=0");
        }
        std::vector<char*> envp;
        for (std::string& item : env) {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);
        std::string const workDir = work().string();
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::dup2(pipeFds[1], STDERR_FILENO);
            if (::chdir(workDir.c_str()) != 0) {
                ::_exit(127);
            }
            // Only async-signal-safe calls between fork and exec.
            ::execle(QELT_STATION_BIN, QELT_STATION_BIN, "--config", "./config.json", "--db", "./database",
                     static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        m_out = pipeFds[0];
        ASSERT_GT(m_pid, 0);
    }

    // Reads the output until `text` appears; false when the limit passes or the output ends.
    bool waitFor(std::string const& text)
    {
        auto const deadline = Clock::now() + kWaitLimit;
        while (m_text.find(text) == std::string::npos) {
            if (m_out < 0 || Clock::now() >= deadline) {
                return false;
            }
            pollfd fd{m_out, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0) {
                char chunk[4096];
                ssize_t const got = ::read(m_out, chunk, sizeof(chunk));
                if (got <= 0) {
                    ::close(m_out);
                    m_out = -1;
                } else {
                    m_text.append(chunk, static_cast<std::size_t>(got));
                }
            }
        }
        return true;
    }

    // The exit status, -1 when the process did not end normally within the limit.
    int waitExit()
    {
        auto const deadline = Clock::now() + kWaitLimit;
        while (Clock::now() < deadline) {
            waitFor("\x01never\x01");
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        return -1;
    }

    void interrupt() { ASSERT_EQ(::kill(m_pid, SIGINT), 0); }

private:
    fs::path m_dir;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_out = -1;
    std::string m_text;
};

// The run script's first-start configuration brings up one simulated AC point: the log shows it
// registered with the core and idle; SIGINT ends the station with status 0 and the configuration
// still holds the point.
TEST(SimulatedStation, RunConfigurationShowsTheSimulatedPointAndStopsCleanly)
{
    std::string const config = runScriptConfig();
    nlohmann::json const document = nlohmann::json::parse(config);
    ASSERT_EQ(document.at("charging_points").size(), 1u);
    nlohmann::json const entry = document["charging_points"][0];
    std::string const id = std::to_string(entry.at("internal_id").get<uint32_t>());

    Station station;
    std::ofstream(station.work() / "config.json") << config;
    station.start();
    ASSERT_TRUE(station.waitFor("[GeneralCPManager] Registered CP " + id + " (ac)")) << station.output();
    ASSERT_TRUE(station.waitFor("[Simulator] Simulated charging point " + id + " (" + entry.at("name").get<std::string>() +
                                ") registered: idle, vehicle not_connected"))
        << station.output();
    ASSERT_TRUE(station.waitFor("SimulatorManager tick thread started")) << station.output();

    station.interrupt();
    EXPECT_EQ(station.waitExit(), 0) << station.output();
    EXPECT_NE(station.output().find("SimulatorManager stopped"), std::string::npos);
    EXPECT_EQ(station.output().find("[erro]"), std::string::npos) << station.output();

    std::ifstream saved(station.work() / "config.json");
    nlohmann::json const after = nlohmann::json::parse(saved);
    ASSERT_EQ(after.at("charging_points").size(), 1u);
    EXPECT_EQ(after["charging_points"][0]["internal_id"], entry["internal_id"]);
    EXPECT_TRUE(fs::exists(station.work() / "database"));
}

} // namespace
