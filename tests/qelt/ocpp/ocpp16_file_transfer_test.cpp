// Diagnostics, logs and firmware of the OCPP 1.6 charge point against the local central system
// and a local HTTP file server on 127.0.0.1, with the real curl and zip programs behind a PATH
// shim that records every curl argument vector.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ocpp16_service_fixture.h"
#include "qelt/ocpp/ocpp_config_document.h"
#include "support/log_capture.h"

namespace {

using qelt::test::CentralSystem;
using qelt::test::Ocpp16ServiceTest;
using qelt::test::readFile;
using qelt::test::runProgram;

// GET serves files of the root; PUT stores the body under the path; paths under /fail/ answer 500.
constexpr char kServer[] = R"(import http.server, os, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def target(self):
        return os.path.join(root, os.path.normpath(self.path).lstrip('/').replace('/', '_'))
    def do_PUT(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        if self.path.startswith('/fail/'):
            self.send_response(500); self.end_headers(); return
        with open(self.target() + '.part', 'wb') as f: f.write(body)
        os.rename(self.target() + '.part', self.target())
        self.send_response(201); self.end_headers()
    def do_GET(self):
        p = self.target()
        if not os.path.isfile(p):
            self.send_response(404); self.end_headers(); return
        data = open(p, 'rb').read()
        self.send_response(200); self.send_header('Content-Length', str(len(data))); self.end_headers()
        self.wfile.write(data)
s = http.server.HTTPServer(('127.0.0.1', 0), H)
with open(sys.argv[2] + '.tmp', 'w') as f: f.write(str(s.server_address[1]))
os.rename(sys.argv[2] + '.tmp', sys.argv[2])
s.serve_forever()
)";

class Ocpp16FileTransferTest : public Ocpp16ServiceTest {
protected:
    void SetUp() override
    {
        Ocpp16ServiceTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        char dir[] = "/tmp/qelt-transfer-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        std::filesystem::create_directories(m_dir + "/files");
        std::filesystem::create_directories(m_dir + "/bin");
        std::ofstream(m_dir + "/server.py") << kServer;
        std::string const shim = m_dir + "/bin/curl";
        std::ofstream(shim) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << m_dir
                            << "/curl.log\necho --- >> " << m_dir << "/curl.log\nexec /usr/bin/curl \"$@\"\n";
        std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
        ::setenv("PATH", (m_dir + "/bin:" + ::getenv("PATH")).c_str(), 1);
        std::filesystem::create_directories(m_dir + "/tmp");
        ::setenv("TMPDIR", (m_dir + "/tmp").c_str(), 1); // the service's private directories go here
        m_server = ::fork();
        ASSERT_GE(m_server, 0);
        if (m_server == 0) {
            ::execlp("python3", "python3", (m_dir + "/server.py").c_str(), (m_dir + "/files").c_str(),
                     (m_dir + "/port").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(m_dir + "/port"); }));
        m_base = "http://127.0.0.1:" + readFile(m_dir + "/port");
        startCentralSystem();
        startService();
        ASSERT_TRUE(eventually([&] { return service.connectionStatus() ==
                                            qelt::protocol::ProtocolConnectionStatusE::Connected; }));
    }

    void TearDown() override
    {
        Ocpp16ServiceTest::TearDown();
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
        }
        if (!m_dir.empty()) {
            std::filesystem::remove_all(m_dir);
        }
    }

    // Argument vectors curl was started with, in order.
    std::vector<std::vector<std::string>> curlRuns() const
    {
        std::vector<std::vector<std::string>> runs(1);
        std::istringstream in(readFile(m_dir + "/curl.log"));
        for (std::string line; std::getline(in, line);) {
            if (line == "---") {
                runs.emplace_back();
            } else {
                runs.back().push_back(line);
            }
        }
        runs.pop_back();
        return runs;
    }

    std::vector<std::string> statusesOf(std::string const& action) const
    {
        std::vector<std::string> result;
        for (auto const& p : payloads(action)) {
            result.push_back(p["status"]);
        }
        return result;
    }

    bool waitStatusOf(std::string const& action, std::string const& status, std::size_t count = 1) const
    {
        return cs.waitFor(
            [&](Log const&) {
                auto const all = statusesOf(action);
                return static_cast<std::size_t>(std::count(all.begin(), all.end(), status)) >= count;
            },
            std::chrono::milliseconds(30000));
    }

    // Files left in the service's private transfer directories.
    std::size_t scratchFiles() const
    {
        std::size_t count = 0;
        for (auto const& entry : std::filesystem::directory_iterator(m_dir + "/tmp")) {
            if (entry.path().filename().string().rfind("qelt-ocpp-", 0) == 0) {
                for (auto const& f : std::filesystem::directory_iterator(entry.path())) {
                    (void)f;
                    ++count;
                }
            }
        }
        return count;
    }

    std::string m_dir;
    std::string m_base;
    pid_t m_server = -1;
};

// GetDiagnostics names a fresh zip archive of the stack's database and uploads it with Uploading
// then Uploaded; an HTTP error of the server is UploadFailed (the URL's credentials are not
// logged); when no archive can be made no file
// name is given and the upload is reported failed. The archive does not stay behind.
TEST_F(Ocpp16FileTransferTest, DiagnosticsUploadedWithEveryStatus)
{
    EXPECT_EQ(call("GetDiagnostics", {{"location", m_base + "/diag/"}}), nlohmann::json({{"fileName", "diag.zip"}}));
    ASSERT_TRUE(waitStatusOf("DiagnosticsStatusNotification", "Uploaded"));
    EXPECT_EQ(statusesOf("DiagnosticsStatusNotification"), (std::vector<std::string>{"Uploading", "Uploaded"}));
    std::string const archive = readFile(m_dir + "/files/diag_diag.zip");
    EXPECT_EQ(archive.substr(0, 2), "PK");
    EXPECT_NE(archive.find("ocpp16.db"), std::string::npos);
    EXPECT_EQ(scratchFiles(), 0u);
    std::vector<std::string> const args = curlRuns().at(0);
    for (std::string const option : {"--connect-timeout", "--max-time", "-T"}) {
        EXPECT_NE(std::find(args.begin(), args.end(), option), args.end()) << option;
    }

    // Credentials of the URL never reach the log.
    qelt::test::LogCapture capture(spdlog::level::debug);
    std::string const withPassword = "http://operator:s3cr3t-pw@" + m_base.substr(7) + "/fail/";
    EXPECT_EQ(call("GetDiagnostics", {{"location", withPassword}}), nlohmann::json({{"fileName", "diag.zip"}}));
    ASSERT_TRUE(waitStatusOf("DiagnosticsStatusNotification", "UploadFailed"));
    EXPECT_TRUE(capture.has("Uploading"));
    EXPECT_FALSE(capture.has("s3cr3t-pw"));

    service.impl()->config().ini().set(qelt::STACK_PARAMS, "DatabasePath", m_dir + "/missing/ocpp16.db");
    EXPECT_EQ(call("GetDiagnostics", {{"location", m_base + "/diag/"}}), nlohmann::json::object());
    ASSERT_TRUE(waitStatusOf("DiagnosticsStatusNotification", "UploadFailed", 2));
    EXPECT_EQ(curlRuns().size(), 2u);
    EXPECT_TRUE(noStrictFailures());
}

// GetLog uploads the diagnostics archive and the security log, each with Uploading then Uploaded.
TEST_F(Ocpp16FileTransferTest, LogsUploadedWithEveryStatus)
{
    for (std::string const type : {"DiagnosticsLog", "SecurityLog"}) {
        nlohmann::json const answer =
            call("GetLog", {{"log", {{"remoteLocation", m_base + "/" + type + "/"}}}, {"logType", type}, {"requestId", 7}});
        EXPECT_EQ(answer.value("status", ""), "Accepted") << type;
        ASSERT_TRUE(waitStatusOf("LogStatusNotification", "Uploaded", type == "SecurityLog" ? 2 : 1)) << type;
    }
    EXPECT_EQ(statusesOf("LogStatusNotification"),
              (std::vector<std::string>{"Uploading", "Uploaded", "Uploading", "Uploaded"}));
    EXPECT_EQ(readFile(m_dir + "/files/DiagnosticsLog_diag.zip").substr(0, 2), "PK");
    std::size_t securityLogs = 0;
    for (auto const& entry : std::filesystem::directory_iterator(m_dir + "/files")) {
        securityLogs += entry.path().filename().string().rfind("SecurityLog_security_log_", 0) == 0;
    }
    EXPECT_EQ(securityLogs, 1u);
    EXPECT_EQ(scratchFiles(), 0u);
    EXPECT_TRUE(noStrictFailures());
}

// A URL of another scheme, with the scheme in capitals, with a space, a control character or a
// vertical bar is refused before curl starts; an "ftps://" URL runs curl with --ssl-reqd on the
// same URL as "ftp://".
TEST_F(Ocpp16FileTransferTest, RefusedUrlsNeverStartCurl)
{
    std::string const refused[] = {"file:///etc/passwd", "HTTP://127.0.0.1/x", m_base + "/a b", m_base + "/a\tb",
                                   m_base + "/a|b"};
    std::size_t failures = 0;
    for (std::string const& url : refused) {
        // As a raw frame: the central system's own checks would not send these URLs.
        nlohmann::json const frame = {2, "refused-" + std::to_string(failures), "GetDiagnostics", {{"location", url}}};
        ASSERT_TRUE(cs.command({{"cmd", "raw"}, {"message", frame.dump()}}));
        ASSERT_TRUE(waitStatusOf("DiagnosticsStatusNotification", "UploadFailed", ++failures)) << url;
    }
    EXPECT_TRUE(curlRuns().empty());

    call("GetDiagnostics", {{"location", "ftps://127.0.0.1:1/diag/"}});
    ASSERT_TRUE(waitStatusOf("DiagnosticsStatusNotification", "UploadFailed", ++failures));
    ASSERT_EQ(curlRuns().size(), 1u);
    std::vector<std::string> const args = curlRuns()[0];
    EXPECT_NE(std::find(args.begin(), args.end(), "--ssl-reqd"), args.end());
    EXPECT_EQ(args.back(), "ftp://127.0.0.1:1/diag/");
}

// The central system's URL is taken literally: a range in it is one transfer to that very path,
// not one per expansion, and curl may use no scheme but the four allowed.
TEST_F(Ocpp16FileTransferTest, UrlIsOneTransferNeverAGlob)
{
    // As a raw frame: the central system's own checks would not send this URL.
    nlohmann::json const frame = {2, "glob-1", "GetDiagnostics", {{"location", m_base + "/g[1-3]/"}}};
    ASSERT_TRUE(cs.command({{"cmd", "raw"}, {"message", frame.dump()}}));
    ASSERT_TRUE(cs.waitFor([&](Log const&) { return statusesOf("DiagnosticsStatusNotification").size() >= 2; },
                           std::chrono::milliseconds(30000)));
    EXPECT_EQ(statusesOf("DiagnosticsStatusNotification"), (std::vector<std::string>{"Uploading", "Uploaded"}));
    std::vector<std::string> uploads;
    for (auto const& entry : std::filesystem::directory_iterator(m_dir + "/files")) {
        uploads.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(uploads, (std::vector<std::string>{"g[1-3]_diag.zip"}));
    ASSERT_EQ(curlRuns().size(), 1u);
    std::vector<std::string> const args = curlRuns()[0];
    EXPECT_NE(std::find(args.begin(), args.end(), "--globoff"), args.end());
    auto const proto = std::find(args.begin(), args.end(), "--proto");
    ASSERT_NE(proto, args.end());
    ASSERT_NE(proto + 1, args.end());
    EXPECT_EQ(*(proto + 1), "=http,https,ftp,ftps");
}

// UpdateFirmware downloads with Downloading, Downloaded, Installing, then InstallationFailed: the
// station has nothing that installs an image, so it never claims Installed. A missing file is
// DownloadFailed. SignedUpdateFirmware verifies the image against the signature of a certificate
// chaining to the manufacturer root: a match goes on to the (failed) installation, a mismatch is
// InvalidSignature and goes no further.
TEST_F(Ocpp16FileTransferTest, FirmwareDownloadedWithItsStatuses)
{
    std::ofstream(m_dir + "/files/good.bin") << "signed firmware image";
    std::ofstream(m_dir + "/files/bad.bin") << "tampered firmware image";
    EXPECT_EQ(call("UpdateFirmware", {{"location", m_base + "/good.bin"},
                                      {"retrieveDate", ocpp::types::DateTime::now().str()}}),
              nlohmann::json::object());
    ASSERT_TRUE(waitStatusOf("FirmwareStatusNotification", "InstallationFailed"));
    EXPECT_EQ(statusesOf("FirmwareStatusNotification"),
              (std::vector<std::string>{"Downloading", "Downloaded", "Installing", "InstallationFailed"}));
    EXPECT_EQ(scratchFiles(), 0u); // the image is not kept
    EXPECT_EQ(call("UpdateFirmware", {{"location", m_base + "/missing.bin"},
                                      {"retrieveDate", ocpp::types::DateTime::now().str()}}),
              nlohmann::json::object());
    ASSERT_TRUE(waitStatusOf("FirmwareStatusNotification", "DownloadFailed"));

    qelt::test::TestCertificates pki;
    ASSERT_TRUE(pki.create("CP1")) << pki.error();
    EXPECT_EQ(call("InstallCertificate", {{"certificateType", "ManufacturerRootCertificate"},
                                          {"certificate", readFile(pki.caCert())}}),
              nlohmann::json({{"status", "Accepted"}}));
    std::string const sig = m_dir + "/image.sig";
    std::string const sig64 = m_dir + "/image.sig64";
    ASSERT_TRUE(runProgram({"openssl", "dgst", "-sha256", "-sign", pki.clientKey(), "-out", sig,
                            m_dir + "/files/good.bin"}));
    ASSERT_TRUE(runProgram({"openssl", "base64", "-A", "-in", sig, "-out", sig64}));
    auto const request = [&](int id, std::string const& file) {
        return nlohmann::json{{"requestId", id},
                              {"firmware",
                               {{"location", m_base + "/" + file},
                                {"retrieveDateTime", ocpp::types::DateTime::now().str()},
                                {"signingCertificate", readFile(pki.clientCert())},
                                {"signature", readFile(sig64)}}}};
    };
    EXPECT_EQ(call("SignedUpdateFirmware", request(1, "good.bin")), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitStatusOf("SignedFirmwareStatusNotification", "InstallationFailed"));
    EXPECT_EQ(call("SignedUpdateFirmware", request(2, "bad.bin")), nlohmann::json({{"status", "Accepted"}}));
    ASSERT_TRUE(waitStatusOf("SignedFirmwareStatusNotification", "InvalidSignature"));
    EXPECT_EQ(statusesOf("SignedFirmwareStatusNotification"),
              (std::vector<std::string>{"Downloading", "Downloaded", "SignatureVerified", "Installing",
                                        "InstallationFailed", "Downloading", "Downloaded", "InvalidSignature"}));
    EXPECT_TRUE(noStrictFailures());
}

} // namespace
