// The station's RS485 channels at run time: list, add, change and remove a channel of the channel
// registry, with the running set written back to "rs485"."channels", and the serial ports of the
// board. A serial port must be a serial-line device under /dev; a change that cannot start brings
// the previous channel back.

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "drivers/board/rs485_channel.h"
#include "drivers/board/rs485_manager.h"
#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/http/rs485_serial_port_check.h"
#include "stl/mutex.h"

namespace qelt::http {

namespace {

using nlohmann::json;
using stl::driver::board::RS485ChannelConfig;
using stl::driver::board::RS485Manager;

constexpr char kDefaultSerialPort[] = "/dev/ttyAMA1";

// One change of the channel set at a time: look-up, stop, start and write-back of two requests
// never interleave.
stl::Mutex& channelChangeLock()
{
    static stl::Mutex lock{"RS485ChannelRoutes"};
    return lock;
}

uint32_t parseParityString(std::string const& text)
{
    if (text == "even") {
        return 2;
    }
    if (text == "odd") {
        return 1;
    }
    return 0;
}

char const* parityName(uint32_t code) { return code == 2 ? "even" : code == 1 ? "odd" : "none"; }

json channelEntry(uint32_t id, bool dummy, RS485ChannelConfig const* settings)
{
    json entry = {
        {"id", id},
        {"is_dummy", dummy},
        {"name", dummy ? std::string("Dummy (Development)") : "Channel " + std::to_string(id)},
        {"serial_port", ""},
        {"baud_rate", 0},
        {"parity", "none"},
        {"stop_bits", 1},
        {"char_size", 8},
        {"enabled", true},
    };
    if (settings != nullptr) {
        entry["serial_port"] = settings->serialPort.string();
        entry["baud_rate"] = settings->baudRate;
        entry["parity"] = parityName(settings->parity);
        entry["stop_bits"] = settings->stopBits == 1 ? 2 : 1;
        entry["char_size"] = settings->charSize;
        entry["enabled"] = settings->enabled;
    }
    return entry;
}

// The keys the body names, over `settings`.
void applyBody(RS485ChannelConfig& settings, json const& body)
{
    if (body.contains("serial_port")) {
        settings.serialPort = body.at("serial_port").get<std::string>();
    }
    if (body.contains("baud_rate")) {
        settings.baudRate = body.at("baud_rate").get<uint32_t>();
    }
    if (body.contains("char_size")) {
        settings.charSize = body.at("char_size").get<uint8_t>();
    }
    if (body.contains("enabled")) {
        settings.enabled = body.at("enabled").get<bool>();
    }
    if (body.contains("parity")) {
        json const& parity = body.at("parity");
        if (parity.is_string()) {
            settings.parity = parseParityString(parity.get<std::string>());
        } else if (parity.is_number()) {
            settings.parity = parity.get<uint32_t>();
        } else {
            settings.parity = 0;
        }
    }
    if (body.contains("stop_bits") && body.at("stop_bits").is_number()) {
        settings.stopBits = body.at("stop_bits").get<uint32_t>() == 2 ? 1 : 0;
    }
}

uint32_t channelIdOf(json const& body)
{
    return body.contains("channel_id") ? body.at("channel_id").get<uint32_t>() : 0;
}

json storedRecord(uint32_t id, RS485ChannelConfig const& settings)
{
    return {{"channel_id", id},
            {"serial_port", settings.serialPort.string()},
            {"baud_rate", settings.baudRate},
            {"parity", settings.parity},
            {"stop_bits", settings.stopBits},
            {"char_size", settings.charSize},
            {"enabled", settings.enabled}};
}

// Writes the running channels to "rs485"."channels". A stored channel that does not run (its port
// did not open at start) keeps its record, unless it is `dropped` (removed by this request).
void saveRS485ChannelConfigs(uint32_t dropped)
{
    RS485Manager& registry = RS485Manager::instance();
    std::map<uint32_t, json> records;
    for (uint32_t const id : registry.getActiveChannels()) {
        RS485ChannelConfig const* settings = registry.getChannelConfig(id);
        if (id != 0 && settings != nullptr) {
            records[id] = storedRecord(id, *settings);
        }
    }
    auto section = ConfigManager::instance().edit(stl::String("rs485"));
    if (!section->is_object()) {
        *section = json::object();
    }
    json const previous = section->value("channels", json::array());
    if (previous.is_array()) {
        for (json const& record : previous) {
            if (!record.is_object() || !record.contains("channel_id") || !record["channel_id"].is_number_integer()) {
                continue;
            }
            int64_t const id = record["channel_id"].get<int64_t>();
            if (id > 0 && id < static_cast<int64_t>(RS485Manager::kMaxChannels) && id != dropped &&
                records.count(static_cast<uint32_t>(id)) == 0) {
                records[static_cast<uint32_t>(id)] = record;
            }
        }
    }
    json channels = json::array();
    for (auto const& entry : records) {
        channels.push_back(entry.second);
    }
    (*section)["channels"] = channels;
    if (section.save() != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to save RS485 channel config");
    }
}

void answer(httplib::Response& res, int status, char const* error)
{
    if (error == nullptr) {
        writeJson(res, status, {{"ok", true}});
    } else {
        writeJson(res, status, {{"ok", false}, {"error", error}});
    }
}

constexpr char kInvalidPort[] = "Invalid serial_port (must be a serial device under /dev)";

template <typename Body>
void serveChannelChange(httplib::Request const& req, httplib::Response& res, char const* what, Body&& body)
{
    printRequest(req);
    try {
        json const parsed = parseBody(req.body);
        LOG_DEBUG("RS485 channel {} POST received: {}", what, parsed.dump());
        stl::LockGuard<stl::Mutex> serial(channelChangeLock());
        body(parsed);
    } catch (std::exception const& e) {
        LOG_ERROR("RS485 channel {} error: {}", what, e.what());
        writeJson(res, 500, {{"ok", false}, {"error", e.what()}});
    }
    printRequestEnd(req);
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleRS485ChannelList(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        RS485Manager& registry = RS485Manager::instance();
        std::vector<uint32_t> const ids = registry.getActiveChannels();
        json list = json::array();
        bool hasDummy = false;
        for (uint32_t const id : ids) {
            hasDummy = hasDummy || id == 0;
        }
        if (!hasDummy) {
            list.push_back(channelEntry(0, true, nullptr));
        }
        for (uint32_t const id : ids) {
            auto* const channel = dynamic_cast<stl::driver::board::RS485Channel*>(registry.getChannel(id));
            bool const dummy = channel != nullptr && channel->dummy();
            RS485ChannelConfig const* settings = registry.getChannelConfig(id);
            RS485ChannelConfig copy;
            if (settings != nullptr) {
                copy = *settings;
            }
            list.push_back(channelEntry(id, dummy, settings != nullptr ? &copy : nullptr));
        }
        writeJson(res, 200, {{"channels", list}, {"count", list.size()}});
    } catch (std::exception const& e) {
        LOG_ERROR("RS485 channel list error: {}", e.what());
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRS485ChannelAdd(httplib::Request const& req, httplib::Response& res)
{
    serveChannelChange(req, res, "add", [&](json const& body) {
        uint32_t const id = channelIdOf(body);
        RS485Manager& registry = RS485Manager::instance();
        if (id < 1 || id > 15) {
            answer(res, 400, "Invalid channel_id (must be 1-15)");
            return;
        }
        if (registry.getChannel(id) != nullptr) {
            answer(res, 400, "Channel already exists");
            return;
        }
        RS485ChannelConfig settings;
        settings.channelId = id;
        settings.serialPort = kDefaultSerialPort;
        applyBody(settings, body);
        settings.dummy = false;
        if (!isSerialLineDevice(settings.serialPort.string())) {
            answer(res, 400, kInvalidPort);
            return;
        }
        if (!registry.initChannel(settings)) {
            answer(res, 500, "Failed to initialize channel");
            return;
        }
        saveRS485ChannelConfigs(0);
        LOG_INFO("RS485 channel {} added successfully", id);
        answer(res, 200, nullptr);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRS485ChannelEdit(httplib::Request const& req, httplib::Response& res)
{
    serveChannelChange(req, res, "edit", [&](json const& body) {
        uint32_t const id = channelIdOf(body);
        RS485Manager& registry = RS485Manager::instance();
        if (id < 1 || id > 15) {
            answer(res, 400, "Invalid channel_id (must be 1-15)");
            return;
        }
        RS485ChannelConfig const* stored = registry.getChannelConfig(id);
        if (registry.getChannel(id) == nullptr || stored == nullptr) {
            answer(res, 404, "Channel not found");
            return;
        }
        RS485ChannelConfig const previous = *stored;
        // Only what the body names changes; the whole new record is checked before the channel stops.
        RS485ChannelConfig next = previous;
        applyBody(next, body);
        next.channelId = id;
        next.dummy = false;
        if (!isSerialLineDevice(next.serialPort.string())) {
            answer(res, 400, kInvalidPort);
            return;
        }
        registry.stopChannel(id);
        if (!registry.initChannel(next)) {
            if (!registry.initChannel(previous)) {
                LOG_WARN("RS485 channel {} could not be brought back with its previous settings", id);
            }
            answer(res, 500, "Failed to re-initialize channel with new config");
            return;
        }
        saveRS485ChannelConfigs(0);
        LOG_INFO("RS485 channel {} edited successfully", id);
        answer(res, 200, nullptr);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRS485ChannelRemove(httplib::Request const& req,
                                                                     httplib::Response& res)
{
    serveChannelChange(req, res, "remove", [&](json const& body) {
        uint32_t const id = channelIdOf(body);
        if (id == 0) {
            answer(res, 400, "Cannot remove dummy channel (channel 0)");
            return;
        }
        if (!RS485Manager::instance().stopChannel(id)) {
            answer(res, 404, "Channel not found");
            return;
        }
        saveRS485ChannelConfigs(id);
        LOG_INFO("RS485 channel {} removed successfully", id);
        answer(res, 200, nullptr);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRS485SerialPorts(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        writeJson(res, 200, {{"ports", scanSerialPorts()}});
    } catch (std::exception const& e) {
        LOG_ERROR("RS485 serial ports scan error: {}", e.what());
        writeJson(res, 200, {{"ports", json::array()}, {"error", e.what()}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
