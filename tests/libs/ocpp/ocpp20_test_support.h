#pragma once
// Test side of the OCPP 2.0.1 stack: a plain configuration, a scratch folder with the OCPP 2.0.1
// schemas the test central system ships, and an events handler that records every callback.
//
//     ocpp20test::SchemaFolder schemas;                 // empty path() when the schemas are missing
//     ocpp20test::TestConfig20 config(cs.url(), schemas.path());
//     ocpp20test::RecordingHandler20 handler;
//     auto cp = ocpp::chargepoint::ocpp20::IChargePoint20::create(config, handler);

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../support/central_system.h"
#include "ocpp/chargepoint/ocpp20/ichargepoint20.h"
#include "ocpp/messages/ocpp20/ocpp20_codec.h"
#include "support/peer_requirement.h"

namespace ocpp20test {

using namespace ocpp::messages::ocpp20;
using namespace ocpp::types::ocpp20;

// The OCPP 2.0.1 schemas of the test central system's ocpp-rpc.
inline std::string peerSchemaFile()
{
    return std::string(QELT_SOURCE_DIR) + "/tests/peers/node_modules/ocpp-rpc/lib/schemas/ocpp2_0_1.json";
}

// A scratch folder holding a copy of the 2.0.1 schemas only (the package folder also has other
// versions' schemas under the same message names).
class SchemaFolder {
public:
    SchemaFolder()
    {
        std::string templ = "/tmp/qelt-ocpp20-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            return;
        }
        m_dir = templ;
        if (access(peerSchemaFile().c_str(), R_OK) == 0 &&
            qelt::test::runProgram({"cp", peerSchemaFile(), m_dir + "/ocpp2_0_1.json"})) {
            m_ok = true;
        }
    }
    ~SchemaFolder()
    {
        if (!m_dir.empty()) {
            qelt::test::runProgram({"rm", "-rf", m_dir});
        }
    }
    SchemaFolder(SchemaFolder const&) = delete;
    SchemaFolder& operator=(SchemaFolder const&) = delete;

    // The folder with the schemas; empty when they are not installed.
    std::string path() const { return m_ok ? m_dir : std::string(); }
    std::string dir() const { return m_dir; }

private:
    std::string m_dir;
    bool m_ok = false;
};

#define QELT_REQUIRE_OCPP20_SCHEMAS(folder)                                           \
    do {                                                                              \
        if ((folder).path().empty()) {                                                \
            QELT_MISSING_PEER("OCPP 2.0.1 schemas missing: " + ocpp20test::peerSchemaFile()); \
        }                                                                             \
    } while (0)

class TestConfig20 : public ocpp::config::IChargePointConfig20 {
public:
    TestConfig20(std::string url, std::string schemas) : m_url(std::move(url)), m_schemas(std::move(schemas)) {}

    std::string m_url;
    std::string m_schemas;
    std::string m_identity = "CP201";
    std::chrono::milliseconds m_callTimeout{5000};
    unsigned int m_securityProfile = 0;
    std::string m_password;

    std::string databasePath() const override { return m_schemas + "/ocpp201.db"; }
    std::string jsonSchemasPath() const override { return m_schemas; }
    std::string connexionUrl() const override { return m_url; }
    std::string chargePointIdentifier() const override { return m_identity; }
    std::chrono::milliseconds connectionTimeout() const override { return std::chrono::milliseconds(2000); }
    std::chrono::milliseconds retryInterval() const override { return std::chrono::milliseconds(200); }
    std::chrono::milliseconds callRequestTimeout() const override { return m_callTimeout; }
    std::chrono::seconds webSocketPingInterval() const override { return std::chrono::seconds(0); }
    std::string tlsv12CipherList() const override { return {}; }
    std::string tlsv13CipherList() const override { return {}; }
    std::string tlsServerCertificateCa() const override { return {}; }
    std::string tlsClientCertificate() const override { return {}; }
    std::string tlsClientCertificatePrivateKey() const override { return {}; }
    std::string tlsClientCertificatePrivateKeyPassphrase() const override { return {}; }
    bool tlsAllowSelfSignedCertificates() const override { return false; }
    bool tlsAllowExpiredCertificates() const override { return false; }
    bool tlsAcceptNonTrustedCertificates() const override { return false; }
    bool tlsSkipServerNameCheck() const override { return false; }
    std::string chargePointModel() const override { return "Wallbox"; }
    std::string chargePointSerialNumber() const override { return "SN-0001"; }
    std::string chargePointVendor() const override { return "Qelt"; }
    std::string firmwareVersion() const override { return "3.0.0"; }
    std::string iccid() const override { return {}; }
    std::string imsi() const override { return {}; }
    unsigned int logMaxEntriesCount() const override { return 2000; }
    unsigned int securityProfile() const override { return m_securityProfile; }
    std::string basicAuthPassword() const override { return m_password; }
};

// Records every callback: the request in its JSON form, by action. Answers are the records'
// defaults (each status its enumeration's first value), with one result per requested item where
// the answer lists them, so every answer is of its schema's form.
class RecordingHandler20 : public ocpp::chargepoint::ocpp20::IChargePointEventsHandler20 {
public:
    struct Call {
        std::string action;
        nlohmann::json request;
    };

    // Actions answered with false and this error code.
    std::map<std::string, std::string> refuse;
    // Answer the item lists of GetVariables empty (an answer its schema refuses).
    bool emptyLists = false;

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    int connected() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connected;
    }
    int disconnected() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disconnected;
    }
    int failed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failed;
    }
    bool waitFor(std::function<bool()> const& pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
    {
        auto const end = std::chrono::steady_clock::now() + timeout;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    void connectionFailed() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_failed;
    }
    void connectionStateChanged(bool isConnected) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++(isConnected ? m_connected : m_disconnected);
    }

#define QELT_OCPP20_ON(A)                                                                                   \
    bool on##A(A##Req const& request, A##Conf& response, std::string& errorCode, std::string& errorMessage) \
        override                                                                                            \
    {                                                                                                       \
        return handle(#A, request, response, errorCode, errorMessage);                                     \
    }
    QELT_OCPP20_ON(CancelReservation)
    QELT_OCPP20_ON(CertificateSigned)
    QELT_OCPP20_ON(ChangeAvailability)
    QELT_OCPP20_ON(ClearCache)
    QELT_OCPP20_ON(ClearChargingProfile)
    QELT_OCPP20_ON(ClearDisplayMessage)
    QELT_OCPP20_ON(ClearVariableMonitoring)
    QELT_OCPP20_ON(CustomerInformation)
    QELT_OCPP20_ON(DataTransfer)
    QELT_OCPP20_ON(DeleteCertificate)
    QELT_OCPP20_ON(Get15118EVCertificate)
    QELT_OCPP20_ON(GetBaseReport)
    QELT_OCPP20_ON(GetCertificateStatus)
    QELT_OCPP20_ON(GetChargingProfiles)
    QELT_OCPP20_ON(GetCompositeSchedule)
    QELT_OCPP20_ON(GetDisplayMessages)
    QELT_OCPP20_ON(GetInstalledCertificateIds)
    QELT_OCPP20_ON(GetLocalListVersion)
    QELT_OCPP20_ON(GetLog)
    QELT_OCPP20_ON(GetMonitoringReport)
    QELT_OCPP20_ON(GetReport)
    QELT_OCPP20_ON(GetTransactionStatus)
    QELT_OCPP20_ON(GetVariables)
    QELT_OCPP20_ON(InstallCertificate)
    QELT_OCPP20_ON(PublishFirmware)
    QELT_OCPP20_ON(RequestStartTransaction)
    QELT_OCPP20_ON(RequestStopTransaction)
    QELT_OCPP20_ON(ReserveNow)
    QELT_OCPP20_ON(Reset)
    QELT_OCPP20_ON(SendLocalList)
    QELT_OCPP20_ON(SetChargingProfile)
    QELT_OCPP20_ON(SetDisplayMessage)
    QELT_OCPP20_ON(SetMonitoringBase)
    QELT_OCPP20_ON(SetMonitoringLevel)
    QELT_OCPP20_ON(SetNetworkProfile)
    QELT_OCPP20_ON(SetVariableMonitoring)
    QELT_OCPP20_ON(SetVariables)
    QELT_OCPP20_ON(TriggerMessage)
    QELT_OCPP20_ON(UnlockConnector)
    QELT_OCPP20_ON(UnpublishFirmware)
    QELT_OCPP20_ON(UpdateFirmware)
#undef QELT_OCPP20_ON

private:
    template <typename Req, typename Conf>
    void fill(Req const&, Conf&)
    {
    }
    void fill(GetVariablesReq const& request, GetVariablesConf& response)
    {
        for (auto const& item : request.getVariableData) {
            if (!emptyLists) {
                GetVariableResultType r;
                r.attributeStatus = GetVariableStatusEnumType::NotSupportedAttributeType;
                r.component = item.component;
                r.variable = item.variable;
                response.getVariableResult.push_back(r);
            }
        }
    }
    void fill(SetVariablesReq const& request, SetVariablesConf& response)
    {
        for (auto const& item : request.setVariableData) {
            SetVariableResultType r;
            r.attributeStatus = SetVariableStatusEnumType::NotSupportedAttributeType;
            r.component = item.component;
            r.variable = item.variable;
            response.setVariableResult.push_back(r);
        }
    }
    void fill(SetVariableMonitoringReq const& request, SetVariableMonitoringConf& response)
    {
        for (auto const& item : request.setMonitoringData) {
            SetMonitoringResultType r;
            r.status = SetMonitoringStatusEnumType::Accepted;
            r.type = item.type;
            r.severity = item.severity;
            r.component = item.component;
            r.variable = item.variable;
            response.setMonitoringResult.push_back(r);
        }
    }
    void fill(ClearVariableMonitoringReq const& request, ClearVariableMonitoringConf& response)
    {
        for (int id : request.id) {
            ClearMonitoringResultType r;
            r.status = ClearMonitoringStatusEnumType::Accepted;
            r.id = id;
            response.clearMonitoringResult.push_back(r);
        }
    }

    template <typename Req, typename Conf>
    bool handle(char const* action, Req const& request, Conf& response, std::string& errorCode,
                std::string& errorMessage)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back({action, toJson(request)});
        }
        auto const it = refuse.find(action);
        if (it != refuse.end()) {
            errorCode = it->second;
            errorMessage = "refused by the test";
            return false;
        }
        fill(request, response);
        return true;
    }

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    int m_connected = 0;
    int m_disconnected = 0;
    int m_failed = 0;
};

} // namespace ocpp20test
