// The cloud client's settings from "cloud_stream", the server address with its "SERVER_IP" cache,
// the transport settings made from them and the link status.

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "log_capture.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/cloud/ws_connection.h"
#include "qelt/config_manager.h"
#include "station_scratch.h"

namespace {

using qelt::CloudStreamClient;
using qelt::CloudStreamClientConfig;
using qelt::ConfigManager;

// The client with its lookups answered from a table: no name ever leaves the machine.
class Client : public CloudStreamClient {
public:
    explicit Client(std::map<std::string, std::string> names = {}) : m_names(std::move(names))
    {
        setResolver([this](std::string const& name, std::string& ip) {
            ++lookups;
            auto const found = m_names.find(name);
            if (found == m_names.end()) {
                return stl::ErrorE::HostNotFound;
            }
            ip = found->second;
            return stl::ErrorE::Ok;
        });
    }
    void setState(WorkerStateE state) { _setWorkerState(state); }
    int lookups = 0;

private:
    std::map<std::string, std::string> m_names;
};

class CloudConfig : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }

    void setSection(nlohmann::json const& section)
    {
        auto edit = ConfigManager::instance().edit("cloud_stream");
        *edit = section;
    }

    qelt::test::ScratchStation station{false};
};

// The section's keys, each with its JSON type and rule; a missing or mistyped key keeps the field.
TEST_F(CloudConfig, LoadTable)
{
    struct Case {
        char const* name;
        nlohmann::json section;
        stl::ErrorE result;
        std::function<void(CloudStreamClientConfig const&)> check;
    };
    std::vector<Case> const cases = {
        {"no keys: the defaults", nlohmann::json::object(), stl::ErrorE::Ok,
         [](CloudStreamClientConfig const& c) {
             EXPECT_STREQ(c.address.c_str(), "cloud.qelt.example");
             EXPECT_STREQ(c.resolvedAddress.c_str(), "192.0.2.10");
             EXPECT_EQ(c.port, 20020);
             EXPECT_STREQ(c.log_dir.c_str(), "/var/log/qelt");
             EXPECT_EQ(c.max_request_size, 1048576u);
             EXPECT_EQ(c.max_response_size, 1048576u);
             EXPECT_EQ(c.max_file_size, 1073741824u);
             EXPECT_EQ(c.reconnect_timeout_sec, 10u);
             EXPECT_STREQ(c.cert_chain_path.c_str(), "/data/cert/ca/server-ca-chain.cert.pem");
             EXPECT_STREQ(c.cert_dir.c_str(), "../cert/client");
             EXPECT_STREQ(c.private_key_dir.c_str(), "../cert/client");
             EXPECT_TRUE(c.cert_path.empty());
             EXPECT_TRUE(c.key_path.empty());
             EXPECT_TRUE(c.verify_cert);
             EXPECT_FALSE(c.skip_hostname_check);
         }},
        {"empty address, no ip", {{"address", ""}}, stl::ErrorE::InvalidConfig, nullptr},
        {"a numeric address beside a string ip takes the ip", {{"address", 7}, {"ip", "198.51.100.4"}}, stl::ErrorE::Ok,
         [](CloudStreamClientConfig const& c) { EXPECT_STREQ(c.resolvedAddress.c_str(), "198.51.100.4"); }},
        {"port 0", {{"address", "127.0.0.1"}, {"port", 0}}, stl::ErrorE::InvalidConfig, nullptr},
        {"port 70000 is refused, not cut to 16 bits", {{"address", "127.0.0.1"}, {"port", 70000}}, stl::ErrorE::InvalidConfig,
         nullptr},
        {"negative port", {{"address", "127.0.0.1"}, {"port", -1}}, stl::ErrorE::InvalidConfig, nullptr},
        {"fractional port", {{"address", "127.0.0.1"}, {"port", 443.5}}, stl::ErrorE::InvalidConfig, nullptr},
        {"port as text is ignored", {{"address", "127.0.0.1"}, {"port", "8443"}}, stl::ErrorE::Ok,
         [](CloudStreamClientConfig const& c) { EXPECT_EQ(c.port, 20020); }},
        {"port 65535", {{"address", "127.0.0.1"}, {"port", 65535}}, stl::ErrorE::Ok,
         [](CloudStreamClientConfig const& c) { EXPECT_EQ(c.port, 65535); }},
        {"empty log_dir", {{"address", "127.0.0.1"}, {"log_dir", ""}}, stl::ErrorE::InvalidConfig, nullptr},
        {"sizes and reconnect base",
         {{"address", "127.0.0.1"}, {"max_request_size", 100}, {"max_response_size", 600}, {"max_file_size", 0},
          {"reconnect_timeout_sec", 0}},
         stl::ErrorE::Ok,
         [](CloudStreamClientConfig const& c) {
             EXPECT_EQ(c.max_request_size, 512u);
             EXPECT_EQ(c.max_response_size, 600u);
             EXPECT_EQ(c.max_file_size, 0u);
             EXPECT_EQ(c.reconnect_timeout_sec, 1u);
         }},
        {"a string \"false\" is not a boolean", {{"address", "127.0.0.1"}, {"verify_cert", "false"}, {"skip_hostname_check", true}},
         stl::ErrorE::Ok,
         [](CloudStreamClientConfig const& c) {
             EXPECT_TRUE(c.verify_cert);
             EXPECT_TRUE(c.skip_hostname_check);
         }},
        {"an unknown name with no cache", {{"address", "nowhere.invalid"}}, stl::ErrorE::HostNotFound, nullptr},
    };
    for (Case const& c : cases) {
        ::unlink(CloudStreamClient::kServerIpCacheFile);
        setSection(c.section);
        Client client(std::map<std::string, std::string>{{"cloud.qelt.example", "192.0.2.10"}});
        qelt::test::LogCapture log;
        EXPECT_EQ(client.configLoad(), c.result) << c.name;
        if (c.result == stl::ErrorE::InvalidConfig) {
            EXPECT_TRUE(log.has("Cloud stream config is not valid (missing address/port/log_dir).")) << c.name;
        }
        if (c.check) {
            c.check(client.config());
        }
    }
}

// A load keeps what the section does not say: the record is never reset.
TEST_F(CloudConfig, MissingKeysKeepThePreviousValues)
{
    Client client;
    setSection({{"address", "127.0.0.1"}, {"port", 30000}, {"max_file_size", 5}, {"verify_cert", false}});
    ASSERT_EQ(client.configLoad(), stl::ErrorE::Ok);
    setSection({{"address", "127.0.0.2"}});
    ASSERT_EQ(client.configLoad(), stl::ErrorE::Ok);
    CloudStreamClientConfig const c = client.config();
    EXPECT_STREQ(c.address.c_str(), "127.0.0.2");
    EXPECT_EQ(c.port, 30000);
    EXPECT_EQ(c.max_file_size, 5u);
    EXPECT_FALSE(c.verify_cert);
}

// An out-of-range port is reported once, not at every attempt.
TEST_F(CloudConfig, BadPortIsLoggedOnce)
{
    qelt::test::LogCapture log;
    Client client;
    setSection({{"address", "127.0.0.1"}, {"port", 70000}});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.configLoad(), stl::ErrorE::InvalidConfig);
    }
    EXPECT_EQ(log.count("Cloud stream port 70000 is outside 1-65535"), 1u);
    EXPECT_EQ(client.config().port, 20020);
}

// An IP text needs no lookup and goes to "SERVER_IP"; a name that does not resolve falls back to
// the cached address, which must be an IP address.
TEST_F(CloudConfig, ServerAddressAndCache)
{
    {
        Client client;
        setSection({{"address", "203.0.113.9"}});
        ASSERT_EQ(client.configLoad(), stl::ErrorE::Ok);
        EXPECT_EQ(client.lookups, 0);
        EXPECT_EQ(qelt::test::readFile(station.path("SERVER_IP")), "203.0.113.9");
    }
    {
        Client client(std::map<std::string, std::string>{{"cloud.example.net", "198.51.100.20"}});
        setSection({{"address", "cloud.example.net"}});
        ASSERT_EQ(client.configLoad(), stl::ErrorE::Ok);
        EXPECT_EQ(client.lookups, 1);
        EXPECT_EQ(qelt::test::readFile(station.path("SERVER_IP")), "198.51.100.20");
    }
    struct Case {
        char const* cache; // nullptr: no file
        stl::ErrorE result;
        char const* url;
    };
    for (Case const& c : {Case{"192.0.2.7", stl::ErrorE::Ok, "wss://192.0.2.7:20020"},
                          Case{"2001:db8::7", stl::ErrorE::Ok, "wss://[2001:db8::7]:20020"},
                          Case{"not an address", stl::ErrorE::HostNotFound, nullptr},
                          Case{"1.2.3.x", stl::ErrorE::HostNotFound, nullptr}, Case{"", stl::ErrorE::HostNotFound, nullptr},
                          Case{nullptr, stl::ErrorE::HostNotFound, nullptr}}) {
        ::unlink(CloudStreamClient::kServerIpCacheFile);
        if (c.cache != nullptr) {
            qelt::test::writeFile(station.path("SERVER_IP"), c.cache);
        }
        Client client;
        setSection({{"address", "unreachable.example"}});
        EXPECT_EQ(client.configLoad(), c.result) << (c.cache ? c.cache : "no file");
        if (c.url != nullptr) {
            EXPECT_EQ(CloudStreamClient::buildUrl(client.config()), c.url);
        }
    }
}

// The URL carries an IPv6 address in brackets, and the transport reads it back.
TEST_F(CloudConfig, Ipv6UrlReadsBack)
{
    Client client;
    setSection({{"address", "2001:db8::5"}, {"port", 20021}});
    ASSERT_EQ(client.configLoad(), stl::ErrorE::Ok);
    std::string const url = CloudStreamClient::buildUrl(client.config());
    EXPECT_EQ(url, "wss://[2001:db8::5]:20021");
    qelt::ws::WSUrl parsed;
    ASSERT_EQ(qelt::ws::parseWsUrl(url, parsed), stl::ErrorE::Ok);
    EXPECT_EQ(parsed.host, "2001:db8::5");
    EXPECT_EQ(parsed.port, 20021);
    EXPECT_TRUE(parsed.tls);
}

// Certificate files: both explicit paths, or both made of the directories and the serial number.
TEST_F(CloudConfig, TransportSettings)
{
    struct Case {
        nlohmann::json paths;
        std::string cert;
        std::string key;
    };
    for (Case const& c : {Case{{{"cert_path", "a.crt"}, {"key_path", "a.key"}}, "a.crt", "a.key"},
                          Case{{{"cert_path", "a.crt"}}, "certs/QT1.cert.pem", "keys/QT1.key.pem"},
                          Case{nlohmann::json::object(), "certs/QT1.cert.pem", "keys/QT1.key.pem"}}) {
        nlohmann::json section = {{"address", "127.0.0.1"}, {"cert_dir", "certs"}, {"private_key_dir", "keys"},
                                  {"cert_chain_path", "ca.pem"}, {"max_request_size", 2048}, {"skip_hostname_check", true}};
        section.update(c.paths);
        setSection(section);
        Client client;
        ASSERT_EQ(client.configLoad(), stl::ErrorE::Ok);
        qelt::ws::WSClientConfig const t = client.transportConfig("QT1");
        EXPECT_EQ(t.url, "wss://127.0.0.1:20020");
        EXPECT_EQ(t.certPath, c.cert);
        EXPECT_EQ(t.keyPath, c.key);
        EXPECT_EQ(t.caPath, "ca.pem");
        EXPECT_EQ(t.maxRequestSize, 2048u);
        EXPECT_TRUE(t.verifyServerCert);
        EXPECT_TRUE(t.skipHostnameCheck);
        EXPECT_FALSE(t.autoReconnect);
        EXPECT_TRUE(t.tlsGroups.empty());
    }
}

// Certificate missing (the CA chain or the certificate folder) is 2 whatever the worker does;
// otherwise the worker state decides.
TEST_F(CloudConfig, ConnectionStatus)
{
    Client client;
    setSection({{"address", "127.0.0.1"}, {"cert_chain_path", "ca/chain.pem"}, {"cert_dir", "client"}});
    ASSERT_EQ(client.configLoad(), stl::ErrorE::Ok);
    using S = CloudStreamClient::WorkerStateE;
    client.setState(S::Idle);
    EXPECT_EQ(client.connectionStatus(), 2);
    ::mkdir(station.path("ca").c_str(), 0700);
    qelt::test::writeFile(station.path("ca/chain.pem"), "-");
    EXPECT_EQ(client.connectionStatus(), 2);
    ::mkdir(station.path("client").c_str(), 0700);
    struct Case {
        S state;
        int status;
    };
    for (Case const c : {Case{S::Connect, 1}, Case{S::KeepAlive, 0}, Case{S::Update, 0}, Case{S::HistoryCleanup, 0},
                         Case{S::Idle, 0}, Case{S::DesfireAuth, 0}, Case{S::Error, 3}, Case{static_cast<S>(5), 1}}) {
        client.setState(c.state);
        EXPECT_EQ(client.connectionStatus(), c.status) << static_cast<int>(c.state);
    }
    ::unlink(station.path("ca/chain.pem").c_str());
    EXPECT_EQ(client.connectionStatus(), 2);
}

} // namespace
