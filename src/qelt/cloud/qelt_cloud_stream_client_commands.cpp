// The remote command dispatcher of the cloud client and the conventions its handlers share.
#include <cstring>
#include <unordered_map>

#include "log/escape.h"
#include "log/logger.h"
#include "qelt/cloud/cloud_stream_com_adapter.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/cp/internal_id.h"
#include "stl/mask.h"

namespace qelt {

CloudStreamComAdapter::CloudStreamComAdapter(ws::CloudStreamWebSocket& transport, uint32_t streamId)
    : m_transport(transport), m_streamId(streamId)
{
}

CloudStreamComAdapter::CloudStreamComAdapter(ws::CloudStreamWebSocket& transport, uint32_t streamId,
                                             std::vector<uint8_t>&& attachment)
    : m_transport(transport), m_streamId(streamId), m_hasAttachment(true), m_attachment(std::move(attachment))
{
}

void CloudStreamComAdapter::_sendOkResponse()
{
    ++m_replies;
    m_lastSend = m_transport.sendOkResponse(m_streamId);
}

void CloudStreamComAdapter::_sendResponse(nlohmann::json const& response, stl::ErrorE status)
{
    ++m_replies;
    m_lastSend = m_transport.sendResponse(m_streamId, response, static_cast<uint32_t>(status));
}

void CloudStreamComAdapter::_sendErrorResponse(std::string const& text, stl::ErrorE status)
{
    ++m_replies;
    m_lastSend = m_transport.sendErrorResponse(m_streamId, text, static_cast<uint32_t>(status));
}

namespace cloud_command {

nlohmann::json const* args(CloudStreamComAdapter& reply, nlohmann::json const& request, char const* command)
{
    static nlohmann::json const empty = nlohmann::json::object();
    auto const it = request.find("args");
    if (it == request.end()) {
        reply._sendErrorResponse(std::string("Missing parameter ") + command + "/args", stl::ErrorE::MissingArgument);
        return nullptr;
    }
    return it->is_object() ? &*it : &empty;
}

nlohmann::json const* required(CloudStreamComAdapter& reply, nlohmann::json const& args, char const* command,
                               char const* key)
{
    nlohmann::json const* const value = optional(args, key);
    if (value == nullptr) {
        reply._sendErrorResponse(std::string("Missing parameter ") + command + "/args." + key,
                                 stl::ErrorE::MissingArgument);
    }
    return value;
}

nlohmann::json const* optional(nlohmann::json const& args, char const* key)
{
    if (!args.is_object()) {
        return nullptr;
    }
    auto const it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

bool parseInternalId(nlohmann::json const& value, uint32_t& id)
{
    if (value.is_number_unsigned()) {
        id = static_cast<uint32_t>(value.get<uint64_t>());
        return true;
    }
    if (value.is_string()) {
        auto const parsed = cp::InternalId::fromString(stl::String(value.get_ref<std::string const&>().c_str()));
        if (parsed) {
            id = parsed->value();
            return true;
        }
    }
    return false;
}

bool internalId(CloudStreamComAdapter& reply, nlohmann::json const& value, uint32_t& id)
{
    if (parseInternalId(value, id)) {
        return true;
    }
    reply._sendErrorResponse("Invalid internal_id format", stl::ErrorE::InvalidArgument);
    return false;
}

namespace {

void maskSecrets(nlohmann::json& value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if ((it.key() == "token" || it.key() == "pairing_code") && !it->is_structured()) {
                *it = it->is_string() ? nlohmann::json(stl::maskSecret(stl::String(it->get_ref<std::string const&>().c_str())).c_str())
                                      : nlohmann::json("***");
            } else {
                maskSecrets(*it);
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            maskSecrets(element);
        }
    }
}

} // namespace

std::string maskedDump(nlohmann::json const& request)
{
    nlohmann::json copy = request;
    maskSecrets(copy);
    // ASCII only: a text of the cloud shows its control characters (C1 ones included) as \u
    // escapes, never as the bytes themselves.
    return copy.dump(4, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace cloud_command

namespace {

using Handler = void (*)(CloudStreamClient&, CloudStreamComAdapter&, nlohmann::json const&);

struct CommandRow {
    char const* name;
    Handler handler;
};

// The table order is the order of the "help" list.
#define QELT_CMD(name, member) \
    CommandRow{name, [](CloudStreamClient& c, CloudStreamComAdapter& r, nlohmann::json const& q) { c.member(r, q); }}

} // namespace

void CloudStreamClient::_processIncomingRequests()
{
    static CommandRow const table[] = {
        QELT_CMD("device_config_edit", processDevCfgSetCommand),
        QELT_CMD("device_info_get", processDevInfoGetCommand),
        QELT_CMD("file_download", processDevFileGetCommand),
        QELT_CMD("file_upload", processDevFilePutCommand),
        QELT_CMD("file_list", processDevFileListCommand),
        QELT_CMD("authorize_charging_point", processDevChrgAuthCommand),
        QELT_CMD("deauthorize_charging_point", processDevChrgDeauthCommand),
        QELT_CMD("pause_charging_point", processDevChrgPauseCommand),
        QELT_CMD("resume_charging_point", processDevChrgResumeCommand),
        QELT_CMD("timer_add", processDevChrgTmrAddCommand),
        QELT_CMD("timer_edit", processDevChrgTmrEditCommand),
        QELT_CMD("timer_delete", processDevChrgTmrRemCommand),
        QELT_CMD("device_data_get_full", processDevDataGetFull),
        QELT_CMD("try_pair", processDevPairCommand),
        QELT_CMD("reboot", processDevRebootCommand),
        QELT_CMD("execute", processDevExecCommand),
        CommandRow{"help", [](CloudStreamClient& c, CloudStreamComAdapter& r, nlohmann::json const&) {
                       c.processDevHelpCommand(r);
                   }},
        QELT_CMD("rfid_card_add_start", processRfidCardAddStartCommand),
        QELT_CMD("rfid_card_add_cancel", processRfidCardAddCancelCommand),
        CommandRow{"rfid_card_add_status", [](CloudStreamClient& c, CloudStreamComAdapter& r, nlohmann::json const&) {
                       c.processRfidCardAddStatusCommand(r);
                   }},
        QELT_CMD("log_level_set", processDevLog),
        QELT_CMD("rfid_card_add", processRfidCardAddCommand),
        QELT_CMD("rfid_card_edit", processRfidCardEditCommand),
        QELT_CMD("rfid_card_delete", processRfidCardDeleteCommand),
        QELT_CMD("led_config_edit", processLedConfigEditCommand),
        QELT_CMD("charging_point_config_edit", processChargingPointConfigEditCommand),
        QELT_CMD("energymeter_config_edit", processEnergymeterConfigEditCommand),
        QELT_CMD("update_price_values", processUpdatePriceValuesCommand),
        QELT_CMD("history_refetch", processHistoryRefetchCommand),
    };
    static_assert(sizeof(table) / sizeof(table[0]) == 29, "the help list names 29 commands");

    nlohmann::json request;
    std::vector<uint8_t> binary;
    bool hasBinary = false;
    uint32_t streamId = 0;
    if (m_transport.recvRequestWithBinary(request, binary, hasBinary, streamId) != stl::ErrorE::Ok) {
        return;
    }
    if (request.is_null() || !request.is_object()) {
        return;
    }
    auto const cmd = request.find("cmd");
    // A name that is not text gets no answer (nothing tells which command was meant); the link
    // stays up.
    if (cmd == request.end() || !cmd->is_string()) {
        return;
    }
    std::string name = cmd->get<std::string>();
    CloudStreamComAdapter reply = hasBinary ? CloudStreamComAdapter(m_transport, streamId, std::move(binary))
                                            : CloudStreamComAdapter(m_transport, streamId);
    static constexpr char kPrefix[] = "device.";
    if (name.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0) {
        name.erase(0, sizeof(kPrefix) - 1);
    }
    LOG_DEBUG("Processing command: {} with arguments of:\n{}", logging::escaped(name), cloud_command::maskedDump(request));
    for (CommandRow const& row : table) {
        if (name == row.name) {
            try {
                row.handler(*this, reply, request);
            } catch (nlohmann::json::exception const& e) {
                // A key of the wrong JSON type: the command is refused, the link stays up.
                LOG_WARN("Command {}: invalid arguments ({})", logging::escaped(name), e.id);
                if (reply.replies() == 0) {
                    reply._sendErrorResponse("Invalid arguments for " + name, stl::ErrorE::InvalidArgument);
                }
            }
            return;
        }
    }
    processUnknownCommand(reply, name);
}

std::vector<char const*> const& CloudStreamClient::supportedCommands()
{
    static std::vector<char const*> const names = {
        "device_config_edit", "device_info_get", "file_download", "file_upload", "file_list",
        "authorize_charging_point", "deauthorize_charging_point", "pause_charging_point",
        "resume_charging_point", "timer_add", "timer_edit", "timer_delete", "device_data_get_full",
        "try_pair", "reboot", "execute", "help", "rfid_card_add_start", "rfid_card_add_cancel",
        "rfid_card_add_status", "log_level_set", "rfid_card_add", "rfid_card_edit", "rfid_card_delete",
        "led_config_edit", "charging_point_config_edit", "energymeter_config_edit", "update_price_values",
        "history_refetch",
    };
    return names;
}

void CloudStreamClient::processDevHelpCommand(CloudStreamComAdapter& reply)
{
    LOG_DEBUG("Processing help");
    nlohmann::json commands = nlohmann::json::array();
    for (char const* name : supportedCommands()) {
        commands.push_back(name);
    }
    nlohmann::json data;
    data["commands"] = std::move(commands);
    data["count"] = supportedCommands().size();
    reply._sendResponse(nlohmann::json{{"data", std::move(data)}}, stl::ErrorE::Ok);
}

void CloudStreamClient::processUnknownCommand(CloudStreamComAdapter& reply, std::string const& name)
{
    LOG_WARN("Unknown command string \"{}\"", logging::escaped(name));
    nlohmann::json list = nlohmann::json::array();
    for (char const* command : supportedCommands()) {
        list.push_back(command);
    }
    reply._sendResponse(nlohmann::json{{"error", "Unknown command: " + name},
                                       {"hint", "Use 'help' to list all supported commands"},
                                       {"supported_commands", std::move(list)}},
                        stl::ErrorE::NotSupported);
}

} // namespace qelt
