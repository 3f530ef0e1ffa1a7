// One overview of every service of the station: counts of charging points, meters, readers and
// timers with how many are online, and the running and connected flags of the protocol services,
// the cloud link, the RS485 buses and the card-reader flasher. Reads only.

#include <exception>
#include <string>
#include <vector>

#include "drivers/board/rs485_manager.h"
#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/rfid/serial/elatec_hid_flasher.h"
#include "log/logger.h"
#include "qelt/coordination/discovery/qelt_discovery_client.h"
#include "qelt/coordination/discovery/qelt_discovery_server.h"
#include "qelt/auth_timer.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/protocols_settings.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/modbus/modbus_tcp_service.h"
#include "qelt/network/qelt_service.h"
#include "qelt/ocpp/ocpp_service_manager.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/qelt_rs485_service.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/singleton.h"
#include "stl/time.h"

namespace qelt::http {

namespace {

using nlohmann::json;

std::string text(stl::String const& value) { return std::string(value.c_str(), value.size()); }

json chargingPoints()
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    std::vector<cp::InternalId> const ids = core.getIds();
    uint64_t online = 0;
    for (cp::InternalId const id : ids) {
        cp::general::GeneralStatus status;
        if (core.userGetStatus(id, status) == stl::ErrorE::Ok &&
            status.connection_state.get() == cp::common::ConnectionStateE::Online) {
            ++online;
        }
    }
    uint64_t const total = ids.size();
    return {{"total", total}, {"online", online}, {"offline", total - online}};
}

json energymeters()
{
    std::vector<EnergymeterGet> const meters = EnergymeterManager::instance().get();
    uint64_t enabled = 0;
    uint64_t online = 0;
    for (EnergymeterGet const& meter : meters) {
        enabled += meter.enable.get() ? 1 : 0;
        online += meter.status.connectionState.get() == stl::driver::energymeter::ConnectionStateE::Online ? 1 : 0;
    }
    uint64_t const total = meters.size();
    return {{"total", total}, {"enabled", enabled}, {"online", online}, {"offline", total - online}};
}

json rfidReaders()
{
    rfid::RFIDManager& manager = rfid::RFIDManager::instance();
    uint64_t const total = manager.config().readers_config.size();
    uint64_t online = 0;
    for (rfid::RFIDStatus const& reader : manager.status().status_list) {
        online += reader.connection_state.get() == stl::driver::rfid::RFIDConnectionStateE::Online ? 1 : 0;
    }
    uint64_t cards = 0;
    {
        stl::LockGuard<stl::Mutex> lock(manager.mutex());
        cards = manager._cardCount();
    }
    // A reader listed twice in the status list never makes "offline" wrap.
    uint64_t const offline = online > total ? 0 : total - online;
    return {{"total", total}, {"online", online}, {"offline", offline}, {"card_count", cards}};
}

json timers()
{
    unsigned long total = 0;
    if (QELTDatabase::instance().getAuthTimerCount(total) != stl::ErrorE::Ok) {
        total = 0;
    }
    uint64_t enabled = 0;
    uint64_t active = 0;
    if (total != 0) {
        std::vector<AuthTimer> const list = AuthTimerManager::timerListCopy();
        stl::time::DateTime const now;
        for (AuthTimer const& timer : list) {
            enabled += timer.enable.get() ? 1 : 0;
            active += timer.active(now) ? 1 : 0;
        }
    }
    return {{"total", static_cast<uint64_t>(total)}, {"enabled", enabled}, {"active", active}};
}

bool boolAt(json const& object, char const* key)
{
    if (!object.is_object()) {
        return false;
    }
    auto const it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

json protocols()
{
    json const settings = loadProtocolsConfig();
    json const ocppSettings = settings.value("ocpp", json::object());
    std::string version = "1.6";
    if (ocppSettings.is_object() && ocppSettings.contains("version") && ocppSettings["version"].is_string()) {
        version = ocppSettings["version"].get<std::string>();
    }
    stl::String const selected(version.c_str());
    json ocpp = {
        {"enabled", boolAt(ocppSettings, "enabled")},
        {"version", version},
        {"running", OcppServiceManager::running(selected)},
        {"connected",
         OcppServiceManager::connectionStatus(selected) == protocol::ProtocolConnectionStatusE::Connected},
    };

    // The MQTT command client reports its own state.
    bool mqttRunning = false;
    bool mqttConnected = false;
    protocol::ProtocolProxyManager::instance().withServiceConst(
        protocol::ProtocolTypeE::Mqtt, [&](protocol::IProtocolService const& service) {
            mqttRunning = service.running();
            mqttConnected = service.connectionStatus() == protocol::ProtocolConnectionStatusE::Connected;
        });
    json mqtt = {
        {"enabled", boolAt(settings.value("mqtt", json::object()), "enabled")},
        {"running", mqttRunning},
        {"connected", mqttConnected},
    };
    json modbus = {
        {"enabled", boolAt(settings.value("modbus_tcp", json::object()), "enabled")},
        {"running", modbus::ModbusTCPService::instance().running()},
    };
    return {{"ocpp", ocpp}, {"mqtt", mqtt}, {"modbus_tcp", modbus}};
}

json cloud()
{
    return {{"status", network::QELTService::cloudConnectionStatusString()},
            {"running", network::QELTService::isCloudServiceRunning()}};
}

json rs485()
{
    try {
        RS485Service& service = stl::Singleton<RS485Service>::instance();
        auto& registry = stl::driver::board::RS485Manager::instance();
        bool const started = service.started();
        uint64_t const channels = registry.getActiveChannels().size();
        return {
            {"running", started},
            {"default_available", service.available()},
            {"dummy_available", started && service.dummyInitialized()},
            {"any_available", started && (registry.isChannelAvailable(1) || registry.isChannelAvailable(0))},
            {"active_channels", channels},
        };
    } catch (...) {
        LOG_WARN("[HTTP] RS485 status query failed");
        return {{"running", false},
                {"default_available", false},
                {"dummy_available", false},
                {"any_available", false},
                {"active_channels", 0}};
    }
}

json flasher()
{
    stl::driver::rfid::ElatecHidFlashStatus const status = stl::driver::rfid::ElatecHidFlasher::instance().status();
    return {
        {"state", status.state},
        {"message", text(status.message)},
        {"progress", status.progress},
        {"detected_pid", text(status.product)},
        {"hidraw_path", text(status.hidrawPath)},
        {"serial_port", text(status.ttyPath)},
    };
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleServicesStatus(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    json answer = json::object();
    try {
        answer["charging_points"] = chargingPoints();
        answer["energymeters"] = energymeters();
        answer["rfid_readers"] = rfidReaders();
        answer["timers"] = timers();
        answer["discovery"] = {{"server_running", ::QELTDiscoveryServer::instance().running()},
                               {"client_running", ::QELTDiscoveryClient::instance().running()}};
        answer["protocols"] = protocols();
        answer["cloud"] = cloud();
        answer["rs485"] = rs485();
        answer["elatec_flash"] = flasher();
        writeJson(res, 200, answer);
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        answer["status"] = "general_error";
        writeJson(res, 500, answer);
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        answer["status"] = "general_error";
        writeJson(res, 500, answer);
    }
    printRequestEnd(req);
}

} // namespace qelt::http
