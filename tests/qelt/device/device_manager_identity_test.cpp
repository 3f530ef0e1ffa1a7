// Station identity from the machine: the certificate's common name, the one-line machine files,
// the board serial of /proc/cpuinfo with its stored fallback, and the hardware-configuration code.
// The board's files live under a scratch root (QELT_HOST_ROOT).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "device_manager_fixture.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_device.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"

namespace {

using qelt::DeviceManager;
using qelt::device::DeviceModelE;
using qelt::test::ScratchStation;

// A self-signed certificate whose subject holds the given common names, in order.
void writeCertificate(std::string const& path, std::vector<std::string> const& commonNames)
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("QELT"), -1, -1, 0);
    for (std::string const& cn : commonNames) {
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(cn.c_str()), -1, -1,
                                   0);
    }
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* file = std::fopen(path.c_str(), "wb");
    PEM_write_X509(file, cert);
    std::fclose(file);
    X509_free(cert);
    EVP_PKEY_free(key);
}

class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QELT_HOST_ROOT", station.dir().c_str(), 1);
        unsetenv("QELT_MACHINE_SERIAL");
        station.initConfig();
    }

    void TearDown() override { unsetenv("QELT_HOST_ROOT"); }

    // A board file under the scratch root.
    void board(std::string const& boardPath, std::string const& text)
    {
        std::string const path = station.dir() + boardPath;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        qelt::test::writeFile(path, text);
    }

    std::string certPath() const { return station.dir() + "/data/cert/client/device.crt"; }

    static qelt::DeviceInfo info() { return DeviceManager::instance().deviceGet().info; }

    ScratchStation station;
};

// The serial is the certificate's last common name, with "station-" taken off only when more
// follows it (case matters).
TEST_F(IdentityTest, SerialFromCertificate)
{
    struct Case {
        std::vector<std::string> names;
        char const* serial;
    } const cases[] = {
        {{"station-ABC123"}, "ABC123"}, {{"ABC123"}, "ABC123"}, {{"station-"}, "station-"},
        {{"Station-ABC"}, "Station-ABC"}, {{"a", "b"}, "b"},
    };
    for (Case const& c : cases) {
        writeCertificate(certPath(), c.names);
        EXPECT_EQ(std::string(qelt::loadSerialNumberFromCert(certPath()).c_str()), c.serial) << c.names.back();
    }
}

// Files that are missing, not a certificate or without a common name give "" and an error line.
TEST_F(IdentityTest, BadCertificatesGiveEmptySerial)
{
    qelt::test::LogCapture log;
    EXPECT_EQ(std::string(qelt::loadSerialNumberFromCert(certPath()).c_str()), "");
    EXPECT_TRUE(log.has("[DeviceInfo] Could not open certificate file:"));
    board("/data/cert/client/device.crt", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
    EXPECT_EQ(std::string(qelt::loadSerialNumberFromCert(certPath()).c_str()), "");
    EXPECT_TRUE(log.has("[DeviceInfo] Could not read certificate:"));
    writeCertificate(certPath(), {});
    EXPECT_EQ(std::string(qelt::loadSerialNumberFromCert(certPath()).c_str()), "");
    EXPECT_TRUE(log.has("[DeviceInfo] Certificate has no CN field:"));
}

// The environment variable wins unless it is empty; then the certificate names the station.
TEST_F(IdentityTest, SerialSources)
{
    writeCertificate(certPath(), {"station-CERT42"});
    setenv("QELT_MACHINE_SERIAL", "", 1);
    ASSERT_EQ(DeviceManager::instance().infoLoad(), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(info().serial_number.get().c_str()), "CERT42");
    setenv("QELT_MACHINE_SERIAL", "ENV7", 1);
    ASSERT_EQ(DeviceManager::instance().infoLoad(), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(info().serial_number.get().c_str()), "ENV7");
    unsetenv("QELT_MACHINE_SERIAL");
}

// A bare machine (no files at all) loads with every fallback and no failure.
TEST_F(IdentityTest, BareMachineGivesFallbacks)
{
    qelt::test::LogCapture log;
    ASSERT_EQ(DeviceManager::instance().infoLoad(), stl::ErrorE::Ok);
    qelt::DeviceInfo const now = info();
    EXPECT_EQ(std::string(now.serial_number.get().c_str()), "");
    EXPECT_EQ(std::string(now.platform.get().c_str()), "");
    EXPECT_EQ(std::string(now.update_channel.get().c_str()), "stable");
    EXPECT_EQ(now.model.get(), DeviceModelE::Tarvo);
    EXPECT_EQ(now.fw_version.get(), stl::Version(0, 0, 0));
    EXPECT_EQ(std::string(now.rpi_serial.get().c_str()), "");
    // Not provisioned yet is a normal state: a warning, never an error that becomes an incident.
    EXPECT_TRUE(log.has("warning [DeviceManager] Device certificate not found: /data/cert/client/device.crt"))
        << log.text();
    for (qelt::test::LogCapture::Entry const& entry : log.entries()) {
        EXPECT_LT(entry.level, spdlog::level::err) << entry.message;
    }
}

// A certificate that is there but cannot be read is a fault of the board: an error line.
TEST_F(IdentityTest, UnreadableCertificateIsAnError)
{
    board("/data/cert/client/device.crt", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n");
    qelt::test::LogCapture log;
    ASSERT_EQ(DeviceManager::instance().infoLoad(), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(info().serial_number.get().c_str()), "");
    EXPECT_TRUE(log.has("error [DeviceInfo] Could not read certificate:")) << log.text();
    EXPECT_FALSE(log.has("Device certificate not found")) << log.text();
}

// The machine files: fallback path, trimmed line ends, blank channel, model names in any case,
// unknown model kept at the default.
TEST_F(IdentityTest, MachineFiles)
{
    board("/data/config/machine_platform", "rpi5\r\n");
    board("/data/config/update_channel", "  \n");
    board("/etc/qelt/machine_model", "pellin\n");
    qelt::test::LogCapture log(spdlog::level::debug);
    ASSERT_EQ(DeviceManager::instance().infoLoad(), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(info().platform.get().c_str()), "rpi5");
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Machine platform: \"rpi5\" (from /data/config/machine_platform)"));
    EXPECT_EQ(std::string(info().update_channel.get().c_str()), "stable");
    EXPECT_EQ(info().model.get(), DeviceModelE::Pellin);

    board("/etc/qelt/machine_model", "Nonesuch\n");
    ASSERT_EQ(DeviceManager::instance().infoLoad(), stl::ErrorE::Ok);
    EXPECT_EQ(info().model.get(), DeviceModelE::Pellin); // kept, with the warning
    EXPECT_TRUE(log.has("[DeviceManager] Machine model \"Nonesuch\" not in enum LUT"));
}

// The version file's first line: missing parts are 0; anything unparsable gives 0.0.0.
TEST_F(IdentityTest, VersionFile)
{
    struct Case {
        char const* text; // null: no file
        stl::Version expected;
        bool parsed;
    } const cases[] = {{"1.4", {1, 4, 0}, true},
                       {"1.4.2\n", {1, 4, 2}, true},
                       {"v1.4", {0, 0, 0}, false},
                       {nullptr, {0, 0, 0}, false}};
    std::string const path = station.dir() + "/data/config/machine_version";
    for (Case const& c : cases) {
        std::filesystem::remove(path);
        if (c.text != nullptr) {
            board("/data/config/machine_version", c.text);
        }
        bool parsed = !c.parsed;
        EXPECT_EQ(qelt::readMachineVersionFile(stl::String("/data/config/machine_version"), &parsed), c.expected)
            << (c.text ? c.text : "(none)");
        EXPECT_EQ(parsed, c.parsed);
    }
}

// The board serial comes from the "Serial" line and is stored; without the line the stored one is
// used and nothing is written back.
TEST_F(IdentityTest, BoardSerial)
{
    board("/proc/cpuinfo", "processor\t: 0\nSerial without colon\nSerial\t\t: 100000005e3a9d17 \n");
    ASSERT_EQ(DeviceManager::instance().infoLoad(), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(info().rpi_serial.get().c_str()), "100000005e3a9d17");
    EXPECT_EQ(qelt::test::deviceSectionOnDisk(station).at("rpi_serial"), "100000005e3a9d17");

    board("/proc/cpuinfo", "processor\t: 0\n");
    std::string const before = qelt::test::readFile(station.path("config.json"));
    ASSERT_EQ(DeviceManager::instance().infoLoad(), stl::ErrorE::Ok);
    EXPECT_EQ(std::string(info().rpi_serial.get().c_str()), "100000005e3a9d17");
    EXPECT_EQ(qelt::test::readFile(station.path("config.json")), before);
}

// Model code, then sockets "Z", type-1 "T1", type-2 "T2"; a count above 1 goes in front.
TEST(HardwareConfigTest, Codes)
{
    struct Case {
        DeviceModelE model;
        uint64_t sockets, type1, type2;
        char const* code;
    } const cases[] = {{DeviceModelE::Tarvo, 2, 0, 1, "TRV2ZT2"}, {DeviceModelE::Tarvo, 0, 1, 3, "TRVT13T2"},
                       {DeviceModelE::Unknown, 2, 1, 1, ""},      {DeviceModelE::Tarvo, 0, 0, 0, "TRV"},
                       {DeviceModelE::TarvoFlux, 1, 0, 0, "TRVFZ"}, {static_cast<DeviceModelE>(10), 1, 0, 0, ""}};
    for (Case const& c : cases) {
        EXPECT_EQ(std::string(qelt::buildHardwareConfig(c.model, c.sockets, c.type1, c.type2).c_str()), c.code) << c.code;
    }
}

} // namespace
