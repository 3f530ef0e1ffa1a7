#include "sun_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "station_scratch.h"
#include "wait_until.h"

namespace qelt::test {

namespace fs = std::filesystem;

namespace {

void run(std::string const& command)
{
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The query in the order the client sent it.
std::string queryOf(httplib::Request const& request)
{
    std::string const& target = request.target;
    std::size_t const question = target.find('?');
    return question == std::string::npos ? std::string() : target.substr(question + 1);
}

} // namespace

TestPki::TestPki()
{
    std::string pattern = (fs::temp_directory_path() / "qelt-pki-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_dir = pattern;
    writeFile(path("server.ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    for (char const* ca : {"a", "b"}) {
        std::string const c(ca);
        std::string const key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        run("openssl req -x509 " + key + "-keyout " + path(c + "-ca.key") + " -out " + path(c + "-ca.pem") +
            " -days 2 -subj /CN=qelt-test-ca-" + c);
        run("openssl req " + key + "-keyout " + path(c + "-server.key") + " -out " + path(c + "-server.csr") +
            " -subj /CN=127.0.0.1");
        run("openssl x509 -req -in " + path(c + "-server.csr") + " -CA " + path(c + "-ca.pem") + " -CAkey " +
            path(c + "-ca.key") + " -CAcreateserial -days 2 -extfile " + path("server.ext") + " -out " +
            path(c + "-server.pem"));
    }
}

TestPki::~TestPki()
{
    fs::remove_all(m_dir);
}

SunService::SunService(std::string const& cert, std::string const& key) : m_server(cert.c_str(), key.c_str())
{
    m_server.Get(".*", [this](httplib::Request const& request, httplib::Response& response) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_paths.push_back(request.path + "?" + queryOf(request));
        m_released.wait(lock, [this] { return !m_held; });
        response.status = m_status;
        response.set_content(m_body, "application/json");
    });
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    waitUntil([this] { return m_server.is_running(); });
}

SunService::~SunService()
{
    hold(false);
    m_server.stop();
    m_thread.join();
}

void SunService::answer(int status, std::string body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
    m_body = std::move(body);
}

void SunService::hold(bool held)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = held;
    }
    m_released.notify_all();
}

std::vector<std::string> SunService::paths()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths;
}

int closedPort()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string sunAnswerJson(char const* sunrise, char const* sunset)
{
    return nlohmann::json{{"status", "OK"}, {"results", {{"sunrise", sunrise}, {"sunset", sunset}, {"day_length", 55248}}}}
        .dump();
}

} // namespace qelt::test
