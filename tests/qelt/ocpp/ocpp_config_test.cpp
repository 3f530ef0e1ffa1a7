// The OCPP 1.6 configuration adapters over the settings document: GetConfiguration and
// ChangeConfiguration from the central system, the getters of both adapters, and the OCPP 2.0.1
// adapter over the same JSON.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/ocpp/charge_point_config.h"
#include "qelt/ocpp/ocpp201_config.h"
#include "qelt/ocpp/ocpp_config.h"
#include "qelt/ocpp/ocpp_config_document.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/protocol/ocpp_adapter_config.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"

namespace {

using ocpp::types::CiStringType;
using ocpp::types::ocpp16::ConfigurationStatus;
using ocpp::types::ocpp16::KeyValue;
using qelt::OCPP_PARAMS;
using qelt::STACK_PARAMS;

class OcppConfigAdapter : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        backend.install();
        ASSERT_NE(backend.createCP(qelt::cp::common::CurrentFlowE::AC, 1), qelt::cp::InternalId());
        ASSERT_NE(backend.createCP(qelt::cp::common::CurrentFlowE::AC, 3), qelt::cp::InternalId());
        ini = qelt::buildIniFromJson({{"server_url", "ws://127.0.0.1:9000/cs"}, {"station_id", "CP1"}}, true);
    }

    std::vector<KeyValue> get(std::vector<std::string> const& keys, std::vector<std::string>* unknown = nullptr)
    {
        std::vector<CiStringType<50>> requested(keys.begin(), keys.end());
        std::vector<KeyValue> values;
        std::vector<CiStringType<50>> unknownValues;
        config.getConfiguration(requested, values, unknownValues);
        if (unknown != nullptr) {
            for (auto const& key : unknownValues) {
                unknown->push_back(key.str());
            }
        }
        return values;
    }

    qelt::test::ScratchStation station;
    qelt::test::TestBackend backend;
    ocpp::helpers::IniFile ini;
    qelt::OcppConfig config{ini};
    qelt::ChargePointConfig chargePoint{ini};
};

// Without keys: the 63 keys of the table in byte order, the write-only key without a value, values
// cut to 500 characters, then one price key per configured connector id.
TEST_F(OcppConfigAdapter, GetConfigurationWithoutKeys)
{
    ini.set(OCPP_PARAMS, "MeterValuesSampledData", std::string(600, 'x'));
    std::vector<KeyValue> const values = get({});
    ASSERT_EQ(values.size(), 63u + 2u);
    std::vector<std::string> keys;
    for (KeyValue const& value : values) {
        keys.push_back(value.key.str());
    }
    std::vector<std::string> const table(keys.begin(), keys.begin() + 63);
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
    EXPECT_EQ(table.front(), "AdditionalRootCertificateCheck");
    EXPECT_EQ(table.back(), "WebSocketPingInterval");
    EXPECT_EQ(keys[63], "DefaultPrice1");
    EXPECT_EQ(keys[64], "DefaultPrice3");
    for (KeyValue const& value : values) {
        if (value.key.str() == "AuthorizationKey") {
            EXPECT_FALSE(value.value.has_value());
            EXPECT_FALSE(value.readonly);
        } else if (value.key.str() == "MeterValuesSampledData") {
            ASSERT_TRUE(value.value.has_value());
            EXPECT_EQ(value.value->str(), std::string(500, 'x'));
        } else if (value.key.str() == "NumberOfConnectors") {
            EXPECT_TRUE(value.readonly);
            EXPECT_EQ(value.value->str(), "3");
        } else if (value.key.str() == "ConnectionUrl") {
            EXPECT_FALSE(value.readonly);
            EXPECT_EQ(value.value->str(), "ws://127.0.0.1:9000/cs");
        }
    }
}

// Requested keys are matched exactly; price keys of up to four digits are reported, writable.
TEST_F(OcppConfigAdapter, GetConfigurationOfKeys)
{
    ASSERT_EQ(config.setConfiguration("DefaultPrice2", R"({"kwhPrice": 0.3})"), ConfigurationStatus::Accepted);
    std::vector<std::string> unknown;
    std::vector<KeyValue> const values =
        get({"HeartbeatInterval", "DefaultPrice9999", "DefaultPrice0002", "DefaultPrice12345", "defaultprice",
             "heartbeatinterval", "FirmwareVersion"},
            &unknown);
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0].value->str(), "300");
    EXPECT_EQ(values[1].key.str(), "DefaultPrice9999");
    EXPECT_FALSE(values[1].readonly);
    EXPECT_EQ(values[1].value->str(), "");
    EXPECT_EQ(values[2].value->str(), R"({"kwhPrice": 0.3})") << "one key for DefaultPrice0002 and DefaultPrice2";
    EXPECT_TRUE(values[3].readonly);
    EXPECT_EQ(unknown, (std::vector<std::string>{"DefaultPrice12345", "defaultprice", "heartbeatinterval"}));
}

// ChangeConfiguration: unknown keys NotSupported, read-only and invalid values Rejected with
// nothing stored, reboot keys stored at once.
TEST_F(OcppConfigAdapter, ChangeConfiguration)
{
    struct Case {
        char const* key;
        char const* value;
        ConfigurationStatus status;
        char const* stored; // the key's text afterwards
    };
    std::vector<Case> const cases = {
        {"HeartbeatInterval", "-5", ConfigurationStatus::Rejected, "300"},
        {"HeartbeatInterval", "abc", ConfigurationStatus::Rejected, "300"},
        {"HeartbeatInterval", "4294967296", ConfigurationStatus::Rejected, "300"},
        {"HeartbeatInterval", "", ConfigurationStatus::Rejected, "300"},
        {"HeartbeatInterval", "60", ConfigurationStatus::Accepted, "60"},
        {"MeterValueSampleInterval", "1.5", ConfigurationStatus::Rejected, "5"},
        {"LightIntensity", "101", ConfigurationStatus::Rejected, "50"},
        {"LightIntensity", "100", ConfigurationStatus::Accepted, "100"},
        {"SecurityProfile", "4", ConfigurationStatus::Rejected, "0"},
        {"NumberOfConnectors", "8", ConfigurationStatus::Rejected, "3"},
        {"SupportedFeatureProfiles", "Core", ConfigurationStatus::Rejected,
         "Core,FirmwareManagement,LocalAuthListManagement,Reservation,SmartCharging,RemoteTrigger"},
        {"NoSuchKey", "1", ConfigurationStatus::NotSupported, ""},
        {"heartbeatinterval", "60", ConfigurationStatus::NotSupported, ""},
        {"WebSocketPingInterval", "30", ConfigurationStatus::RebootRequired, "30"},
        {"ChargePointIdentifier", "CP2", ConfigurationStatus::RebootRequired, "CP2"},
        // The stack only connects to a websocket URL: anything else would leave the station
        // without its central system after the next restart.
        {"ConnectionUrl", "not a url", ConfigurationStatus::Rejected, "ws://127.0.0.1:9000/cs"},
        {"ConnectionUrl", "http://127.0.0.1:9000/cs", ConfigurationStatus::Rejected, "ws://127.0.0.1:9000/cs"},
        {"ConnectionUrl", "ws://", ConfigurationStatus::Rejected, "ws://127.0.0.1:9000/cs"},
        {"ConnectionUrl", "ws://127.0.0.1:9000/c s", ConfigurationStatus::Rejected, "ws://127.0.0.1:9000/cs"},
        {"ConnectionUrl", "WS://127.0.0.1:9000/cs", ConfigurationStatus::Rejected, "ws://127.0.0.1:9000/cs"},
        {"ConnectionUrl", "", ConfigurationStatus::Rejected, "ws://127.0.0.1:9000/cs"},
        {"ConnectionUrl", "wss://127.0.0.1:9443/ocpp", ConfigurationStatus::RebootRequired, "wss://127.0.0.1:9443/ocpp"},
        {"MeterValuesSampledData", "Energy.Active.Import.Register", ConfigurationStatus::Accepted,
         "Energy.Active.Import.Register"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(config.setConfiguration(c.key, c.value), c.status);
        auto const known = qelt::CONFIGURATION_VALUES.find(c.key);
        std::string const& section =
            known != qelt::CONFIGURATION_VALUES.end() && (known->second & qelt::kOcppKeyInOcppSection) == 0
                ? STACK_PARAMS
                : OCPP_PARAMS;
        EXPECT_EQ(ini.get(section, c.key).toString(), c.stored);
    }
    EXPECT_EQ(config.webSocketPingInterval(), std::chrono::seconds(30));
    EXPECT_EQ(config.heartbeatInterval(), std::chrono::seconds(60));
    EXPECT_EQ(chargePoint.chargePointIdentifier(), "CP2");
}

// The cost keys reach the tariff store; only the exact text "true" turns the display on; a
// price the store refuses is Rejected and the old text stays.
TEST_F(OcppConfigAdapter, CostKeysReachTheTariffStore)
{
    qelt::pricing::OcppTariffStore& store = qelt::pricing::OcppTariffStore::instance();
    EXPECT_EQ(config.setConfiguration("DefaultPrice", R"({"kwhPrice": 0.25})"), ConfigurationStatus::Accepted);
    EXPECT_EQ(config.setConfiguration("CustomDisplayCostAndPrice", "true"), ConfigurationStatus::Accepted);
    EXPECT_TRUE(store.tariffActive(1));
    EXPECT_EQ(config.setConfiguration("CustomDisplayCostAndPrice", "TRUE"), ConfigurationStatus::Accepted);
    EXPECT_FALSE(store.tariffActive(1));
    EXPECT_EQ(config.setConfiguration("CustomDisplayCostAndPrice", "true"), ConfigurationStatus::Accepted);

    EXPECT_EQ(config.setConfiguration("CurrencyCode", "EUR"), ConfigurationStatus::Accepted);
    EXPECT_EQ(config.setConfiguration("NumberOfDecimalsForCostValues", "3"), ConfigurationStatus::Accepted);
    EXPECT_EQ(config.setConfiguration("DefaultPrice1", R"({"kwhPrice": 0.4})"), ConfigurationStatus::Accepted);
    qelt::pricing::OcppTariff tariff;
    ASSERT_TRUE(store.tariffFor(1, tariff));
    EXPECT_EQ(std::string(tariff.currency.c_str()), "EUR");
    EXPECT_EQ(tariff.decimals, 3u);

    EXPECT_EQ(config.setConfiguration("DefaultPrice1", R"({"startPrice": 1})"), ConfigurationStatus::Rejected);
    EXPECT_EQ(config.setConfiguration("DefaultPrice1", "not json"), ConfigurationStatus::Rejected);
    EXPECT_EQ(ini.get(OCPP_PARAMS, "DefaultPrice1").toString(), R"({"kwhPrice": 0.4})");
    EXPECT_FLOAT_EQ(store.effectivePricePerKwh(1, 9.0f), 0.4f);
}

// A key or URL the central system changes is the one the next start of the service uses.
TEST_F(OcppConfigAdapter, RotatedKeyAndUrlSurviveARestart)
{
    EXPECT_EQ(config.setConfiguration("AuthorizationKey", "A1B2C3D4E5F60718"), ConfigurationStatus::Accepted);
    EXPECT_EQ(config.setConfiguration("ConnectionUrl", "wss://127.0.0.1:9443/cs"), ConfigurationStatus::RebootRequired);
    EXPECT_EQ(config.authorizationKey(), "A1B2C3D4E5F60718");

    // the file on disk holds them (a restart of the station reads it)
    nlohmann::json const file = nlohmann::json::parse(qelt::test::readFile(station.path("config.json")));
    EXPECT_EQ(file["protocols"]["ocpp"]["ocpp16"]["authorization_key"], "A1B2C3D4E5F60718");
    EXPECT_EQ(file["protocols"]["ocpp"]["ocpp16"]["server_url"], "wss://127.0.0.1:9443/cs");

    // a restart of the service builds its document from the stored section again
    nlohmann::json const device = qelt::ConfigManager::instance().getSection(stl::String("device"));
    nlohmann::json const merged =
        qelt::protocol::ocpp_adapter::serviceDocument(qelt::protocol::ocpp_adapter::ocppSection(), device, "ocpp16");
    ocpp::helpers::IniFile fresh = qelt::buildIniFromJson(merged, true);
    qelt::OcppConfig const restarted(fresh);
    qelt::ChargePointConfig const restartedStack(fresh);
    EXPECT_EQ(restarted.authorizationKey(), "A1B2C3D4E5F60718");
    EXPECT_EQ(restartedStack.connexionUrl(), "wss://127.0.0.1:9443/cs");
}

// The interval the central system assigns is what the getter reads next.
TEST_F(OcppConfigAdapter, AssignedHeartbeatInterval)
{
    config.heartbeatInterval(std::chrono::seconds(900));
    EXPECT_EQ(ini.get(OCPP_PARAMS, "HeartbeatInterval").toString(), "900");
    EXPECT_EQ(config.heartbeatInterval(), std::chrono::seconds(900));
}

// The getters convert the stored texts; keys the document never holds read as empty or 0.
TEST_F(OcppConfigAdapter, Getters)
{
    EXPECT_EQ(chargePoint.connexionUrl(), "ws://127.0.0.1:9000/cs");
    EXPECT_EQ(chargePoint.callRequestTimeout(), std::chrono::milliseconds(10000));
    EXPECT_EQ(chargePoint.connectionTimeout(), std::chrono::milliseconds(2000));
    EXPECT_FLOAT_EQ(chargePoint.operatingVoltage(), 230.0f);
    EXPECT_EQ(chargePoint.clientCertificateRequestRsaKeyLength(), 4096u);
    EXPECT_TRUE(chargePoint.internalCertificateManagementEnabled());
    EXPECT_FALSE(chargePoint.tlsAllowSelfSignedCertificates());
    EXPECT_EQ(chargePoint.iccid(), "");
    EXPECT_EQ(chargePoint.EvCertPath(), "");
    EXPECT_EQ(chargePoint.tlsClientCertificatePrivateKeyPassphrase(), "");
    chargePoint.setConfigValue("TlsServerCertificateCa", "/data/ocpp/ca-new.pem");
    EXPECT_EQ(chargePoint.tlsServerCertificateCa(), "/data/ocpp/ca-new.pem");

    EXPECT_EQ(config.numberOfConnectors(), 3u);
    EXPECT_EQ(config.clockAlignedDataInterval(), std::chrono::seconds(100));
    EXPECT_EQ(config.webSocketPingInterval(), std::chrono::seconds(10));
    EXPECT_TRUE(config.reserveConnectorZeroSupported());
    EXPECT_FALSE(config.localPreAuthorize());
    EXPECT_EQ(config.getConfigurationMaxKeys(), 150u);
    EXPECT_EQ(config.supportedFileTransferProtocols(), "FTP,FTPS,HTTP,HTTPS");
}

// The 2.0.1 adapter reads the same document built for 2.0.1: its ping interval is looked up in
// "ChargePoint", which never holds it, so it is 0 where the 1.6 adapter reads 10 s.
TEST_F(OcppConfigAdapter, Ocpp201Adapter)
{
    for (bool insecure : {false, true}) {
        qelt::Ocpp201Config const v201({{"server_url", "ws://127.0.0.1:9000/cs"}, {"insecure_skip_verify", insecure}});
        EXPECT_EQ(v201.webSocketPingInterval(), std::chrono::seconds(0));
        EXPECT_EQ(v201.databasePath(), "./ocpp/ocpp201.db");
        EXPECT_EQ(v201.jsonSchemasPath(), "./schemas/ocpp20/");
        EXPECT_EQ(v201.connexionUrl(), "ws://127.0.0.1:9000/cs");
        EXPECT_EQ(v201.basicAuthPassword(), "");
        EXPECT_EQ(v201.iccid(), "");
        EXPECT_EQ(v201.imsi(), "");
        EXPECT_EQ(v201.tlsClientCertificatePrivateKeyPassphrase(), "");
        EXPECT_EQ(v201.securityProfile(), 0u);
        EXPECT_EQ(v201.logMaxEntriesCount(), 2000u);
        EXPECT_EQ(v201.meterValueSampleIntervalSec(), 5u);
        EXPECT_EQ(v201.clockAlignedDataIntervalSec(), 100u);
        EXPECT_EQ(v201.tlsAllowSelfSignedCertificates(), insecure);
        EXPECT_EQ(v201.tlsAllowExpiredCertificates(), insecure);
        EXPECT_EQ(v201.tlsAcceptNonTrustedCertificates(), insecure);
        EXPECT_EQ(v201.tlsSkipServerNameCheck(), insecure);
    }
    EXPECT_EQ(config.webSocketPingInterval(), std::chrono::seconds(10));
}

} // namespace
