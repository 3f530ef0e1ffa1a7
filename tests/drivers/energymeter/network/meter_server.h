#pragma once
// A network meter on 127.0.0.1 (ephemeral port) for the network-meter tests: a cpp-httplib
// server answering "/status" and "/rpc/EM.GetStatus" with the body and status the test sets;
// plus a listener that takes connections and never answers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "stl/network/network_address.h"

namespace metertest {

class MeterServer {
public:
    MeterServer()
    {
        auto handler = [this](httplib::Request const& req, httplib::Response& res) {
            if (m_slowMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(m_slowMs.load()));
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_paths.push_back(req.path + (req.has_param("id") ? "?id=" + req.get_param_value("id") : ""));
            res.status = m_status;
            res.set_content(m_body, "application/json");
        };
        m_server.Get("/status", handler);
        m_server.Get("/rpc/EM.GetStatus", handler);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~MeterServer()
    {
        m_server.stop();
        m_thread.join();
    }
    void answer(std::string body, int status = 200)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_body = std::move(body);
        m_status = status;
    }
    // Each answer waits this long first [ms].
    void slow(int ms) { m_slowMs = ms; }
    std::vector<std::string> paths() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths;
    }
    network::NetworkAddress address() const { return network::NetworkAddress("127.0.0.1", static_cast<uint16_t>(m_port)); }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_body = "{}";
    int m_status = 200;
    std::atomic<int> m_slowMs{0};
    std::vector<std::string> m_paths;
};

// A loopback port that accepts connections and never answers; `fill` first fills its accept
// queue so that a further connect hangs as well.
class SilentListener {
public:
    explicit SilentListener(bool fill = false)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        ::listen(m_fd, 0);
        if (fill) {
            for (int i = 0; i < 2; ++i) {
                int const c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                m_fillers.push_back(c);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~SilentListener()
    {
        for (int c : m_fillers) {
            ::close(c);
        }
        ::close(m_fd);
    }
    network::NetworkAddress address() const { return network::NetworkAddress("127.0.0.1", m_port); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

// A loopback port with nothing listening: connections are refused.
inline network::NetworkAddress refusingAddress()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return network::NetworkAddress("127.0.0.1", ntohs(addr.sin_port));
}

} // namespace metertest
