// "charge_point_event": a snapshot of every charging point and a few station-wide values, pushed
// to every websocket client by the publisher's last periodic check.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/rfid/serial/elatec_hid_flasher.h"
#include "qelt/cp/cp_enums.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/general/user_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/ws/charge_point_status_builder.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/time.h"

namespace qelt::ws {

namespace {

std::string text(stl::String const& value)
{
    return std::string(value.c_str(), value.size());
}

} // namespace

void QELTWebsocketService::emitChargePointStatus()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    cp::GeneralCPManager& cps = cp::GeneralCPManager::instance();
    DeviceManager& device = DeviceManager::instance();
    pricing::OcppTariffStore& tariffs = pricing::OcppTariffStore::instance();
    int64_t const now = stl::time::getUTCTimestamp().value();

    nlohmann::json payload = nlohmann::json::array();
    for (cp::InternalId const id : cps.getIds()) {
        cp::general::GeneralStatus status;
        if (cps.userGetStatus(id, status) != stl::ErrorE::Ok) {
            continue;
        }
        cp::general::UserConfig user;
        cp::general::DeveloperConfig developer;
        (void)cps.userGetConfig(id, user);
        (void)cps.developerGetConfig(id, developer);
        ChargePointStatusBuilder::Input input;
        input.id = id;
        input.status = std::move(status);
        input.config = std::move(developer);
        input.stationPowerCapW = device.deviceGet().config.charging_power_user_max_w.get();
        uint32_t const connectorId = input.config.connector_id.get();
        input.pricePerKwh = tariffs.effectivePricePerKwh(connectorId, input.config.price_per_kwh.get());
        pricing::OcppTariff tariff;
        if (tariffs.tariffActive(connectorId) && tariffs.tariffFor(connectorId, tariff)) {
            input.tariff = tariff.serialize();
        }
        pricing::OcppRunningCost cost;
        if (tariffs.runningCostFor(connectorId, cost)) {
            input.runningCost = cost.serialize();
        }
        // An entry is created with 0 (nothing sent) on first use.
        int64_t& lastSent = m_powerSeriesSent[id];
        nlohmann::json entry =
            ChargePointStatusBuilder::entry(input, now, m_authCountdowns, m_sendFullPowerSeries, lastSent);
        payload.push_back(std::move(entry));
    }
    ChargePointStatusBuilder::order(payload);

    nlohmann::json message;
    message["event"] = "charge_point_event";
    message["payload"] = std::move(payload);

    bool meterError = false;
    for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
        if (meter.enable.get() &&
            meter.status.connectionState.get() == stl::driver::energymeter::ConnectionStateE::Offline) {
            meterError = true;
        }
    }
    message["energymeter_status"] = meterError ? "error" : "ok";
    device::StateE const state = device.deviceGet().status.status.get();
    message["maintenance_mode"] = state == device::StateE::Maintenance || state == device::StateE::Deactivated;
    message["station_disabled_reason"] = text(device.deviceGet().config.disabled_reason.get());
    message["auto_authorize"] = device.autoAuthorize();
    bool timerActive = false;
    if (AuthTimerManager::enabled()) {
        stl::LockGuard<stl::Mutex> timers(AuthTimerManager::m_lock);
        cp::InternalId timerId;
        timerActive = AuthTimerManager::_mayAuthorize(timerId);
    }
    message["timer_active"] = timerActive;
    stl::driver::rfid::ElatecHidFlashStatus const flash = stl::driver::rfid::ElatecHidFlasher::instance().status();
    if (flash.state != stl::driver::rfid::ElatecHidFlashStatus::Idle) {
        message["elatec_flash"] = {{"state", static_cast<int64_t>(flash.state)},
                                   {"message", text(flash.message)},
                                   {"progress", flash.progress}};
    }

    // A name that is not valid UTF-8 is written with replacement characters, not refused.
    std::string const out = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    _sendToClients(stl::String(out.c_str(), out.size()));
    m_sendFullPowerSeries = false;
}

} // namespace qelt::ws
