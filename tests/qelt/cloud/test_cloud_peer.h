#pragma once
// The test cloud (tests/peers/test_cloud.js) as a child process, its certificates (made by
// tests/peers/test_cloud_certs.sh in a scratch folder) and a capture of the cloud transport's log.
//
//     CloudCerts certs;                                  // test CA, server and client material
//     TestCloud cloud;
//     int port = cloud.start(certs.serverOptions());     // 0 when it did not start
//     auto frame = cloud.next("frame");                  // the next report of that event
//     cloud.command({{"cmd", "send"}, ...});

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cloud/wire_log.h"
#include "qelt/cloud/ws_connection.h"
#include "peer_requirement.h"
#include "ws_peer.h"

namespace qelt::test {

inline std::string const kCloudPeerDir = std::string(QELT_SOURCE_DIR) + "/tests/peers";
inline std::string const kStationSerial = "QT0000042";

// The transport's log lines while a WireLogCapture lives.
class WireLogCapture {
public:
    WireLogCapture()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
        qelt::wire::setLogger(&hook);
    }
    ~WireLogCapture() { qelt::wire::setLogger(nullptr); }
    WireLogCapture(WireLogCapture const&) = delete;
    WireLogCapture& operator=(WireLogCapture const&) = delete;

    // "<level> <text>" with level 0..3.
    std::vector<std::string> all() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }
    std::size_t count(std::string const& part) const
    {
        std::size_t n = 0;
        for (std::string const& line : all()) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool has(std::string const& part) const { return count(part) > 0; }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void hook(qelt::wire::LogLevel level, char const* format, va_list args)
    {
        char text[1024];
        std::vsnprintf(text, sizeof(text), format, args);
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(std::to_string(static_cast<int>(level)) + " " + text);
    }
};

// Certificates of a test CA in a scratch folder, removed at the end.
class CloudCerts {
public:
    CloudCerts()
    {
        char pattern[] = "/tmp/qelt-cloud-certs-XXXXXX";
        char* made = mkdtemp(pattern);
        if (made == nullptr) {
            return;
        }
        m_dir = made;
        std::string const command = "sh '" + kCloudPeerDir + "/test_cloud_certs.sh' '" + m_dir + "' '" + kStationSerial + "'";
        m_ok = std::system(command.c_str()) == 0;
    }
    ~CloudCerts()
    {
        if (!m_dir.empty()) {
            std::string const command = "rm -rf '" + m_dir + "'";
            [[maybe_unused]] int const rc = std::system(command.c_str());
        }
    }
    CloudCerts(CloudCerts const&) = delete;
    CloudCerts& operator=(CloudCerts const&) = delete;

    bool ok() const { return m_ok; }
    std::string const& dir() const { return m_dir; }
    std::string path(std::string const& name) const { return m_dir + "/" + name; }
    std::string caPath() const { return path("ca.pem"); }
    std::string clientCert() const { return path("client/" + kStationSerial + ".cert.pem"); }
    std::string clientKey() const { return path("client/" + kStationSerial + ".key.pem"); }
    // Options of the test cloud with the server certificate `name` (server, server-noip, ...),
    // asking for a client certificate of the test CA.
    nlohmann::json serverOptions(std::string const& name = "server") const
    {
        return {{"cert", path(name + ".pem")}, {"key", path(name + ".key")}, {"ca", caPath()}, {"requestCert", true}};
    }
    // The transport's settings for a link to a test cloud on 127.0.0.1:`port` with this client
    // material.
    qelt::ws::WSClientConfig linkConfig(int port) const
    {
        qelt::ws::WSClientConfig config;
        config.url = "wss://127.0.0.1:" + std::to_string(port);
        config.caPath = caPath();
        config.certPath = clientCert();
        config.keyPath = clientKey();
        return config;
    }
    // The "cloud_stream" section of a station that talks to a test cloud on 127.0.0.1:`port` with
    // this client material, retrying after 1 s.
    nlohmann::json stationSection(int port) const
    {
        return {{"address", "127.0.0.1"},   {"port", port},
                {"reconnect_timeout_sec", 1}, {"cert_chain_path", caPath()},
                {"cert_dir", path("client")}, {"private_key_dir", path("client")}};
    }

private:
    std::string m_dir;
    bool m_ok = false;
};

// Answers of the test cloud ("autoAnswer" rules) that accept the station's identification and its
// keep-alives.
inline nlohmann::json acceptingRules()
{
    return {{"identify", {{{"status", 0}, {"json", {{"data", {{"accepted", true}}}}}}}},
            {"device.keep_alive", {{{"status", 0}}}}};
}

class TestCloud {
public:
    static std::string unavailableReason() { return WsPeer::unavailableReason(); }

    TestCloud() = default;
    ~TestCloud() { stop(); }
    TestCloud(TestCloud const&) = delete;
    TestCloud& operator=(TestCloud const&) = delete;

    // Starts the cloud; its port, or 0.
    int start(nlohmann::json const& options, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return 0;
        }
        std::string const node = nodePath();
        std::string const script = kCloudPeerDir + "/test_cloud.js";
        std::string const argument = options.dump();
        pid_t const pid = fork();
        if (pid < 0) {
            return 0;
        }
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            if (chdir(kCloudPeerDir.c_str()) != 0) {
                _exit(127);
            }
            execl(node.c_str(), node.c_str(), script.c_str(), argument.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_pid = pid;
        m_in = in[1];
        m_out = out[0];
        std::optional<nlohmann::json> const listening = next("listening", timeout);
        return listening ? listening->value("port", 0) : 0;
    }

    void stop()
    {
        if (m_in >= 0) {
            ::close(m_in);
            m_in = -1;
        }
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_out >= 0) {
            ::close(m_out);
            m_out = -1;
        }
    }

    void command(nlohmann::json const& command)
    {
        std::string const line = command.dump() + "\n";
        std::size_t done = 0;
        while (m_in >= 0 && done < line.size()) {
            ssize_t const n = ::write(m_in, line.data() + done, line.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Sends a command with an id and waits until the cloud has carried it out.
    bool commandDone(nlohmann::json command, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        int const id = ++m_nextId;
        command["id"] = id;
        this->command(command);
        return next([id](nlohmann::json const& e) { return e.value("event", "") == "done" && e.value("id", 0) == id; },
                    timeout)
            .has_value();
    }

    // The next report that `match` accepts; reports it skips stay in the log (all()).
    std::optional<nlohmann::json> next(std::function<bool(nlohmann::json const&)> const& match,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            while (m_cursor < m_events.size()) {
                nlohmann::json const& e = m_events[m_cursor++];
                if (match(e)) {
                    return e;
                }
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readMore(left)) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    return std::nullopt;
                }
            }
        }
    }
    std::optional<nlohmann::json> next(std::string const& event, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return next([event](nlohmann::json const& e) { return e.value("event", "") == event; }, timeout);
    }
    // Reads whatever arrives for `period` (for checks that something did NOT happen).
    void drain(std::chrono::milliseconds period)
    {
        auto const deadline = std::chrono::steady_clock::now() + period;
        while (true) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            readMore(left);
        }
    }
    // Every report so far.
    std::deque<nlohmann::json> const& all() const { return m_events; }
    std::size_t countEvents(std::string const& event) const
    {
        std::size_t n = 0;
        for (nlohmann::json const& e : m_events) {
            n += e.value("event", "") == event ? 1 : 0;
        }
        return n;
    }

private:
    static std::string nodePath()
    {
        char const* path = std::getenv("PATH");
        std::string all = path != nullptr ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        while (start <= all.size()) {
            std::size_t end = all.find(':', start);
            if (end == std::string::npos) {
                end = all.size();
            }
            std::string const candidate = all.substr(start, end - start) + "/node";
            if (access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            start = end + 1;
        }
        return "node";
    }

    bool readMore(std::chrono::milliseconds timeout)
    {
        if (m_out < 0) {
            return false;
        }
        pollfd fd{m_out, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char chunk[65536];
        ssize_t const n = ::read(m_out, chunk, sizeof(chunk));
        if (n <= 0) {
            ::close(m_out);
            m_out = -1;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t eol;
        while ((eol = m_buffer.find('\n')) != std::string::npos) {
            std::string const line = m_buffer.substr(0, eol);
            m_buffer.erase(0, eol + 1);
            nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded()) {
                m_events.push_back(std::move(event));
            }
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_nextId = 0;
    std::string m_buffer;
    std::deque<nlohmann::json> m_events;
    std::size_t m_cursor = 0;
};

} // namespace qelt::test
