#pragma once
// The local OCPP 1.6 (or 2.0.1, Options::protocol) central system of the tests (tests/peers/central_system.js on Node.js), run
// as a child process in a process group of its own, and the test certificates for its TLS mode.
//
//     QELT_REQUIRE_CENTRAL_SYSTEM();                     // GTEST_SKIP when node or its modules are missing
//     qelt::test::CentralSystem cs;
//     qelt::test::CentralSystem::Options o;
//     o.scenario = {{"boot", {"Pending", "Accepted"}}};
//     ASSERT_TRUE(cs.start(o));
//     rpc.start(cs.url(), "CP1", options);               // "ws://127.0.0.1:<port>"
//     auto outcome = cs.call("Reset", {{"type", "Soft"}}); // a CALL to the station
//     ASSERT_TRUE(cs.waitFor([](auto const& log) { return !CentralSystem::calls(log, "Heartbeat").empty(); }));
//
// Log entries are the JSON objects the script writes (see its header): messages
// {"seq","t","dir":"in"|"out","identity","message":[...]} and events {"seq","t","event":...}.
// The destructor kills the process group and removes the log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_requirement.h"

namespace qelt::test {

class CentralSystem {
public:
    using Log = std::vector<nlohmann::json>;

    struct Options {
        nlohmann::json scenario = nlohmann::json::object();
        // TLS when certificate and key are set; CA of the client certificates for requestCert.
        std::string tlsCert;
        std::string tlsKey;
        std::string tlsCa;
        bool requestCert = false;
        // Basic authentication required with this password when set.
        std::optional<std::string> authPassword;
        uint16_t port = 0;        // 0: chosen by the system
        int pingIntervalMs = 0;   // pings of the central system; 0 = none
        std::string protocol = "ocpp1.6"; // the one subprotocol offered ("ocpp2.0.1")
    };

    // Empty when node is on PATH and the peer's node_modules are installed, else the reason.
    static std::string unavailableReason();

    CentralSystem();
    CentralSystem(CentralSystem const&) = delete;
    CentralSystem& operator=(CentralSystem const&) = delete;
    ~CentralSystem();

    // Starts the script and waits (up to 20 s) for its listening line.
    bool start(Options const& options);
    bool start();
    // Kills the process group and waits for it.
    void kill();

    uint16_t port() const { return m_port; }
    // "ws://127.0.0.1:<port>" or "wss://..." in TLS mode; `host` replaces 127.0.0.1.
    std::string url(std::string const& host = "127.0.0.1") const;
    std::string const& logPath() const { return m_logPath; }

    // Sends one control command and waits (up to 10 s) for its acknowledgement.
    bool command(nlohmann::json cmd);
    // A CALL of the central system to the latest connected station; returns its outcome line
    // ({"event":"callResult","result":..} or {"event":"callError","code":..}), null when none
    // came within `timeout`.
    nlohmann::json call(std::string const& action, nlohmann::json const& payload,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Go away (stop listening, drop the stations) and come back on the same port.
    bool goAway();
    bool comeBack();
    // Closes every station's websocket (the server keeps listening).
    bool closeConnections(bool force = false);
    // Merges into the running scenario and resets its CALL counter.
    bool setScenario(nlohmann::json const& scenario);

    Log log() const;
    // Polls the log every 20 ms until `pred` holds; false after `timeout`.
    bool waitFor(std::function<bool(Log const&)> const& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    // CALL frames of `action` the central system received ("in"), in order.
    static Log calls(Log const& log, std::string const& action);
    // The frame answering the message id (CALLRESULT or CALLERROR), in direction `dir`; null when none.
    static nlohmann::json answerTo(Log const& log, std::string const& id, std::string const& dir);
    // Entries with "event" == name.
    static Log events(Log const& log, std::string const& name);

private:
    bool waitLine(std::function<bool(nlohmann::json const&)> const& pred, std::size_t from,
                  std::chrono::milliseconds timeout, nlohmann::json* found);
    void readLoop(int fd);

    int m_pid = -1;
    int m_stdin = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_lines; // stdout lines of the script, parsed
    std::string m_dir;                   // scratch directory (log)
    std::string m_logPath;
    uint16_t m_port = 0;
    bool m_tls = false;
    int m_ref = 0;
};

// Certificates made with the openssl command into a scratch directory: a test CA, a server
// certificate for 127.0.0.1 and localhost signed by it, a client certificate (CN = the identity)
// signed by it, and for the negative cases a second CA with its own server certificate, a
// self-signed server certificate, an expired one and one for another host name.
class TestCertificates {
public:
    TestCertificates() = default;
    TestCertificates(TestCertificates const&) = delete;
    TestCertificates& operator=(TestCertificates const&) = delete;
    ~TestCertificates();

    // False when openssl failed (the reason is in `error()`).
    bool create(std::string const& clientIdentity = "CP1");
    std::string const& error() const { return m_error; }

    std::string path(std::string const& name) const { return m_dir + "/" + name; }
    std::string caCert() const { return path("ca.pem"); }
    std::string serverCert() const { return path("server.pem"); }
    std::string serverKey() const { return path("server.key"); }
    std::string clientCert() const { return path("client.pem"); }
    std::string clientKey() const { return path("client.key"); }
    std::string otherCaCert() const { return path("other-ca.pem"); }
    std::string otherServerCert() const { return path("other-server.pem"); } // signed by the other CA
    std::string otherServerKey() const { return path("other-server.key"); }
    std::string selfSignedCert() const { return path("self.pem"); }
    std::string selfSignedKey() const { return path("self.key"); }
    std::string expiredCert() const { return path("expired.pem"); }            // signed by the test CA
    std::string expiredKey() const { return path("expired.key"); }
    std::string wrongNameCert() const { return path("wrongname.pem"); }        // "other.invalid" only
    std::string wrongNameKey() const { return path("wrongname.key"); }

private:
    bool run(std::vector<std::string> const& argv);
    bool issue(std::string const& name, std::string const& subject, std::string const& ext,
               std::string const& ca, std::string const& days);

    std::string m_dir;
    std::string m_error;
};

// Runs a program with a fixed argument vector (no shell); true when it exits with status 0.
bool runProgram(std::vector<std::string> const& argv);

} // namespace qelt::test

#define QELT_REQUIRE_CENTRAL_SYSTEM()                                                  \
    do {                                                                               \
        std::string const qeltCsWhy = ::qelt::test::CentralSystem::unavailableReason(); \
        if (!qeltCsWhy.empty()) {                                                      \
            QELT_MISSING_PEER(qeltCsWhy);                                              \
        }                                                                              \
    } while (0)
