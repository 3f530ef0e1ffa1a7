// The cloud's device commands driven from the test cloud: shell commands behind their switch, the
// reboot that answers first and reports when it did not happen, the log level, station settings,
// the station document, pairing and the history refetch.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <arpa/inet.h>

#include "cloud_command_fixture.h"
#include "log/logger.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/incident/incident_sink.h"
#include "qelt/qelt_database.h"
#include "qelt/security/audit_logger.h"

namespace {

using nlohmann::json;
using qelt::test::readFile;
using qelt::test::waitUntil;

class CloudDeviceCommands : public qelt::test::CloudCommandTest {
protected:
    void allowExecute(bool allow)
    {
        auto edit = qelt::ConfigManager::instance().edit("cloud_stream");
        (*edit)["allow_execute"] = allow;
    }
};

// Without the switch the station runs no shell command from the cloud; the refusal names the
// reason and nothing runs.
TEST_F(CloudDeviceCommands, ExecuteRefusedWhileSwitchIsOff)
{
    connect();
    std::string const marker = station.path("ran");
    auto const answer = call({{"cmd", "execute"}, {"args", {{"command", "touch '" + marker + "'"}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 45u);
    EXPECT_EQ(answer->json, json({{"error", "Remote command execution is disabled on this station"}}));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Both streams come back with the exit code; each run leaves an audit line with the program and
// the command's length only, and the command text never reaches an info line.
TEST_F(CloudDeviceCommands, ExecuteReturnsBothStreamsAndAudits)
{
    ASSERT_TRUE(qelt::security::AuditLogger::instance().init(station.path("audit"), 1 << 20, 2));
    allowExecute(true);
    connect();
    std::string const command = "echo out-SECRET-ARG; echo err-text >&2; exit 3";
    auto const answer = call({{"cmd", "execute"}, {"args", {{"command", command}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 1u);
    EXPECT_EQ(answer->json, json({{"data", {{"stdout", "out-SECRET-ARG\n"}, {"stderr", "err-text\n"}, {"exit_code", 3}}}}));

    qelt::security::AuditLogger::instance().logger()->flush();
    std::string const audit = readFile(station.path("audit/audit.log"));
    EXPECT_NE(audit.find("program \"echo\", " + std::to_string(command.size()) + " bytes"), std::string::npos) << audit;
    EXPECT_EQ(audit.find("SECRET"), std::string::npos) << audit;
    for (auto const& entry : log.entries()) {
        if (entry.level >= spdlog::level::info) {
            EXPECT_EQ(entry.message.find("SECRET"), std::string::npos) << entry.message;
        }
    }

    // Output that is not UTF-8 still makes an answer.
    auto const binary = call({{"cmd", "execute"}, {"args", {{"command", "printf 'a\\377b'"}}}});
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->status, 1u);
    EXPECT_EQ(binary->json["data"]["stdout"], "a\xEF\xBF\xBD" "b");
}

// The time limit kills the whole process group: a child the command forked dies with it.
TEST_F(CloudDeviceCommands, ExecuteTimeoutKillsForkedChild)
{
    allowExecute(true);
    connect();
    std::string const pidFile = station.path("child.pid");
    std::string const command = "sleep 30 & echo $! > '" + pidFile + "'; wait";
    auto const answer = call({{"cmd", "execute"}, {"args", {{"command", command}, {"timeout_ms", 300}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 26u);
    EXPECT_EQ(answer->json["error"], "Failed to execute command");
    EXPECT_EQ(answer->json["data"]["stderr"], "Command timed out");
    EXPECT_EQ(answer->json["data"]["exit_code"], -1);
    pid_t const child = std::stoi(readFile(pidFile));
    // Gone, or a zombie waiting for whoever reaps orphans here.
    EXPECT_TRUE(waitUntil(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string text;
            std::getline(stat, text);
            std::size_t const close = text.rfind(')');
            return !stat.good() || text.empty() || (close != std::string::npos && text.compare(close + 2, 1, "Z") == 0);
        },
        std::chrono::seconds(10)));

    // A limit of 0 stops the command at once.
    auto const zero = call({{"cmd", "execute"}, {"args", {{"command", "sleep 5"}, {"timeout_ms", 0}}}});
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->status, 26u);
}

// Missing and wrongly typed arguments of execute.
TEST_F(CloudDeviceCommands, ExecuteArguments)
{
    allowExecute(true);
    connect();
    struct Case {
        json request;
        uint32_t status;
        json answer;
    };
    Case const cases[] = {
        {{{"cmd", "execute"}}, 48, {{"error", "Missing parameter execute/args"}}},
        {{{"cmd", "execute"}, {"args", json::object()}}, 48, {{"error", "Missing parameter execute/args/command"}}},
        {{{"cmd", "execute"}, {"args", {{"command", 5}}}}, 7, {{"error", "Invalid arguments for execute"}}},
        {{{"cmd", "execute"}, {"args", {{"command", "true"}, {"timeout_ms", "5"}}}}, 7,
         {{"error", "Invalid arguments for execute"}}},
    };
    for (Case const& c : cases) {
        auto const answer = call(c.request);
        ASSERT_TRUE(answer) << c.request.dump();
        EXPECT_EQ(answer->status, c.status) << c.request.dump();
        EXPECT_EQ(answer->json, c.answer) << c.request.dump();
    }
}

// The OK reply leaves before the reboot procedure starts; when the machine does not restart (here
// it never may), the operator learns it from an incident.
TEST_F(CloudDeviceCommands, RebootAnswersFirstThenReportsFailure)
{
    ::unsetenv("QELT_ALLOW_REBOOT");
    qelt::incident::IncidentReporter reporter("", qelt::incident::IncidentReporter::Limits{}, [] { return uint64_t(0); });
    qelt::incident::instanceSlot() = &reporter;
    struct Unset {
        ~Unset() { qelt::incident::instanceSlot() = nullptr; }
    } const unset;
    connect();
    for (json const& request : {json({{"cmd", "reboot"}}), json({{"cmd", "device.reboot"}, {"args", {{"x", 1}}}})}) {
        log.clear();
        auto const answer = call(request);
        ASSERT_TRUE(answer) << request.dump();
        EXPECT_EQ(answer->status, 0u);
        EXPECT_EQ(answer->json, json::object());
        EXPECT_FALSE(log.has("Rebooting OS")) << "the procedure waits 2 s after the answer";
        ASSERT_TRUE(waitUntil([&] { return log.has("did not restart the machine"); }, std::chrono::seconds(15)));
        EXPECT_TRUE(log.hasMessage("Rebooting OS via reboot(2): cloud-wire reboot command"));
    }
    bool found = false;
    for (auto const& incident : reporter.snapshot()) {
        found = found || incident.type == "reboot_failed";
    }
    EXPECT_TRUE(found);
}

// The log level table; "none" silences the printing sinks, yet error lines still become incidents.
TEST_F(CloudDeviceCommands, LogLevelSet)
{
    connect();
    struct Case {
        json args;
        uint32_t status;
        json answer;
        spdlog::level::level_enum sinkLevel;
    };
    auto const keep = spdlog::level::n_levels;
    Case const cases[] = {
        {{{"log_level", "trace"}}, 0, json::object(), spdlog::level::trace},
        {{{"log_level", "warning"}}, 0, json::object(), spdlog::level::warn},
        {{{"log_level", "error"}}, 0, json::object(), spdlog::level::err},
        {{{"log_level", "info"}}, 0, json::object(), spdlog::level::info},
        {{{"log_level", "debug"}}, 0, json::object(), spdlog::level::debug},
        {{{"log_level", "critical"}}, 7, {{"error", "Invalid log level"}}, keep},
        {{{"log_level", "Debug"}}, 7, {{"error", "Invalid log level"}}, keep},
        {{{"log_level", 2}}, 48, {{"error", "Missing parameter log_level_set/args.log_level"}}, keep},
        {json::object(), 48, {{"error", "Missing parameter log_level_set/args.log_level"}}, keep},
        {{{"log_level", "none"}}, 0, json::object(), spdlog::level::off},
    };
    for (Case const& c : cases) {
        auto const answer = call({{"cmd", "log_level_set"}, {"args", c.args}});
        ASSERT_TRUE(answer) << c.args.dump();
        EXPECT_EQ(answer->status, c.status) << c.args.dump();
        EXPECT_EQ(answer->json, c.answer) << c.args.dump();
        if (c.sinkLevel != keep) {
            // The console sink is the logger's first sink.
            EXPECT_EQ(logging::getLogger()->sinks().front()->level(), c.sinkLevel) << c.args.dump();
        }
    }
    auto reporter =
        std::make_shared<qelt::incident::IncidentReporter>("", qelt::incident::IncidentReporter::Limits{}, [] { return uint64_t(0); });
    logging::getLogger()->sinks().push_back(std::make_shared<qelt::incident::IncidentSink>(reporter));
    LOG_ERROR("a real fault after log level none");
    logging::getLogger()->sinks().pop_back();
    auto const pending = reporter->takePending().incidents;
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].message, "a real fault after log level none");

    auto const missing = call({{"cmd", "log_level_set"}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->json, json({{"error", "Missing parameter log_level_set/args"}}));
}

// Each interface entry carries the machine's IPv4 default gateway and the interface's hardware
// address, read from the kernel's files through the board paths; without a default route the
// gateway is empty text.
TEST_F(CloudDeviceCommands, InfoGatewayAndMacFromTheBoard)
{
    // The board tree lives beside the test certificates, whose paths then stay as they are.
    std::filesystem::path const root = certs.dir();
    std::filesystem::create_directories(root / "proc/net");
    std::filesystem::create_directories(root / "sys/class/net/lo");
    // 192.168.7.1 as the kernel prints it: the address bytes in network order, read as a number of
    // this machine.
    char gateway[9];
    std::snprintf(gateway, sizeof(gateway), "%08X", static_cast<unsigned>(::inet_addr("192.168.7.1")));
    std::ofstream(root / "proc/net/route") << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                                           << "eth9\t00000000\t" << gateway << "\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    std::ofstream(root / "sys/class/net/lo/address") << "02:42:ac:11:00:02\n";
    setenv("QELT_HOST_ROOT", root.c_str(), 1);
    connect();

    auto const entryOfLo = [&]() -> json {
        auto const info = call({{"cmd", "device_info_get"}});
        EXPECT_TRUE(info);
        if (!info) {
            return json();
        }
        EXPECT_EQ(info->status, 1u);
        for (json const& entry : info->json["data"]["network"]["ifc_list"]) {
            if (entry["name"] == "lo") {
                return entry;
            }
        }
        ADD_FAILURE() << info->json.dump();
        return json();
    };
    json entry = entryOfLo();
    EXPECT_EQ(entry["address"], "127.0.0.1");
    EXPECT_EQ(entry["gateway"], "192.168.7.1");
    EXPECT_EQ(entry["mac"], "02:42:ac:11:00:02");

    std::ofstream(root / "proc/net/route") << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    entry = entryOfLo();
    EXPECT_EQ(entry["gateway"], "");
    EXPECT_EQ(entry["mac"], "02:42:ac:11:00:02");
}

// Station settings from the cloud reach the device manager and config.json; a refused document
// answers with the status word; "config" must be an object.
TEST_F(CloudDeviceCommands, DeviceConfigEdit)
{
    connect();
    auto const ok = call({{"cmd", "device_config_edit"}, {"args", {{"config", {{"custom_name", "Depot 9"}}}}}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 1u);
    EXPECT_TRUE(ok->json.is_null()) << ok->json.dump();
    EXPECT_EQ(qelt::DeviceManager::instance().deviceGet().config.custom_name.get(), stl::String("Depot 9"));
    EXPECT_EQ(json::parse(readFile(station.path("config.json")))["device"]["custom_name"], "Depot 9");

    struct Case {
        json request;
        uint32_t status;
        json answer;
    };
    Case const cases[] = {
        {{{"cmd", "device_config_edit"}, {"args", {{"config", json::array()}}}}, 48,
         {{"error", "Missing parameter device_config_edit/args.config"}}},
        {{{"cmd", "device_config_edit"}, {"args", "x"}}, 48, {{"error", "Missing parameter device_config_edit/args.config"}}},
        {{{"cmd", "device_config_edit"}}, 48, {{"error", "Missing parameter device_config_edit/args"}}},
        {{{"cmd", "device_config_edit"}, {"args", {{"config", {{"custom_name", "X"}, {"log", {{"log_level_max", true}}}}}}}},
         45, {{"error", "Failed to apply configuration"}, {"status", "parser_error"}}},
    };
    for (Case const& c : cases) {
        auto const answer = call(c.request);
        ASSERT_TRUE(answer) << c.request.dump();
        EXPECT_EQ(answer->status, c.status) << c.request.dump();
        if (c.status == 45) {
            EXPECT_EQ(answer->json["error"], c.answer["error"]);
            EXPECT_TRUE(answer->json["status"].is_string());
        } else {
            EXPECT_EQ(answer->json, c.answer) << c.request.dump();
        }
    }
    EXPECT_EQ(qelt::DeviceManager::instance().deviceGet().config.custom_name.get(), stl::String("Depot 9"));
}

// A charging strategy the station does not know is an invalid value: the whole edit is refused and
// nothing of it is applied, neither in the device manager nor in config.json.
TEST_F(CloudDeviceCommands, UnknownChargingStrategyIsRefused)
{
    connect();
    auto const known = call({{"cmd", "device_config_edit"},
                             {"args", {{"config", {{"custom_name", "Depot 9"}, {"charging_strategy", "Normal"}}}}}});
    ASSERT_TRUE(known);
    ASSERT_EQ(known->status, 1u) << known->json.dump();
    auto const strategy = [] { return qelt::DeviceManager::instance().deviceGet().config.charging_strategy.get(); };
    ASSERT_EQ(strategy(), qelt::device::ChargingStrategyE::Normal);
    std::string const saved = readFile(station.path("config.json"));

    json const refused[] = {
        {{"charging_strategy", "turbo"}, {"custom_name", "Changed"}},
        {{"charging_strategy", "unknown"}},
        {{"charging_strategy", ""}},
        {{"charging", {{"strategy", "cooperation"}}}, {"custom_name", "Changed"}},
        {{"charging", {{"strategy", "eco "}}}},
    };
    for (json const& config : refused) {
        auto const answer = call({{"cmd", "device_config_edit"}, {"args", {{"config", config}}}});
        ASSERT_TRUE(answer) << config.dump();
        EXPECT_EQ(answer->status, 45u) << config.dump();
        EXPECT_EQ(answer->json, json({{"error", "Failed to apply configuration"}, {"status", "invalid_arguments"}}))
            << config.dump();
        EXPECT_EQ(strategy(), qelt::device::ChargingStrategyE::Normal) << config.dump();
        EXPECT_EQ(qelt::DeviceManager::instance().deviceGet().config.custom_name.get(), stl::String("Depot 9"));
    }
    EXPECT_EQ(readFile(station.path("config.json")), saved);

    auto const boost = call({{"cmd", "device_config_edit"}, {"args", {{"config", {{"charging", {{"strategy", "boost"}}}}}}}});
    ASSERT_TRUE(boost);
    EXPECT_EQ(boost->status, 1u) << boost->json.dump();
    EXPECT_EQ(strategy(), qelt::device::ChargingStrategyE::Boost);
}

// The station document, with the interfaces (each once) for device_info_get.
TEST_F(CloudDeviceCommands, InfoAndFullDocument)
{
    connect();
    auto const info = call({{"cmd", "device_info_get"}});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 1u);
    EXPECT_EQ(info->json["cmd"], "device_info_get");
    ASSERT_TRUE(info->json["data"]["device"].is_object());
    json const& list = info->json["data"]["network"]["ifc_list"];
    ASSERT_TRUE(list.is_array()) << info->json["data"].dump();
    std::vector<std::string> names;
    for (json const& entry : list) {
        names.push_back(entry["name"].get<std::string>());
        EXPECT_TRUE(entry.contains("address") || entry.contains("error")) << entry.dump();
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "each interface once";
    for (json const& entry : list) {
        if (entry["name"] == "lo" && entry.contains("address")) {
            EXPECT_EQ(entry["address"], "127.0.0.1");
        }
    }

    auto const full = call({{"cmd", "device_data_get_full"}});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 1u);
    ASSERT_TRUE(full->json["data"].is_object());
    EXPECT_EQ(full->json["data"]["update_scope"], info->json["data"]["device"]["update_scope"]);
}

// Pairing outside the window, with a wrong code and with the right one.
TEST_F(CloudDeviceCommands, TryPair)
{
    connect();
    auto& dm = qelt::DeviceManager::instance();
    auto const outside = call({{"cmd", "try_pair"}, {"args", {{"pairing_code", "123456"}}}});
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->status, 45u);
    EXPECT_EQ(outside->json, json({{"error", "Pairing failed"}, {"status", "operation_not_in_progress"}}));

    dm.pairingStart();
    std::string const code = dm.pairingCode().c_str();
    std::string const wrong = code == "000000" ? "111111" : "000000";
    auto const bad = call({{"cmd", "try_pair"}, {"args", {{"pairing_code", wrong}}}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 45u);
    EXPECT_EQ(bad->json, json({{"error", "Pairing failed"}, {"status", "general_error"}}));

    auto const good = call({{"cmd", "try_pair"}, {"args", {{"pairing_code", code}}}});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->status, 1u);
    EXPECT_TRUE(good->json.is_null());
    EXPECT_FALSE(log.has(code)) << "the code is masked in every log line";

    auto const missing = call({{"cmd", "try_pair"}, {"args", json::object()}});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->json, json({{"error", "Missing parameter try_pair/args.pairing_code"}}));
}

// The whole history is marked unsent again.
TEST_F(CloudDeviceCommands, HistoryRefetch)
{
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    qelt::test::ScratchStation::exec(
        "INSERT INTO charging_reports (start_timestamp, stop_timestamp, auth_by, stop_reason, sent) VALUES "
        "(1, 2, 'rfid', 'local', 1), (3, 4, 'rfid', 'local', 1);");
    connect();
    auto const answer = call({{"cmd", "history_refetch"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 0u);
    EXPECT_EQ(answer->json, json::object());
    EXPECT_EQ(qelt::test::ScratchStation::rows("SELECT COUNT(*) FROM charging_reports WHERE sent = 0")[0][0], "2");
}

} // namespace
