#pragma once
// The embedded server of the HTTP service and the static handlers of its routes. Every handler
// follows the same conventions: printRequest() first and printRequestEnd() last; JSON in (body,
// or the query parameter "internal_id"), compact JSON out with Content-Type "application/json";
// failures as {"status": word} with 400/401/403/404/409/500; its own exceptions caught and
// answered 500 {"status":"general_error"}.
//
// A request that matches no route, or a route whose endpoint is not part of this build, ends in
// handleError() as 500 {"status":"general_error"}; so does every other answer of 400 or more
// without a body. Answers that carry a body keep it.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <httplib.h>

#include "qelt/http/qelt_http_service.h"
#include "stl/color.h"
#include "stl/error.h"
#include "qelt/http/station_http_server.h"

namespace qelt::http {

class QELTHTTPService::QELTHTTPServiceImpl {
public:
    static constexpr uint16_t kDefaultPort = 25430;
    // Largest request body read [bytes]: every route takes JSON (or nothing), and no body an
    // endpoint takes comes near this; a larger one is skipped unread and answered 413, so one
    // request cannot cost the station a parse of megabytes. A route that takes uploads would read
    // its body with a content reader and a limit of its own.
    static constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;
    static constexpr std::size_t kWorkerThreads = 32;

    // Ignores SIGPIPE for the process, then loadConfig() and init().
    QELTHTTPServiceImpl();
    ~QELTHTTPServiceImpl();
    QELTHTTPServiceImpl(QELTHTTPServiceImpl const&) = delete;
    QELTHTTPServiceImpl& operator=(QELTHTTPServiceImpl const&) = delete;

    void loadConfig();
    void init();
    // Binds and serves until stop(); on the "HTTP" thread.
    void run();
    // Asks the server to stop and waits for it up to 5 s.
    void stop();
    uint16_t boundPort() const { return m_boundPort.load(); }

    static httplib::Server::HandlerResponse handlePreRouting(httplib::Request const& req, httplib::Response& res);
    static void handlePostRouting(httplib::Request const& req, httplib::Response& res);
    static void handleError(httplib::Request const& req, httplib::Response& res);
    static void handleException(httplib::Request const& req, httplib::Response& res, std::exception_ptr error);

    // A route whose endpoint this build does not have: answers as an unknown path does.
    static void handleNotBuilt(httplib::Request const& req, httplib::Response& res);

    // Station discovery: the table of heard stations, counters, the listener and the sender.
    static void handleDiscoveryGet(httplib::Request const& req, httplib::Response& res);
    static void handleDiscoveryStatusGet(httplib::Request const& req, httplib::Response& res);
    static void handleDiscoveryServerStart(httplib::Request const& req, httplib::Response& res);
    static void handleDiscoveryServerStop(httplib::Request const& req, httplib::Response& res);
    static void handleDiscoveryClientStart(httplib::Request const& req, httplib::Response& res);
    static void handleDiscoveryClientStop(httplib::Request const& req, httplib::Response& res);
    static void handleDiscoveryClear(httplib::Request const& req, httplib::Response& res);
    static void handleDiscoveryRemoveDevice(httplib::Request const& req, httplib::Response& res);
    // Coordination: status, switches, start and stop; the group settings section.
    static void handleCoordinationStatusGet(httplib::Request const& req, httplib::Response& res);
    static void handleCoordinationConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleCoordinationStart(httplib::Request const& req, httplib::Response& res);
    static void handleCoordinationStop(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceGroupConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceGroupConfigSet(httplib::Request const& req, httplib::Response& res);
    // Topological group sync (broadcast sets, requests, enable flags, session pushes) and display
    // sync (status, trigger, enable).
    static void handleTopologicalSyncStatus(httplib::Request const& req, httplib::Response& res);
    static void handleTopologicalSyncBroadcast(httplib::Request const& req, httplib::Response& res);
    static void handleTopologicalSyncBroadcastAll(httplib::Request const& req, httplib::Response& res);
    static void handleTopologicalSyncRequest(httplib::Request const& req, httplib::Response& res);
    static void handleTopologicalSyncEnable(httplib::Request const& req, httplib::Response& res);
    static void handleDisplaySyncStatus(httplib::Request const& req, httplib::Response& res);
    static void handleDisplaySyncTrigger(httplib::Request const& req, httplib::Response& res);
    static void handleDisplaySyncEnable(httplib::Request const& req, httplib::Response& res);
    // Group current limiting: status, enable, disable, the election and the group telemetry.
    static void handleGroupLimitStatusGet(httplib::Request const& req, httplib::Response& res);
    static void handleGroupLimitEnable(httplib::Request const& req, httplib::Response& res);
    static void handleGroupLimitDisable(httplib::Request const& req, httplib::Response& res);
    static void handleGroupLimitElectionGet(httplib::Request const& req, httplib::Response& res);
    static void handleGroupTelemetryGet(httplib::Request const& req, httplib::Response& res);

    // System endpoints.
    static void handleSystemExec(httplib::Request const& req, httplib::Response& res);
    static void handleNetworkDiagnostics(httplib::Request const& req, httplib::Response& res);
    static void handlePing(httplib::Request const& req, httplib::Response& res);
    // Runs a probe program with its fixed argument vector (no shell), at most 30 s; standard
    // output, then standard error after "\n" when both are there. `exitCode` -1 when it did not
    // exit.
    static std::string runCommand(std::vector<std::string> const& argv, int& exitCode);

    // Hardware support catalogues.
    static void handleCPSupportList(httplib::Request const& req, httplib::Response& res);
    static void handleEnergymeterSupportList(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDReaderSupportList(httplib::Request const& req, httplib::Response& res);

    // RFID cards, card readers, card learning and the RFID status.
    static void handleRFIDCardList(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDCardSearchByName(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDCardGetByUID(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDCardGetByName(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDCardAdd(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDEdit(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDCardDelete(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDReaderListGet(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDReaderFlashFirmware(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDSimulatorScan(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDSimulatorState(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDCardLoadStart(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDCardLoadCancel(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDCardLoadStatus(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDStatusGet(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDConfigGet(httplib::Request const& req, httplib::Response& res);

    // Charging-point endpoints on existing charging points: settings read and write at the user,
    // service and developer levels, list and capability summary, live status, authorize and
    // deauthorize. The "/user/" routes answer a bad "internal_id" silently, the "/general/" ones
    // also log it.
    static void handleUserCPConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleGeneralUserCPConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleServiceCPConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleDeveloperCPConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleUserCPConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleGeneralUserCPConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleServiceCPConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleDeveloperCPConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleCPListGet(httplib::Request const& req, httplib::Response& res);
    static void handleGeneralCPListGet(httplib::Request const& req, httplib::Response& res);
    static void handleUserCPInfoGet(httplib::Request const& req, httplib::Response& res);
    static void handleGeneralCPInfoGet(httplib::Request const& req, httplib::Response& res);
    static void handleUserCPStatusGet(httplib::Request const& req, httplib::Response& res);
    static void handleGeneralCPStatusGet(httplib::Request const& req, httplib::Response& res);
    static void handleCPAuthorize(httplib::Request const& req, httplib::Response& res);
    static void handleCPDeauthorize(httplib::Request const& req, httplib::Response& res);

    // Adding and updating charging points, simulated points, the EVSE frame capture, the
    // current-limiter report, and the RFID configuration and readers.
    static void handleGenericCPAdd(httplib::Request const& req, httplib::Response& res);
    static void handleGenericCPUpdate(httplib::Request const& req, httplib::Response& res);
    static void handleSimulatorAdd(httplib::Request const& req, httplib::Response& res);
    static void handleDeveloperCPCommFramesGet(httplib::Request const& req, httplib::Response& res);
    static void handleCurrentLimiterStatusGet(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDReaderAdd(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDReaderEdit(httplib::Request const& req, httplib::Response& res);
    static void handleRFIDReaderRemove(httplib::Request const& req, httplib::Response& res);
    // The first call in the process enters the board-family, Vector and simulator factories in the
    // charging-point factory registry (those the station has entered already are left as they
    // are); later calls do nothing.
    static void ensureFactoriesRegistered();
    // Every charging point, the station itself and every energy meter whose LED zone is `zone`
    // loses it; holders of other zones keep theirs. Ok, or the result of the first holder whose
    // settings could not be written (each failure is logged; the walk goes on).
    static stl::ErrorE clearLedZoneAffiliations(uint32_t zone);

    // Written during construction only, read-only once the server runs.
    static std::string s_execToken;       // required by POST /system/exec; never logged
    static bool s_bindIsLoopback;         // `ip` names a loopback address
    static std::string s_internetTarget;  // probe target of the internet check
    static std::string s_serviceHost;     // probe target of the maker's service check
    // The station's one sync session manager: made by the first start of coordination over the
    // API (QELTHTTPService::syncSessionManager()), under QELTHTTPService's lock; released with the
    // service.
    static stl::UniquePtr<coordination::SyncSessionManager> s_syncSessionManager;

    // Charging history, authorization timers, energy meters and their simulator, live
    // measurements, charging-point removal, the board developer tools and the charging-point
    // simulator. Handlers that read a list, change it and hand it back hold one lock per list
    // family for the whole change, so overlapping requests never lose each other's edits.
    static void handleHistoryRecordsCount(httplib::Request const& req, httplib::Response& res);
    static void handleHistoryPageGet(httplib::Request const& req, httplib::Response& res);
    static void handleHistoryMonthGet(httplib::Request const& req, httplib::Response& res);
    static void handleHistoryResendGet(httplib::Request const& req, httplib::Response& res);
    static void handleHistoryClear(httplib::Request const& req, httplib::Response& res);
    static void handleTimerCount(httplib::Request const& req, httplib::Response& res);
    static void handleAuthTimerPageGet(httplib::Request const& req, httplib::Response& res);
    static void handleAuthTimerAdd(httplib::Request const& req, httplib::Response& res);
    static void handleAuthTimerEdit(httplib::Request const& req, httplib::Response& res);
    static void handleAuthTimerDelete(httplib::Request const& req, httplib::Response& res);
    static void handleEnergymeterConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleEnergymeterConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleEnergymeterAdd(httplib::Request const& req, httplib::Response& res);
    static void handleEnergymeterRemove(httplib::Request const& req, httplib::Response& res);
    static void handleEnergymeterSimulatorList(httplib::Request const& req, httplib::Response& res);
    static void handleEnergymeterSimulatorAction(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceMeasurementGet(httplib::Request const& req, httplib::Response& res);
    static void handleGenericCPRemove(httplib::Request const& req, httplib::Response& res);
    static void handleDeveloperEVSEScan(httplib::Request const& req, httplib::Response& res);
    static void handleDeveloperEVSEResetEnergy(httplib::Request const& req, httplib::Response& res);
    static void handleDeveloperCPCommCaptureSet(httplib::Request const& req, httplib::Response& res);
    static void handleSimulatorList(httplib::Request const& req, httplib::Response& res);
    static void handleSimulatorAction(httplib::Request const& req, httplib::Response& res);
    static void handleSimulatorRemove(httplib::Request const& req, httplib::Response& res);

    // The station itself: settings, identity, state, ambient sensor, cloud document, equipment;
    // its incidents; the pairing window and the remote-support settings. The answers of
    // "/pairing/start" and "/pairing/status" carry the pairing code and are never logged.
    static void handleDeviceConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceInfoGet(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceStatusGet(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceSensorsGet(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceCloudWireDataGet(httplib::Request const& req, httplib::Response& res);
    static void handleDeviceEquipmentListGet(httplib::Request const& req, httplib::Response& res);
    static void handleIncidentsGet(httplib::Request const& req, httplib::Response& res);
    static void handleIncidentReport(httplib::Request const& req, httplib::Response& res);
    static void handlePairingStart(httplib::Request const& req, httplib::Response& res);
    static void handlePairingStop(httplib::Request const& req, httplib::Response& res);
    static void handlePairingStatus(httplib::Request const& req, httplib::Response& res);
    static void handleSupportConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleSupportConfigSet(httplib::Request const& req, httplib::Response& res);

    // LED zone affiliations and colour texts. A zone's index is its position in the zone list;
    // the walk gives every holder of an index (charging points, the station, energy meters) the
    // transform's result, `transform(index)` -> stl::Optional<uint32_t> (empty: no zone), and
    // writes only the holders whose index changes. Ok, or the first failed write (logged).
    template <typename Transform>
    static stl::ErrorE transformLedZoneAffiliations(Transform const& transform);
    // After zone `deleted` left the list: its holders lose it, holders of a later zone follow it
    // one position forward.
    static stl::ErrorE remapLedZoneAffiliationsAfterDelete(uint32_t deleted);
    // "#RRGGBB" (the "#" optional, digits in either case, characters after the sixth ignored);
    // text that does not read so gives black.
    static stl::color::RGB hexToRgb(std::string const& text);
    // "#RRGGBB" with upper-case digits.
    static std::string rgbToHex(stl::color::RGB const& color);

    // LED strips, LED zones, the LED settings and identification, the push buttons and the
    // sunset schedule. Changes of strips, zones, LED settings and buttons are serialised by one
    // lock across their read, check, apply and the affiliation walk that follows, and each is
    // checked whole before anything is applied.
    static void handleLedStripListGet(httplib::Request const& req, httplib::Response& res);
    static void handleLedStripConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleLedStripAdd(httplib::Request const& req, httplib::Response& res);
    static void handleLedStripEdit(httplib::Request const& req, httplib::Response& res);
    static void handleLedStripDelete(httplib::Request const& req, httplib::Response& res);
    static void handleLedStripIdentify(httplib::Request const& req, httplib::Response& res);
    static void handleLedZoneListGet(httplib::Request const& req, httplib::Response& res);
    static void handleLedZoneConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleLedZoneAdd(httplib::Request const& req, httplib::Response& res);
    static void handleLedZoneEdit(httplib::Request const& req, httplib::Response& res);
    static void handleLedZoneDelete(httplib::Request const& req, httplib::Response& res);
    static void handleLedConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleLedConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleLedConfigReset(httplib::Request const& req, httplib::Response& res);
    static void handleLedIdentify(httplib::Request const& req, httplib::Response& res);
    static void handleButtonConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleButtonConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleButtonSimulate(httplib::Request const& req, httplib::Response& res);
    static void handleSunsetSchedulerStatus(httplib::Request const& req, httplib::Response& res);
    static void handleSunsetSchedulerFetch(httplib::Request const& req, httplib::Response& res);

    // Protocol settings and services: the "protocols" section with live state, the status of every
    // protocol service and its restart, the user-level and developer changes of the settings
    // (checked whole, saved, then applied on a worker), the OCPP service of one version, the
    // Modbus TCP server and its register map, and the services overview of the station.
    static void handleProtocolsGet(httplib::Request const& req, httplib::Response& res);
    static void handleProtocolsStatus(httplib::Request const& req, httplib::Response& res);
    static void handleProtocolRestart(httplib::Request const& req, httplib::Response& res);
    static void handleProtocolsConfigSet(httplib::Request const& req, httplib::Response& res);
    static void handleProtocolsDeveloperSet(httplib::Request const& req, httplib::Response& res);
    static void handleOcppTest(httplib::Request const& req, httplib::Response& res);
    static void handleOcppStart(httplib::Request const& req, httplib::Response& res);
    static void handleOcppStop(httplib::Request const& req, httplib::Response& res);
    static void handleOcppStatus(httplib::Request const& req, httplib::Response& res);
    static void handleModbusStart(httplib::Request const& req, httplib::Response& res);
    static void handleModbusStop(httplib::Request const& req, httplib::Response& res);
    static void handleModbusStatus(httplib::Request const& req, httplib::Response& res);
    static void handleModbusRegistersGet(httplib::Request const& req, httplib::Response& res);
    static void handleServicesStatus(httplib::Request const& req, httplib::Response& res);
    // The link to the operator's cloud: state, start and stop by hand, and its on/off switch.
    static void handleCloudConnectionStatus(httplib::Request const& req, httplib::Response& res);
    static void handleCloudServiceStart(httplib::Request const& req, httplib::Response& res);
    static void handleCloudServiceStop(httplib::Request const& req, httplib::Response& res);
    static void handleCloudConfigGet(httplib::Request const& req, httplib::Response& res);
    static void handleCloudConfigSet(httplib::Request const& req, httplib::Response& res);
    // TLS files of the MQTT client and the OCPP services.
    static void handleMqttCertUpload(httplib::Request const& req, httplib::Response& res);
    static void handleMqttCertDelete(httplib::Request const& req, httplib::Response& res);
    static void handleOcppCertUpload(httplib::Request const& req, httplib::Response& res);
    static void handleOcppCertDelete(httplib::Request const& req, httplib::Response& res);
    // RS485 channels of the channel registry and the board's serial ports.
    static void handleRS485ChannelList(httplib::Request const& req, httplib::Response& res);
    static void handleRS485ChannelAdd(httplib::Request const& req, httplib::Response& res);
    static void handleRS485ChannelEdit(httplib::Request const& req, httplib::Response& res);
    static void handleRS485ChannelRemove(httplib::Request const& req, httplib::Response& res);
    static void handleRS485SerialPorts(httplib::Request const& req, httplib::Response& res);

    StationHttpServer server;
    uint16_t port = kDefaultPort;
    std::string ip = "0.0.0.0";

private:
    void registerRoutes();

    std::atomic<uint16_t> m_boundPort{0};
};

} // namespace qelt::http
