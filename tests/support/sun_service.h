#pragma once
// A sunrise/sunset service on 127.0.0.1 over HTTPS, with certificates made by openssl for the test:
//
//     qelt::test::TestPki pki;                                   // two authorities, "a" and "b"
//     qelt::test::SunService service(pki.path("a-server.pem"), pki.path("a-server.key"));
//     service.answer(200, body);                                 // every GET gets this
//     ... "services"."sunset" = {"host": "127.0.0.1", "port": service.port(), "ca_file": pki.path("a-ca.pem")}
//
// hold(true) keeps every request that arrives waiting until hold(false), so a test can catch a
// fetch in the middle.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace qelt::test {

// Two certificate authorities, "a" and "b", each with a server certificate for 127.0.0.1:
// "<ca>-ca.pem", "<ca>-server.pem", "<ca>-server.key" in a temporary directory.
class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(TestPki const&) = delete;
    TestPki& operator=(TestPki const&) = delete;
    std::string path(std::string const& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

// Answers every GET with the status and body the test set; records each request's path and query.
class SunService {
public:
    SunService(std::string const& cert, std::string const& key);
    ~SunService();
    SunService(SunService const&) = delete;
    SunService& operator=(SunService const&) = delete;

    void answer(int status, std::string body);
    void hold(bool held);
    // Requests that arrived (held ones included), in order.
    std::vector<std::string> paths();
    int port() const { return m_port; }
    bool valid() const { return m_server.is_valid() && m_port > 0; }

private:
    httplib::SSLServer m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_held = false;
    int m_status = 200;
    std::string m_body;
    std::vector<std::string> m_paths;
};

// A loopback port on which nothing listens.
int closedPort();

// The service's answer with these ISO 8601 times.
std::string sunAnswerJson(char const* sunrise, char const* sunset);

} // namespace qelt::test
