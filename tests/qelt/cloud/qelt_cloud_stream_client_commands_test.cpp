// The remote command dispatcher: the help list, the unknown-command answer, the "device." prefix,
// requests that get no answer, and the argument conventions every command shares.

#include "cloud_command_fixture.h"
#include "qelt/cloud/cloud_stream_com_adapter.h"

namespace {

using nlohmann::json;
using qelt::CloudStreamClient;

// Internal ids: a JSON unsigned integer or decimal text that fits 32 bits.
TEST(CloudCommandArgs, InternalIdTable)
{
    struct Case {
        json value;
        bool ok;
        uint32_t id;
    };
    std::vector<Case> const cases = {
        {json(7u), true, 7},
        {json("00042"), true, 42},
        {json("4294967295"), true, 4294967295u},
        {json("4294967296"), false, 0},
        {json("12a"), false, 0},
        {json("-3"), false, 0},
        {json(""), false, 0},
        {json(-3), false, 0},
        {json(2.5), false, 0},
        {json(true), false, 0},
        {json(nullptr), false, 0},
        {json::array({1}), false, 0},
    };
    for (Case const& c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(qelt::cloud_command::parseInternalId(c.value, id), c.ok) << c.value.dump();
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.value.dump();
        }
    }
}

// Values of "token" and "pairing_code" never reach a log line, wherever they stand.
TEST(CloudCommandArgs, MaskedDump)
{
    json const request = {{"cmd", "try_pair"},
                          {"args", {{"pairing_code", "SECRET-PAIR-42"}, {"cards", {{{"token", "TOKEN-0123456789"}}}}}}};
    std::string const text = qelt::cloud_command::maskedDump(request);
    EXPECT_EQ(text.find("SECRET-PAIR-42"), std::string::npos) << text;
    EXPECT_EQ(text.find("TOKEN-0123456789"), std::string::npos) << text;
    EXPECT_NE(text.find("\"pairing_code\""), std::string::npos) << text;
    EXPECT_NE(text.find("\n    \"args\""), std::string::npos) << "an indent of 4: " << text;
}

class CloudDispatcher : public qelt::test::CloudCommandTest {};

TEST_F(CloudDispatcher, HelpUnknownAndSilentRequests)
{
    connect();
    std::vector<std::string> names(CloudStreamClient::supportedCommands().begin(),
                                   CloudStreamClient::supportedCommands().end());
    ASSERT_EQ(names.size(), 29u);

    for (char const* help : {"help", "device.help"}) {
        auto const answer = call({{"cmd", help}});
        ASSERT_TRUE(answer) << help;
        EXPECT_EQ(answer->status, 1u) << help;
        EXPECT_EQ(answer->json, json({{"data", {{"commands", names}, {"count", 29}}}})) << help;
    }
    for (char const* unknown : {"Help", "device.Help", "device.", "no_such_command"}) {
        auto const answer = call({{"cmd", unknown}, {"args", {}}});
        ASSERT_TRUE(answer) << unknown;
        EXPECT_EQ(answer->status, 50u) << unknown;
        std::string name = unknown;
        if (name.rfind("device.", 0) == 0) {
            name.erase(0, 7);
        }
        EXPECT_EQ(answer->json, json({{"error", "Unknown command: " + name},
                                      {"hint", "Use 'help' to list all supported commands"},
                                      {"supported_commands", names}}))
            << unknown;
    }
    EXPECT_TRUE(log.has("Unknown command string \"Help\""));

    // No "cmd", a number as "cmd", not an object: no answer, and the link stays up.
    for (json const& silent : {json({{"args", {}}}), json({{"cmd", 15}}), json::array({"help"}), json("help")}) {
        EXPECT_FALSE(call(silent, {}, std::chrono::milliseconds(700))) << silent.dump();
    }
    auto const after = call({{"cmd", "help"}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 1u);
    EXPECT_EQ(cloud.countEvents("close"), 0u);
}

// Text of the cloud goes into the log escaped: an unknown command's name, the "Processing command"
// line, an unknown notification's name and the reason of "server.sync_invalidate". A name with a
// line feed, ESC [2J and a C1 control (CSI) can neither forge a line nor reach a terminal raw.
TEST_F(CloudDispatcher, CloudTextIsEscapedInTheLog)
{
    connect();
    std::string const evil = "x\n[crit] forged\x1b[2J\xc2\x9b" "2J";
    auto const answer = call({{"cmd", evil}, {"args", {{"note", evil}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 50u);
    uint32_t notificationId = 0x52000000u;
    auto notify = [&](json const& message) {
        ASSERT_TRUE(cloud.commandDone({{"cmd", "send"}, {"streamId", ++notificationId}, {"flags", 0x41}, {"json", message}}));
    };
    notify({{"cmd", evil}});
    notify({{"cmd", "server.sync_config"}, {"args", {{"sync_versions", {{"config", 1}}}}}});
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() != CloudStreamClient::ConnectionPhaseE::KeepAliveOnly; }));
    notify({{"cmd", "server.sync_invalidate"}, {"args", {{"reason", evil}}}});
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has("sync_invalidate received"); }));

    std::string const shown = R"(x\n[crit] forged\x1b[2J\xc2\x9b2J)";
    for (std::string const& line : {"Unknown command string \"" + shown + "\"", "Processing command: " + shown,
                                   "ignoring unknown notification cmd: " + shown, "sync_invalidate received (reason=" + shown}) {
        EXPECT_TRUE(log.has(line)) << line;
    }
    std::string const text = log.text();
    EXPECT_EQ(text.find("\n[crit]"), std::string::npos);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
}

} // namespace
