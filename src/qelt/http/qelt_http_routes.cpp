#include "qelt/http/qelt_http_service_impl.h"

#include <cstddef>

namespace qelt::http {

namespace {

enum class Method { Get, Post, Delete };

struct Route {
    Method method;
    char const* path;
    void (*handler)(httplib::Request const&, httplib::Response&);
};

} // namespace

// Every route of the API, in registration order. A path is matched whole (the query string is not
// part of it); within one method every path is unique. Rows whose endpoint is not part of this
// build name their handler in a comment and answer as a path without a route until it exists.
void QELTHTTPService::QELTHTTPServiceImpl::registerRoutes()
{
    static Route const routes[] = {
        {Method::Post, "/cp/authorize", &QELTHTTPServiceImpl::handleCPAuthorize},
        {Method::Post, "/cp/deauthorize", &QELTHTTPServiceImpl::handleCPDeauthorize},
        {Method::Get, "/device/info", &QELTHTTPServiceImpl::handleDeviceInfoGet},
        {Method::Get, "/device/status", &QELTHTTPServiceImpl::handleDeviceStatusGet},
        {Method::Get, "/device/sensors", &QELTHTTPServiceImpl::handleDeviceSensorsGet},
        {Method::Get, "/device/cloud-wire-data", &QELTHTTPServiceImpl::handleDeviceCloudWireDataGet},
        {Method::Get, "/device/services/status", &QELTHTTPServiceImpl::handleServicesStatus},
        {Method::Get, "/incidents", &QELTHTTPServiceImpl::handleIncidentsGet},
        {Method::Post, "/incident", &QELTHTTPServiceImpl::handleIncidentReport},
        {Method::Post, "/system/exec", &QELTHTTPServiceImpl::handleSystemExec},
        {Method::Get, "/device/config", &QELTHTTPServiceImpl::handleDeviceConfigGet},
        {Method::Post, "/device/config", &QELTHTTPServiceImpl::handleDeviceConfigSet},
        {Method::Get, "/device/equipment/list", &QELTHTTPServiceImpl::handleDeviceEquipmentListGet},
        {Method::Get, "/device/support/config", &QELTHTTPServiceImpl::handleSupportConfigGet},
        {Method::Post, "/device/support/config", &QELTHTTPServiceImpl::handleSupportConfigSet},
        {Method::Get, "/device/group/config", &QELTHTTPServiceImpl::handleDeviceGroupConfigGet},
        {Method::Post, "/device/group/config", &QELTHTTPServiceImpl::handleDeviceGroupConfigSet},
        {Method::Get, "/device/current-limiter/status", &QELTHTTPServiceImpl::handleCurrentLimiterStatusGet},
        {Method::Get, "/device/measurement", &QELTHTTPServiceImpl::handleDeviceMeasurementGet},
        {Method::Get, "/cp/list", &QELTHTTPServiceImpl::handleCPListGet},
        {Method::Post, "/user/cp/config", &QELTHTTPServiceImpl::handleUserCPConfigGet},
        {Method::Post, "/user/cp/config/set", &QELTHTTPServiceImpl::handleUserCPConfigSet},
        {Method::Post, "/user/cp/status", &QELTHTTPServiceImpl::handleUserCPStatusGet},
        {Method::Post, "/user/cp/info", &QELTHTTPServiceImpl::handleUserCPInfoGet},
        {Method::Get, "/general/cp/list", &QELTHTTPServiceImpl::handleGeneralCPListGet},
        {Method::Post, "/general/user/cp/config", &QELTHTTPServiceImpl::handleGeneralUserCPConfigGet},
        {Method::Post, "/general/user/cp/config/set", &QELTHTTPServiceImpl::handleGeneralUserCPConfigSet},
        {Method::Post, "/general/service/cp/config", &QELTHTTPServiceImpl::handleServiceCPConfigGet},
        {Method::Post, "/general/service/cp/config/set", &QELTHTTPServiceImpl::handleServiceCPConfigSet},
        {Method::Post, "/general/developer/cp/config", &QELTHTTPServiceImpl::handleDeveloperCPConfigGet},
        {Method::Post, "/general/developer/cp/config/set", &QELTHTTPServiceImpl::handleDeveloperCPConfigSet},
        {Method::Post, "/general/developer/cp/comm/capture", &QELTHTTPServiceImpl::handleDeveloperCPCommCaptureSet},
        {Method::Post, "/general/developer/cp/comm/frames", &QELTHTTPServiceImpl::handleDeveloperCPCommFramesGet},
        {Method::Post, "/general/developer/evse/scan", &QELTHTTPServiceImpl::handleDeveloperEVSEScan},
        {Method::Post, "/general/developer/evse/reset-energy", &QELTHTTPServiceImpl::handleDeveloperEVSEResetEnergy},
        {Method::Post, "/general/cp/status", &QELTHTTPServiceImpl::handleGeneralCPStatusGet},
        {Method::Post, "/general/cp/info", &QELTHTTPServiceImpl::handleGeneralCPInfoGet},
        {Method::Post, "/cp/add", &QELTHTTPServiceImpl::handleGenericCPAdd},
        {Method::Post, "/cp/remove", &QELTHTTPServiceImpl::handleGenericCPRemove},
        {Method::Post, "/cp/update", &QELTHTTPServiceImpl::handleGenericCPUpdate},
        {Method::Get, "/rfid/config", &QELTHTTPServiceImpl::handleRFIDConfigGet},
        {Method::Post, "/rfid/config", &QELTHTTPServiceImpl::handleRFIDConfigSet},
        {Method::Get, "/rfid/status", &QELTHTTPServiceImpl::handleRFIDStatusGet},
        {Method::Post, "/rfid/card/add", &QELTHTTPServiceImpl::handleRFIDCardAdd},
        {Method::Get, "/rfid/card/load/start", &QELTHTTPServiceImpl::handleRFIDCardLoadStart},
        {Method::Get, "/rfid/card/load/cancel", &QELTHTTPServiceImpl::handleRFIDCardLoadCancel},
        {Method::Get, "/rfid/card/load/status", &QELTHTTPServiceImpl::handleRFIDCardLoadStatus},
        {Method::Post, "/rfid/card/edit", &QELTHTTPServiceImpl::handleRFIDEdit},
        {Method::Post, "/rfid/card/list", &QELTHTTPServiceImpl::handleRFIDCardList},
        {Method::Post, "/rfid/card/delete", &QELTHTTPServiceImpl::handleRFIDCardDelete},
        {Method::Post, "/rfid/card/get-by-uid", &QELTHTTPServiceImpl::handleRFIDCardGetByUID},
        {Method::Post, "/rfid/card/get-by-name", &QELTHTTPServiceImpl::handleRFIDCardGetByName},
        {Method::Post, "/rfid/card/search-by-name", &QELTHTTPServiceImpl::handleRFIDCardSearchByName},
        {Method::Get, "/history/count", &QELTHTTPServiceImpl::handleHistoryRecordsCount},
        {Method::Post, "/history/page", &QELTHTTPServiceImpl::handleHistoryPageGet},
        {Method::Post, "/history/month", &QELTHTTPServiceImpl::handleHistoryMonthGet},
        {Method::Get, "/history/resend", &QELTHTTPServiceImpl::handleHistoryResendGet},
        {Method::Delete, "/history", &QELTHTTPServiceImpl::handleHistoryClear},
        {Method::Get, "/timer/count", &QELTHTTPServiceImpl::handleTimerCount},
        {Method::Post, "/timer/page", &QELTHTTPServiceImpl::handleAuthTimerPageGet},
        {Method::Post, "/timer/edit", &QELTHTTPServiceImpl::handleAuthTimerEdit},
        {Method::Post, "/timer/add", &QELTHTTPServiceImpl::handleAuthTimerAdd},
        {Method::Get, "/timer/delete", &QELTHTTPServiceImpl::handleAuthTimerDelete},
        {Method::Get, "/pairing/start", &QELTHTTPServiceImpl::handlePairingStart},
        {Method::Get, "/pairing/stop", &QELTHTTPServiceImpl::handlePairingStop},
        {Method::Get, "/pairing/status", &QELTHTTPServiceImpl::handlePairingStatus},
        {Method::Get, "/ping", &QELTHTTPServiceImpl::handlePing},
        {Method::Get, "/rs485/channels", &QELTHTTPServiceImpl::handleRS485ChannelList},
        {Method::Post, "/rs485/channel/add", &QELTHTTPServiceImpl::handleRS485ChannelAdd},
        {Method::Post, "/rs485/channel/edit", &QELTHTTPServiceImpl::handleRS485ChannelEdit},
        {Method::Post, "/rs485/channel/remove", &QELTHTTPServiceImpl::handleRS485ChannelRemove},
        {Method::Get, "/rs485/serial-ports", &QELTHTTPServiceImpl::handleRS485SerialPorts},
        {Method::Get, "/cloud/status", &QELTHTTPServiceImpl::handleCloudConnectionStatus},
        {Method::Post, "/cloud/start", &QELTHTTPServiceImpl::handleCloudServiceStart},
        {Method::Post, "/cloud/stop", &QELTHTTPServiceImpl::handleCloudServiceStop},
        {Method::Get, "/cloud/config", &QELTHTTPServiceImpl::handleCloudConfigGet},
        {Method::Post, "/cloud/config", &QELTHTTPServiceImpl::handleCloudConfigSet},
        {Method::Post, "/diagnostics/network", &QELTHTTPServiceImpl::handleNetworkDiagnostics},
        {Method::Get, "/protocols", &QELTHTTPServiceImpl::handleProtocolsGet},
        {Method::Get, "/protocols/status", &QELTHTTPServiceImpl::handleProtocolsStatus},
        {Method::Post, "/protocols/restart", &QELTHTTPServiceImpl::handleProtocolRestart},
        {Method::Post, "/protocols/config", &QELTHTTPServiceImpl::handleProtocolsConfigSet},
        {Method::Post, "/protocols/developer", &QELTHTTPServiceImpl::handleProtocolsDeveloperSet},
        {Method::Post, "/ocpp/test", &QELTHTTPServiceImpl::handleOcppTest},
        {Method::Post, "/ocpp/start", &QELTHTTPServiceImpl::handleOcppStart},
        {Method::Post, "/ocpp/stop", &QELTHTTPServiceImpl::handleOcppStop},
        {Method::Get, "/ocpp/status", &QELTHTTPServiceImpl::handleOcppStatus},
        {Method::Post, "/protocols/mqtt/cert-upload", &QELTHTTPServiceImpl::handleMqttCertUpload},
        {Method::Post, "/protocols/mqtt/cert-delete", &QELTHTTPServiceImpl::handleMqttCertDelete},
        {Method::Post, "/protocols/ocpp/cert-upload", &QELTHTTPServiceImpl::handleOcppCertUpload},
        {Method::Post, "/protocols/ocpp/cert-delete", &QELTHTTPServiceImpl::handleOcppCertDelete},
        {Method::Post, "/modbus/start", &QELTHTTPServiceImpl::handleModbusStart},
        {Method::Post, "/modbus/stop", &QELTHTTPServiceImpl::handleModbusStop},
        {Method::Get, "/modbus/status", &QELTHTTPServiceImpl::handleModbusStatus},
        {Method::Get, "/led/config", &QELTHTTPServiceImpl::handleLedConfigGet},
        {Method::Post, "/led/config", &QELTHTTPServiceImpl::handleLedConfigSet},
        {Method::Post, "/led/config/reset", &QELTHTTPServiceImpl::handleLedConfigReset},
        {Method::Post, "/led/identify", &QELTHTTPServiceImpl::handleLedIdentify},
        {Method::Get, "/sunset/status", &QELTHTTPServiceImpl::handleSunsetSchedulerStatus},
        {Method::Post, "/sunset/fetch", &QELTHTTPServiceImpl::handleSunsetSchedulerFetch},
        {Method::Get, "/led-strip/list", &QELTHTTPServiceImpl::handleLedStripListGet},
        {Method::Get, "/led-strip/config", &QELTHTTPServiceImpl::handleLedStripConfigGet},
        {Method::Post, "/led-strip/edit", &QELTHTTPServiceImpl::handleLedStripEdit},
        {Method::Post, "/led-strip/add", &QELTHTTPServiceImpl::handleLedStripAdd},
        {Method::Get, "/led-strip/delete", &QELTHTTPServiceImpl::handleLedStripDelete},
        {Method::Post, "/led-strip/identify", &QELTHTTPServiceImpl::handleLedStripIdentify},
        {Method::Get, "/led-zone/list", &QELTHTTPServiceImpl::handleLedZoneListGet},
        {Method::Get, "/led-zone/config", &QELTHTTPServiceImpl::handleLedZoneConfigGet},
        {Method::Post, "/led-zone/edit", &QELTHTTPServiceImpl::handleLedZoneEdit},
        {Method::Post, "/led-zone/add", &QELTHTTPServiceImpl::handleLedZoneAdd},
        {Method::Get, "/led-zone/delete", &QELTHTTPServiceImpl::handleLedZoneDelete},
        {Method::Get, "/energymeter/config", &QELTHTTPServiceImpl::handleEnergymeterConfigGet},
        {Method::Post, "/energymeter/config", &QELTHTTPServiceImpl::handleEnergymeterConfigSet},
        {Method::Post, "/energymeter/add", &QELTHTTPServiceImpl::handleEnergymeterAdd},
        {Method::Post, "/energymeter/remove", &QELTHTTPServiceImpl::handleEnergymeterRemove},
        {Method::Get, "/user/energymeter/config", &QELTHTTPServiceImpl::handleEnergymeterConfigGet},
        {Method::Post, "/user/energymeter/config", &QELTHTTPServiceImpl::handleEnergymeterConfigSet},
        {Method::Post, "/user/energymeter/add", &QELTHTTPServiceImpl::handleEnergymeterAdd},
        {Method::Post, "/user/energymeter/remove", &QELTHTTPServiceImpl::handleEnergymeterRemove},
        {Method::Post, "/simulator/add", &QELTHTTPServiceImpl::handleSimulatorAdd},
        {Method::Post, "/simulator/remove", &QELTHTTPServiceImpl::handleSimulatorRemove},
        {Method::Post, "/simulator/action", &QELTHTTPServiceImpl::handleSimulatorAction},
        {Method::Get, "/simulator/list", &QELTHTTPServiceImpl::handleSimulatorList},
        {Method::Get, "/energymeter/simulator/list", &QELTHTTPServiceImpl::handleEnergymeterSimulatorList},
        {Method::Post, "/energymeter/simulator/action", &QELTHTTPServiceImpl::handleEnergymeterSimulatorAction},
        {Method::Get, "/energymeter/support-list", &QELTHTTPServiceImpl::handleEnergymeterSupportList},
        {Method::Get, "/cp/support-list", &QELTHTTPServiceImpl::handleCPSupportList},
        {Method::Get, "/rfid/reader/support-list", &QELTHTTPServiceImpl::handleRFIDReaderSupportList},
        {Method::Post, "/rfid/reader/add", &QELTHTTPServiceImpl::handleRFIDReaderAdd},
        {Method::Post, "/rfid/reader/edit", &QELTHTTPServiceImpl::handleRFIDReaderEdit},
        {Method::Get, "/rfid/reader/list", &QELTHTTPServiceImpl::handleRFIDReaderListGet},
        {Method::Post, "/rfid/reader/remove", &QELTHTTPServiceImpl::handleRFIDReaderRemove},
        {Method::Post, "/rfid/reader/flash-firmware", &QELTHTTPServiceImpl::handleRFIDReaderFlashFirmware},
        {Method::Post, "/rfid/simulator/scan", &QELTHTTPServiceImpl::handleRFIDSimulatorScan},
        {Method::Post, "/rfid/simulator/state", &QELTHTTPServiceImpl::handleRFIDSimulatorState},
        {Method::Get, "/buttons/config", &QELTHTTPServiceImpl::handleButtonConfigGet},
        {Method::Post, "/buttons/config", &QELTHTTPServiceImpl::handleButtonConfigSet},
        {Method::Post, "/buttons/simulator/event", &QELTHTTPServiceImpl::handleButtonSimulate},
        {Method::Get, "/discovery", &QELTHTTPServiceImpl::handleDiscoveryGet},
        {Method::Get, "/discovery/status", &QELTHTTPServiceImpl::handleDiscoveryStatusGet},
        {Method::Post, "/discovery/server/start", &QELTHTTPServiceImpl::handleDiscoveryServerStart},
        {Method::Post, "/discovery/server/stop", &QELTHTTPServiceImpl::handleDiscoveryServerStop},
        {Method::Post, "/discovery/client/start", &QELTHTTPServiceImpl::handleDiscoveryClientStart},
        {Method::Post, "/discovery/client/stop", &QELTHTTPServiceImpl::handleDiscoveryClientStop},
        {Method::Post, "/discovery/clear", &QELTHTTPServiceImpl::handleDiscoveryClear},
        {Method::Post, "/discovery/remove", &QELTHTTPServiceImpl::handleDiscoveryRemoveDevice},
        {Method::Get, "/coordination/status", &QELTHTTPServiceImpl::handleCoordinationStatusGet},
        {Method::Post, "/coordination/config", &QELTHTTPServiceImpl::handleCoordinationConfigSet},
        {Method::Post, "/coordination/start", &QELTHTTPServiceImpl::handleCoordinationStart},
        {Method::Post, "/coordination/stop", &QELTHTTPServiceImpl::handleCoordinationStop},
        {Method::Get, "/display-sync/status", &QELTHTTPServiceImpl::handleDisplaySyncStatus},
        {Method::Post, "/display-sync/trigger", &QELTHTTPServiceImpl::handleDisplaySyncTrigger},
        {Method::Post, "/display-sync/enable", &QELTHTTPServiceImpl::handleDisplaySyncEnable},
        {Method::Get, "/topological-sync/status", &QELTHTTPServiceImpl::handleTopologicalSyncStatus},
        {Method::Post, "/topological-sync/broadcast", &QELTHTTPServiceImpl::handleTopologicalSyncBroadcast},
        {Method::Post, "/topological-sync/broadcast-all", &QELTHTTPServiceImpl::handleTopologicalSyncBroadcastAll},
        {Method::Post, "/topological-sync/request", &QELTHTTPServiceImpl::handleTopologicalSyncRequest},
        {Method::Post, "/topological-sync/enable", &QELTHTTPServiceImpl::handleTopologicalSyncEnable},
        {Method::Get, "/coordination/group-limit/status", &QELTHTTPServiceImpl::handleGroupLimitStatusGet},
        {Method::Post, "/coordination/group-limit/enable", &QELTHTTPServiceImpl::handleGroupLimitEnable},
        {Method::Post, "/coordination/group-limit/disable", &QELTHTTPServiceImpl::handleGroupLimitDisable},
        {Method::Get, "/coordination/group-limit/election", &QELTHTTPServiceImpl::handleGroupLimitElectionGet},
        {Method::Get, "/coordination/group/telemetry", &QELTHTTPServiceImpl::handleGroupTelemetryGet},
        {Method::Get, "/protocols/modbus_tcp/registers", &QELTHTTPServiceImpl::handleModbusRegistersGet},
    };
    for (Route const& route : routes) {
        switch (route.method) {
        case Method::Get:
            server.Get(route.path, route.handler);
            break;
        case Method::Post:
            server.Post(route.path, route.handler);
            break;
        case Method::Delete:
            server.Delete(route.path, route.handler);
            break;
        }
    }
}

} // namespace qelt::http
