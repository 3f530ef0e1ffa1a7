// Device commands of the cloud: station settings and document, log level, pairing, history
// refetch, reboot and shell commands.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/device/device_types.h"
#include "qelt/device/server_sync_versions.h"
#include "qelt/http/http_request.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/os_reboot.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/security/audit_logger.h"
#include "stl/network/network_interface.h"
#include "stl/system.h"

namespace qelt {

namespace {

using cloud_command::maskedDump;

constexpr char kRebootReason[] = "cloud-wire reboot command";
constexpr uint32_t kRebootDelaySec = 2;            // [s], so the OK reply leaves first
constexpr uint32_t kExecDefaultTimeoutMs = 30000;  // [ms]
// A command holds the worker (and so keep-alive and updates) for as long as it runs.
constexpr uint32_t kExecMaxTimeoutMs = 600000;     // [ms]

// Command output and interface names need not be UTF-8; the cloud link only carries UTF-8.
std::string validUtf8(std::string const& text)
{
    return nlohmann::json::parse(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

std::string utcNowText()
{
    std::time_t const now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The program a command line starts with: its first word (the arguments may hold secrets).
std::string firstWord(std::string const& command)
{
    std::size_t const begin = command.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    std::size_t const end = command.find_first_of(" \t\r\n;|&<>()", begin);
    return command.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void auditExecute(std::string const& command, uint32_t timeoutMs)
{
    security::AuditLogger& audit = security::AuditLogger::instance();
    if (!audit.initialized() || !audit.logger()) {
        return;
    }
    audit.logger()->info("{} cloud execute: program \"{}\", {} bytes, timeout {} ms", utcNowText(),
                         validUtf8(firstWord(command)), command.size(), timeoutMs);
}

// "timeout_ms": a number of milliseconds, held to 0 .. kExecMaxTimeoutMs; any other JSON type
// throws the library's type error (the dispatcher refuses the command).
uint32_t execTimeout(nlohmann::json const* value)
{
    if (value == nullptr) {
        return kExecDefaultTimeoutMs;
    }
    if (!value->is_number()) {
        return value->get<uint32_t>();
    }
    double const ms = value->get<double>();
    if (!(ms > 0.0)) {
        return 0;
    }
    return ms >= static_cast<double>(kExecMaxTimeoutMs) ? kExecMaxTimeoutMs : static_cast<uint32_t>(ms);
}

struct LogLevelRow {
    char const* name;
    spdlog::level::level_enum level;
};

constexpr LogLevelRow kLogLevels[] = {
    {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
    {"warning", spdlog::level::warn}, {"error", spdlog::level::err},   {"none", spdlog::level::off},
};

// A strategy the station does not know would be stored as "unknown" and answered as a success.
// Only texts are checked: the settings reader skips a strategy of another JSON type.
bool strategiesKnown(nlohmann::json const& config)
{
    auto const known = [](nlohmann::json const* value) {
        if (value == nullptr || !value->is_string()) {
            return true;
        }
        std::string const& name = value->get_ref<std::string const&>();
        return device::stringToChargingStrategy(stl::String(name.c_str(), name.size())) !=
               device::ChargingStrategyE::Unknown;
    };
    nlohmann::json const* const charging = cloud_command::optional(config, "charging");
    return known(cloud_command::optional(config, "charging_strategy")) &&
           (charging == nullptr || known(cloud_command::optional(*charging, "strategy")));
}

DeviceManager& deviceManagerOf(DeviceManager* stored)
{
    return stored != nullptr ? *stored : DeviceManager::instance();
}

} // namespace

void CloudStreamClient::processDevCfgSetCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing device_config_edit:\n{}", maskedDump(request));
    auto const it = request.find("args");
    if (it == request.end()) {
        LOG_ERROR("Set command does not contain args");
        reply._sendErrorResponse("Missing parameter device_config_edit/args", stl::ErrorE::MissingArgument);
        return;
    }
    nlohmann::json const* const config = cloud_command::optional(*it, "config");
    if (config == nullptr || !config->is_object()) {
        LOG_ERROR("Set command does not contain config");
        reply._sendErrorResponse("Missing parameter device_config_edit/args.config", stl::ErrorE::MissingArgument);
        return;
    }
    if (!strategiesKnown(*config)) {
        LOG_WARN("Set command refused: unknown charging strategy");
        reply._sendResponse({{"error", "Failed to apply configuration"},
                             {"status", errorToStatusString(stl::ErrorE::InvalidArgument)}},
                            stl::ErrorE::RequestDenied);
        return;
    }
    stl::ErrorE const result = deviceManagerOf(m_deviceManager).applyDataJSON(nlohmann::json{{"config", *config}});
    if (result != stl::ErrorE::Ok) {
        reply._sendResponse({{"error", "Failed to apply configuration"}, {"status", errorToStatusString(result)}},
                            stl::ErrorE::RequestDenied);
        return;
    }
    reply._sendResponse(nlohmann::json(), stl::ErrorE::Ok);
}

void CloudStreamClient::processDevInfoGetCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing device_info_get:\n{}", maskedDump(request));
    std::vector<stl::String> names;
    stl::ErrorE const listed = network::utils::getInterfaceNames(names);
    if (listed != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to get network interface list: {}", stlErrorToString(listed));
        reply._sendErrorResponse("Failed to get network interface list", listed);
        return;
    }
    // The system lists one entry per address: each interface is answered once, where it first appears.
    std::vector<std::string> seen;
    nlohmann::json interfaces = nlohmann::json::array();
    for (stl::String const& name : names) {
        std::string const text(name.c_str());
        if (std::find(seen.begin(), seen.end(), text) != seen.end()) {
            continue;
        }
        seen.push_back(text);
        network::utils::InterfaceInfo info;
        stl::ErrorE const looked = network::utils::getInterfaceInfo(name, info);
        if (looked != stl::ErrorE::Ok) {
            LOG_WARN("Failed to get network interface info: {}", stlErrorToString(looked));
            interfaces.push_back({{"error", "Could not get ifc info"},
                                  {"status", errorToStatusString(looked)},
                                  {"name", validUtf8(text)}});
            continue;
        }
        interfaces.push_back({{"address", info.address.getIPStr().c_str()},
                              {"netmask", info.netmask.getIPStr().c_str()},
                              {"gateway", info.gateway.getIPStr().c_str()},
                              {"name", validUtf8(info.name.c_str())},
                              {"mac", validUtf8(info.mac.c_str())}});
    }
    nlohmann::json data;
    if (!interfaces.empty()) {
        data["network"]["ifc_list"] = std::move(interfaces);
    }
    data["device"] = deviceManagerOf(m_deviceManager).getDataJSON(ServerSyncVersions{});
    reply._sendResponse({{"cmd", "device_info_get"}, {"data", std::move(data)}}, stl::ErrorE::Ok);
}

void CloudStreamClient::processDevDataGetFull(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    LOG_DEBUG("Processing device_data_get_full");
    reply._sendResponse({{"data", deviceManagerOf(m_deviceManager).getDataJSON(ServerSyncVersions{})}},
                        stl::ErrorE::Ok);
}

void CloudStreamClient::processDevPairCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing try_pair:\n{}", maskedDump(request));
    auto const it = request.find("args");
    if (it == request.end()) {
        LOG_ERROR("Pair command does not contain args");
        reply._sendErrorResponse("Missing parameter try_pair/args", stl::ErrorE::MissingArgument);
        return;
    }
    nlohmann::json const* const code = cloud_command::optional(*it, "pairing_code");
    if (code == nullptr) {
        LOG_ERROR("Pair command does not contain pairing_code");
        reply._sendErrorResponse("Missing parameter try_pair/args.pairing_code", stl::ErrorE::MissingArgument);
        return;
    }
    // No type test: a code that is not text is refused by the dispatcher.
    device::PairingResponseE const result = deviceManagerOf(m_deviceManager).tryPair(code->get<std::string>());
    switch (result) {
    case device::PairingResponseE::Success:
        // The account changed: the next update carries the whole document again.
        m_fullDocumentSent = false;
        m_updateTimer.reset();
        reply._sendResponse(nlohmann::json(), stl::ErrorE::Ok);
        return;
    case device::PairingResponseE::NotInProgress:
        reply._sendResponse({{"error", "Pairing failed"}, {"status", "operation_not_in_progress"}},
                            stl::ErrorE::RequestDenied);
        return;
    case device::PairingResponseE::Timeout:
        reply._sendResponse({{"error", "Pairing failed"}, {"status", "timeout"}}, stl::ErrorE::RequestDenied);
        return;
    default:
        reply._sendResponse({{"error", "Pairing failed"}, {"status", "general_error"}}, stl::ErrorE::RequestDenied);
        return;
    }
}

void CloudStreamClient::processDevRebootCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    reply._sendOkResponse();
    // The cloud already has its OK: a reboot that then does not happen must still reach the
    // operator, as an incident.
    std::thread([] {
        try {
            runOsReboot(kRebootReason, kRebootDelaySec);
            LOG_WARN("[CLOUD] The cloud's reboot command did not restart the machine");
            incident::reportToProcess("cloud_reboot_failed", "reboot_failed",
                                      "The reboot requested by the cloud did not restart the station");
        } catch (std::exception const& e) {
            LOG_ERROR("[System] Reboot procedure failed: {}", e.what());
        }
    }).detach();
}

void CloudStreamClient::processDevExecCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing execute:\n{}", maskedDump(request));
    auto const it = request.find("args");
    if (it == request.end()) {
        LOG_ERROR("Exec command does not contain args");
        reply._sendErrorResponse("Missing parameter execute/args", stl::ErrorE::MissingArgument);
        return;
    }
    nlohmann::json const* const commandValue = cloud_command::optional(*it, "command");
    if (commandValue == nullptr) {
        LOG_ERROR("Exec command does not contain command");
        reply._sendErrorResponse("Missing parameter execute/args/command", stl::ErrorE::MissingArgument);
        return;
    }
    // No type tests: text and a number, else the dispatcher refuses the command.
    std::string const command = commandValue->get<std::string>();
    uint32_t const timeoutMs = execTimeout(cloud_command::optional(*it, "timeout_ms"));

    // The station runs as root: shell commands from the cloud only where the operator allowed them.
    if (!config().allow_execute) {
        LOG_WARN("[CLOUD] Refusing execute: \"cloud_stream\".\"allow_execute\" is off");
        reply._sendErrorResponse("Remote command execution is disabled on this station", stl::ErrorE::RequestDenied);
        return;
    }
    auditExecute(command, timeoutMs);
    LOG_INFO("[CLOUD] Running a cloud command of {} bytes (timeout {} ms)", command.size(), timeoutMs);

    std::string out;
    std::string err;
    int32_t exitCode = -1;
    stl::ErrorE const result = stl::system::executeWithOutput(command, timeoutMs, out, err, exitCode);
    if (result == stl::ErrorE::OperationTimedOut) {
        err = "Command timed out";
        exitCode = -1;
    }
    nlohmann::json data = {{"stdout", validUtf8(out)}, {"stderr", validUtf8(err)}, {"exit_code", exitCode}};
    if (result != stl::ErrorE::Ok) {
        reply._sendResponse({{"error", "Failed to execute command"}, {"data", std::move(data)}}, result);
        return;
    }
    reply._sendResponse({{"data", std::move(data)}}, stl::ErrorE::Ok);
}

void CloudStreamClient::processDevLog(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing log_level_set:\n{}", maskedDump(request));
    auto const it = request.find("args");
    if (it == request.end()) {
        LOG_ERROR("Log level command does not contain args");
        reply._sendErrorResponse("Missing parameter log_level_set/args", stl::ErrorE::MissingArgument);
        return;
    }
    nlohmann::json const* const level = cloud_command::optional(*it, "log_level");
    if (level == nullptr || !level->is_string()) {
        LOG_ERROR("Log level command does not contain log_level string");
        reply._sendErrorResponse("Missing parameter log_level_set/args.log_level", stl::ErrorE::MissingArgument);
        return;
    }
    std::string const& name = level->get_ref<std::string const&>();
    for (LogLevelRow const& row : kLogLevels) {
        if (name == row.name) {
            // The printing sinks follow the level; error lines still become incidents ("none"
            // included), see logging::setLevel.
            logging::setLevel(row.level);
            reply._sendOkResponse();
            return;
        }
    }
    reply._sendErrorResponse("Invalid log level", stl::ErrorE::InvalidArgument);
}

void CloudStreamClient::processHistoryRefetchCommand(CloudStreamComAdapter& reply, nlohmann::json const& /*request*/)
{
    LOG_DEBUG("Processing history_refetch");
    stl::ErrorE const result = QELTDatabase::instance().markChargingRecordsAsUnsent();
    if (result != stl::ErrorE::Ok) {
        reply._sendResponse(
            {{"error", "Failed to reset history sent flags"}, {"status", errorToStatusString(result)}}, result);
        return;
    }
    reply._sendOkResponse();
}

} // namespace qelt
