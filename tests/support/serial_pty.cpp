#include "serial_pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "stl/host_path.h"

namespace qelt::test {

SerialPty::SerialPty()
{
    plugIn();
}

SerialPty::~SerialPty()
{
    hangUp();
}

void SerialPty::plugIn()
{
    hangUp();
    char name[128] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    m_slavePath = name;
}

void SerialPty::hangUp()
{
    if (m_master >= 0) {
        ::close(m_master);
        m_master = -1;
    }
    if (m_slave >= 0) {
        ::close(m_slave);
        m_slave = -1;
    }
}

void SerialPty::send(std::vector<uint8_t> const& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size() && m_master >= 0) {
        ssize_t const n = ::write(m_master, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            throw std::runtime_error("pty write failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<uint8_t> SerialPty::receive(std::size_t count, int timeoutMs)
{
    std::vector<uint8_t> out;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count && m_master >= 0) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{m_master, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0 || (pfd.revents & POLLIN) == 0) {
            if ((pfd.revents & (POLLHUP | POLLERR)) != 0) {
                break;
            }
            continue;
        }
        uint8_t buffer[256];
        ssize_t const n = ::read(m_master, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) {
            break;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

std::vector<uint8_t> SerialPty::drain(int quietMs)
{
    std::vector<uint8_t> out;
    for (;;) {
        std::vector<uint8_t> more = receive(4096, quietMs);
        if (more.empty()) {
            return out;
        }
        out.insert(out.end(), more.begin(), more.end());
    }
}

HostRoot::HostRoot()
{
    char const* previous = std::getenv(stl::filesystem::kHostRootEnv);
    if (previous != nullptr) {
        m_hadPrevious = true;
        m_previous = previous;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "qelt-host-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_dir = pattern;
    ::setenv(stl::filesystem::kHostRootEnv, m_dir.c_str(), 1);
}

HostRoot::~HostRoot()
{
    if (m_hadPrevious) {
        ::setenv(stl::filesystem::kHostRootEnv, m_previous.c_str(), 1);
    } else {
        ::unsetenv(stl::filesystem::kHostRootEnv);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void HostRoot::link(std::string const& boardPath, std::string const& target)
{
    std::filesystem::path const at = path(boardPath);
    std::filesystem::create_directories(at.parent_path());
    std::error_code ignored;
    std::filesystem::remove(at, ignored);
    std::filesystem::create_symlink(target, at);
}

void HostRoot::unlink(std::string const& boardPath)
{
    std::error_code ignored;
    std::filesystem::remove(path(boardPath), ignored);
}

} // namespace qelt::test
