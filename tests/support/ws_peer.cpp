#include "ws_peer.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qelt::test {

namespace {

std::string const kPeerDir = std::string(QELT_SOURCE_DIR) + "/tests/peers";

std::string nodePath()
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
    return {};
}

} // namespace

std::string WsPeer::unavailableReason()
{
    if (nodePath().empty()) {
        return "node is not on PATH (scripts/setup.sh installs it)";
    }
    if (access((kPeerDir + "/node_modules/ws/package.json").c_str(), R_OK) != 0) {
        return "tests/peers/node_modules is missing: run 'npm ci' in tests/peers (scripts/setup.sh does)";
    }
    return {};
}

WsPeer::~WsPeer()
{
    if (m_in >= 0) {
        ::close(m_in);
    }
    if (m_out >= 0) {
        ::close(m_out);
    }
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}

bool WsPeer::_spawn(std::string const& script, std::string const& argument)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::string const node = nodePath();
    if (node.empty() || m_pid > 0) {
        return false;
    }
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    std::string const path = kPeerDir + "/" + script;
    pid_t const pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (chdir(kPeerDir.c_str()) != 0) {
            _exit(127);
        }
        if (argument.empty()) {
            execl(node.c_str(), node.c_str(), path.c_str(), static_cast<char*>(nullptr));
        } else {
            execl(node.c_str(), node.c_str(), path.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_pid = pid;
    m_in = in[1];
    m_out = out[0];
    return true;
}

bool WsPeer::connect(std::string const& url, std::chrono::milliseconds timeout)
{
    if (!_spawn("ws_client.js", url)) {
        return false;
    }
    std::optional<std::string> const first = _line(timeout);
    return first && *first == "OPEN";
}

int WsPeer::serve(std::chrono::milliseconds timeout)
{
    if (!_spawn("ws_server.js", "")) {
        return 0;
    }
    std::optional<std::string> const first = _line(timeout);
    if (!first || first->rfind("LISTENING ", 0) != 0) {
        return 0;
    }
    return std::atoi(first->c_str() + 10);
}

bool WsPeer::waitOpen(std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        std::optional<std::string> const line = _line(left);
        if (!line) {
            return false;
        }
        if (*line == "OPEN") {
            return true;
        }
    }
}

void WsPeer::send(std::string const& text)
{
    std::string const line = text + "\n";
    std::size_t done = 0;
    while (m_in >= 0 && done < line.size()) {
        ssize_t const n = ::write(m_in, line.data() + done, line.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void WsPeer::close() { send("!close"); }

void WsPeer::pause() { send("!pause"); }

std::optional<std::string> WsPeer::_line(std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::size_t const eol = m_buffer.find('\n');
        if (eol != std::string::npos) {
            std::string line = m_buffer.substr(0, eol);
            m_buffer.erase(0, eol + 1);
            return line;
        }
        if (m_ended) {
            return std::nullopt;
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd fd{m_out, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        std::vector<char> chunk(1 << 16);
        ssize_t const n = ::read(m_out, chunk.data(), chunk.size());
        if (n <= 0) {
            m_ended = true;
            continue;
        }
        m_buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

std::optional<std::string> WsPeer::nextFrame(std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::optional<std::string> line = _line(left.count() > 0 ? left : std::chrono::milliseconds(0));
        if (!line) {
            return std::nullopt;
        }
        if (line->rfind("MSG ", 0) == 0) {
            return line->substr(4);
        }
        if (line->rfind("CLOSE ", 0) == 0) {
            m_closeCode = std::atoi(line->c_str() + 6);
            return std::nullopt;
        }
        if (line->rfind("ERROR", 0) == 0) {
            return std::nullopt;
        }
    }
}

std::optional<std::string> WsPeer::nextFrameWith(std::string const& part, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        std::optional<std::string> frame = nextFrame(left);
        if (!frame || frame->find(part) != std::string::npos) {
            return frame;
        }
    }
}

int WsPeer::closed(std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (m_closeCode < 0) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        std::optional<std::string> const line = _line(left);
        if (!line) {
            break;
        }
        if (line->rfind("CLOSE ", 0) == 0) {
            m_closeCode = std::atoi(line->c_str() + 6);
        }
    }
    return m_closeCode;
}

} // namespace qelt::test
