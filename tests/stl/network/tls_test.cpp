// TLS callbacks and the TLS socket base, against real OpenSSL objects and certificates that the
// openssl command makes in a temporary directory.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "stl/network/network.h"
#include "stl/network/tls.h"

namespace {

constexpr char kKeyPassword[] = "Str0ng-Test-Pass";

// Runs openssl with a fixed argument vector; its output is discarded.
bool runOpenssl(std::vector<std::string> const& args)
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        int const devNull = ::open("/dev/null", O_WRONLY);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("openssl"));
        for (auto const& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp("openssl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A CA, a server certificate it signed, a self-signed stranger and a password-protected key.
class TlsMaterial {
public:
    bool make()
    {
        char pattern[] = "/tmp/qelt-tls-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return false;
        }
        m_dir = pattern;
        std::vector<std::string> const ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with = [&ec](std::vector<std::string> args) {
            args.insert(args.begin() + 1, ec.begin(), ec.end());
            return args;
        };
        return runOpenssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=Test Station CA", "-addext",
                                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                "-keyout", path("ca.key"), "-out", path("ca.pem")})) &&
               runOpenssl(with({"req", "-subj", "/CN=station.test", "-keyout", path("server.key"), "-out",
                                path("server.csr")})) &&
               runOpenssl({"x509", "-req", "-days", "2", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
                           path("ca.key"), "-CAcreateserial", "-out", path("server.pem")}) &&
               runOpenssl(with({"req", "-x509", "-days", "2", "-subj", "/CN=rogue.test", "-keyout", path("rogue.key"),
                                "-out", path("rogue.pem")})) &&
               runOpenssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-aes-256-cbc", "-pass", std::string("pass:") + kKeyPassword, "-out", path("locked.key")});
    }
    ~TlsMaterial()
    {
        if (!m_dir.empty()) {
            for (char const* name : {"ca.key", "ca.pem", "ca.srl", "server.key", "server.csr", "server.pem",
                                     "rogue.key", "rogue.pem", "locked.key"}) {
                ::unlink(path(name).c_str());
            }
            ::rmdir(m_dir.c_str());
        }
    }
    std::string path(char const* name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

X509* readCertificate(std::string const& file)
{
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (bio == nullptr) {
        return nullptr;
    }
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        network::init();
        s_material = new TlsMaterial();
        s_ready = s_material->make();
    }
    static void TearDownTestSuite()
    {
        delete s_material;
        s_material = nullptr;
    }
    void SetUp() override
    {
        if (!s_ready) {
            GTEST_SKIP() << "the openssl command could not make the test certificates";
        }
    }
    static std::string file(char const* name) { return s_material->path(name); }

    static TlsMaterial* s_material;
    static bool s_ready;
};

TlsMaterial* TlsTest::s_material = nullptr;
bool TlsTest::s_ready = false;

// The password fits when it and its terminator fit the buffer; one character more, or no
// password at all, gives 0 with an error line; the password itself never reaches the log.
TEST(TlsCallbackTest, PasswordCallbackFitsTheBuffer)
{
    struct Case {
        char const* password; // null: no user data
        int size;
        int expected;
        char const* errorLine;
    };
    Case const cases[] = {
        {"1234567", 8, 7, nullptr},
        {"12345678", 8, 0, "[SSL] Password too long for buffer"},
        {"", 1, 0, nullptr},
        {"x", 1, 0, "[SSL] Password too long for buffer"},
        {nullptr, 8, 0, "[SSL] Private key password callback called without userdata"},
    };
    for (auto const& c : cases) {
        nettest::LogCapture log;
        char buffer[16];
        std::memset(buffer, '#', sizeof(buffer));
        int const result = SSL_pkPassCB(buffer, c.size, 0, const_cast<char*>(c.password));
        EXPECT_EQ(result, c.expected) << (c.password != nullptr ? c.password : "(none)");
        if (c.errorLine != nullptr) {
            EXPECT_EQ(log.count(spdlog::level::err, c.errorLine), 1u) << log.dump();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
            EXPECT_STREQ(buffer, c.password);
        }
        if (c.password != nullptr && c.password[0] != '\0') {
            EXPECT_EQ(log.count(c.password), 0u) << "password logged: " << log.dump();
        }
    }
}

// Record and handshake message names.
TEST(TlsCallbackTest, MessageTypeNames)
{
    struct Case {
        int contentType;
        int handshakeType;
        char const* name;
    };
    Case const cases[] = {
        {20, -1, "ChangeCipherSpec"}, {21, -1, "Alert"},           {23, -1, "ApplicationData"},
        {22, 1, "ClientHello"},       {22, 2, "ServerHello"},      {22, 4, "NewSessionTicket"},
        {22, 8, "EncryptedExtensions"}, {22, 11, "Certificate"},   {22, 13, "CertificateRequest"},
        {22, 15, "CertificateVerify"}, {22, 20, "Finished"},       {22, 3, "OtherHandshake"},
        {22, -1, "OtherHandshake"},   {24, 1, "Unknown"},          {256, -1, "Unknown"},
    };
    for (auto const& c : cases) {
        EXPECT_STREQ(SSL_msgType(c.contentType, c.handshakeType), c.name) << c.contentType << "/" << c.handshakeType;
    }
}

// One trace line per record on standard error: direction, name (from the first byte of a
// handshake record), content type and length.
TEST(TlsCallbackTest, MessageTraceGoesToStandardError)
{
    unsigned char const serverHello[4] = {2, 0, 0, 0};
    unsigned char const data[100] = {};
    nettest::LogCapture log;
    ::testing::internal::CaptureStderr();
    SSL_msgCb(0, TLS1_2_VERSION, 22, serverHello, sizeof(serverHello), nullptr, nullptr);
    SSL_msgCb(1, TLS1_2_VERSION, 22, serverHello, 0, nullptr, nullptr);
    SSL_msgCb(1, TLS1_3_VERSION, 23, data, sizeof(data), nullptr, nullptr);
    std::string const trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace, "[TLS] <<< ServerHello (ContentType: 22, Length: 4)\n"
                     "[TLS] >>> OtherHandshake (ContentType: 22, Length: 0)\n"
                     "[TLS] >>> ApplicationData (ContentType: 23, Length: 100)\n");
    EXPECT_TRUE(log.lines().empty()) << "the trace is not a log line";
}

// The state line of each callback bit, in the order loop, alert, exit; other bits say nothing.
TEST(TlsCallbackTest, InfoCallbackLines)
{
    network::init();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL* ssl = SSL_new(ctx);
    ASSERT_NE(ssl, nullptr);
    std::string const handle = "[" + std::to_string(reinterpret_cast<uintptr_t>(ssl)) + "]";
    std::string const state = SSL_state_string_long(ssl);

    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };
    struct Case {
        int where;
        int ret;
        std::vector<Line> lines;
    };
    std::vector<Case> const cases = {
        {SSL_CB_LOOP, 1, {{spdlog::level::info, handle + " LOOP - " + state}}},
        {SSL_CB_EXIT, 1, {{spdlog::level::info, handle + " EXIT - " + state + " - ok"}}},
        {SSL_CB_EXIT, 0, {{spdlog::level::err, handle + " EXIT - " + state + " - failed"}}},
        {SSL_CB_EXIT, -1, {{spdlog::level::err, handle + " EXIT - " + state + " - error"}}},
        {SSL_CB_READ_ALERT,
         (SSL3_AL_FATAL << 8) | SSL_AD_HANDSHAKE_FAILURE,
         {{spdlog::level::err, handle + " ALERT - Dir: READ Level: 2 Msg: " +
                                   SSL_alert_desc_string_long(SSL_AD_HANDSHAKE_FAILURE)}}},
        {SSL_CB_WRITE_ALERT,
         (SSL3_AL_WARNING << 8) | SSL_AD_CLOSE_NOTIFY,
         {{spdlog::level::err,
           handle + " ALERT - Dir: WRITE Level: 1 Msg: " + SSL_alert_desc_string_long(SSL_AD_CLOSE_NOTIFY)}}},
        {SSL_CB_LOOP | SSL_CB_EXIT,
         1,
         {{spdlog::level::info, handle + " LOOP - " + state},
          {spdlog::level::info, handle + " EXIT - " + state + " - ok"}}},
        {SSL_CB_HANDSHAKE_START, 1, {}},
    };
    for (auto const& c : cases) {
        nettest::LogCapture log;
        SSL_CTX_infoCb(ssl, c.where, c.ret);
        auto const lines = log.lines();
        ASSERT_EQ(lines.size(), c.lines.size()) << "where " << c.where << "\n" << log.dump();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.lines[i].level) << lines[i].text;
            EXPECT_EQ(lines[i].text, c.lines[i].text);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// Error printing logs exactly the given characters at debug level and asks for more, so the
// whole error queue is printed and emptied.
TEST(TlsCallbackTest, ErrorPrinterLogsEachLine)
{
    network::init();
    nettest::LogCapture log;
    EXPECT_EQ(SSL_testErrPrint("abcdef", 3, nullptr), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, spdlog::level::debug);
    EXPECT_EQ(log.lines()[0].text, "abc");

    log.clear();
    ERR_clear_error();
    EXPECT_EQ(BIO_new_file("/nonexistent-dir/none.pem", "r"), nullptr);
    ASSERT_NE(ERR_peek_error(), 0u);
    ERR_print_errors_cb(SSL_testErrPrint, nullptr);
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_GE(log.count(spdlog::level::debug, ""), 1u);
}

// A password-protected key loads through the callback with the context's password; without
// one the load fails and says why.
TEST_F(TlsTest, EncryptedKeyLoadsThroughPasswordCallback)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, SSL_pkPassCB);
    char password[sizeof(kKeyPassword)];
    std::memcpy(password, kKeyPassword, sizeof(kKeyPassword));
    SSL_CTX_set_default_passwd_cb_userdata(ctx, password);
    nettest::LogCapture log;
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, file("locked.key").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    EXPECT_NE(SSL_CTX_use_PrivateKey_file(ctx, file("locked.key").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(log.count(spdlog::level::err, "called without userdata"), 1u) << log.dump();
    EXPECT_EQ(log.count(kKeyPassword), 0u);
    ERR_clear_error();
    SSL_CTX_free(ctx);
}

// Verification passes a certificate that chains to a trusted CA silently, and fails a stranger
// or a certificate whose issuer is not trusted, logging depth, reason and subject.
TEST_F(TlsTest, CertificateVerificationLogsTheReason)
{
    X509* ca = readCertificate(file("ca.pem"));
    X509* server = readCertificate(file("server.pem"));
    X509* rogue = readCertificate(file("rogue.pem"));
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(rogue, nullptr);

    struct Case {
        X509* leaf;
        bool trustCa;
        int expected;
        std::string errorLine;
    };
    std::vector<Case> const cases = {
        {server, true, 1, ""},
        {rogue, true, 0,
         std::string("[SSL] Certificate verification failed at depth 0: ") +
             X509_verify_cert_error_string(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT) + " (/CN=rogue.test)"},
        {server, false, 0,
         std::string("[SSL] Certificate verification failed at depth 0: ") +
             X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) + " (/CN=station.test)"},
    };
    for (auto const& c : cases) {
        X509_STORE* store = X509_STORE_new();
        if (c.trustCa) {
            X509_STORE_add_cert(store, ca);
        }
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        ASSERT_EQ(X509_STORE_CTX_init(ctx, store, c.leaf, nullptr), 1);
        nettest::LogCapture log;
        EXPECT_EQ(SSL_certVerifyCB(ctx, nullptr), c.expected);
        if (c.errorLine.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << log.dump();
            EXPECT_EQ(log.lines()[0].level, spdlog::level::err);
            EXPECT_EQ(log.lines()[0].text, c.errorLine);
        }
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(store);
    }
    X509_free(ca);
    X509_free(server);
    X509_free(rogue);
}

// A client and a server over a memory pipe, with the callbacks installed.
class Handshake {
public:
    Handshake(std::string const& caFile, std::string const& certFile, std::string const& keyFile)
    {
        m_clientCtx = SSL_CTX_new(TLS_client_method());
        m_serverCtx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_load_verify_locations(m_clientCtx, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(m_clientCtx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(m_clientCtx, SSL_certVerifyCB, nullptr);
        SSL_CTX_set_msg_callback(m_clientCtx, SSL_msgCb);
        SSL_CTX_set_info_callback(m_clientCtx, SSL_CTX_infoCb);
        SSL_CTX_use_certificate_file(m_serverCtx, certFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_serverCtx, keyFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_allow_early_data_cb(m_serverCtx, SSL_allowEarlyDataCb, nullptr);
        m_client = SSL_new(m_clientCtx);
        m_server = SSL_new(m_serverCtx);
        BIO* clientEnd = nullptr;
        BIO* serverEnd = nullptr;
        BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
        SSL_set_bio(m_client, clientEnd, clientEnd);
        SSL_set_bio(m_server, serverEnd, serverEnd);
        SSL_set_connect_state(m_client);
        SSL_set_accept_state(m_server);
    }
    Handshake(Handshake const&) = delete;
    Handshake& operator=(Handshake const&) = delete;
    ~Handshake()
    {
        SSL_free(m_client);
        SSL_free(m_server);
        SSL_CTX_free(m_clientCtx);
        SSL_CTX_free(m_serverCtx);
        ERR_clear_error();
    }

    // Both sides finished, or one of them failed.
    bool run()
    {
        bool clientDone = false;
        bool serverDone = false;
        for (int round = 0; round < 50 && !(clientDone && serverDone); ++round) {
            if (!clientDone && !step(m_client, clientDone)) {
                return false;
            }
            if (!serverDone && !step(m_server, serverDone)) {
                return false;
            }
        }
        return clientDone && serverDone;
    }

private:
    static bool step(SSL* ssl, bool& done)
    {
        int const result = SSL_do_handshake(ssl);
        if (result == 1) {
            done = true;
            return true;
        }
        int const error = SSL_get_error(ssl, result);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }

    SSL_CTX* m_clientCtx = nullptr;
    SSL_CTX* m_serverCtx = nullptr;
    SSL* m_client = nullptr;
    SSL* m_server = nullptr;
};

// A real handshake with the callbacks installed: the client traces its ClientHello and the
// server's ServerHello, logs its state steps and finishes with an "ok" exit.
TEST_F(TlsTest, HandshakeWithCallbacksInstalled)
{
    Handshake handshake(file("ca.pem"), file("server.pem"), file("server.key"));
    nettest::LogCapture log;
    ::testing::internal::CaptureStderr();
    bool const done = handshake.run();
    std::string const trace = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << log.dump();
    EXPECT_NE(trace.find("[TLS] >>> ClientHello (ContentType: 22, Length: "), std::string::npos) << trace;
    EXPECT_NE(trace.find("[TLS] <<< ServerHello (ContentType: 22, Length: "), std::string::npos) << trace;
    EXPECT_GE(log.count(spdlog::level::info, " LOOP - "), 1u) << log.dump();
    EXPECT_GE(log.count(spdlog::level::info, " - ok"), 1u) << log.dump();
    EXPECT_EQ(log.count("Certificate verification failed"), 0u) << log.dump();
}

// A server with a certificate nobody vouches for is refused during the handshake.
TEST_F(TlsTest, HandshakeWithUntrustedServerFails)
{
    Handshake handshake(file("ca.pem"), file("rogue.pem"), file("rogue.key"));
    nettest::LogCapture log;
    ::testing::internal::CaptureStderr();
    bool const done = handshake.run();
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(done);
    EXPECT_EQ(log.count(spdlog::level::err, "[SSL] Certificate verification failed at depth 0: "), 1u) << log.dump();
    EXPECT_GE(log.count(spdlog::level::err, " ALERT - Dir: WRITE "), 1u) << log.dump();
}

// Exposes the state of the TLS socket base.
class TlsSocket : public network::SSLSocketBase {
public:
    using SSLSocketBase::ensureSslState;
    using SSLSocketBase::sslState;
};

// The TLS state moves with the socket: the source keeps none, and an assignment frees the state
// its target held (the sanitizer build would report a leak or a double free).
TEST_F(TlsTest, TlsStateMovesWithTheSocket)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    TlsSocket first;
    EXPECT_EQ(first.sslState(), nullptr);
    first.ensureSslState().ssl = SSL_new(ctx);
    auto* const state = first.sslState();

    TlsSocket second(std::move(first));
    EXPECT_EQ(second.sslState(), state);
    EXPECT_EQ(first.sslState(), nullptr);

    TlsSocket third;
    third.ensureSslState().ssl = SSL_new(ctx);
    third = std::move(second);
    EXPECT_EQ(third.sslState(), state);
    EXPECT_EQ(second.sslState(), nullptr);
    SSL_CTX_free(ctx);
}

} // namespace
