// The OCPP 1.6 security extension and the file transfers against the local central system
// (ocpp-rpc strict mode, whose 1.6 schema set carries the security messages): certificates
// checked before the handler sees them, signing requests, security events, logs, diagnostics
// and (signed) firmware updates with their status notifications.

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "ocpp16_test_support.h"

using namespace ocpp16test;
using qelt::test::CentralSystem;

namespace {

std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Ocpp16Security : public Ocpp16Fixture {
protected:
    void SetUp() override
    {
        Ocpp16Fixture::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(m_certs.create("CP1")) << m_certs.error();
        m_handler.workDir = m_dir;
    }

    void startAll(std::function<void(TestConfig&)> const& tune = nullptr)
    {
        startCs();
        startCp([&](TestConfig& c) {
            c.cp("SecurityEventNotificationEnabled", "true");
            c.cp("SecurityLogMaxEntriesCount", "10");
            if (tune) {
                tune(c);
            }
        });
        ASSERT_TRUE(waitSession());
    }

    // The answer the station gave to a raw frame of the central system.
    nlohmann::json rawAnswer(std::string const& id, std::string const& frame)
    {
        EXPECT_TRUE(m_cs.command({{"cmd", "raw"}, {"message", frame}}));
        EXPECT_TRUE(m_cs.waitFor([&](Log const& log) { return !CentralSystem::answerTo(log, id, "in").is_null(); }));
        return CentralSystem::answerTo(m_cs.log(), id, "in")["message"];
    }

    // Statuses of the notifications `action` received so far.
    std::vector<std::string> statuses(std::string const& action)
    {
        std::vector<std::string> out;
        for (auto const& p : payloads(m_cs.log(), action)) {
            out.push_back(p["status"]);
        }
        return out;
    }

    bool waitStatus(std::string const& action, std::string const& status)
    {
        return m_cs.waitFor([&](Log const& log) {
            for (auto const& p : payloads(log, action)) {
                if (p["status"] == status) {
                    return true;
                }
            }
            return false;
        });
    }

    // "Issuer Name Hash" and "Issuer Key Hash" of an OCSP request made by the openssl command: an
    // independent computation of OCPP's certificate hash data (SHA-256).
    std::pair<std::string, std::string> opensslHashes(std::string const& cert, std::string const& issuer)
    {
        std::string const req = m_dir + "/req.der";
        std::string const text = m_dir + "/req.txt";
        EXPECT_TRUE(qelt::test::runProgram({"openssl", "ocsp", "-sha256", "-issuer", issuer, "-cert", cert, "-no_nonce",
                                            "-reqout", req}));
        EXPECT_TRUE(qelt::test::runProgram({"openssl", "ocsp", "-reqin", req, "-req_text", "-out", text}));
        std::string const out = readFile(text);
        std::smatch name;
        std::smatch key;
        std::regex const nameRe("Issuer Name Hash: ([0-9A-Fa-f]+)");
        std::regex const keyRe("Issuer Key Hash: ([0-9A-Fa-f]+)");
        EXPECT_TRUE(std::regex_search(out, name, nameRe)) << out;
        EXPECT_TRUE(std::regex_search(out, key, keyRe)) << out;
        auto lower = [](std::string s) {
            for (auto& c : s) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return s;
        };
        return {lower(name.size() > 1 ? name[1].str() : ""), lower(key.size() > 1 ? key[1].str() : "")};
    }

    qelt::test::TestCertificates m_certs;
};

} // namespace

// InstallCertificate hands only a parsed CA certificate on; GetInstalledCertificateIds reports
// the OCPP hash data of what is installed (as the openssl command computes it) and
// DeleteCertificate with that data removes it. With AdditionalRootCertificateCheck a new
// central-system root must be signed by the installed one.
TEST_F(Ocpp16Security, InstallListAndDeleteCertificates)
{
    startAll();
    auto outcome = csCall("GetInstalledCertificateIds", {{"certificateType", "CentralSystemRootCertificate"}});
    EXPECT_EQ(outcome["result"]["status"], "NotFound");

    struct Case {
        char const* name;
        std::string pem;
        char const* status;
    };
    for (Case const& c : {Case{"a CA", readFile(m_certs.caCert()), "Accepted"},
                          Case{"not a CA", readFile(m_certs.clientCert()), "Rejected"},
                          Case{"no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "Rejected"}}) {
        outcome = csCall("InstallCertificate", {{"certificateType", "CentralSystemRootCertificate"}, {"certificate", c.pem}});
        EXPECT_EQ(outcome["result"]["status"], c.status) << c.name;
    }
    EXPECT_EQ(m_handler.events("caCertificateReceived").size(), 1u);

    outcome = csCall("GetInstalledCertificateIds", {{"certificateType", "CentralSystemRootCertificate"}});
    ASSERT_EQ(outcome["result"]["status"], "Accepted");
    ASSERT_EQ(outcome["result"]["certificateHashData"].size(), 1u);
    auto const data = outcome["result"]["certificateHashData"][0];
    auto const expected = opensslHashes(m_certs.caCert(), m_certs.caCert());
    EXPECT_EQ(data["hashAlgorithm"], "SHA256");
    EXPECT_EQ(data["issuerNameHash"], expected.first);
    EXPECT_EQ(data["issuerKeyHash"], expected.second);

    outcome = csCall("DeleteCertificate", {{"certificateHashData", data}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    outcome = csCall("DeleteCertificate", {{"certificateHashData", data}});
    EXPECT_EQ(outcome["result"]["status"], "NotFound");

    // A fallback root must be signed by the installed root.
    m_config->ocpp("AdditionalRootCertificateCheck", "true");
    m_handler.setCsRoots({ocpp::x509::Certificate(readFile(m_certs.caCert()))});
    outcome = csCall("InstallCertificate",
                     {{"certificateType", "CentralSystemRootCertificate"}, {"certificate", readFile(m_certs.otherCaCert())}});
    EXPECT_EQ(outcome["result"]["status"], "Rejected");
    EXPECT_EQ(m_handler.events("caCertificateReceived").size(), 1u);
}

// In the security extension Accepted means the triggered message will be sent: a
// StatusNotification goes out with the connector's current status; a connector whose status was
// never reported, or one beyond the count, is Rejected and nothing is sent for it (as the core
// TriggerMessage answers).
TEST_F(Ocpp16Security, ExtendedTriggerOfStatusNotification)
{
    startAll();
    ASSERT_TRUE(m_cp->statusNotification(2, ChargePointStatus::Charging));
    ASSERT_TRUE(waitCalls("StatusNotification", 1));

    struct Case {
        unsigned int connector;
        char const* answer;
    };
    Case const cases[] = {{1, "Rejected"}, {9, "Rejected"}, {2, "Accepted"}};
    for (Case const& c : cases) {
        auto const outcome = csCall("ExtendedTriggerMessage",
                                    {{"requestedMessage", "StatusNotification"}, {"connectorId", c.connector}});
        EXPECT_EQ(outcome["result"]["status"], c.answer) << "connector " << c.connector;
    }
    ASSERT_TRUE(waitCalls("StatusNotification", 2));
    auto const sent = payloads(m_cs.log(), "StatusNotification");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["connectorId"], 2);
    EXPECT_EQ(sent[1]["status"], "Charging");
}

// A triggered SignChargePointCertificate sends a SignCertificate with the handler's request; a
// CertificateSigned chain is handed on only when it parses and chains to an installed
// central-system root, otherwise it is Rejected and an InvalidChargePointCertificate security
// event goes out.
TEST_F(Ocpp16Security, SignCertificateAndCertificateSigned)
{
    startAll([](TestConfig& c) { c.ocpp("CertificateSignedMaxChainSize", "8000"); });
    auto outcome = csCall("ExtendedTriggerMessage", {{"requestedMessage", "SignChargePointCertificate"}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    ASSERT_TRUE(waitCalls("SignCertificate", 1));
    std::string const csr = payloads(m_cs.log(), "SignCertificate")[0]["csr"];
    EXPECT_NE(csr.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);

    std::string const chain = readFile(m_certs.clientCert()) + readFile(m_certs.caCert());
    // No root installed yet: nothing to chain to.
    outcome = csCall("CertificateSigned", {{"certificateChain", chain}});
    EXPECT_EQ(outcome["result"]["status"], "Rejected");
    m_handler.setCsRoots({ocpp::x509::Certificate(readFile(m_certs.caCert()))});
    struct Case {
        char const* name;
        std::string chain;
        char const* status;
    };
    for (Case const& c : {Case{"chain to the root", chain, "Accepted"},
                          Case{"another CA's certificate", readFile(m_certs.otherServerCert()), "Rejected"},
                          Case{"expired", readFile(m_certs.expiredCert()), "Rejected"},
                          Case{"no certificate", "garbage", "Rejected"},
                          Case{"longer than the maximum chain", chain + std::string(8000 - chain.size() + 1, '\n'),
                               "Rejected"}}) {
        outcome = csCall("CertificateSigned", {{"certificateChain", c.chain}});
        EXPECT_EQ(outcome["result"]["status"], c.status) << c.name;
    }
    auto const received = m_handler.events("chargePointCertificateReceived");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]["chain"], 2);
    ASSERT_TRUE(m_cs.waitFor([](Log const& log) { return payloads(log, "SecurityEventNotification").size() >= 5; }));
    for (auto const& p : payloads(m_cs.log(), "SecurityEventNotification")) {
        EXPECT_EQ(p["type"], "InvalidChargePointCertificate");
    }
}

// GetDiagnostics names the file and uploads it with Uploading then Uploaded; GetLog of the
// security log uploads the stack's own log of events with LogStatusNotification under the
// request id; a transfer that keeps failing ends in UploadFailure after its retries.
TEST_F(Ocpp16Security, DiagnosticsAndLogsUploaded)
{
    startAll();
    ASSERT_TRUE(m_cp->logSecurityEvent("TamperDetectionActivated", "lid opened", true));
    ASSERT_TRUE(waitCalls("SecurityEventNotification", 1));
    EXPECT_EQ(payloads(m_cs.log(), "SecurityEventNotification")[0]["techInfo"], "lid opened");

    auto outcome = csCall("GetDiagnostics", {{"location", "ftp://127.0.0.1/diag/"}});
    EXPECT_EQ(outcome["result"]["fileName"], "diag.zip");
    ASSERT_TRUE(waitStatus("DiagnosticsStatusNotification", "Uploaded"));
    EXPECT_EQ(statuses("DiagnosticsStatusNotification"), (std::vector<std::string>{"Uploading", "Uploaded"}));
    EXPECT_EQ(m_handler.events("uploadFile").at(0)["url"], "ftp://127.0.0.1/diag/");

    outcome = csCall("GetLog", {{"log", {{"remoteLocation", "https://127.0.0.1/logs"}}}, {"logType", "SecurityLog"},
                                {"requestId", 41}});
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    EXPECT_EQ(outcome["result"]["filename"].get<std::string>().rfind("security_log_", 0), 0u);
    ASSERT_TRUE(waitStatus("LogStatusNotification", "Uploaded"));
    for (auto const& p : payloads(m_cs.log(), "LogStatusNotification")) {
        EXPECT_EQ(p["requestId"], 41);
    }
    auto const upload = m_handler.events("uploadFile").at(1);
    EXPECT_NE(upload["content"].get<std::string>().find("TamperDetectionActivated lid opened"), std::string::npos);
    // The stack's temporary log file is gone after the upload.
    EXPECT_FALSE(std::ifstream(upload["file"].get<std::string>()).good());

    m_handler.transferWorks = false;
    outcome = csCall("GetLog", {{"log", {{"remoteLocation", "https://127.0.0.1/logs"}}}, {"logType", "DiagnosticsLog"},
                                {"requestId", 42}, {"retries", 1}, {"retryInterval", 0}});
    ASSERT_TRUE(waitStatus("LogStatusNotification", "UploadFailure"));
    EXPECT_EQ(m_handler.events("uploadFile").size(), 4u); // two attempts
    // Triggered, the log status repeats the last outcome.
    EXPECT_EQ(csCall("ExtendedTriggerMessage", {{"requestedMessage", "LogStatusNotification"}})["result"]["status"],
              "Accepted");
    ASSERT_TRUE(m_cs.waitFor([](Log const& log) { return payloads(log, "LogStatusNotification").size() >= 5; }));
    EXPECT_EQ(payloads(m_cs.log(), "LogStatusNotification").back()["status"], "UploadFailure");
}

// UpdateFirmware downloads at its retrieve date and installs through the handler, reporting
// each step; a download that fails is reported DownloadFailed and nothing is installed.
TEST_F(Ocpp16Security, FirmwareUpdate)
{
    startAll();
    m_handler.setRemote("https://127.0.0.1/fw.bin", "firmware image");
    auto outcome = csCall("UpdateFirmware", {{"location", "https://127.0.0.1/fw.bin"},
                                             {"retrieveDate", ocpp::types::DateTime::now().str()}});
    EXPECT_EQ(outcome["event"], "callResult");
    ASSERT_TRUE(waitStatus("FirmwareStatusNotification", "Installed"));
    EXPECT_EQ(statuses("FirmwareStatusNotification"),
              (std::vector<std::string>{"Downloading", "Downloaded", "Installing", "Installed"}));
    EXPECT_EQ(readFile(m_handler.events("installFirmware").at(0)["file"]), "firmware image");

    outcome = csCall("UpdateFirmware", {{"location", "https://127.0.0.1/missing.bin"},
                                        {"retrieveDate", ocpp::types::DateTime::now().str()}});
    ASSERT_TRUE(waitStatus("FirmwareStatusNotification", "DownloadFailed"));
    EXPECT_EQ(m_handler.events("installFirmware").size(), 1u);
}

// SignedUpdateFirmware: a signing certificate that does not chain to a manufacturer root is
// InvalidCertificate (with a security event); with a valid one the firmware is downloaded, its
// signature verified over the file and installed; a file that does not match the signature is
// InvalidSignature and never installed.
TEST_F(Ocpp16Security, SignedFirmwareUpdate)
{
    startAll();
    m_handler.setMfRoots({ocpp::x509::Certificate(readFile(m_certs.caCert()))});
    std::string const image = m_dir + "/image.bin";
    std::ofstream(image) << "signed firmware image";
    std::string const sig = m_dir + "/image.sig";
    std::string const sig64 = m_dir + "/image.sig64";
    ASSERT_TRUE(qelt::test::runProgram({"openssl", "dgst", "-sha256", "-sign", m_certs.clientKey(), "-out", sig, image}));
    ASSERT_TRUE(qelt::test::runProgram({"openssl", "base64", "-A", "-in", sig, "-out", sig64}));
    std::string const signature = readFile(sig64);
    m_handler.setRemote("https://127.0.0.1/good.bin", "signed firmware image");
    m_handler.setRemote("https://127.0.0.1/bad.bin", "tampered firmware image");

    auto const request = [&](int id, std::string const& url, std::string const& signer) {
        return nlohmann::json{{"requestId", id},
                              {"firmware",
                               {{"location", url},
                                {"retrieveDateTime", ocpp::types::DateTime::now().str()},
                                {"signingCertificate", readFile(signer)},
                                {"signature", signature}}}};
    };
    auto outcome = csCall("SignedUpdateFirmware", request(1, "https://127.0.0.1/good.bin", m_certs.otherServerCert()));
    EXPECT_EQ(outcome["result"]["status"], "InvalidCertificate");
    outcome = csCall("SignedUpdateFirmware", request(2, "https://127.0.0.1/good.bin", m_certs.clientCert()));
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    ASSERT_TRUE(waitStatus("SignedFirmwareStatusNotification", "Installed"));
    EXPECT_EQ(statuses("SignedFirmwareStatusNotification"),
              (std::vector<std::string>{"Downloading", "Downloaded", "SignatureVerified", "Installing", "Installed"}));
    for (auto const& p : payloads(m_cs.log(), "SignedFirmwareStatusNotification")) {
        EXPECT_EQ(p["requestId"], 2);
    }

    outcome = csCall("SignedUpdateFirmware", request(3, "https://127.0.0.1/bad.bin", m_certs.clientCert()));
    EXPECT_EQ(outcome["result"]["status"], "Accepted");
    ASSERT_TRUE(waitStatus("SignedFirmwareStatusNotification", "InvalidSignature"));
    EXPECT_EQ(m_handler.events("installFirmware").size(), 1u);
    ASSERT_TRUE(m_cs.waitFor([](Log const& log) {
        std::set<std::string> types;
        for (auto const& p : payloads(log, "SecurityEventNotification")) {
            types.insert(p["type"]);
        }
        return types.count("InvalidFirmwareSigningCertificate") && types.count("InvalidFirmwareSignature") &&
               types.count("FirmwareUpdated");
    }));
    // Triggered, the signed firmware status repeats the last one.
    EXPECT_EQ(csCall("ExtendedTriggerMessage", {{"requestedMessage", "FirmwareStatusNotification"}})["result"]["status"],
              "Accepted");
    ASSERT_TRUE(m_cs.waitFor([](Log const& log) {
        auto const p = payloads(log, "SignedFirmwareStatusNotification");
        return p.size() >= 9;
    }));
}

// Security requests outside their schemas are refused with the CALLERROR of their fault before
// anything is checked or handed on.
TEST_F(Ocpp16Security, MalformedSecurityRequests)
{
    startAll();
    EXPECT_EQ(rawAnswer("s1", R"([2,"s1","InstallCertificate",{"certificateType":"CentralSystemRootCertificate"}])")[2],
              "OccurenceConstraintViolation");
    EXPECT_EQ(rawAnswer("s2", R"([2,"s2","CertificateSigned",{"certificateChain":7}])")[2], "TypeConstraintViolation");
    EXPECT_EQ(rawAnswer("s3", R"([2,"s3","GetLog",{"log":{"remoteLocation":"x","extra":1},"logType":"SecurityLog","requestId":1}])")[2],
              "FormationViolation");
    EXPECT_EQ(rawAnswer("s4", R"([2,"s4","SignedUpdateFirmware",{"requestId":1e30,"firmware":{}}])")[2],
              "PropertyConstraintViolation");
    EXPECT_EQ(rawAnswer("s6", R"([2,"s6","SignedUpdateFirmware",{"requestId":1,"firmware":{}}])")[2],
              "OccurenceConstraintViolation");
    EXPECT_EQ(rawAnswer("s5", R"([2,"s5","ExtendedTriggerMessage",{"requestedMessage":"Nothing"}])")[2],
              "PropertyConstraintViolation");
    EXPECT_TRUE(m_handler.events("caCertificateReceived").empty());
    EXPECT_TRUE(m_handler.events("chargePointCertificateReceived").empty());
}

// A firmware update waiting for its retrieve date does not hold stop() up, and nothing is
// downloaded after the stop.
TEST_F(Ocpp16Security, StopEndsAWaitingTransfer)
{
    startAll();
    m_handler.setRemote("https://127.0.0.1/later.bin", "image");
    auto const later = ocpp::types::DateTime(ocpp::types::DateTime::now().timestamp() + 3600);
    auto outcome = csCall("UpdateFirmware", {{"location", "https://127.0.0.1/later.bin"}, {"retrieveDate", later.str()}});
    EXPECT_EQ(outcome["event"], "callResult");
    auto const begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(m_cp->stop());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
    EXPECT_TRUE(m_handler.events("downloadFile").empty());
    m_cp.reset();
}
