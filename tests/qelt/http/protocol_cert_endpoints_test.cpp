// The certificate routes with real multipart uploads made by curl: the file names built from the
// checked values, the order of the checks, a replaced file's exact bytes, deletion, and a settings
// save that fails.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "support/shell_command.h"

namespace {

using nlohmann::json;

struct Answer {
    int status = 0;
    json body;
};

class ProtocolCertEndpoints : public qelt::test::HttpEndpointTest {
protected:
    // A multipart POST: `fields` as "-F" arguments of curl (e.g. "type=ca", "cert=@file").
    Answer multipart(std::string const& path, std::vector<std::string> const& fields)
    {
        std::string command = "curl -s -o " + station.path("answer.json") + " -w '%{http_code}'";
        for (std::string const& f : fields) {
            command += " -F '" + f + "'";
        }
        command += " http://127.0.0.1:" + std::to_string(api.port()) + path;
        qelt::test::ShellResult const result = qelt::test::runShell(command);
        Answer answer;
        answer.status = result.lines.empty() ? 0 : std::stoi(result.lines.back());
        answer.body = json::parse(qelt::test::readFile(station.path("answer.json")), nullptr, false);
        return answer;
    }
    std::string pem(std::string const& name, std::string const& content)
    {
        std::string const file = station.path(name);
        qelt::test::writeFile(file, content);
        return "cert=@" + file;
    }
    json protocols() const { return fileSection("protocols"); }
};

// Every protocol, version and kind lands in its own file under ./certs/protocols, byte for byte,
// readable by the station only, and its path is saved in the matching settings key.
TEST_F(ProtocolCertEndpoints, UploadPathsAndSettings)
{
    struct Case {
        char const* route;
        char const* version; // null: not sent
        char const* type;
        char const* file;
        char const* pointer;
    };
    Case const cases[] = {
        {"/protocols/mqtt/cert-upload", nullptr, "ca", "mqtt_ca.pem", "/mqtt/ca_cert"},
        {"/protocols/mqtt/cert-upload", nullptr, "client_cert", "mqtt_client_cert.pem", "/mqtt/client_cert"},
        {"/protocols/mqtt/cert-upload", nullptr, "client_key", "mqtt_client_key.pem", "/mqtt/client_key"},
        {"/protocols/ocpp/cert-upload", "16", "ca", "ocpp16_ca.pem", "/ocpp/ocpp16/ca_cert"},
        {"/protocols/ocpp/cert-upload", "16", "client_key", "ocpp16_client_key.pem", "/ocpp/ocpp16/client_key"},
        {"/protocols/ocpp/cert-upload", "20", "client_cert", "ocpp20_client_cert.pem", "/ocpp/ocpp20/client_cert"},
        {"/protocols/ocpp/cert-upload", "20", "client_key", "ocpp20_client_key.pem", "/ocpp/ocpp20/client_key"},
    };
    EXPECT_FALSE(std::filesystem::exists("certs"));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.file);
        std::string const content = std::string("-----BEGIN X-----\n") + c.file + "\n\x01\x02-----END X-----\n";
        std::vector<std::string> fields = {pem("upload.pem", content), std::string("type=") + c.type};
        if (c.version != nullptr) {
            fields.push_back(std::string("version=") + c.version);
        }
        Answer const r = multipart(c.route, fields);
        std::string const path = std::string("./certs/protocols/") + c.file;
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, (json{{"success", true}, {"message", "Certificate uploaded successfully"}, {"path", path}}));
        EXPECT_EQ(qelt::test::readFile(path), content);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(protocols().at(json::json_pointer(c.pointer)), path);
    }
    // nothing but the files themselves is left in the folder
    std::size_t files = 0;
    for (auto const& entry : std::filesystem::directory_iterator("certs/protocols")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 7u);
}

// The checks run in their order: file, version (OCPP), type; no file is written on a refusal.
TEST_F(ProtocolCertEndpoints, CheckOrder)
{
    json const noFile = {{"success", false}, {"message", "No certificate file provided"}};
    json const badVersion = {{"success", false}, {"message", "Invalid OCPP version. Must be '16' or '20'"}};
    json const badType = {{"success", false},
                          {"message", "Invalid certificate type. Must be 'ca', 'client_cert', or 'client_key'"}};
    std::string const cert = pem("c.pem", "x");
    struct Case {
        char const* route;
        std::vector<std::string> fields;
        json answer;
    };
    Case const cases[] = {
        {"/protocols/ocpp/cert-upload", {"type=nope", "version=2.0.1"}, noFile},
        {"/protocols/ocpp/cert-upload", {cert, "type=nope", "version=2.0.1"}, badVersion},
        {"/protocols/ocpp/cert-upload", {cert, "type=ca"}, badVersion},
        {"/protocols/ocpp/cert-upload", {cert, "type=ca_cert", "version=16"}, badType},
        {"/protocols/mqtt/cert-upload", {cert, "type=ca_cert"}, badType},
        {"/protocols/mqtt/cert-upload", {cert, "type=../../etc/passwd"}, badType},
        {"/protocols/mqtt/cert-upload", {"type=ca"}, noFile},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fields.back());
        Answer const r = multipart(c.route, c.fields);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_FALSE(std::filesystem::exists("certs/protocols/mqtt_ca.pem"));
}

// A shorter second upload replaces the file whole: no bytes of the longer one remain.
TEST_F(ProtocolCertEndpoints, ShorterReuploadLeavesNoTrailingBytes)
{
    ASSERT_EQ(multipart("/protocols/mqtt/cert-upload", {pem("a.pem", std::string(4096, 'A')), "type=client_key"}).status,
              200);
    ASSERT_EQ(multipart("/protocols/mqtt/cert-upload", {pem("b.pem", "short"), "type=client_key"}).status, 200);
    EXPECT_EQ(qelt::test::readFile("./certs/protocols/mqtt_client_key.pem"), "short");
}

// Delete clears the key and removes the file; a kind never uploaded is no error.
TEST_F(ProtocolCertEndpoints, Delete)
{
    ASSERT_EQ(multipart("/protocols/ocpp/cert-upload", {pem("a.pem", "x"), "type=ca", "version=20"}).status, 200);
    json const deleted = {{"success", true}, {"message", "Certificate deleted successfully"}};
    struct Case {
        std::string query;
        int status;
        json answer;
    };
    Case const cases[] = {
        {"?type=ca&version=20", 200, deleted},
        {"?type=client_key&version=16", 200, deleted},
        {"?type=ca&version=2.0.1", 400, {{"success", false}, {"message", "Invalid OCPP version. Must be '16' or '20'"}}},
        {"?type=cert&version=16", 400,
         {{"success", false}, {"message", "Invalid certificate type. Must be 'ca', 'client_cert', or 'client_key'"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.query);
        auto const r = post("/protocols/ocpp/cert-delete" + c.query, json::object());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json, c.answer);
    }
    EXPECT_FALSE(std::filesystem::exists("./certs/protocols/ocpp20_ca.pem"));
    EXPECT_EQ(protocols().at(json::json_pointer("/ocpp/ocpp20/ca_cert")), "");
    EXPECT_EQ(protocols().at(json::json_pointer("/ocpp/ocpp16/client_key")), "");
    // the MQTT route needs no version
    auto const r = api.request("POST", "/protocols/mqtt/cert-delete?type=ca", "");
    EXPECT_EQ(r.status, 200);
}

// When the settings cannot be saved the upload fails and leaves no file; a delete fails and
// keeps the file the settings still name.
TEST_F(ProtocolCertEndpoints, FailedSaveIsAFailure)
{
    ASSERT_EQ(multipart("/protocols/mqtt/cert-upload", {pem("a.pem", "old"), "type=ca"}).status, 200);
    std::filesystem::create_directories(station.path("config.json.tmp") + "/x");
    Answer const r = multipart("/protocols/mqtt/cert-upload", {pem("b.pem", "new"), "type=client_cert"});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, (json{{"success", false}, {"message", "Failed to upload certificate"}}));
    EXPECT_FALSE(std::filesystem::exists("./certs/protocols/mqtt_client_cert.pem"));
    EXPECT_FALSE(std::filesystem::exists("./certs/protocols/mqtt_client_cert.pem.upload"));
    EXPECT_EQ(qelt::test::readFile("./certs/protocols/mqtt_ca.pem"), "old");

    auto const del = post("/protocols/mqtt/cert-delete?type=ca", json::object());
    EXPECT_EQ(del.status, 500);
    EXPECT_EQ(del.json, (json{{"success", false}, {"message", "Failed to delete certificate"}}));
    EXPECT_EQ(qelt::test::readFile("./certs/protocols/mqtt_ca.pem"), "old");
    EXPECT_EQ(qelt::ConfigManager::instance().getSection("protocols").at("mqtt").at("ca_cert"),
              "./certs/protocols/mqtt_ca.pem");
}

} // namespace
