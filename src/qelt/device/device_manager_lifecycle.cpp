// Start and stop of the hardware-facing managers, in their fixed order.
#include <algorithm>

#include "drivers/rfid/serial/usb_port_recovery.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/qelt_rs485_service.h"
#include "qelt/qelt_shtc3_manager.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/singleton.h"

namespace qelt {

namespace {

void notBuilt(char const* what)
{
    LOG_DEBUG("[DeviceManager] {} is not built into this station, step skipped", what);
}

} // namespace

bool DeviceManager::start()
{
    device::StationHooks const hooks = _hooks();
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    cp::GeneralCPManager& chargingPoints = cp::GeneralCPManager::instance();
    // The settings load of step 9 may name a new main meter; the meters on the RS485 bus can only
    // be built once step 11 has started it, so step 15 builds them all.
    m_startBuildsMeters.store(true);
    struct MetersBuiltAfterStart {
        stl::Atomic<bool>& flag;
        ~MetersBuiltAfterStart() { flag.store(false); } // also when a fatal step ends the start early
    } const clearFlag{m_startBuildsMeters};

    // 1. the status as it is (operational) for the clients that are already there
    _publishStatus();

    // 2. current limiting reads the meter events
    if (hooks.energymeterReceiver) {
        limits.setEventReceiver(hooks.energymeterReceiver());
    } else {
        notBuilt("Energymeter event source");
    }
    limits.startEventThread();

    // 3.
    LOG_INFO("[DeviceManager] Opening database .. ");
    if (QELTDatabase::instance().open() != stl::ErrorE::Ok) {
        LOG_CRITICAL("[DeviceManager] Failed to open database");
        return false;
    }
    LOG_INFO("[DeviceManager] Database opened");

    // 4.
    if (AuthTimerManager::loadTimerList() != stl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load auth timers");
        return false;
    }
    AuthTimerManager::printTimers();

    // 5. a failure here only warns
    loadTombstonesFromDB();

    // 6. - 7.
    LOG_DEBUG("[DeviceManager] Loading LED config .. ");
    if (LEDStripManager::instance().configLoad() != stl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load LED config");
        return false;
    }
    LOG_DEBUG("[DeviceManager] Starting LED service .. ");
    if (!LEDStripManager::instance().start()) {
        LOG_ERROR("[DeviceManager] Failed to start LED service");
        return false;
    }

    // 8. - 9.
    LOG_DEBUG("[DeviceManager] Loading device info .. ");
    if (infoLoad() != stl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load device info");
        return false;
    }
    LOG_DEBUG("[DeviceManager] Loading device config .. ");
    if (configLoad() != stl::ErrorE::Ok) {
        LOG_ERROR("[DeviceManager] Failed to load device config");
        return false;
    }

    // 10. operating state from the settings
    bool maintenance = false;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        maintenance = m_deviceConfig.deactivate.get();
        m_deviceStatus.status.set(maintenance ? device::StateE::Maintenance : device::StateE::Operational);
    }
    if (maintenance) {
        LOG_WARN("[DeviceManager] Device starting in maintenance mode (deactivate config is set)");
    }
    _publishStatus();

    // 11. tolerated
    LOG_DEBUG("[DeviceManager] Starting RS485 service .. ");
    if (!stl::Singleton<RS485Service>::instance().start()) {
        LOG_WARN("[DeviceManager] RS485 service failed to start - continuing with limited functionality");
    }

    // 12. - 13.
    // The serial readers' USB port recovery reports through a plain hook of the driver layer.
    stl::driver::rfid::USBPortRecovery::setIncidentReporter(&incident::reportToProcess);
    LOG_DEBUG("[DeviceManager] Starting RFID manager .. ");
    if (hooks.rfidStart) {
        if (!hooks.rfidStart()) {
            LOG_ERROR("[DeviceManager] Failed to start RFID manager");
            return false;
        }
    } else {
        notBuilt("RFID manager");
    }
    if (hooks.rfidSubscribeChargingPoints) {
        hooks.rfidSubscribeChargingPoints();
    }

    // 14. tolerated
    LOG_DEBUG("[DeviceManager] Starting SHTC3 sensor manager .. ");
    if (!SHTC3Manager::instance().start()) {
        LOG_WARN("[DeviceManager] SHTC3 sensor manager failed to start - continuing");
    }

    // 15.
    m_startBuildsMeters.store(false);
    LOG_DEBUG("[DeviceManager] Loading energymeter config .. ");
    if (hooks.energymeterConfigLoad) {
        if (hooks.energymeterConfigLoad() != stl::ErrorE::Ok) {
            LOG_ERROR("[DeviceManager] Failed to load energymeter config");
            return false;
        }
    } else {
        notBuilt("Energymeter manager");
    }

    // 16. the strategy in force must be one the meters allow
    std::vector<device::ChargingStrategyE> allowed;
    if (hooks.energymeterAllowedStrategies) {
        allowed = hooks.energymeterAllowedStrategies();
    }
    device::ChargingStrategyE const inForce = limits.getStrategy();
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), inForce) == allowed.end()) {
        LOG_WARN("[DeviceManager] Charging strategy {} not found in list, using default: {}",
                 static_cast<uint32_t>(inForce), static_cast<uint32_t>(allowed.front()));
        limits.setStrategy(allowed.front());
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_deviceConfig.charging_strategy.set(allowed.front());
    }

    // 17. charging points; nothing here fails the start
    chargingPoints.addFactoryRegistration([this](cp::CPFactoryRegistry& registry) {
        device::StationHooks const current = _hooks();
        if (current.registerFactories) {
            current.registerFactories(registry);
        } else {
            notBuilt("Charging-point factories");
        }
    });
    chargingPoints.init();

    // 18. - 19.
    if (hooks.energymeterMigrateCollisionsAtBoot) {
        hooks.energymeterMigrateCollisionsAtBoot();
    }
    recomputeHwConfig();

    // 20. vendor managers
    if (hooks.registerVendorManagers) {
        hooks.registerVendorManagers();
    } else {
        notBuilt("Charging-point vendor managers");
    }

    // 21. every charging-point event makes the websocket publisher look again; nothing else, so
    // the core may call it from any thread holding any of its locks
    chargingPoints.setEventCallback(
        [](cp::CPEventData const&) { ws::QELTWebsocketService::instance().m_dirty.store(true); });

    // 22. sessions a restart interrupted
    DeviceGet const snapshot = deviceGet();
    chargingPoints.restoreInterruptedSessions(snapshot.config.charging_restoration.get(),
                                              snapshot.config.charging_restoration_max_downtime_sec.get());
    chargingPoints.refreshLastSessionsFromDb();

    // 23. tolerated
    LOG_DEBUG("[DeviceManager] Starting button manager .. ");
    if (m_buttonManager.init() != stl::ErrorE::Ok) {
        LOG_WARN("[DeviceManager] Button manager init failed (GPIO unavailable?) - continuing without buttons");
    }

    LOG_INFO("[DeviceManager] All services started");
    return true;
}

void DeviceManager::stop()
{
    device::StationHooks const hooks = _hooks();
    LOG_INFO("[DeviceManager] Stopping device manager .. ");

    // every active session is ended and recorded before anything it depends on stops
    cp::GeneralCPManager::instance().finalizeAllActiveSessions();

    LOG_DEBUG("[DeviceManager] Stopping current limit manager event thread .. ");
    CurrentLimitManager::instance().stopEventThread();
    LOG_DEBUG("[DeviceManager] Current limit manager event thread stopped");

    LOG_DEBUG("[DeviceManager] Stopping energymeter manager .. ");
    if (hooks.energymeterStop) {
        hooks.energymeterStop();
    }
    LOG_DEBUG("[DeviceManager] Energymeter manager stopped");

    LOG_DEBUG("[DeviceManager] Stopping simulator manager .. ");
    if (hooks.simulatorStop) {
        hooks.simulatorStop();
    }
    LOG_DEBUG("[DeviceManager] Simulator manager stopped");

    LOG_DEBUG("[DeviceManager] Stopping button manager .. ");
    m_buttonManager.deinit();
    LOG_DEBUG("[DeviceManager] Button manager stopped");

    LOG_DEBUG("[DeviceManager] Stopping RS485 service .. ");
    stl::Singleton<RS485Service>::instance().stop();
    LOG_DEBUG("[DeviceManager] RS485 service stopped");

    LOG_DEBUG("[DeviceManager] Stopping RFID manager .. ");
    if (hooks.rfidRunning && hooks.rfidRunning()) {
        if (hooks.rfidStop) {
            hooks.rfidStop();
        }
        LOG_DEBUG("[DeviceManager] RFID manager stopped");
    } else {
        LOG_DEBUG("[DeviceManager] RFID manager was not running, skip stop");
    }

    LEDStripManager& leds = LEDStripManager::instance();
    if (leds.running()) {
        LOG_DEBUG("[DeviceManager] Stopping LED service .. ");
        leds.stop();
        LOG_DEBUG("[DeviceManager] LED service stopped");
    } else {
        LOG_DEBUG("[DeviceManager] LED service was not running, skip stop");
    }

    SHTC3Manager& sensor = SHTC3Manager::instance();
    if (sensor.running()) {
        LOG_DEBUG("[DeviceManager] Stopping SHTC3 sensor manager .. ");
        sensor.stop();
        LOG_DEBUG("[DeviceManager] SHTC3 sensor manager stopped");
    } else {
        LOG_DEBUG("[DeviceManager] SHTC3 sensor manager was not running, skip stop");
    }

    LOG_INFO("[DeviceManager] Device manager stopped");
}

} // namespace qelt
