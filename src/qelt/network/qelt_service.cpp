#include "qelt/network/qelt_service.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <string>

#include "log/logger.h"
#include "qelt/auth_timer.h"
#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/coordination/discovery/qelt_discovery_client.h"
#include "qelt/coordination/discovery/qelt_discovery_server.h"
#include "qelt/coordination/display/display_sync_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/coordination/group_limit/group_current_limit_manager.h"
#include "qelt/coordination/group_limit/charging_point_demand.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/topological/station_sync_data.h"
#include "qelt/coordination/topological/topological_sync_manager.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/device/device_group_config.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/device/device_types.h"
#include "qelt/device/device_manager_hooks.h"
#include "qelt/http/qelt_http_service.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/qelt_sunset_scheduler.h"
#include "qelt/protocol/cloud_stream_protocol_adapter.h"
#include "qelt/protocol/modbus_tcp_protocol_adapter.h"
#include "qelt/protocol/mqtt_protocol_service.h"
#include "qelt/protocol/ocpp16_protocol_service.h"
#include "qelt/protocol/ocpp201_protocol_service.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/error.h"
#include "stl/time.h"
#include "stl/timer.h"

namespace qelt::network {

namespace {


char const* stateText(bool running)
{
    return running ? "RUNNING" : "STOPPED";
}

// Attaches the group current-limit manager to the coordination service: the service hands it
// the group messages of its energy group (election, slave status, power allocation, group
// settings).
void setGroupCurrentLimitManager(coordination::StationCoordinationService& service,
                                 coordination::GroupCurrentLimitManager& manager)
{
    coordination::GroupCurrentLimitManager* const group = &manager;
    service.setElectionBroadcastCallback(
        [group](coordination::ElectionBroadcastMessage const& m) { group->handleElectionBroadcast(m); });
    service.setElectionConflictCallback(
        [group](coordination::ElectionConflictMessage const& m) { group->handleElectionConflict(m); });
    service.setGroupSlaveStatusCallback(
        [group](coordination::GroupSlaveStatusMessage const& m) { group->handleSlaveStatus(m); });
    service.setGroupPowerAllocationCallback(
        [group](coordination::GroupPowerAllocationMessage const& m) { group->handlePowerAllocation(m); });
    service.setGroupConfigSyncCallback(
        [group](coordination::GroupConfigSyncMessage const& m) { group->handleConfigSync(m); });
}

} // namespace

std::atomic<QELTService*> QELTService::s_instance{nullptr};

QELTService::QELTService()
{
    s_instance = this;
}

QELTService::~QELTService()
{
    // The cloud helpers must not reach a client that is being destroyed.
    QELTService* self = this;
    s_instance.compare_exchange_strong(self, nullptr);
}

bool QELTService::start()
{
    // 1. the cloud transport logs through the process logger from here on
    wire::setLogger(&QELTService::wireLog);

    // 2. configuration (fatal)
    LOG_INFO("Initializing ConfigManager ..");
    stl::ErrorE const loaded = ConfigManager::instance().init(getConfigPath());
    if (loaded != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to initialize ConfigManager: {}", stlErrorToString(loaded));
        return false;
    }
    LOG_INFO("ConfigManager initialized");

    // 3. local websocket service (fatal; a listen that fails is retried by the service itself)
    LOG_INFO("Starting Websocket service ..");
    if (!ws::QELTWebsocketService::instance().start()) {
        LOG_ERROR("Failed to start Websocket service");
        return false;
    }

    // 4. device manager (fatal; it logs its own failure)
    LOG_INFO("Starting device manager services...");
    if (!DeviceManager::instance().start()) {
        return false;
    }

    // 5. - 6. discovery (tolerated)
    LOG_INFO("Starting discovery server ..");
    if (!QELTDiscoveryServer::instance().start()) {
        LOG_WARN("Failed to start discovery server - continuing without it");
    }
    LOG_INFO("Starting discovery client ..");
    if (!QELTDiscoveryClient::instance().start(stl::timer::Countdown(stl::time::Sec(5)))) {
        LOG_WARN("Failed to start discovery client - continuing without it");
    }

    // 7. HTTP service (fatal)
    LOG_INFO("Starting HTTP service ..");
    if (!http::QELTHTTPService::instance().start(DeviceManager::instance())) {
        LOG_ERROR("Failed to start HTTP service");
        return false;
    }
    m_httpStarted.store(true);

    // 8. - 9. protocol services (tolerated)
    LOG_INFO("Initializing Protocol Proxy Manager ..");
    initializeProtocolManager();
    LOG_INFO("Starting protocol services ..");
    protocol::ProtocolProxyManager::instance().startAll();

    // 10. coordination (tolerated)
    LOG_INFO("Starting Station Coordination service ..");
    initializeCoordinationService();

    // 11. sunset scheduler (tolerated)
    LOG_INFO("Starting Sunset Scheduler ..");
    if (!SunsetScheduler::instance().start()) {
        LOG_WARN("Failed to start sunset scheduler - continuing without it");
    }

    // 12.
    LOG_INFO("Starting Status Ticker ..");
    startStatusTicker();

    LOG_INFO("QELT service started successfully");
    return true;
}

void QELTService::stop()
{
    stopStatusTicker();

    LOG_INFO("Stopping device manager services...");
    DeviceManager::instance().stop();
    LOG_INFO("Device manager services stopped");

    LOG_INFO("Stopping protocol services ..");
    protocol::ProtocolProxyManager::instance().stopAll();
    LOG_INFO("Protocol services stopped");

    // Started also covers a service whose listen failed: its publisher and listen retries run.
    ws::QELTWebsocketService& websocket = ws::QELTWebsocketService::instance();
    if (websocket.started()) {
        LOG_INFO("Stopping Websocket service ..");
        websocket.stop();
        LOG_INFO("Websocket service stopped");
    } else {
        LOG_WARN("Websocket service cannot be stopped, it is not running");
    }
    if (httpRunning()) {
        LOG_INFO("Stopping HTTP service ..");
        http::QELTHTTPService::instance().stop();
        LOG_INFO("HTTP service stopped");
    } else {
        LOG_WARN("HTTP service cannot be stopped, it is not running");
    }
    QELTDiscoveryClient& discoveryClient = QELTDiscoveryClient::instance();
    if (discoveryClient.running()) {
        LOG_INFO("Stopping discovery client ..");
        discoveryClient.stop();
        LOG_INFO("Discovery client stopped");
    } else {
        LOG_DEBUG("Discovery client was not running");
    }
    QELTDiscoveryServer& discoveryServer = QELTDiscoveryServer::instance();
    if (discoveryServer.running()) {
        LOG_INFO("Stopping discovery server ..");
        discoveryServer.stop();
        LOG_INFO("Discovery server stopped");
    } else {
        LOG_DEBUG("Discovery server was not running");
    }
    // A sync session still running ends here, before the coordination that carries it stops; the
    // manager itself stays with the HTTP service until the process ends.
    if (m_httpStarted.load()) {
        if (coordination::SyncSessionManager* sessions = http::QELTHTTPService::instance().findSyncSessionManager()) {
            sessions->cancelSession();
        }
    }
    coordination::StationCoordinationService& coordinationService = coordination::StationCoordinationService::instance();
    if (coordinationService.running()) {
        LOG_INFO("Stopping Station Coordination service ..");
        coordinationService.stop();
        LOG_INFO("Station Coordination service stopped");
    }
    if (SunsetScheduler::instance().running()) {
        LOG_INFO("Stopping Sunset Scheduler ..");
        SunsetScheduler::instance().stop();
        LOG_INFO("Sunset Scheduler stopped");
    }
}

bool QELTService::httpRunning() const
{
    // The HTTP service is created only by a start, so a station that never started it reports it
    // without creating it.
    return m_httpStarted.load() && http::QELTHTTPService::instance().running();
}

void QELTService::initializeProtocolManager()
{
    protocol::ProtocolProxyManager& registry = protocol::ProtocolProxyManager::instance();
    // The cloud first: startAll() starts it whatever the "protocols" section says.
    registry.registerService(stl::makeUnique<protocol::CloudStreamProtocolAdapter>(&m_cloudStreamClient));
    registry.registerService(stl::makeUnique<protocol::Ocpp16ProtocolService>());
    registry.registerService(stl::makeUnique<protocol::Ocpp201ProtocolService>());
    registry.registerService(stl::makeUnique<protocol::ModbusTcpProtocolAdapter>());
    registry.registerService(stl::makeUnique<protocol::MqttProtocolService>());
}

void QELTService::initializeCoordinationService()
{
    coordination::StationCoordinationService& coordinationService = coordination::StationCoordinationService::instance();
    ws::QELTWebsocketService& websocket = ws::QELTWebsocketService::instance();
    coordinationService.setWebSocketService(&websocket);
    DeviceGet const device = DeviceManager::instance().deviceGet();
    coordinationService.setStationId(device.info.serial_number.get());
    DeviceGroupConfig const group = DeviceManager::instance().groupConfig();
    coordinationService.initialize(group);
    coordinationService.setStaticPeers(group.static_peers);
    // Peers dial this station where its websocket service listens.
    coordinationService.setAnnouncedPort(websocket.port());
    initializeGroupCurrentLimit(device.info.serial_number.get());
    initializeTopologicalSync(device.info.serial_number.get(), group.topological_group_id.get());

    websocket.setCoordinationMessageCallback([](nlohmann::json const& message, stl::String const& address) {
        return coordination::StationCoordinationService::instance().handleMessage(message, address);
    });
    // A dialled peer learns this station at once; one whose connection ends is dialled again.
    websocket.setOutboundOpenCallback([](stl::String const& address) {
        coordination::StationCoordinationService::instance().outboundConnectionOpened(address);
    });
    websocket.setOutboundClosedCallback([](stl::String const& address) {
        coordination::StationCoordinationService::instance().outboundConnectionClosed(address);
    });

    // The group key: the stored one, else (with discovery on) a pair known to this station only.
    coordination::PQAuthenticator& authenticator = coordinationService.authenticator();
    stl::String const& key = group.group_auth_key.get();
    if (key.length() != 0) {
        stl::LockGuard<stl::Mutex> lock(coordinationService.mutex());
        if (authenticator.loadKeyFromString(key)) {
            LOG_INFO("Loaded shared group auth key for coordination authentication");
        } else {
            LOG_ERROR("Failed to load shared group_auth_key - coordination messages signed with it will not verify "
                      "against peers");
        }
    } else if (group.discovery_enabled.get() && !authenticator.hasPublicKey()) {
        LOG_INFO("Generating ML-DSA-65 key pair for coordination authentication");
        stl::LockGuard<stl::Mutex> lock(coordinationService.mutex());
        authenticator.generateKeyPair();
    }

    // The sync session manager is not wired here: the first POST "/coordination/start" makes it
    // and hands it to the coordination service.
    if (coordinationService.start()) {
        LOG_INFO("Station Coordination service started");
    } else {
        LOG_WARN("Failed to start coordination service - continuing without it");
    }
    LOG_INFO("TopologicalGroupSyncManager initialized for group {}", group.topological_group_id.get());
}

// The data sets shared with the topological group (cards, LED colours, timers) and the display
// state heard from it; the identity and group are those of this start.
void QELTService::initializeTopologicalSync(stl::String const& stationId, uint64_t topologicalGroupId)
{
    using coordination::DisplaySyncManager;
    using coordination::TopologicalGroupSyncManager;
    coordination::StationCoordinationService& coordinationService = coordination::StationCoordinationService::instance();
    TopologicalGroupSyncManager& sync = TopologicalGroupSyncManager::instance();
    sync.setCoordinationService(&coordinationService);
    sync.setStationId(stationId);
    sync.setTopologicalGroupId(topologicalGroupId);
    coordination::registerStationSyncData(sync);
    coordinationService.setTopologicalSyncRequestCallback(
        [](coordination::TopologicalSyncRequestMessage const& m, stl::String const& sender) {
            TopologicalGroupSyncManager::instance().handleSyncRequest(m, sender);
        });
    coordinationService.setTopologicalSyncDataCallback(
        [](coordination::TopologicalSyncDataMessage const& m, stl::String const& sender) {
            TopologicalGroupSyncManager::instance().handleSyncData(m, sender);
        });
    DisplaySyncManager& display = DisplaySyncManager::instance();
    display.setStationId(stationId);
    display.setTopologicalGroupId(topologicalGroupId);
    coordinationService.setDisplayStateCallback(
        [](coordination::DisplayStateUpdateMessage const& m) { DisplaySyncManager::instance().handleDisplayStateUpdate(m); });
}

// Group current limiting stays off until it is enabled over the API; its grants become the
// current limiter's external group limit and its role switches the Cooperation strategy.
void QELTService::initializeGroupCurrentLimit(stl::String const& stationId)
{
    using coordination::GroupCurrentLimitManager;
    coordination::StationCoordinationService& coordinationService = coordination::StationCoordinationService::instance();
    GroupCurrentLimitManager& manager = GroupCurrentLimitManager::instance();
    manager.initialize(stationId, &coordinationService, &CurrentLimitManager::instance());
    manager.setLimitCallback([](float amps, bool pause) {
        (void)CurrentLimitManager::instance().setExternalGroupLimit(pause ? 0.0f : amps);
    });
    manager.setGroupModeCallback([](bool on) { CurrentLimitManager::instance().setCooperationMode(on); });
    // The station's demand: what its charging points draw and whether any of them wants current.
    manager.setChargingPointStatusProvider(
        [] { return coordination::chargingPointGroupStatuses(cp::GeneralCPManager::instance()); });
    // The site's group meters: with any, the current is shared over the meter tree.
    manager.setMeterSource([] { return coordination::groupMeterViews(EnergymeterManager::instance()); });
    setGroupCurrentLimitManager(coordinationService, manager);
    if (!manager.start()) {
        LOG_WARN("Group current limit manager did not start - group current limiting unavailable");
    }
}

void QELTService::startStatusTicker()
{
    m_statusTickerStop.store(false);
    // The interval counts from here, not from whenever the new thread first runs.
    m_statusTickerStart = stl::time::getUpTime().value();
    m_statusTickerThread = stl::Thread([this] { statusTickerWorker(); });
    LOG_INFO("Status Ticker started (interval: {}s)", STATUS_TICKER_INTERVAL_SEC);
}

void QELTService::stopStatusTicker()
{
    if (!m_statusTickerThread.joinable()) {
        return;
    }
    LOG_INFO("Stopping Status Ticker ..");
    m_statusTickerStop.store(true);
    m_statusTickerWakeup.notify();
    m_statusTickerThread.join();
    LOG_INFO("Status Ticker stopped");
}

void QELTService::statusTickerWorker()
{
    // The interval is measured on the station's monotonic clock, so a test clock decides when a
    // report is due; a stop request ends the wait at once.
    int64_t const intervalMs = int64_t{STATUS_TICKER_INTERVAL_SEC} * 1000;
    int64_t windowStart = m_statusTickerStart;
    while (!m_statusTickerStop.load()) {
        m_statusTickerWakeup.waitUntil(stl::time::Millis(windowStart + intervalMs));
        if (m_statusTickerStop.load()) {
            return;
        }
        int64_t const now = stl::time::getUpTime().value();
        if (now - windowStart >= intervalMs) {
            logServiceStatuses();
            windowStart = now;
        }
    }
}

void QELTService::logServiceStatuses()
{
    LOG_INFO("=== Service Status Report ===");
    // Services that are not part of this station yet never run.
    LOG_INFO("  WebSocket Service: {}", stateText(ws::QELTWebsocketService::instance().running()));
    LOG_INFO("  HTTP Service: {}", stateText(httpRunning()));
    protocol::ProtocolProxyManager& registry = protocol::ProtocolProxyManager::instance();
    for (protocol::ProtocolTypeE const type : registry.registeredTypes()) {
        protocol::IProtocolService const* const service = registry.getService(type);
        if (service != nullptr) {
            LOG_INFO("  Protocol [{}]: {} ({})", service->name(), stateText(service->running()),
                     protocol::protocolConnectionStatusToString(service->connectionStatus()));
        }
    }
    LOG_INFO("  Discovery Server: {}", stateText(QELTDiscoveryServer::instance().running()));
    LOG_INFO("  Discovery Client: {}", stateText(QELTDiscoveryClient::instance().running()));
    LOG_INFO("  Coordination Service: {}", stateText(coordination::StationCoordinationService::instance().running()));
    LOG_INFO("  Sunset Scheduler: {}", stateText(SunsetScheduler::instance().running()));
    LOG_INFO("  LED Strip Manager: {}", stateText(LEDStripManager::instance().running()));
    device::StationHooks const hooks = device::stationHooks();
    LOG_INFO("  RFID Manager: {}", stateText(hooks.rfidRunning && hooks.rfidRunning()));
    LOG_INFO("  Energymeter Manager: {} energymeters configured", EnergymeterManager::instance().get().size());

    std::vector<AuthTimer> const timers = AuthTimerManager::timerListCopy();
    std::size_t enabled = 0;
    for (AuthTimer const& timer : timers) {
        if (timer.enable.get()) {
            ++enabled;
        }
    }
    LOG_INFO("  Auth Timers: {}/{} active", enabled, timers.size());

    CurrentLimitManager& limits = CurrentLimitManager::instance();
    cp::PowerModel const model = limits.powerModel();
    float const smallestA = limits.getSmallestCurrentLimit();
    auto const availableW = static_cast<int64_t>(std::trunc(model.currentToPower(smallestA)));
    auto const availableA = static_cast<int64_t>(std::trunc(limits.getAvailableCurrent()));
    LOG_INFO("  Current Limiter: available={}W ({}A), voltage={}V, phases={}", availableW, availableA,
             limits.getNominalVoltage(), model.phaseCount);

    DeviceGet const device = DeviceManager::instance().deviceGet();
    LOG_INFO("  Device: {} (status={}, runtime={}s)", device.info.serial_number.get().c_str(),
             stl::string::toString(device.status.status.get()).c_str(), device.status.runtime.get().value() / 1000000000);
    LOG_INFO("=============================");
}

void QELTService::wireLog(wire::LogLevel level, char const* format, va_list args)
{
    if (format == nullptr) {
        return;
    }
    spdlog::level::level_enum target = spdlog::level::off;
    switch (level) {
    case wire::LogLevel::Debug:
        target = spdlog::level::debug;
        break;
    case wire::LogLevel::Info:
        target = spdlog::level::info;
        break;
    case wire::LogLevel::Warning:
        target = spdlog::level::warn;
        break;
    case wire::LogLevel::Error:
        target = spdlog::level::err;
        break;
    default:
        return;
    }
    // The level first: the transport logs on its receive path, and a line nobody keeps must cost
    // no formatting.
    if (!logging::getLogger()->should_log(target)) {
        return;
    }
    char text[1024];
    int const n = std::vsnprintf(text, sizeof(text), format, args);
    if (n < 0) {
        return;
    }
    QELT_LOG_AT(target, "[wire] {}", text);
}

bool QELTService::startCloudService()
{
    return protocol::ProtocolProxyManager::instance().startService(protocol::ProtocolTypeE::CloudStream);
}

bool QELTService::stopCloudService()
{
    return protocol::ProtocolProxyManager::instance().stopService(protocol::ProtocolTypeE::CloudStream);
}

bool QELTService::isCloudServiceRunning()
{
    protocol::IProtocolService const* const service =
        protocol::ProtocolProxyManager::instance().getService(protocol::ProtocolTypeE::CloudStream);
    return service != nullptr && service->running();
}

char const* QELTService::cloudConnectionStatusText(int status)
{
    switch (status) {
    case 0:
        return "connected";
    case 1:
        return "disconnected";
    case 2:
        return "certificate_not_found";
    case 3:
        return "unknown_error";
    default:
        // a status this build does not know is not reported as a working connection
        return "unknown";
    }
}

char const* QELTService::cloudConnectionStatusString()
{
    // Without the root service there is no client and no connection.
    QELTService* const root = s_instance.load();
    return root != nullptr ? cloudConnectionStatusText(root->m_cloudStreamClient.connectionStatus())
                           : cloudConnectionStatusText(1);
}

} // namespace qelt::network
