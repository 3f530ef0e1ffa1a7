// The certificate store of the OCPP 1.6 charge point against the local central system, with
// certificates made by the openssl program: InstallCertificate, GetInstalledCertificateIds,
// DeleteCertificate, and SignCertificate followed by CertificateSigned over TLS.

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ocpp16_service_fixture.h"
#include "qelt/ocpp/ocpp_config_document.h"

namespace {

using qelt::test::CentralSystem;
using qelt::test::Ocpp16ServiceTest;
using qelt::test::readFile;
using qelt::test::runProgram;

// Output of a program (no shell), through a scratch file.
std::string programOutput(std::vector<std::string> argv, std::string const& outFile)
{
    argv.push_back("-out");
    argv.push_back(outFile);
    return runProgram(argv) ? readFile(outFile) : std::string();
}

std::string hex(unsigned char const* data, std::size_t size)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string digest(EVP_MD const* md, unsigned char const* data, std::size_t size)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, out, &length, md, nullptr);
    return hex(out, length);
}

// OCPP certificateHashData of the certificate in `certPem`, issued by the one in `issuerPem`:
// digests of the DER issuer name and of the issuer's public key bits, the serial in hexadecimal.
nlohmann::json hashData(std::string const& certPem, std::string const& issuerPem, EVP_MD const* md,
                        std::string const& algorithm)
{
    auto const load = [](std::string const& pem) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return x;
    };
    X509* cert = load(certPem);
    X509* issuer = load(issuerPem);
    EXPECT_NE(cert, nullptr);
    EXPECT_NE(issuer, nullptr);
    unsigned char* name = nullptr;
    int const nameLength = i2d_X509_NAME(X509_get_issuer_name(cert), &name);
    ASN1_BIT_STRING const* key = X509_get0_pubkey_bitstr(issuer);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* serialHex = BN_bn2hex(serial);
    std::string serialText = serialHex;
    for (auto& c : serialText) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // BN_bn2hex pads to whole bytes; the serial's text carries no leading zero.
    serialText.erase(0, std::min(serialText.find_first_not_of('0'), serialText.size() - 1));
    nlohmann::json result = {{"hashAlgorithm", algorithm},
                             {"issuerNameHash", digest(md, name, static_cast<std::size_t>(nameLength))},
                             {"issuerKeyHash", digest(md, key->data, static_cast<std::size_t>(key->length))},
                             {"serialNumber", serialText}};
    OPENSSL_free(serialHex);
    BN_free(serial);
    OPENSSL_free(name);
    X509_free(cert);
    X509_free(issuer);
    return result;
}

class Ocpp16CertificatesTest : public Ocpp16ServiceTest {
protected:
    void SetUp() override
    {
        Ocpp16ServiceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_TRUE(pki.create("CP1")) << pki.error();
        // A CA signed by the test CA (not self-signed).
        std::string const ext = pki.path("sub-ca.ext");
        std::ofstream(ext) << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
        ASSERT_TRUE(runProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-subj", "/CN=Qelt Sub CA", "-keyout", pki.path("sub-ca.key"), "-out",
                                pki.path("sub-ca.csr")}));
        ASSERT_TRUE(runProgram({"openssl", "x509", "-req", "-in", pki.path("sub-ca.csr"), "-CA", pki.caCert(),
                                "-CAkey", pki.path("ca.key"), "-CAcreateserial", "-days", "30", "-extfile", ext,
                                "-out", pki.path("sub-ca.pem")}));
    }

    void init(std::function<void(qelt::ChargePointDemoConfig&)> const& adjust = nullptr,
              nlohmann::json const& extra = nlohmann::json::object())
    {
        service.init(document(extra));
        if (adjust) {
            adjust(service.impl()->config());
        }
        ASSERT_TRUE(service.start()) << service.startError();
        ASSERT_TRUE(eventually([&] { return service.connectionStatus() ==
                                            qelt::protocol::ProtocolConnectionStatusE::Connected; }));
    }

    std::string install(std::string const& type, std::string const& path)
    {
        return call("InstallCertificate", {{"certificateType", type}, {"certificate", readFile(path)}})
            .value("status", "");
    }

    // Store files of the working directory whose names start with `prefix` and end in `suffix`.
    std::vector<std::string> storeFiles(std::string const& prefix, std::string const& suffix = ".pem") const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(station.dir())) {
            std::string const name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    std::vector<std::string> installedSerials(std::string const& type)
    {
        std::vector<std::string> serials;
        nlohmann::json const answer = call("GetInstalledCertificateIds", {{"certificateType", type}});
        for (auto const& h : answer.value("certificateHashData", nlohmann::json::array())) {
            serials.push_back(h["serialNumber"]);
        }
        return serials;
    }

    std::string serialOf(std::string const& pem) { return hashData(pem, pem, EVP_sha256(), "SHA256")["serialNumber"]; }

    qelt::test::TestCertificates pki;
};

// The same root twice occupies one file; manufacturer and central-system roots are listed apart;
// with AdditionalRootCertificateCheck a new central-system root must chain to the installed one;
// a full store (CertificateStoreMaxLength) rejects further roots.
TEST_F(Ocpp16CertificatesTest, InstallKeepsKindsApartWithinTheStoreLimit)
{
    startCentralSystem();
    init([](qelt::ChargePointDemoConfig& c) { c.ini().set(qelt::OCPP_PARAMS, "CertificateStoreMaxLength", "3"); });
    EXPECT_EQ(install("CentralSystemRootCertificate", pki.caCert()), "Accepted");
    EXPECT_EQ(install("CentralSystemRootCertificate", pki.caCert()), "Accepted");
    EXPECT_EQ(storeFiles("cs_").size(), 1u);
    EXPECT_EQ(install("ManufacturerRootCertificate", pki.otherCaCert()), "Accepted");
    EXPECT_EQ(installedSerials("CentralSystemRootCertificate"),
              std::vector<std::string>{serialOf(readFile(pki.caCert()))});
    EXPECT_EQ(installedSerials("ManufacturerRootCertificate"),
              std::vector<std::string>{serialOf(readFile(pki.otherCaCert()))});

    service.impl()->config().ini().set(qelt::OCPP_PARAMS, "AdditionalRootCertificateCheck", "true");
    EXPECT_EQ(install("CentralSystemRootCertificate", pki.otherCaCert()), "Rejected");
    EXPECT_EQ(install("CentralSystemRootCertificate", pki.path("sub-ca.pem")), "Accepted");
    EXPECT_EQ(storeFiles("cs_").size(), 2u);
    EXPECT_EQ(install("ManufacturerRootCertificate", pki.path("sub-ca.pem")), "Rejected");
    EXPECT_EQ(storeFiles("fw_").size(), 1u);
    EXPECT_TRUE(noStrictFailures());
}

// DeleteCertificate: an unknown serial is NotFound; the trust anchor in use (TlsServerCertificateCa)
// is Failed and stays; a certificate issued by another is found by its issuer's key hash, with any
// of the digests, whatever the case of the hex and leading zeros of the serial.
TEST_F(Ocpp16CertificatesTest, DeleteMatchesTheIssuerAndKeepsTheAnchorInUse)
{
    startCentralSystem();
    init();
    std::string const ca = readFile(pki.caCert());
    std::string const sub = readFile(pki.path("sub-ca.pem"));
    ASSERT_EQ(install("CentralSystemRootCertificate", pki.caCert()), "Accepted");
    ASSERT_EQ(install("ManufacturerRootCertificate", pki.path("sub-ca.pem")), "Accepted");

    nlohmann::json unknown = hashData(ca, ca, EVP_sha256(), "SHA256");
    unknown["serialNumber"] = "7fffffff01";
    EXPECT_EQ(call("DeleteCertificate", {{"certificateHashData", unknown}}), nlohmann::json({{"status", "NotFound"}}));

    EXPECT_EQ(call("DeleteCertificate", {{"certificateHashData", hashData(ca, ca, EVP_sha256(), "SHA256")}}),
              nlohmann::json({{"status", "Failed"}}));
    EXPECT_EQ(storeFiles("cs_").size(), 1u);

    // Written as some central systems do: upper case, the serial with a leading zero.
    nlohmann::json written = hashData(sub, ca, EVP_sha512(), "SHA512");
    for (char const* key : {"issuerNameHash", "issuerKeyHash", "serialNumber"}) {
        std::string text = written[key];
        for (auto& c : text) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        written[key] = text;
    }
    if (written["serialNumber"].get<std::string>().size() < 40) { // the field's longest
        written["serialNumber"] = "0" + written["serialNumber"].get<std::string>();
    }
    EXPECT_EQ(call("DeleteCertificate", {{"certificateHashData", written}}), nlohmann::json({{"status", "Accepted"}}));
    EXPECT_TRUE(storeFiles("fw_").empty());
    EXPECT_TRUE(noStrictFailures());
}

// SignCertificate carries a CSR with CN = the station serial and a two-letter country whose key
// stays private (0600 in a 0700 directory); CertificateSigned stores the certificate with its key
// next to it, and the next TLS connection presents the new client certificate.
TEST_F(Ocpp16CertificatesTest, SignedCertificateIsPresentedAtTheReconnect)
{
    CentralSystem::Options options;
    options.tlsCert = pki.serverCert();
    options.tlsKey = pki.serverKey();
    options.tlsCa = pki.caCert();
    options.requestCert = true;
    ASSERT_TRUE(cs.start(options));
    init([](qelt::ChargePointDemoConfig& c) { c.ini().set(qelt::STACK_PARAMS, "ChargePointSerialNumber", "SN-4711"); },
         {{"ca_cert", pki.caCert()}, {"client_cert", pki.clientCert()}, {"client_key", pki.clientKey()}});
    ASSERT_EQ(install("CentralSystemRootCertificate", pki.caCert()), "Accepted");

    EXPECT_EQ(call("ExtendedTriggerMessage", {{"requestedMessage", "SignChargePointCertificate"}}),
              nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitCalls("SignCertificate", 1));
    std::string const csrPath = pki.path("station.csr");
    std::ofstream(csrPath) << payloads("SignCertificate")[0]["csr"].get<std::string>();
    std::string const subject =
        programOutput({"openssl", "req", "-in", csrPath, "-noout", "-subject", "-nameopt", "sep_multiline"},
                      pki.path("station.subject"));
    EXPECT_NE(subject.find("CN=SN-4711"), std::string::npos) << subject;
    auto const countryAt = subject.find("C=");
    ASSERT_NE(countryAt, std::string::npos) << subject;
    EXPECT_EQ(subject.find('\n', countryAt) - countryAt, 4u) << subject; // "C=" and two letters
    EXPECT_TRUE(runProgram({"openssl", "req", "-in", csrPath, "-noout", "-verify"}));

    struct stat st {};
    ASSERT_EQ(::stat((station.dir() + "/keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((station.dir() + "/keys/charge_point_key.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string const ext = pki.path("station.ext");
    std::ofstream(ext) << "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n";
    ASSERT_TRUE(runProgram({"openssl", "x509", "-req", "-in", csrPath, "-CA", pki.caCert(), "-CAkey",
                            pki.path("ca.key"), "-CAcreateserial", "-days", "30", "-extfile", ext, "-out",
                            pki.path("station.pem")}));
    EXPECT_EQ(call("CertificateSigned", {{"certificateChain", readFile(pki.path("station.pem"))}}),
              nlohmann::json({{"status", "Accepted"}}));

    std::vector<std::string> const certs = storeFiles("cp_");
    ASSERT_EQ(certs.size(), 1u);
    ASSERT_EQ(::stat((station.dir() + "/" + certs[0] + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(cs.waitFor(
        [](CentralSystem::Log const& log) {
            for (auto const& c : CentralSystem::events(log, "connect")) {
                if (c.value("clientCert", nlohmann::json()) == "SN-4711") {
                    return true;
                }
            }
            return false;
        },
        std::chrono::milliseconds(30000)));
    EXPECT_EQ(CentralSystem::events(cs.log(), "connect")[0]["clientCert"], "CP1");
    EXPECT_TRUE(noStrictFailures());
}

} // namespace
