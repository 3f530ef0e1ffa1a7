// Websocket transport of the OCPP stack against the local central system (ocpp-rpc on Node.js).

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include "central_system.h"
#include "log_capture.h"
#include "ocpp/websocket/tls_verify.h"
#include "ocpp/websocket/websocket_client.h"

using ocpp::websocket::ConnectOptions;
using ocpp::websocket::WebsocketClient;
using qelt::test::CentralSystem;
using qelt::test::TestCertificates;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 10s)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Recorder : public ocpp::websocket::IWebsocketListener {
public:
    void wsConnected() override { ++connected; }
    void wsDisconnected() override { ++disconnected; }
    void wsConnectionFailed() override { ++failed; }
    void wsMessageReceived(std::string const& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(message);
    }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::vector<std::string> messages;
};

// The central system's log holds `count` events `name` (the peer logs after our side saw the event).
CentralSystem::Log waitEvents(CentralSystem const& cs, std::string const& name, std::size_t count)
{
    cs.waitFor([&](CentralSystem::Log const& l) { return CentralSystem::events(l, name).size() >= count; });
    return CentralSystem::events(cs.log(), name);
}

ConnectOptions fastOptions()
{
    ConnectOptions o;
    o.connectionTimeout = 2000ms;
    o.retryInterval = 100ms;
    o.maxRetryInterval = 400ms;
    return o;
}

// Sends a Heartbeat CALL and waits for its CALLRESULT, proving both directions work.
void expectHeartbeatRoundTrip(WebsocketClient& ws, Recorder& rec, std::string const& id)
{
    ASSERT_TRUE(ws.send("[2,\"" + id + "\",\"Heartbeat\",{}]"));
    ASSERT_TRUE(waitUntil([&] {
        for (auto const& m : rec.received()) {
            auto const j = nlohmann::json::parse(m, nullptr, false);
            if (j.is_array() && j.size() == 3 && j[0] == 3 && j[1] == id && j[2].contains("currentTime")) {
                return true;
            }
        }
        return false;
    }));
}

// A loopback port this test holds bound but not listening: connections to it are refused, and no
// other process can take it meanwhile. `url` is empty when it could not be had.
struct RefusingPort {
    RefusingPort()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/CP1";
        }
    }
    ~RefusingPort()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    RefusingPort(RefusingPort const&) = delete;
    RefusingPort& operator=(RefusingPort const&) = delete;

    int fd = -1;
    std::string url;
};

} // namespace

// The station's URL is the connection URL, one "/", then the identity percent-encoded outside
// the unreserved characters of a URL.
TEST(WebsocketUrl, IdentityAppendedAndEncoded)
{
    struct Case {
        char const* url;
        char const* identity;
        char const* expected;
    } const cases[] = {
        {"ws://cs.example:8080/ocpp", "CP1", "ws://cs.example:8080/ocpp/CP1"},
        {"ws://cs.example:8080/ocpp/", "CP1", "ws://cs.example:8080/ocpp/CP1"},
        {"wss://cs.example", "CP-1_a.b~c", "wss://cs.example/CP-1_a.b~c"},
        {"ws://h/ocpp", "my station", "ws://h/ocpp/my%20station"},
        {"ws://h/ocpp", "a/b?c#d", "ws://h/ocpp/a%2Fb%3Fc%23d"},
        {"ws://h/ocpp", "\xC3\xA9", "ws://h/ocpp/%C3%A9"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(WebsocketClient::makeUrl(c.url, c.identity), c.expected) << c.url << " + " << c.identity;
    }
}

// Each relaxation switch forgives exactly its own class of verification errors; a host name
// mismatch, a bad signature or a not yet valid certificate is never forgiven.
TEST(WebsocketTls, RelaxationSwitchesForgiveOnlyTheirErrors)
{
    using ocpp::websocket::TlsRelaxation;
    using ocpp::websocket::tlsErrorAccepted;
    TlsRelaxation const strict{};
    TlsRelaxation const selfSigned{true, false, false};
    TlsRelaxation const expired{false, true, false};
    TlsRelaxation const nonTrusted{false, false, true};
    TlsRelaxation const all{true, true, true};
    struct Case {
        int error;
        bool strict, selfSigned, expired, nonTrusted, all;
    } const cases[] = {
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false, true, false, true, true},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, false, true, false, true, true},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false, false, false, true, true},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, false, false, false, true, true},
        {X509_V_ERR_CERT_HAS_EXPIRED, false, false, true, false, true},
        {X509_V_ERR_CERT_NOT_YET_VALID, false, false, false, false, false},
        {X509_V_ERR_HOSTNAME_MISMATCH, false, false, false, false, false},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, false, false, false, false, false},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, false, false, false, false, false},
        {X509_V_ERR_CERT_REVOKED, false, false, false, false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(tlsErrorAccepted(c.error, strict), c.strict) << c.error;
        EXPECT_EQ(tlsErrorAccepted(c.error, selfSigned), c.selfSigned) << c.error;
        EXPECT_EQ(tlsErrorAccepted(c.error, expired), c.expired) << c.error;
        EXPECT_EQ(tlsErrorAccepted(c.error, nonTrusted), c.nonTrusted) << c.error;
        EXPECT_EQ(tlsErrorAccepted(c.error, all), c.all) << c.error;
    }
}

// Only ws:// and wss:// URLs with a host are accepted.
TEST(WebsocketClientTest, RejectsUrlsThatAreNoWebsocketUrls)
{
    WebsocketClient ws;
    for (char const* url : {"http://127.0.0.1:1/CP1", "127.0.0.1:1/CP1", "", "ws://"}) {
        EXPECT_FALSE(ws.start(url, fastOptions())) << url;
        EXPECT_FALSE(ws.running());
    }
}

// A ws:// connection opens with subprotocol "ocpp1.6" under the identity's path, carries frames
// both ways, and stop() closes it so the central system sees the disconnect.
TEST(WebsocketClientTest, ConnectsWithSubprotocolAndCarriesFrames)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    CentralSystem cs;
    ASSERT_TRUE(cs.start());
    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url() + "/ocpp", "CP1"), fastOptions()));
    ASSERT_TRUE(waitUntil([&] { return rec.connected == 1; }));
    EXPECT_TRUE(ws.isConnected());
    auto const connects = waitEvents(cs, "connect", 1);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]["identity"], "CP1");
    EXPECT_EQ(connects[0]["protocol"], "ocpp1.6");
    EXPECT_EQ(connects[0]["basicAuth"], false);
    expectHeartbeatRoundTrip(ws, rec, "hb-1");

    ws.stop();
    EXPECT_FALSE(ws.isConnected());
    EXPECT_FALSE(ws.send("[2,\"x\",\"Heartbeat\",{}]"));
    EXPECT_EQ(waitEvents(cs, "disconnect", 1).size(), 1u);
}

// The subprotocol is a parameter and is required: a central system that offers only "ocpp1.6"
// refuses a client asking for "ocpp2.0.1".
TEST(WebsocketClientTest, SubprotocolNotOfferedFailsTheAttempt)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    CentralSystem cs;
    ASSERT_TRUE(cs.start());
    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ConnectOptions o = fastOptions();
    o.subprotocol = "ocpp2.0.1";
    ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(), "CP1"), o));
    ASSERT_TRUE(waitUntil([&] { return rec.failed >= 1; }));
    EXPECT_EQ(rec.connected, 0);
    ws.stop();
}

// Basic authentication: user = identity, password = authorization key; the central system
// accepts the right key and refuses (HTTP 401) a wrong or missing one.
TEST(WebsocketClientTest, BasicAuthenticationAcceptedOrRefused)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    struct Case {
        char const* key;
        bool accepted;
    } const cases[] = {{"s3cret:with:colons", true}, {"wrong", false}, {"", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        CentralSystem cs;
        CentralSystem::Options co;
        co.authPassword = "s3cret:with:colons";
        ASSERT_TRUE(cs.start(co));
        Recorder rec;
        WebsocketClient ws;
        ws.setListener(&rec);
        ConnectOptions o = fastOptions();
        o.basicAuthUser = "CP1";
        o.authorizationKey = c.key;
        ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(), "CP1"), o));
        if (c.accepted) {
            ASSERT_TRUE(waitUntil([&] { return rec.connected == 1; }));
            auto const connects = waitEvents(cs, "connect", 1);
            ASSERT_EQ(connects.size(), 1u);
            EXPECT_EQ(connects[0]["basicAuth"], true);
        } else {
            ASSERT_TRUE(waitUntil([&] { return rec.failed >= 1; }));
            EXPECT_EQ(rec.connected, 0);
            auto const rejected = waitEvents(cs, "rejected", 1);
            ASSERT_FALSE(rejected.empty());
            EXPECT_EQ(rejected[0]["status"], 401);
        }
        ws.stop();
    }
}

// wss://: the server's chain is verified against the CA file and its name against the host of
// the URL; each failure is forgiven only by its own relaxation switch.
TEST(WebsocketClientTest, TlsVerificationAndRelaxations)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    TestCertificates pki;
    ASSERT_TRUE(pki.create()) << pki.error();
    enum Switch { None, SelfSigned, Expired, NonTrusted, SkipName };
    struct Case {
        char const* name;
        std::string cert;
        std::string key;
        std::string host;
        Switch relax;
        bool connects;
    } const cases[] = {
        {"trusted chain, IP in SAN", pki.serverCert(), pki.serverKey(), "127.0.0.1", None, true},
        {"trusted chain, host name in SAN", pki.serverCert(), pki.serverKey(), "localhost", None, true},
        {"unknown CA", pki.otherServerCert(), pki.otherServerKey(), "127.0.0.1", None, false},
        {"unknown CA, non-trusted accepted", pki.otherServerCert(), pki.otherServerKey(), "127.0.0.1", NonTrusted, true},
        {"unknown CA, self-signed allowed only", pki.otherServerCert(), pki.otherServerKey(), "127.0.0.1", SelfSigned, false},
        {"self-signed", pki.selfSignedCert(), pki.selfSignedKey(), "127.0.0.1", None, false},
        {"self-signed allowed", pki.selfSignedCert(), pki.selfSignedKey(), "127.0.0.1", SelfSigned, true},
        {"expired", pki.expiredCert(), pki.expiredKey(), "127.0.0.1", None, false},
        {"expired allowed", pki.expiredCert(), pki.expiredKey(), "127.0.0.1", Expired, true},
        {"expired, non-trusted accepted only", pki.expiredCert(), pki.expiredKey(), "127.0.0.1", NonTrusted, false},
        {"wrong name", pki.wrongNameCert(), pki.wrongNameKey(), "127.0.0.1", None, false},
        {"wrong name, check skipped", pki.wrongNameCert(), pki.wrongNameKey(), "127.0.0.1", SkipName, true},
        {"wrong name, expired allowed only", pki.wrongNameCert(), pki.wrongNameKey(), "127.0.0.1", Expired, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CentralSystem cs;
        CentralSystem::Options co;
        co.tlsCert = c.cert;
        co.tlsKey = c.key;
        ASSERT_TRUE(cs.start(co));
        Recorder rec;
        WebsocketClient ws;
        ws.setListener(&rec);
        ConnectOptions o = fastOptions();
        o.tls.caFile = pki.caCert();
        o.tls.tlsv12CipherList = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256";
        o.tls.tlsv13CipherList = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
        o.tls.allowSelfSignedCertificates = c.relax == SelfSigned;
        o.tls.allowExpiredCertificates = c.relax == Expired;
        o.tls.acceptNonTrustedCertificates = c.relax == NonTrusted;
        o.tls.skipServerNameCheck = c.relax == SkipName;
        ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(c.host), "CP1"), o));
        if (c.connects) {
            ASSERT_TRUE(waitUntil([&] { return rec.connected == 1; }));
            expectHeartbeatRoundTrip(ws, rec, "tls-1");
        } else {
            ASSERT_TRUE(waitUntil([&] { return rec.failed >= 1; }));
            EXPECT_EQ(rec.connected, 0);
            EXPECT_TRUE(CentralSystem::events(cs.log(), "connect").empty());
        }
        ws.stop();
    }
}

// Mutual TLS: a central system that requires a client certificate refuses a station without
// one and accepts the station's certificate signed by the CA it trusts.
TEST(WebsocketClientTest, MutualTlsWithClientCertificate)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    TestCertificates pki;
    ASSERT_TRUE(pki.create("CP1")) << pki.error();
    for (bool const withCert : {false, true}) {
        SCOPED_TRACE(withCert ? "with client certificate" : "without client certificate");
        CentralSystem cs;
        CentralSystem::Options co;
        co.tlsCert = pki.serverCert();
        co.tlsKey = pki.serverKey();
        co.tlsCa = pki.caCert();
        co.requestCert = true;
        ASSERT_TRUE(cs.start(co));
        Recorder rec;
        WebsocketClient ws;
        ws.setListener(&rec);
        ConnectOptions o = fastOptions();
        o.tls.caFile = pki.caCert();
        if (withCert) {
            o.tls.clientCertificateFile = pki.clientCert();
            o.tls.clientPrivateKeyFile = pki.clientKey();
        }
        ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(), "CP1"), o));
        if (withCert) {
            ASSERT_TRUE(waitUntil([&] { return rec.connected == 1; }));
            auto const connects = waitEvents(cs, "connect", 1);
            ASSERT_EQ(connects.size(), 1u);
            EXPECT_EQ(connects[0]["clientCert"], "CP1");
            expectHeartbeatRoundTrip(ws, rec, "mtls-1");
        } else {
            // TLS 1.3 reports the refusal after the handshake: the upgrade never completes.
            ASSERT_TRUE(waitUntil([&] { return rec.failed >= 1; }));
            EXPECT_EQ(rec.connected, 0);
        }
        ws.stop();
    }
}

// A missing client key file fails the attempt instead of connecting without the certificate.
TEST(WebsocketClientTest, UnreadableClientCertificateFailsTheAttempt)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    TestCertificates pki;
    ASSERT_TRUE(pki.create()) << pki.error();
    CentralSystem cs;
    CentralSystem::Options co;
    co.tlsCert = pki.serverCert();
    co.tlsKey = pki.serverKey();
    ASSERT_TRUE(cs.start(co));
    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ConnectOptions o = fastOptions();
    o.tls.caFile = pki.caCert();
    o.tls.clientCertificateFile = pki.clientCert();
    o.tls.clientPrivateKeyFile = pki.path("missing.key");
    ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(), "CP1"), o));
    ASSERT_TRUE(waitUntil([&] { return rec.failed >= 1; }));
    EXPECT_EQ(rec.connected, 0);
    ws.stop();
}

// After the central system closes the connection, and after it went away and came back on the
// same port, the client connects again by itself.
TEST(WebsocketClientTest, ReconnectsAfterCloseAndAfterTheCentralSystemReturns)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    CentralSystem cs;
    ASSERT_TRUE(cs.start());
    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(), "CP1"), fastOptions()));
    ASSERT_TRUE(waitUntil([&] { return rec.connected == 1; }));

    ASSERT_TRUE(cs.closeConnections());
    ASSERT_TRUE(waitUntil([&] { return rec.disconnected == 1 && rec.connected == 2; }));
    expectHeartbeatRoundTrip(ws, rec, "after-close");

    ASSERT_TRUE(cs.goAway());
    ASSERT_TRUE(waitUntil([&] { return rec.disconnected == 2; }));
    // While it is away, attempts fail and are retried.
    ASSERT_TRUE(waitUntil([&] { return rec.failed >= 2; }));
    EXPECT_FALSE(ws.isConnected());
    ASSERT_TRUE(cs.comeBack());
    ASSERT_TRUE(waitUntil([&] { return rec.connected == 3; }));
    expectHeartbeatRoundTrip(ws, rec, "after-return");
    EXPECT_EQ(waitEvents(cs, "connect", 3).size(), 3u);
    ws.stop();
}

// reconnect() drops the open connection and opens a new one at once.
TEST(WebsocketClientTest, ReconnectOnRequest)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    CentralSystem cs;
    ASSERT_TRUE(cs.start());
    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ConnectOptions o = fastOptions();
    o.retryInterval = 60000ms; // a reconnect that waited for the back-off would not finish in the test
    o.maxRetryInterval = 60000ms;
    ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(), "CP1"), o));
    ASSERT_TRUE(waitUntil([&] { return rec.connected == 1; }));
    ws.reconnect();
    ASSERT_TRUE(waitUntil([&] { return rec.disconnected == 1 && rec.connected == 2; }));
    EXPECT_EQ(waitEvents(cs, "connect", 2).size(), 2u);
    ws.stop();
}

// With a ping interval the client pings the central system; with 0 it sends none.
TEST(WebsocketClientTest, PingsEveryInterval)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    for (int const interval : {1, 0}) {
        SCOPED_TRACE(interval);
        CentralSystem cs;
        ASSERT_TRUE(cs.start());
        Recorder rec;
        WebsocketClient ws;
        ws.setListener(&rec);
        ConnectOptions o = fastOptions();
        o.pingInterval = std::chrono::seconds(interval);
        ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(), "CP1"), o));
        ASSERT_TRUE(waitUntil([&] { return rec.connected == 1; }));
        if (interval > 0) {
            EXPECT_TRUE(cs.waitFor([](CentralSystem::Log const& l) { return CentralSystem::events(l, "ping").size() >= 2; }));
            EXPECT_EQ(rec.disconnected, 0); // pongs came back in time
        } else {
            std::this_thread::sleep_for(1500ms);
            EXPECT_TRUE(CentralSystem::events(cs.log(), "ping").empty());
        }
        ws.stop();
    }
}

// A server that accepts TCP but never answers the upgrade fails the attempt after the
// connection time-out (far below websocketpp's own 5 s), and the client keeps retrying.
TEST(WebsocketClientTest, ConnectionTimeoutEndsASilentAttempt)
{
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::string const url = "ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/CP1";

    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ConnectOptions o = fastOptions();
    o.connectionTimeout = 200ms;
    ASSERT_TRUE(ws.start(url, o));
    EXPECT_TRUE(waitUntil([&] { return rec.failed >= 2; }, 4s));
    EXPECT_EQ(rec.connected, 0);
    ws.stop();
    close(fd);
}

// Nothing listening: every attempt fails and is reported; stop() ends the retries promptly.
TEST(WebsocketClientTest, RefusedConnectionIsRetriedUntilStop)
{
    RefusingPort const port;
    ASSERT_FALSE(port.url.empty());
    std::string const& url = port.url;
    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ASSERT_TRUE(ws.start(url, fastOptions()));
    EXPECT_FALSE(ws.start(url, fastOptions())); // already running
    EXPECT_TRUE(waitUntil([&] { return rec.failed >= 3; }));
    ws.stop();
    int const failures = rec.failed;
    EXPECT_FALSE(ws.running());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.failed, failures); // no callback after stop()
}

// A central system that cannot be reached is one warning an outage: the attempts after the first
// are counted, and the connection that ends the outage says how many failed. A second outage is
// warned of again.
TEST(WebsocketClientTest, UnreachableCentralSystemIsLoggedOnceAnOutage)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    CentralSystem cs;
    ASSERT_TRUE(cs.start());
    qelt::test::LogCapture log(spdlog::level::debug);
    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ASSERT_TRUE(ws.start(WebsocketClient::makeUrl(cs.url(), "CP1"), fastOptions()));
    ASSERT_TRUE(waitUntil([&] { return rec.connected == 1; }));
    auto warnings = [&log] {
        std::size_t n = 0;
        for (auto const& e : log.entries()) {
            n += e.level >= spdlog::level::warn && e.message.find("[ocpp-ws]") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE(outage);
        int const failedBefore = rec.failed;
        ASSERT_TRUE(cs.goAway());
        ASSERT_TRUE(waitUntil([&] { return rec.failed >= failedBefore + 4; }));
        EXPECT_EQ(warnings(), std::size_t(outage));
        ASSERT_TRUE(cs.comeBack());
        ASSERT_TRUE(waitUntil([&] { return rec.connected == outage + 1; }));
        int const failed = rec.failed - failedBefore;
        EXPECT_TRUE(log.has("Connected to " + WebsocketClient::makeUrl(cs.url(), "CP1") + " after " +
                            std::to_string(failed) + " failed attempts"))
            << log.text();
    }
    ws.stop();
}

// A stop ends the back-off wait between attempts at once: with a back-off of a minute, the stop
// after the first refused attempt does not wait for it.
TEST(WebsocketClientTest, StopDoesNotWaitForTheBackOff)
{
    RefusingPort const port;
    ASSERT_FALSE(port.url.empty());
    Recorder rec;
    WebsocketClient ws;
    ws.setListener(&rec);
    ConnectOptions o = fastOptions();
    o.retryInterval = 60000ms;
    o.maxRetryInterval = 60000ms;
    ASSERT_TRUE(ws.start(port.url, o));
    ASSERT_TRUE(waitUntil([&] { return rec.failed >= 1; }));
    auto const before = std::chrono::steady_clock::now();
    ws.stop();
    // Far below the minute of back-off, whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_FALSE(ws.running());
}
