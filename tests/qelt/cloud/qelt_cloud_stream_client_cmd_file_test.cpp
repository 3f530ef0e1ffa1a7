// The cloud's file commands driven from the test cloud on a scratch board tree (QELT_HOST_ROOT):
// the path rule with every way out of a root, the frames of a file answer, uploads that replace a
// file only when complete and never through a link, never a log file or the database the station
// holds open nor the link's own credentials, uploads reordered or retried under the same id, and a
// 100 MiB file through the send queue.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cloud_command_fixture.h"
#include "qelt/cloud/crc32c.h"
#include "qelt/cloud/ws_file_transfer.h"
#include "qelt/cloud/ws_message_header.h"
#include "qelt/config_paths.h"
#include "qelt/security/audit_logger.h"
#include "stl/stream/fstream.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::json;
using qelt::test::readFile;

constexpr uint16_t kFile = 0x10, kChunk = 0x04, kLast = 0x08, kResponse = 0x02;

void writeBytes(fs::path const& path, std::string const& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A byte pattern in which every 64 KiB block differs, so a lost or repeated frame shows in the CRC.
std::string pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + i / 65536) & 0xFF);
    }
    return bytes;
}

std::string base64(std::string const& bytes)
{
    static char const table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t const v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        uint32_t const v = uint8_t(bytes[i]) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t const v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

class CloudFileCommands : public qelt::test::CloudCommandTest {
protected:
    void SetUp() override
    {
        CloudCommandTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The board tree lives beside the test certificates, whose paths then stay as they are.
        root = certs.dir();
        writeBytes(root / "data/a.txt", "hello");
        writeBytes(root / "data/sub/deep/f.bin", "12345678");
        writeBytes(root / "var/log/app.log", "log line\n");
        writeBytes(root / "etc/secret", "top secret");
        writeBytes(root / "database", "not below /data");
        writeBytes(root / "data2/x", "a sibling of /data");
        fs::create_directory_symlink(root / "etc", root / "data/mid");
        fs::create_symlink(root / "etc/secret", root / "data/end");
        fs::create_symlink(root / "data/a.txt", root / "data/inside");
        {
            auto edit = qelt::ConfigManager::instance().edit("cloud_stream");
            (*edit)["key_path"] = "/data/cert/client/device.key";
        }
        setenv("QELT_HOST_ROOT", root.c_str(), 1);
    }

    // The frames the cloud saw on the stream of `answer`, in arrival order.
    std::vector<json> framesOf(qelt::test::CloudAnswer const& answer)
    {
        std::vector<json> frames;
        for (json const& e : cloud.all()) {
            if (e.value("event", "") == "frame" && e.value("streamId", 0u) == answer.streamId) {
                frames.push_back(e);
            }
        }
        return frames;
    }

    // With the cloud no longer reading, asks for the file at `path` on `streamId` and waits until
    // the station's send queue is (nearly) full of its frames; the cloud stays paused.
    bool downloadIntoAFullQueue(uint32_t streamId, std::string const& path)
    {
        if (!cloud.commandDone({{"cmd", "pause"}}) ||
            !cloud.commandDone({{"cmd", "send"},
                                {"streamId", streamId},
                                {"flags", 1},
                                {"json", {{"cmd", "file_download"}, {"args", {{"path", path}}}}}})) {
            return false;
        }
        auto& connection = client.transport().connection();
        return qelt::test::waitUntil([&] { return connection.queuedFrames() >= 1000; }, std::chrono::seconds(30));
    }

    fs::path root;
};

// The rule on resolved paths: a root itself or below it, by whole components.
TEST_F(CloudFileCommands, PathRule)
{
    std::string const r = root.string();
    struct Case {
        std::string path;
        bool allowed;
    };
    Case const cases[] = {
        {r + "/data", true},          {r + "/data/a.txt", true}, {r + "/var/log", true},
        {r + "/var/log/x/y", true},   {r + "/database", false},  {r + "/data2/x", false},
        {r + "/var", false},          {r + "/etc/secret", false}, {"/data", false},
        {r, false},                   {r + "/", false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(qelt::test::CloudCommandClient::pathAllowed(c.path), c.allowed) << c.path;
    }
}

// Every way out of a root is refused, for listing and download alike; a link that stays inside a
// root is followed. A path holding a control character names nothing, even where the text before
// it (or the whole name) exists.
TEST_F(CloudFileCommands, PathTable)
{
    writeBytes(root / "data/tab\tname", "tab");
    writeBytes(root / "data/del\x7f", "del");
    writeBytes(root / "data/c1\xc2\x85", "next line");
    connect();
    struct Case {
        std::string path;
        uint32_t listStatus;
        std::string listError; // empty: listed
        uint32_t getStatus;
        std::string getError; // empty: sent
    };
    Case const cases[] = {
        {"/data", 1, "", 47, "Failed to open file"},
        {"/var/log", 1, "", 47, "Failed to open file"},
        {"/var/log/app.log", 1, "", 0, ""},
        {"/data/inside", 1, "", 0, ""},
        {"/data/sub/../a.txt", 1, "", 0, ""},
        {"/data/../etc", 47, "Path not allowed", 47, "Path not allowed"},
        {"/data/../etc/secret", 47, "Path not allowed", 47, "Path not allowed"},
        {"/etc/secret", 47, "Path not allowed", 47, "Path not allowed"},
        {"/database", 47, "Path not allowed", 47, "Path not allowed"},
        {"/data2/x", 47, "Path not allowed", 47, "Path not allowed"},
        {"/data/mid/secret", 47, "Path not allowed", 47, "Path not allowed"},
        {"/data/end", 47, "Path not allowed", 47, "Path not allowed"},
        {"/data/nope", 47, "Invalid path", 47, "Invalid path"},
        {"", 47, "Invalid path", 47, "Invalid path"},
        {"/data/a.txt\0.evil"s, 47, "Invalid path", 47, "Invalid path"},
        {"/data/sub\0/deep/f.bin"s, 47, "Invalid path", 47, "Invalid path"},
        {"/data\0"s, 47, "Invalid path", 47, "Invalid path"},
        {"/data/tab\tname", 47, "Invalid path", 47, "Invalid path"},
        {"/data/del\x7f", 47, "Invalid path", 47, "Invalid path"},
        {"/data/c1\xc2\x85", 47, "Invalid path", 47, "Invalid path"},
    };
    for (Case const& c : cases) {
        auto const listed = call({{"cmd", "file_list"}, {"args", {{"path", c.path}, {"max_depth", 0}}}});
        ASSERT_TRUE(listed) << c.path;
        EXPECT_EQ(listed->status, c.listStatus) << c.path;
        if (c.listError.empty()) {
            EXPECT_TRUE(listed->json["data"]["file_list"].is_array()) << c.path << listed->json.dump();
        } else {
            EXPECT_EQ(listed->json, json({{"error", c.listError}})) << c.path;
        }
        auto const fetched = call({{"cmd", "file_download"}, {"args", {{"path", c.path}}}});
        ASSERT_TRUE(fetched) << c.path;
        EXPECT_EQ(fetched->status, c.getStatus) << c.path;
        if (c.getError.empty()) {
            EXPECT_TRUE(fetched->json.is_null()) << c.path;
            EXPECT_NE(fetched->flags & kFile, 0u) << c.path;
            EXPECT_GT(fetched->binaryLength, 0u) << c.path;
        } else {
            EXPECT_EQ(fetched->json, json({{"error", c.getError}})) << c.path;
        }
    }
    auto const inside = call({{"cmd", "file_download"}, {"args", {{"path", "/data/inside"}}}});
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->binaryCrc, crc32c(0, "hello", 5));
}

// A listing names board paths with size, depth and kind, down to max_depth; links are not entered.
TEST_F(CloudFileCommands, ListEntries)
{
    connect();
    auto const flat = call({{"cmd", "file_list"}, {"args", {{"path", "/data"}, {"max_depth", 0}}}});
    ASSERT_TRUE(flat);
    ASSERT_EQ(flat->status, 1u);
    EXPECT_EQ(flat->json["cmd"], "file_list");
    std::map<std::string, json> byPath;
    for (json const& e : flat->json["data"]["file_list"]) {
        byPath[e["path"].get<std::string>()] = e;
    }
    EXPECT_EQ(byPath["/data/a.txt"], json({{"path", "/data/a.txt"}, {"size", 5}, {"depth", 0}, {"is_dir", false}}));
    EXPECT_EQ(byPath["/data/sub"]["is_dir"], true);
    EXPECT_EQ(byPath.count("/data/sub/deep"), 0u);

    auto const deep = call({{"cmd", "file_list"}, {"args", {{"path", "/data"}, {"max_depth", 5}}}});
    ASSERT_TRUE(deep);
    bool found = false;
    for (json const& e : deep->json["data"]["file_list"]) {
        EXPECT_EQ(e["path"].get<std::string>().find("/data/mid/"), std::string::npos) << e.dump();
        if (e["path"] == "/data/sub/deep/f.bin") {
            found = true;
            EXPECT_EQ(e["depth"], 2);
            EXPECT_EQ(e["size"], 8);
        }
    }
    EXPECT_TRUE(found) << deep->json.dump();

    struct Case {
        json args;
        uint32_t status;
        std::string error;
    };
    Case const cases[] = {
        {json::object(), 48, "Missing parameter file_list/args.path"},
        {{{"path", "/data"}}, 48, "Missing parameter file_list/args.max_depth"},
        {{{"path", "/data"}, {"max_depth", -1}}, 7, "Invalid arguments for file_list"},
        {{{"path", "/data"}, {"max_depth", "1"}}, 7, "Invalid arguments for file_list"},
        {{{"path", 5}, {"max_depth", 1}}, 7, "Invalid arguments for file_list"},
    };
    for (Case const& c : cases) {
        auto const answer = call({{"cmd", "file_list"}, {"args", c.args}});
        ASSERT_TRUE(answer) << c.args.dump();
        EXPECT_EQ(answer->status, c.status) << c.args.dump();
        EXPECT_EQ(answer->json, json({{"error", c.error}})) << c.args.dump();
    }
    auto const noArgs = call({{"cmd", "file_list"}});
    ASSERT_TRUE(noArgs);
    EXPECT_EQ(noArgs->json, json({{"error", "Missing parameter file_list/args"}}));
}

// A link inside a root that leads out of it is listed as a link: neither the size nor the kind of
// what it points to is told. A link that stays inside a root is listed as its target.
TEST_F(CloudFileCommands, LinksOutOfARootAreListedAsLinks)
{
    fs::create_symlink(root / "etc/secret", root / "data/sub/out");
    fs::create_symlink(root / "var/log/app.log", root / "data/sub/log");
    connect();
    auto const answer = call({{"cmd", "file_list"}, {"args", {{"path", "/data"}, {"max_depth", 5}}}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 1u);
    std::map<std::string, json> byPath;
    for (json const& e : answer->json["data"]["file_list"]) {
        byPath[e["path"].get<std::string>()] = e;
    }
    auto const link = [](char const* path, int depth) {
        return json({{"path", path}, {"size", 0}, {"depth", depth}, {"is_dir", false}, {"is_link", true}});
    };
    EXPECT_EQ(byPath["/data/end"], link("/data/end", 0));
    EXPECT_EQ(byPath["/data/mid"], link("/data/mid", 0));
    EXPECT_EQ(byPath["/data/sub/out"], link("/data/sub/out", 1));
    EXPECT_EQ(byPath["/data/inside"], json({{"path", "/data/inside"}, {"size", 5}, {"depth", 0}, {"is_dir", false}}));
    EXPECT_EQ(byPath["/data/sub/log"], json({{"path", "/data/sub/log"}, {"size", 9}, {"depth", 1}, {"is_dir", false}}));
}

// Paths in the log are escaped: a name with a line end or a NUL stays on its own line.
TEST_F(CloudFileCommands, LoggedPathsAreEscaped)
{
    writeBytes(root / "data/odd\nname", "odd");
    fs::create_symlink(root / "data/odd\nname", root / "data/nice");
    connect();
    auto const fetched = call({{"cmd", "file_download"}, {"args", {{"path", "/data/nice"}}}});
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 0u);
    EXPECT_EQ(fetched->binaryLength, 3u);
    auto const refused = call({{"cmd", "file_upload"}, {"args", {{"path", "/data/nul.bin\0.evil\\x"s}}}}, base64("x"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 47u);
    EXPECT_TRUE(qelt::test::waitUntil(
        [&] { return log.hasMessage("File downloaded successfully: /data/odd\\nname (3 bytes)"); },
        std::chrono::seconds(5)))
        << log.text();
    EXPECT_TRUE(log.hasMessage("Invalid path: /data/nul.bin\\x00.evil\\\\x")) << log.text();
    for (std::string const& message : log.messages()) {
        EXPECT_EQ(message.find("odd\nname"), std::string::npos) << message;
        EXPECT_EQ(message.find('\0'), std::string::npos) << message;
    }
}

// Frames of a file answer: 64 KiB each, the last marked, the status in the first; max_size cuts
// the file; an empty file is one empty last frame.
TEST_F(CloudFileCommands, DownloadFrames)
{
    writeBytes(root / "data/f65536", pattern(65536));
    writeBytes(root / "data/f65537", pattern(65537));
    writeBytes(root / "data/f1000", pattern(1000));
    writeBytes(root / "data/empty", "");
    connect();
    struct Case {
        std::string path;
        json maxSize;
        std::vector<uint32_t> payloads;
    };
    Case const cases[] = {
        {"/data/f65536", nullptr, {65536}},
        {"/data/f65537", nullptr, {65536, 1}},
        {"/data/f1000", 10, {10}},
        {"/data/f1000", 0, {0}},
        {"/data/f1000", "10", {1000}}, // not a number: no limit
        {"/data/empty", nullptr, {0}},
    };
    for (Case const& c : cases) {
        json args = {{"path", c.path}};
        if (!c.maxSize.is_null()) {
            args["max_size"] = c.maxSize;
        }
        auto const answer = call({{"cmd", "file_download"}, {"args", args}});
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->status, 0u);
        uint32_t total = 0;
        for (uint32_t p : c.payloads) {
            total += p;
        }
        std::string const expected = readFile((root / c.path.substr(1)).string()).substr(0, total);
        EXPECT_EQ(answer->binaryLength, total) << c.path;
        EXPECT_EQ(answer->binaryCrc, crc32c(0, expected.data(), expected.size())) << c.path;
        std::vector<json> const frames = framesOf(*answer);
        ASSERT_EQ(frames.size(), c.payloads.size()) << c.path;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            bool const last = i + 1 == frames.size();
            EXPECT_EQ(frames[i]["payloadSize"], c.payloads[i]) << c.path << " frame " << i;
            EXPECT_EQ(frames[i]["flags"], kFile | kChunk | kResponse | (last ? kLast : 0)) << c.path << " frame " << i;
            EXPECT_EQ(frames[i]["dataType"], 2) << c.path;
            EXPECT_EQ(frames[i]["totalSize"], total) << c.path;
            EXPECT_EQ(frames[i]["totalChunks"], c.payloads.size()) << c.path;
            EXPECT_EQ(frames[i]["sequence"], i) << c.path;
        }
    }
}

// The station's private keys never leave it: the configured client key and any PEM private key.
TEST_F(CloudFileCommands, PrivateKeysAreNotSent)
{
    writeBytes(root / "data/cert/client/device.key", "binary key material");
    writeBytes(root / "data/other/ocpp.pem", "\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\n-----END EC PRIVATE KEY-----\n");
    writeBytes(root / "data/other/ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    connect();
    for (char const* path : {"/data/cert/client/device.key", "/data/other/ocpp.pem"}) {
        auto const answer = call({{"cmd", "file_download"}, {"args", {{"path", path}}}});
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 47u) << path;
        EXPECT_EQ(answer->json, json({{"error", "Path not allowed"}})) << path;
    }
    auto const certificate = call({{"cmd", "file_download"}, {"args", {{"path", "/data/other/ca.pem"}}}});
    ASSERT_TRUE(certificate);
    EXPECT_EQ(certificate->status, 0u);
    EXPECT_GT(certificate->binaryLength, 0u);
}

// An upload replaces the file whole (created 0640), never writes through a link and needs its
// parent directory inside a root.
TEST_F(CloudFileCommands, Upload)
{
    writeBytes(root / "data/up.bin", std::string(100, 'x'));
    connect();
    std::string const ten = "0123456789";
    auto const over = call({{"cmd", "file_upload"}, {"args", {{"path", "/data/up.bin"}, {"size", 10}}}}, base64(ten));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 1u);
    EXPECT_EQ(over->json, json({{"data", {{"path", "/data/up.bin"}, {"size", 10}}}}));
    EXPECT_EQ(readFile((root / "data/up.bin").string()), ten);
    EXPECT_EQ(fs::status(root / "data/up.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    auto const named = call({{"cmd", "file_upload"}, {"args", {{"filename", "/var/log/new.txt"}}}}, base64("abc"));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->status, 1u);
    EXPECT_EQ(readFile((root / "var/log/new.txt").string()), "abc");

    struct Case {
        json args;
        bool withData;
        uint32_t status;
        std::string error;
    };
    Case const cases[] = {
        {{{"path", "/data/new/x.bin"}}, true, 47, "Parent directory does not exist"},
        {{{"path", "/data/end"}}, true, 47, "Failed to create file"},
        {{{"path", "/data/sub"}}, true, 47, "Failed to create file"},
        {{{"path", "/data/mid/x.bin"}}, true, 47, "Path not allowed"},
        {{{"path", "/etc/x.bin"}}, true, 47, "Path not allowed"},
        {{{"path", "/data/../etc/x.bin"}}, true, 47, "Path not allowed"},
        {{{"path", "x.bin"}}, true, 47, "Parent directory does not exist"},
        {{{"path", "/data/nul.bin\0.evil"s}}, true, 47, "Invalid path"},
        {{{"path", "/data/sub\0/x.bin"s}}, true, 47, "Invalid path"},
        {{{"path", "/data/new\nline.txt"}}, true, 47, "Invalid path"},
        {{{"filename", "/var/log/esc\x1b[2J"}}, true, 47, "Invalid path"},
        {{{"path", "/data/a.txt"}}, false, 48, "No file data received"},
        {json::object(), true, 48, "Missing parameter file_upload/args.path"},
    };
    for (Case const& c : cases) {
        auto const answer = call({{"cmd", "file_upload"}, {"args", c.args}}, c.withData ? base64("payload") : "");
        ASSERT_TRUE(answer) << c.args.dump();
        EXPECT_EQ(answer->status, c.status) << c.args.dump();
        EXPECT_EQ(answer->json, json({{"error", c.error}})) << c.args.dump();
    }
    EXPECT_EQ(readFile((root / "etc/secret").string()), "top secret");
    EXPECT_TRUE(fs::is_symlink(root / "data/end"));
    EXPECT_FALSE(fs::exists(root / "etc/x.bin"));
    EXPECT_EQ(readFile((root / "data/a.txt").string()), "hello");
    EXPECT_FALSE(fs::exists(root / "data/nul.bin"));
    EXPECT_FALSE(fs::exists(root / "data/sub/x.bin"));
    EXPECT_FALSE(fs::exists(root / "data/new\nline.txt"));
    EXPECT_FALSE(fs::exists(root / "var/log/esc\x1b[2J"));
    for (auto const& entry : fs::directory_iterator(root / "data")) {
        EXPECT_EQ(entry.path().filename().string().find(".upload-"), std::string::npos) << "temporary file left";
    }
}

// Descriptors of this process that still write into a file which is no longer in its directory.
std::vector<std::string> deletedOpenFiles()
{
    std::vector<std::string> deleted;
    for (auto const& entry : fs::directory_iterator("/proc/self/fd")) {
        char target[4096];
        ssize_t const n = ::readlink(entry.path().c_str(), target, sizeof(target) - 1);
        if (n > 0) {
            std::string const text(target, static_cast<std::size_t>(n));
            if (text.size() > 10 && text.compare(text.size() - 10, 10, " (deleted)") == 0) {
                deleted.push_back(text);
            }
        }
    }
    return deleted;
}

// The audit log is never replaced under its writer, neither before nor after a rotation opened a
// new one: the upload is refused, and the commands the cloud runs next are in the file at its
// path. A rotated file is no longer written and may be replaced.
TEST_F(CloudFileCommands, UploadsDoNotReplaceAnOpenLogFile)
{
    // Small enough that a few records rotate it [bytes].
    ASSERT_TRUE(qelt::security::AuditLogger::instance().init((root / "data/logs/audit").string(), 400, 2));
    {
        auto edit = qelt::ConfigManager::instance().edit("cloud_stream");
        (*edit)["allow_execute"] = true;
    }
    connect();
    fs::path const audit = root / "data/logs/audit/audit.log";
    auto const execute = [&](std::string const& program) {
        auto const ran = call({{"cmd", "execute"}, {"args", {{"command", program + " x"}}}});
        ASSERT_TRUE(ran) << program;
        EXPECT_EQ(ran->status, 1u) << program << " " << ran->json.dump();
    };
    auto const refused = [&](char const* when) {
        auto const answer =
            call({{"cmd", "file_upload"}, {"args", {{"path", "/data/logs/audit/audit.log"}}}}, base64("erased\n"));
        ASSERT_TRUE(answer) << when;
        EXPECT_EQ(answer->status, 47u) << when;
        EXPECT_EQ(answer->json, json({{"error", "Path not allowed"}})) << when;
    };

    refused("before a rotation");
    execute("echo");
    EXPECT_NE(readFile(audit.string()).find("program \"echo\""), std::string::npos) << readFile(audit.string());

    for (int i = 0; i < 8 && !fs::exists(root / "data/logs/audit/audit.1.log"); ++i) {
        execute("true");
    }
    ASSERT_TRUE(fs::exists(root / "data/logs/audit/audit.1.log")) << "the audit log did not rotate";
    refused("after a rotation");
    execute("printf");
    EXPECT_NE(readFile(audit.string()).find("program \"printf\""), std::string::npos) << readFile(audit.string());
    EXPECT_EQ(deletedOpenFiles(), std::vector<std::string>());

    auto const rotated =
        call({{"cmd", "file_upload"}, {"args", {{"path", "/data/logs/audit/audit.1.log"}}}}, base64("old\n"));
    ASSERT_TRUE(rotated);
    EXPECT_EQ(rotated->status, 1u) << rotated->json.dump();
}

// The CA chain, client certificate and client key that the link is made with cannot be
// overwritten from the cloud, whichever path leads to them and also where the file is missing;
// the station reconnects with its own material afterwards. Other files beside them can be.
TEST_F(CloudFileCommands, UploadsDoNotReplaceTheLinkCredentials)
{
    std::string const serial = qelt::test::kStationSerial;
    fs::create_directories(root / "data/cert/ca");
    fs::create_directories(root / "data/cert/client");
    fs::copy_file(certs.caPath(), root / "data/cert/ca/chain.pem");
    fs::copy_file(certs.clientCert(), root / "data/cert/client" / (serial + ".cert.pem"));
    fs::copy_file(certs.clientKey(), root / "data/cert/client" / (serial + ".key.pem"));
    {
        auto edit = qelt::ConfigManager::instance().edit("cloud_stream");
        (*edit)["cert_chain_path"] = "/data/cert/ca/chain.pem";
        (*edit)["cert_dir"] = "/data/cert/client";
        (*edit)["private_key_dir"] = "/data/cert/client";
        // "key_path" is /data/cert/client/device.key, a file that does not exist.
    }
    std::map<std::string, std::string> before;
    for (auto const& entry : fs::recursive_directory_iterator(root / "data/cert")) {
        if (entry.is_regular_file()) {
            before[entry.path().string()] = readFile(entry.path().string());
        }
    }
    connect();
    for (std::string const& path : std::vector<std::string>{
             "/data/cert/ca/chain.pem", "/data/cert/client/" + serial + ".cert.pem",
          "/data/cert/client/" + serial + ".key.pem", "/data/cert/client/device.key",
          "/data/cert/../cert/client/" + serial + ".key.pem", "/data/sub/../cert/ca/chain.pem"}) {
        auto const answer = call({{"cmd", "file_upload"}, {"args", {{"path", path}}}}, base64("not a key"));
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 47u) << path;
        EXPECT_EQ(answer->json, json({{"error", "Path not allowed"}})) << path;
    }
    auto const beside = call({{"cmd", "file_upload"}, {"args", {{"path", "/data/cert/client/other.pem"}}}}, base64("x"));
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->status, 1u);
    for (auto const& [path, bytes] : before) {
        EXPECT_EQ(readFile(path), bytes) << path;
    }
    EXPECT_FALSE(fs::exists(root / "data/cert/client/device.key"));

    // Only a station with its own certificate and key gets through the cloud's TLS.
    ASSERT_TRUE(cloud.commandDone({{"cmd", "terminate"}}));
    EXPECT_TRUE(cloud.next("open", std::chrono::seconds(20))) << "the station did not come back";
}

// The station's open database and the files SQLite keeps beside it cannot be replaced from the
// cloud, by any path that leads to them and also where the file does not exist yet; the database
// stays whole, takes writes afterwards and opens again. A file beside it can be uploaded.
TEST_F(CloudFileCommands, UploadsDoNotReplaceTheOpenDatabase)
{
    qelt::setDatabasePath((root / "data/database").c_str());
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    station.exec("CREATE TABLE upload_probe (n INTEGER)");
    station.exec("INSERT INTO upload_probe VALUES (1)");
    ASSERT_TRUE(fs::exists(root / "data/database-wal"));
    ASSERT_TRUE(fs::exists(root / "data/database-shm"));
    fs::create_hard_link(root / "data/database", root / "data/database-link");
    fs::create_hard_link(root / "data/database-wal", root / "data/wal-link");
    fs::create_directory_symlink(root / "data", root / "data/sub/up");
    connect();

    for (std::string const path :
         {"/data/database", "/data/../data/database", "/data/sub/../database", "/data/sub/up/database",
          "/data/database-link", "/data/database-wal", "/data/sub/up/database-shm", "/data/wal-link",
          "/data/database-journal"}) {
        auto const answer = call({{"cmd", "file_upload"}, {"args", {{"path", path}}}}, base64("not a database"));
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 47u) << path;
        EXPECT_EQ(answer->json, json({{"error", "Path not allowed"}})) << path;
    }
    EXPECT_FALSE(fs::exists(root / "data/database-journal"));
    auto const beside = call({{"cmd", "file_upload"}, {"args", {{"path", "/data/database.copy"}}}}, base64("x"));
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->status, 1u) << beside->json.dump();

    EXPECT_EQ(deletedOpenFiles(), std::vector<std::string>());
    station.exec("INSERT INTO upload_probe VALUES (2)");
    qelt::test::ScratchStation::closeDatabase();
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    EXPECT_EQ(station.rows("PRAGMA integrity_check"), qelt::test::Rows({{"ok"}}));
    EXPECT_EQ(station.rows("SELECT n FROM upload_probe ORDER BY n"), qelt::test::Rows({{"1"}, {"2"}}));
}

// A transfer that the cloud breaks off and sends again whole under the same stream id gives the
// file of the second transfer: the frame 0 that starts it again discards what the first one left,
// whether that was frame 0 alone, frames in order, or a frame still waiting for an earlier one.
TEST_F(CloudFileCommands, UploadRetriedUnderTheSameIdIsNotMixed)
{
    connect();
    // 1 JSON frame, then 3 binary frames of 1000 bytes; the first transfer stops short.
    std::vector<std::vector<int>> const dropped = {{1, 2, 3}, {2, 3}, {1, 3}};
    uint32_t streamId = 0x53000000u;
    for (std::vector<int> const& drop : dropped) {
        ++streamId;
        std::string const path = "/data/retry" + std::to_string(streamId & 0xff) + ".bin";
        json const request = {{"cmd", "file_upload"}, {"args", {{"path", path}}}};
        json const first = {{"cmd", "send"},      {"streamId", streamId},           {"flags", 1},
                            {"json", request},    {"binaryB64", base64(std::string(3000, 'a'))},
                            {"chunkSize", 1000},  {"drop", drop}};
        ASSERT_TRUE(cloud.commandDone(first));
        json second = first;
        second["binaryB64"] = base64(std::string(3000, 'b'));
        second.erase("drop");
        ASSERT_TRUE(cloud.commandDone(second));
        auto const answer = cloud.next(
            [streamId](json const& e) { return e.value("event", "") == "message" && e.value("streamId", 0u) == streamId; },
            std::chrono::seconds(10));
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->value("status", 0u), 1u) << path << answer->dump();
        EXPECT_EQ(readFile((root / path.substr(1)).string()), std::string(3000, 'b')) << path;
    }
}

// An upload whose frames come reordered within the window is read as sent: the JSON part ends at
// the first binary frame in sequence order, also when that frame arrived before the JSON frame. A
// retry whose first transfer lost only its frame 0 is answered with the file whole.
TEST_F(CloudFileCommands, UploadReorderedWithinTheWindow)
{
    connect();
    // 1 JSON frame, then 4 binary frames, the last one short; byte i of the file is i % 251.
    constexpr std::size_t kSize = 4 * 65536 - 100;
    std::string expected(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) {
        expected[i] = static_cast<char>(i % 251);
    }
    uint32_t streamId = 0x55000000u;
    auto const upload = [&](std::string const& path, json const& extra) {
        json send = {{"cmd", "send"},
                     {"streamId", streamId},
                     {"flags", 1},
                     {"json", {{"cmd", "file_upload"}, {"args", {{"path", path}, {"size", kSize}}}}},
                     {"binaryFill", kSize}};
        send.update(extra);
        return cloud.commandDone(send);
    };
    auto const answered = [&](std::string const& path, std::string const& name) {
        auto const answer = cloud.next(
            [id = streamId](json const& e) { return e.value("event", "") == "message" && e.value("streamId", 0u) == id; },
            std::chrono::seconds(10));
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(answer->value("status", 0u), 1u) << name << " " << answer->dump();
        std::string const got = readFile((root / path.substr(1)).string());
        EXPECT_EQ(got.size(), expected.size()) << name;
        EXPECT_TRUE(got == expected) << name << ": not the file sent";
    };
    struct Case {
        char const* name;
        std::vector<int> order; // these frames first, then the rest in order
    };
    for (Case const& c : {Case{"1, 0, 2, ...", {1, 0}}, Case{"2, 1, 0, 3, ...", {2, 1, 0}},
                          Case{"0, 2, 1, 3, ...", {0, 2, 1}}, Case{"every binary frame before the JSON frame", {4, 3, 2, 1, 0}}}) {
        ++streamId;
        std::string const path = "/data/reordered" + std::to_string(streamId & 0xff) + ".bin";
        ASSERT_TRUE(upload(path, {{"order", c.order}})) << c.name;
        answered(path, c.name);
    }

    ++streamId;
    ASSERT_TRUE(upload("/data/lost0.bin", {{"drop", {0}}}));
    ASSERT_TRUE(upload("/data/lost0.bin", json::object()));
    answered("/data/lost0.bin", "retry after a lost frame 0");
}

// A file that shrinks while it is sent: the frames that went out are followed by one more, the
// next sequence number marked Last with status ConnectionError (28) and no payload, which ends the
// message for a cloud that reassembles by sequence number. Nothing follows it on the stream.
TEST_F(CloudFileCommands, DownloadOfAShrinkingFileEndsItsStream)
{
    constexpr std::size_t kSize = 80u * 1024 * 1024; // more than the send queue and the sockets hold
    constexpr uint32_t kChunks = kSize / 65536;
    writeBytes(root / "data/shrinking.bin", pattern(kSize));
    ASSERT_TRUE(cloud.commandDone({{"cmd", "report"}, {"payload", false}}));
    connect();

    uint32_t const streamId = 0x54000001u;
    ASSERT_TRUE(downloadIntoAFullQueue(streamId, "/data/shrinking.bin"));
    fs::resize_file(root / "data/shrinking.bin", 1024 * 1024);
    ASSERT_TRUE(cloud.commandDone({{"cmd", "resume"}}));

    auto const message = cloud.next(
        [=](json const& e) { return e.value("event", "") == "message" && e.value("streamId", 0u) == streamId; },
        std::chrono::seconds(30));
    ASSERT_TRUE(message);
    uint32_t const frames = message->value("frames", 0u);
    EXPECT_GT(frames, 1000u);
    EXPECT_LT(frames, kChunks);
    EXPECT_EQ(message->value("status", 0u), 28u);
    EXPECT_EQ(message->value("announcedChunks", 0u), kChunks);
    EXPECT_EQ(message->value("binaryLength", uint64_t{0}), uint64_t{frames - 1} * 65536);

    cloud.drain(std::chrono::milliseconds(500));
    qelt::test::CloudAnswer stream;
    stream.streamId = streamId;
    std::vector<json> const seen = framesOf(stream);
    ASSERT_EQ(seen.size(), frames);
    json const& end = seen.back();
    EXPECT_EQ(end["sequence"], frames - 1);
    EXPECT_EQ(end["chunkIndex"], frames - 1);
    EXPECT_EQ(end["flags"], kFile | kChunk | kResponse | kLast);
    EXPECT_EQ(end["payloadSize"], 0);
    EXPECT_EQ(end["dataType"], 2);
    EXPECT_EQ(end["status"], 28);
    EXPECT_EQ(end["totalChunks"], kChunks);
    EXPECT_EQ(end["totalSize"], kSize);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        ASSERT_EQ(seen[i]["sequence"], i);
        ASSERT_EQ(seen[i]["flags"], kFile | kChunk | kResponse) << i;
        ASSERT_EQ(seen[i]["payloadSize"], 65536) << i;
    }
    // The link carries on.
    auto const help = call({{"cmd", "help"}});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 1u);
}

// A file far larger than the send queue (1024 frames of 64 KiB) goes through whole, also when the
// cloud stops reading for a while and the queue fills: the send waits for room instead of failing.
TEST_F(CloudFileCommands, HundredMebibytesThroughTheSendQueue)
{
    constexpr std::size_t kSize = 100u * 1024 * 1024;
    std::string const bytes = pattern(kSize);
    writeBytes(root / "data/big.bin", bytes);
    uint32_t const crc = crc32c(0, bytes.data(), bytes.size());
    ASSERT_TRUE(cloud.commandDone({{"cmd", "report"}, {"payload", false}, {"crc", true}}));
    qelt::test::WireLogCapture wire;
    connect();

    uint32_t const streamId = 0x52000001u;
    EXPECT_TRUE(downloadIntoAFullQueue(streamId, "/data/big.bin"));
    ASSERT_TRUE(cloud.commandDone({{"cmd", "resume"}}));

    auto const message = cloud.next(
        [=](json const& e) { return e.value("event", "") == "message" && e.value("streamId", 0u) == streamId; },
        std::chrono::seconds(50));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->value("status", 99u), 0u);
    EXPECT_EQ(message->value("binaryLength", uint64_t{0}), kSize);
    EXPECT_EQ(message->value("binaryCrc", 0u), crc);
    EXPECT_EQ(message->value("frames", 0u), kSize / 65536);
    EXPECT_FALSE(wire.has("Send queue full"));
    EXPECT_TRUE(qelt::test::waitUntil([&] { return log.has("File downloaded successfully: /data/big.bin (104857600 bytes)"); },
                                      std::chrono::seconds(10)));
    // The link is still usable afterwards.
    auto const help = call({{"cmd", "help"}});
    ASSERT_TRUE(help);
    EXPECT_EQ(help->status, 1u);
}

// The transfer's own rules, without a link.
TEST(WSFileTransfer, FramesOfAFile)
{
    char dirTemplate[] = "/tmp/qelt-transfer-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    fs::path const dir = dirTemplate;
    writeBytes(dir / "f", pattern(65537));

    stl::stream::FStream closed;
    qelt::ws::WSFileTransfer unopened;
    EXPECT_EQ(unopened.startUpload(1, closed, 100, 0, false, 0), stl::ErrorE::FileNotOpen);
    stl::stream::FStream file(dir / "f", stl::stream::FStream::Read);
    qelt::ws::WSFileTransfer download(qelt::ws::WSFileTransfer::DirectionE::Download);
    EXPECT_EQ(download.startUpload(1, file, 100, 0, false, 0), stl::ErrorE::InvalidState);

    qelt::ws::WSFileTransfer transfer;
    ASSERT_EQ(transfer.startUpload(7, file, UINT64_MAX, 5, true, 99), stl::ErrorE::Ok);
    EXPECT_EQ(transfer.totalChunks(), 2u);
    std::vector<qelt::ws::WSMessageHeader> headers;
    for (auto frame = transfer.getNextUploadChunk(); !frame.empty(); frame = transfer.getNextUploadChunk()) {
        qelt::ws::WSMessageHeader h;
        ASSERT_TRUE(qelt::ws::util::deserializeHeader(frame.data(), h));
        EXPECT_EQ(frame.size(), qelt::ws::kHeaderSize + h.payloadSize);
        headers.push_back(h);
    }
    EXPECT_TRUE(transfer.complete());
    EXPECT_FALSE(transfer.error());
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0].sequence, 5u);
    EXPECT_EQ(headers[1].sequence, 6u);
    EXPECT_EQ(headers[0].status, 99u);
    EXPECT_EQ(headers[1].status, 0u);
    EXPECT_EQ(headers[0].flags, kFile | kChunk | 0x01);
    EXPECT_EQ(headers[1].flags, kFile | kChunk | 0x01 | kLast);
    EXPECT_EQ(headers[1].payloadSize, 1u);
    EXPECT_EQ(headers[0].priority, 0u);
    EXPECT_EQ(transfer.bytesTransferred(), 65537u);

    // A file that shrinks while it is sent fails the transfer instead of sending short frames.
    writeBytes(dir / "g", pattern(70000));
    stl::stream::FStream shrinking(dir / "g", stl::stream::FStream::Read);
    qelt::ws::WSFileTransfer cut;
    ASSERT_EQ(cut.startUpload(8, shrinking, UINT64_MAX, 0, false, 0), stl::ErrorE::Ok);
    EXPECT_FALSE(cut.getNextUploadChunk().empty());
    fs::resize_file(dir / "g", 65536);
    EXPECT_TRUE(cut.getNextUploadChunk().empty());
    EXPECT_TRUE(cut.error());
    EXPECT_EQ(cut.errorText(), "File shorter than announced");
    fs::remove_all(dir);
}

} // namespace
