// The OCPP settings document built from the merged OCPP JSON section, the station identity and
// its connectors; and the access table of the 1.6 configuration keys.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/ocpp/ocpp_config_document.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"

namespace {

using qelt::buildIniFromJson;
using qelt::OCPP_PARAMS;
using qelt::STACK_PARAMS;

class OcppDocument : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }
    qelt::test::ScratchStation station;
};

// Each JSON key is read only with its JSON type; anything else takes the default.
TEST_F(OcppDocument, JsonKeysAndDefaults)
{
    struct Case {
        char const* name;
        nlohmann::json json;
        char const* section;
        char const* key;
        char const* expected; // null: not in the document
    };
    std::vector<Case> const cases = {
        {"no url", nlohmann::json::object(), "ChargePoint", "ConnectionUrl", nullptr},
        {"no station id", nlohmann::json::object(), "ChargePoint", "ChargePointIdentifier", nullptr},
        {"empty url is written", {{"server_url", ""}}, "ChargePoint", "ConnectionUrl", ""},
        {"url", {{"server_url", "ws://127.0.0.1:9000/ocpp"}}, "ChargePoint", "ConnectionUrl", "ws://127.0.0.1:9000/ocpp"},
        {"station id", {{"station_id", "CP-7"}}, "ChargePoint", "ChargePointIdentifier", "CP-7"},
        {"url of another type", {{"server_url", 5}}, "ChargePoint", "ConnectionUrl", nullptr},
        {"empty ca", {{"ca_cert", ""}}, "ChargePoint", "TlsServerCertificateCa", nullptr},
        {"ca", {{"ca_cert", "/data/ocpp/ca.pem"}}, "ChargePoint", "TlsServerCertificateCa", "/data/ocpp/ca.pem"},
        {"client cert", {{"client_cert", "/data/c.pem"}}, "ChargePoint", "TlsClientCertificate", "/data/c.pem"},
        {"client key", {{"client_key", "/data/k.pem"}}, "ChargePoint", "TlsClientCertificatePrivateKey", "/data/k.pem"},
        {"call timeout default", nlohmann::json::object(), "ChargePoint", "CallRequestTimeout", "10000"},
        {"call timeout fraction dropped", {{"call_request_timeout_ms", 2500.7}}, "ChargePoint", "CallRequestTimeout",
         "2500"},
        {"heartbeat default", nlohmann::json::object(), "Ocpp", "HeartbeatInterval", "300"},
        {"heartbeat fraction dropped", {{"heartbeat_interval", 60.9}}, "Ocpp", "HeartbeatInterval", "60"},
        {"heartbeat as a string", {{"heartbeat_interval", "60"}}, "Ocpp", "HeartbeatInterval", "300"},
        {"country is a two-letter code", nlohmann::json::object(), "ChargePoint",
         "ClientCertificateRequestSubjectCountry", "CZ"},
        {"no built-in authorization key", nlohmann::json::object(), "Ocpp", "AuthorizationKey", ""},
        {"authorization key of the deployment", {{"authorization_key", "0011223344556677"}}, "Ocpp", "AuthorizationKey",
         "0011223344556677"},
        {"ping interval", nlohmann::json::object(), "Ocpp", "WebSocketPingInterval", "10"},
        {"cost display off", nlohmann::json::object(), "Ocpp", "CustomDisplayCostAndPrice", "false"},
        {"vendor from the station, not the json", {{"vendor", "Other"}}, "ChargePoint", "ChargePointVendor",
         "QELT tech"},
        {"model from the station", nlohmann::json::object(), "ChargePoint", "ChargePointModel", "Tarvo"},
        {"firmware major.minor.patch", nlohmann::json::object(), "ChargePoint", "FirmwareVersion", "0.0.0"},
        {"not an object", nlohmann::json::array(), "Ocpp", "HeartbeatInterval", "300"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ocpp::helpers::IniFile const ini = buildIniFromJson(c.json, true);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ini.hasValue(c.section, c.key));
        } else {
            EXPECT_TRUE(ini.hasValue(c.section, c.key));
            EXPECT_EQ(ini.get(c.section, c.key).toString(), c.expected);
        }
    }
}

// Only the JSON boolean true relaxes TLS, all four keys together, and it is said at every start.
TEST_F(OcppDocument, InsecureSkipVerify)
{
    char const* const keys[] = {"TlsAllowSelfSignedCertificates", "TlsAllowExpiredCertificates",
                                "TlsAcceptNonTrustedCertificates", "TlsSkipServerNameCheck"};
    for (nlohmann::json const& value : {nlohmann::json(false), nlohmann::json("true"), nlohmann::json(1)}) {
        ocpp::helpers::IniFile const ini = buildIniFromJson({{"insecure_skip_verify", value}}, true);
        for (char const* key : keys) {
            EXPECT_EQ(ini.get(STACK_PARAMS, key).toString(), "false") << key << " " << value.dump();
        }
    }
    qelt::test::LogCapture log;
    for (int start = 0; start < 2; ++start) {
        ocpp::helpers::IniFile const ini = buildIniFromJson({{"insecure_skip_verify", true}}, true);
        for (char const* key : keys) {
            EXPECT_EQ(ini.get(STACK_PARAMS, key).toString(), "true") << key;
        }
    }
    EXPECT_EQ(log.count("warning OCPP: insecure_skip_verify is set"), 2u) << log.text();
}

// The version flag selects only the database and the schemas.
TEST_F(OcppDocument, VersionPaths)
{
    nlohmann::json const json = {{"server_url", "ws://127.0.0.1"}, {"heartbeat_interval", 45}};
    ocpp::helpers::IniFile v16 = buildIniFromJson(json, true);
    ocpp::helpers::IniFile v201 = buildIniFromJson(json, false);
    EXPECT_EQ(v16.get(STACK_PARAMS, "DatabasePath").toString(), "./ocpp/ocpp16.db");
    EXPECT_EQ(v16.get(STACK_PARAMS, "JsonSchemasPath").toString(), "./schemas/ocpp16/");
    EXPECT_EQ(v201.get(STACK_PARAMS, "DatabasePath").toString(), "./ocpp/ocpp201.db");
    EXPECT_EQ(v201.get(STACK_PARAMS, "JsonSchemasPath").toString(), "./schemas/ocpp20/");
    v16.remove(STACK_PARAMS, "DatabasePath");
    v16.remove(STACK_PARAMS, "JsonSchemasPath");
    v201.remove(STACK_PARAMS, "DatabasePath");
    v201.remove(STACK_PARAMS, "JsonSchemasPath");
    EXPECT_EQ(v16.section(STACK_PARAMS), v201.section(STACK_PARAMS));
    EXPECT_EQ(v16.section(OCPP_PARAMS), v201.section(OCPP_PARAMS));
}

// The stack accepts connector ids up to NumberOfConnectors: it is the highest configured id,
// so charging points on connectors 1 and 3 give 3; without any it is 1.
TEST_F(OcppDocument, NumberOfConnectorsIsTheHighestConnectorId)
{
    auto connectors = [] {
        ocpp::helpers::IniFile const ini = buildIniFromJson(nlohmann::json::object(), true);
        EXPECT_EQ(ini.get(STACK_PARAMS, "NumberOfConnectors").toString(), ini.get(OCPP_PARAMS, "NumberOfConnectors").toString());
        return ini.get(OCPP_PARAMS, "NumberOfConnectors").toString();
    };
    EXPECT_EQ(connectors(), "1");
    qelt::test::TestBackend backend;
    backend.install();
    ASSERT_NE(backend.createCP(qelt::cp::common::CurrentFlowE::AC, 1), qelt::cp::InternalId());
    ASSERT_NE(backend.createCP(qelt::cp::common::CurrentFlowE::AC, 3), qelt::cp::InternalId());
    EXPECT_EQ(connectors(), "3");
    // Ids no station has are left out of OCPP, not counted.
    ASSERT_NE(backend.createCP(qelt::cp::common::CurrentFlowE::AC, 4294967295u), qelt::cp::InternalId());
    ASSERT_NE(backend.createCP(qelt::cp::common::CurrentFlowE::AC, 256), qelt::cp::InternalId());
    EXPECT_EQ(connectors(), "3");
}

// 63 keys in byte order; access words as the table gives them.
TEST(OcppAccessTable, KeysAndAccess)
{
    ASSERT_EQ(qelt::CONFIGURATION_VALUES.size(), 63u);
    EXPECT_EQ(qelt::CONFIGURATION_VALUES.begin()->first, "AdditionalRootCertificateCheck");
    EXPECT_EQ(qelt::CONFIGURATION_VALUES.rbegin()->first, "WebSocketPingInterval");
    struct Case {
        char const* key;
        uint32_t access;
    };
    for (Case const& c : std::vector<Case>{{"ConnectionUrl", 7},
                                           {"ChargePointIdentifier", 7},
                                           {"FirmwareVersion", 1},
                                           {"HeartbeatInterval", 11},
                                           {"NumberOfConnectors", 9},
                                           {"WebSocketPingInterval", 15},
                                           {"AuthorizationKey", 10},
                                           {"DefaultPrice", 11}}) {
        EXPECT_EQ(qelt::CONFIGURATION_VALUES.at(c.key), c.access) << c.key;
    }
    // every "Ocpp" key of the table is in a freshly built document
    qelt::test::ScratchStation station;
    station.initConfig();
    ocpp::helpers::IniFile const ini = buildIniFromJson(nlohmann::json::object(), true);
    for (auto const& [key, access] : qelt::CONFIGURATION_VALUES) {
        if ((access & qelt::kOcppKeyInOcppSection) != 0) {
            EXPECT_TRUE(ini.hasValue(OCPP_PARAMS, key)) << key;
        }
    }
}

} // namespace
