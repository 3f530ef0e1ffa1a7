#include "ocpp/chargepoint/charge_point.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "log/logger.h"
#include "ocpp/messages/ocpp16_codec.h"
#include "stl/time.h"

namespace ocpp::chargepoint {

using namespace ocpp::types::ocpp16;
using ocpp::messages::ocpp16::maskSecret;
using ocpp::messages::ocpp16::PayloadReader;

namespace {

// Where the database goes when the configuration names none.
char const* const kDefaultDatabasePath = "./ocpp/ocpp16.db";

// Protocol length limits of the texts the charge point sends.
constexpr std::size_t kIdTagMaxLength = 20;
constexpr std::size_t kStatusInfoMaxLength = 50;
constexpr std::size_t kVendorIdMaxLength = 255;
constexpr std::size_t kVendorErrorCodeMaxLength = 50;

int64_t nowMs()
{
    return stl::time::getUpTime().value();
}

std::string cut(std::string const& text, std::size_t maxLength)
{
    return text.size() > maxLength ? text.substr(0, maxLength) : text;
}

} // namespace

std::unique_ptr<IChargePoint> IChargePoint::create(ocpp::config::IChargePointConfig const& stackConfig,
                                                   ocpp::config::IOcppConfig& ocppConfig,
                                                   IChargePointEventsHandler& eventsHandler)
{
    // The process logger is created on first use, unguarded: make sure that happens here, before
    // the stack's threads log.
    logging::getLogger();
    auto chargePoint = std::make_unique<ChargePoint>(stackConfig, ocppConfig, eventsHandler);
    if (!chargePoint->init()) {
        return nullptr;
    }
    return chargePoint;
}

ChargePoint::ChargePoint(ocpp::config::IChargePointConfig const& stackConfig, ocpp::config::IOcppConfig& ocppConfig,
                         IChargePointEventsHandler& eventsHandler)
    : m_stackConfig(stackConfig), m_ocppConfig(ocppConfig), m_handler(eventsHandler)
{
    m_rpc.setListener(this);
}

ChargePoint::~ChargePoint()
{
    stop();
    m_smartCharging.close();
    m_localList.close();
    m_store.close();
}

bool ChargePoint::init()
{
    std::string path = m_stackConfig.databasePath();
    if (path.empty()) {
        path = kDefaultDatabasePath;
    }
    if (m_store.open(path) != stl::ErrorE::Ok) {
        LOG_ERROR("[ocpp] cannot open the charge point database {}", path);
        return false;
    }
    if (m_localList.open(path) != stl::ErrorE::Ok) {
        LOG_ERROR("[ocpp] cannot open the local authorization list in {}", path);
        return false;
    }
    if (m_smartCharging.open(path) != stl::ErrorE::Ok) {
        LOG_ERROR("[ocpp] cannot open the charging profiles in {}", path);
        return false;
    }
    uint64_t const queued = m_store.queueSize();
    if (queued > 0) {
        LOG_INFO("[ocpp] {} transaction message(s) waiting from an earlier run", queued);
    }
    return true;
}

ocpp::websocket::ConnectOptions ChargePoint::connectOptions() const
{
    ocpp::websocket::ConnectOptions options;
    options.subprotocol = "ocpp1.6";
    options.connectionTimeout = m_stackConfig.connectionTimeout();
    // The doubled wait stops at 32 retry intervals, and never beyond a minute, so a central
    // system that comes back is found again soon.
    options.retryInterval = std::max(m_stackConfig.retryInterval(), std::chrono::milliseconds(1));
    options.maxRetryInterval = std::clamp(options.retryInterval * 32, options.retryInterval,
                                          std::max(options.retryInterval, std::chrono::milliseconds(60000)));
    options.pingInterval = m_ocppConfig.webSocketPingInterval();
    options.basicAuthUser = m_stackConfig.chargePointIdentifier();
    options.authorizationKey = m_ocppConfig.authorizationKey();
    options.tls.caFile = m_stackConfig.tlsServerCertificateCa();
    options.tls.clientCertificateFile = m_stackConfig.tlsClientCertificate();
    options.tls.clientPrivateKeyFile = m_stackConfig.tlsClientCertificatePrivateKey();
    options.tls.clientPrivateKeyPassphrase = m_stackConfig.tlsClientCertificatePrivateKeyPassphrase();
    options.tls.tlsv12CipherList = m_stackConfig.tlsv12CipherList();
    options.tls.tlsv13CipherList = m_stackConfig.tlsv13CipherList();
    options.tls.allowSelfSignedCertificates = m_stackConfig.tlsAllowSelfSignedCertificates();
    options.tls.allowExpiredCertificates = m_stackConfig.tlsAllowExpiredCertificates();
    options.tls.acceptNonTrustedCertificates = m_stackConfig.tlsAcceptNonTrustedCertificates();
    options.tls.skipServerNameCheck = m_stackConfig.tlsSkipServerNameCheck();
    return options;
}

bool ChargePoint::start()
{
    std::lock_guard<std::mutex> guard(m_startStopMutex);
    if (m_started) {
        return false;
    }
    m_stopping = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
        m_sessionAccepted = false;
        m_reconnectRequested = false;
        m_queueRetryAtMs = 0;
    }
    if (!m_rpc.start(m_stackConfig.connexionUrl(), m_stackConfig.chargePointIdentifier(), connectOptions())) {
        LOG_ERROR("[ocpp] cannot connect to \"{}\": not a ws:// or wss:// URL", m_stackConfig.connexionUrl());
        return false;
    }
    m_started = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_transferStop = false;
    }
    m_worker = std::thread([this] { workerLoop(); });
    m_transfer = std::thread([this] { transferLoop(); });
    LOG_INFO("[ocpp] charge point {} started", m_stackConfig.chargePointIdentifier());
    return true;
}

bool ChargePoint::stop()
{
    std::lock_guard<std::mutex> guard(m_startStopMutex);
    if (!m_started) {
        return false;
    }
    m_stopping = true;
    wakeWorker();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_startDone.notify_all();
    }
    {
        // Cuts off every call in progress, the worker's included. A reconnect of the worker that
        // holds the lock now sees m_stopping afterwards and starts nothing.
        std::lock_guard<std::mutex> lock(m_rpcMutex);
        m_rpc.stop();
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
    {
        // A transfer in progress ends with its handler call; waiting ones are dropped.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_transferStop = true;
        m_transferJobs.clear();
    }
    m_transferWake.notify_all();
    if (m_transfer.joinable()) {
        m_transfer.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
        m_sessionAccepted = false;
    }
    if (m_reportedUp) {
        m_reportedUp = false;
        m_handler.connectionStateChanged(false);
    }
    m_started = false;
    LOG_INFO("[ocpp] charge point stopped");
    return true;
}

bool ChargePoint::reconnect()
{
    if (!m_started) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        requestReconnect();
    }
    wakeWorker();
    return true;
}

RegistrationStatus ChargePoint::getRegistrationStatus()
{
    return m_registration.load();
}

void ChargePoint::requestReconnect()
{
    // The connection is cut a moment later, so that an answer on its way (often to the very
    // request that asked for the reconnection) still goes out.
    constexpr int64_t kReconnectGraceMs = 1000;
    m_reconnectRequested = true;
    m_reconnectAtMs = nowMs() + kReconnectGraceMs;
}

void ChargePoint::wakeWorker()
{
    m_wake.notify_all();
}

ocpp::rpc::CallResultE ChargePoint::call(std::string const& action, nlohmann::json const& request,
                                         nlohmann::json& response, std::string& errorCode)
{
    return call(action, request, response, errorCode, ocpp::rpc::CallOptions());
}

ocpp::rpc::CallResultE ChargePoint::call(std::string const& action, nlohmann::json const& request,
                                         nlohmann::json& response, std::string& errorCode,
                                         ocpp::rpc::CallOptions const& options)
{
    if (m_stopping) {
        return ocpp::rpc::CallResultE::Stopped;
    }
    auto const result =
        m_rpc.call(action, request, response, errorCode, m_stackConfig.callRequestTimeout(), options);
    if (result != ocpp::rpc::CallResultE::Ok) {
        LOG_WARN("[ocpp] {} not answered: {}{}{}", action, ocpp::rpc::callResultToString(result),
                 errorCode.empty() ? "" : " ", errorCode);
    }
    return result;
}

bool ChargePoint::sendStatus(unsigned int connectorId, StatusRecord const& record)
{
    nlohmann::json request = {{"connectorId", connectorId},
                              {"errorCode", toString(record.errorCode)},
                              {"status", toString(record.status)},
                              {"timestamp", ocpp::types::DateTime::now().str()}};
    if (!record.info.empty()) {
        request["info"] = record.info;
    }
    if (!record.vendorId.empty()) {
        request["vendorId"] = record.vendorId;
    }
    if (!record.vendorErrorCode.empty()) {
        request["vendorErrorCode"] = record.vendorErrorCode;
    }
    nlohmann::json response;
    std::string errorCode;
    if (call("StatusNotification", request, response, errorCode) != ocpp::rpc::CallResultE::Ok) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_lastStatus[connectorId] = record;
    return true;
}

bool ChargePoint::statusNotification(unsigned int connectorId, ChargePointStatus status,
                                     ChargePointErrorCode errorCode, std::string const& info,
                                     std::string const& vendorId, std::string const& vendorErrorCode, bool force)
{
    if (connectorId > m_ocppConfig.numberOfConnectors()) {
        LOG_WARN("[ocpp] StatusNotification for unknown connector {}", connectorId);
        return false;
    }
    StatusRecord const record{status, errorCode, cut(info, kStatusInfoMaxLength), cut(vendorId, kVendorIdMaxLength),
                              cut(vendorErrorCode, kVendorErrorCodeMaxLength)};
    if (!force) {
        std::lock_guard<std::mutex> lock(m_statusMutex);
        auto const last = m_lastStatus.find(connectorId);
        if (last != m_lastStatus.end() && last->second == record) {
            return true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_sessionAccepted) {
            return false;
        }
    }
    return sendStatus(connectorId, record);
}

AuthorizationStatus ChargePoint::authorize(unsigned int connectorId, std::string const& idTag,
                                           std::string& parentIdTag)
{
    bool answered = false;
    return authorize(connectorId, idTag, parentIdTag, answered);
}

AuthorizationStatus ChargePoint::authorize(unsigned int connectorId, std::string const& idTag,
                                           std::string& parentIdTag, bool& answered)
{
    (void)connectorId;
    answered = false;
    AuthorizationStatus const offline =
        m_ocppConfig.allowOfflineTxForUnknownId() ? AuthorizationStatus::Accepted : AuthorizationStatus::Invalid;
    if (idTag.empty() || idTag.size() > kIdTagMaxLength) {
        LOG_WARN("[ocpp] Authorize: idTag {} is not 1 to 20 characters long", maskSecret(idTag));
        answered = true; // no central system could accept it either
        return AuthorizationStatus::Invalid;
    }
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        accepted = m_sessionAccepted;
    }
    AuthorizationStatus local = AuthorizationStatus::Invalid;
    std::string localParent;
    bool const listed = localAuthorization(idTag, local, localParent);
    if (!accepted) {
        if (listed && m_ocppConfig.localAuthorizeOffline()) {
            LOG_INFO("[ocpp] Authorize {}: no session with the central system, local list gives {}",
                     maskSecret(idTag), toString(local));
            parentIdTag = localParent;
            return local;
        }
        LOG_INFO("[ocpp] Authorize {}: no session with the central system, offline rule gives {}",
                 maskSecret(idTag), toString(offline));
        return offline;
    }
    if (listed && local == AuthorizationStatus::Accepted && m_ocppConfig.localPreAuthorize()) {
        LOG_INFO("[ocpp] Authorize {}: accepted by the local list", maskSecret(idTag));
        parentIdTag = localParent;
        answered = true;
        return local;
    }
    nlohmann::json response;
    std::string errorCode;
    if (call("Authorize", {{"idTag", idTag}}, response, errorCode) != ocpp::rpc::CallResultE::Ok) {
        LOG_INFO("[ocpp] Authorize {}: no answer, offline rule gives {}", maskSecret(idTag), toString(offline));
        return offline;
    }
    PayloadReader in(response);
    nlohmann::json const* idTagInfo = nullptr;
    AuthorizationStatus status = AuthorizationStatus::Invalid;
    if (in.requiredObject("idTagInfo", idTagInfo)) {
        PayloadReader info(*idTagInfo);
        info.requiredEnum("status", status);
        ocpp::types::Optional<std::string> parent;
        if (info.optionalString("parentIdTag", parent, kIdTagMaxLength)) {
            parentIdTag = *parent;
        }
        if (!info.ok()) {
            LOG_WARN("[ocpp] Authorize answer malformed: {}", info.errorDescription());
            return offline;
        }
    } else {
        LOG_WARN("[ocpp] Authorize answer malformed: {}", in.errorDescription());
        return offline;
    }
    LOG_INFO("[ocpp] Authorize {}: {}", maskSecret(idTag), toString(status));
    answered = true;
    return status;
}

AuthorizationStatus ChargePoint::startTransaction(unsigned int connectorId, std::string const& idTag,
                                                  int& transactionId)
{
    transactionId = 0;
    if (connectorId == 0 || connectorId > m_ocppConfig.numberOfConnectors()) {
        LOG_WARN("[ocpp] StartTransaction on unknown connector {}", connectorId);
        return AuthorizationStatus::Invalid;
    }
    if (idTag.empty() || idTag.size() > kIdTagMaxLength) {
        LOG_WARN("[ocpp] StartTransaction: idTag {} is not 1 to 20 characters long", maskSecret(idTag));
        return AuthorizationStatus::Invalid;
    }
    TransactionRecord stale;
    if (m_store.findOpen(connectorId, stale)) {
        LOG_WARN("[ocpp] connector {} still has transaction {} open; stopping it first", connectorId,
                 stale.reportedId());
        stopTransaction(connectorId, stale.idTag, Reason::Other);
    }

    unsigned int const meterStart = m_handler.getTxStartMeterValue(connectorId);
    nlohmann::json payload = {{"connectorId", connectorId},
                              {"idTag", idTag},
                              {"meterStart", meterStart},
                              {"timestamp", ocpp::types::DateTime::now().str()}};
    {
        // A reservation of this idTag on the connector (or on the whole charge point) is used up.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_reservations.begin(); it != m_reservations.end(); ++it) {
            Reservation const& r = it->second;
            if ((r.connectorId == connectorId || r.connectorId == 0) &&
                (r.idTag == idTag || (!r.parentIdTag.empty() && r.parentIdTag == idTag))) {
                payload["reservationId"] = it->first;
                m_reservations.erase(it);
                break;
            }
        }
    }

    TransactionRecord record;
    {
        // The waiter exists before the row does, so the worker cannot answer unseen.
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_store.addStart(connectorId, idTag, ocpp::messages::ocpp16::dumpJson(payload), record) != stl::ErrorE::Ok) {
            LOG_ERROR("[ocpp] StartTransaction on connector {} could not be stored", connectorId);
            return AuthorizationStatus::Invalid;
        }
        m_startWaiters[record.localId] = StartWaiter();
        m_txStartSec[record.localId] = static_cast<int64_t>(ocpp::types::DateTime::now().timestamp());
        m_registerOffsetWh[record.localId] = 0;
    }
    m_store.noteRegister(record.localId, static_cast<int64_t>(meterStart));
    LOG_INFO("[ocpp] transaction {} queued on connector {} (idTag {}, meterStart {} Wh)", record.reportedId(),
             connectorId, maskSecret(idTag), meterStart);
    wakeWorker();

    // Wait for the answer while a session is up, at most one call time-out (a long queue ahead
    // of this message ends the wait early: the transaction keeps its provisional id).
    int64_t const deadline = nowMs() + m_stackConfig.callRequestTimeout().count();
    std::unique_lock<std::mutex> lock(m_mutex);
    StartWaiter waiter;
    while (true) {
        waiter = m_startWaiters[record.localId];
        if (waiter.answered || waiter.attemptFailed || !m_sessionAccepted || m_stopping || nowMs() >= deadline) {
            break;
        }
        m_startDone.wait_for(lock, std::chrono::milliseconds(10));
    }
    m_startWaiters.erase(record.localId);
    lock.unlock();

    installRemoteStartProfile(connectorId);
    if (waiter.answered) {
        transactionId = waiter.transactionId;
        return waiter.status;
    }
    transactionId = record.reportedId();
    LOG_INFO("[ocpp] transaction on connector {} started without an answer; provisional id {}", connectorId,
             transactionId);
    return AuthorizationStatus::Accepted;
}

bool ChargePoint::stopTransaction(unsigned int connectorId, std::string const& idTag, Reason reason)
{
    TransactionRecord record;
    if (!m_store.findOpen(connectorId, record)) {
        LOG_WARN("[ocpp] StopTransaction: no transaction open on connector {}", connectorId);
        return false;
    }
    int64_t const register_ = transactionRegister(record, m_handler.getTxStartStopMeterValue(connectorId));
    unsigned int const meterStop = register_ > UINT32_MAX ? UINT32_MAX : static_cast<unsigned int>(register_);
    nlohmann::json payload = {{"meterStop", meterStop},
                              {"timestamp", ocpp::types::DateTime::now().str()},
                              {"reason", toString(reason)}};
    if (!idTag.empty() && idTag.size() <= kIdTagMaxLength) {
        payload["idTag"] = idTag;
    }
    if (m_store.addStop(record.localId, ocpp::messages::ocpp16::dumpJson(payload)) != stl::ErrorE::Ok) {
        LOG_ERROR("[ocpp] StopTransaction of transaction {} could not be stored", record.reportedId());
        return false;
    }
    LOG_INFO("[ocpp] transaction {} on connector {} stopped ({}, meterStop {} Wh)", record.reportedId(), connectorId,
             toString(reason), meterStop);
    // A TxProfile lasts as long as its transaction.
    m_smartCharging.transactionEnded(connectorId);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_txStartSec.erase(record.localId);
        m_registerOffsetWh.erase(record.localId);
    }
    wakeWorker();
    return true;
}

void ChargePoint::liftRegisters(TransactionRecord& record, std::vector<MeterValue>& values)
{
    // The energy register (the default measurand) in Wh follows the transaction's register.
    for (MeterValue& value : values) {
        for (SampledValue& sample : value.sampledValue) {
            bool const energy = !sample.measurand.has_value() || *sample.measurand == Measurand::EnergyActiveImportRegister;
            bool const wh = !sample.unit.has_value() || *sample.unit == UnitOfMeasure::Wh;
            bool const signedData = sample.format.has_value() && *sample.format == ValueFormat::SignedData;
            char* end = nullptr;
            double const raw = std::strtod(sample.value.c_str(), &end);
            if (!energy || !wh || signedData || end == sample.value.c_str() || *end != '\0' ||
                !(raw >= 0.0 && raw < 9.0e15)) {
                continue;
            }
            int64_t const reported = transactionRegister(record, std::llround(raw));
            record.registerWh = std::max(record.registerWh, reported);
            if (reported != std::llround(raw)) {
                sample.value = std::to_string(reported);
            }
        }
    }
}

int64_t ChargePoint::transactionRegister(TransactionRecord const& record, int64_t rawWh)
{
    int64_t value = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // No entry: a transaction of an earlier run of the process, read for the first time.
        bool const takenOver = m_registerOffsetWh.count(record.localId) == 0;
        int64_t& offset = m_registerOffsetWh[record.localId];
        value = rawWh + offset;
        if (record.registerWh >= 0 && value < record.registerWh) {
            if (takenOver) {
                // Taken over after a restart, the counter behind the reading counted again from 0
                // with the process: what it shows now is energy on top of what the central system has.
                LOG_INFO("[ocpp] transaction {}: register {} Wh below the {} Wh already reported; continuing "
                         "from there",
                         record.reportedId(), value, record.registerWh);
                offset = record.registerWh;
                value = rawWh + offset;
            } else {
                // Within one run a lower reading (a meter read as 0 while the station stops) is no
                // energy given back: the register stays where it was until the reading passes it.
                // Adding the gap for good would bill it once the reading comes back.
                LOG_DEBUG("[ocpp] transaction {}: register {} Wh below the {} Wh already reported; holding it",
                          record.reportedId(), value, record.registerWh);
                value = record.registerWh;
            }
        }
    }
    if (value > record.registerWh) {
        m_store.noteRegister(record.localId, value);
    }
    return value;
}

bool ChargePoint::sendMeterValues(unsigned int connectorId, std::vector<MeterValue> const& values)
{
    if (values.empty()) {
        return true;
    }
    TransactionRecord record;
    bool const inTransaction = connectorId != 0 && m_store.findOpen(connectorId, record);
    std::vector<MeterValue> adjusted = values;
    if (inTransaction) {
        liftRegisters(record, adjusted);
    }
    nlohmann::json payload = {{"connectorId", connectorId}, {"meterValue", ocpp::messages::ocpp16::toJson(adjusted)}};
    if (inTransaction) {
        if (m_store.addMessage(record.localId, "MeterValues", ocpp::messages::ocpp16::dumpJson(payload)) != stl::ErrorE::Ok) {
            LOG_ERROR("[ocpp] MeterValues of transaction {} could not be stored", record.reportedId());
            return false;
        }
        wakeWorker();
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_sessionAccepted) {
            return false;
        }
    }
    nlohmann::json response;
    std::string errorCode;
    return call("MeterValues", payload, response, errorCode) == ocpp::rpc::CallResultE::Ok;
}

bool ChargePoint::localAuthorization(std::string const& idTag, AuthorizationStatus& status, std::string& parentIdTag)
{
    IdTagInfo info;
    if (!m_ocppConfig.localAuthListEnabled() || !m_localList.find(idTag, info)) {
        return false;
    }
    status = info.status;
    if (status == AuthorizationStatus::Accepted && info.expiryDate &&
        *info.expiryDate <= ocpp::types::DateTime::now()) {
        status = AuthorizationStatus::Expired;
    }
    parentIdTag = info.parentIdTag;
    return true;
}

ocpp::smartcharging::RunningTransaction ChargePoint::runningTransaction(unsigned int connectorId)
{
    ocpp::smartcharging::RunningTransaction tx;
    TransactionRecord record;
    if (connectorId == 0 || !m_store.findOpen(connectorId, record)) {
        return tx;
    }
    tx.active = true;
    tx.transactionId = record.reportedId();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_txStartSec.find(record.localId);
    if (it == m_txStartSec.end()) {
        // Taken over from an earlier run: its start is not known, so relative schedules count
        // from now on.
        it = m_txStartSec.emplace(record.localId, static_cast<int64_t>(ocpp::types::DateTime::now().timestamp())).first;
    }
    tx.startUtcSec = it->second;
    return tx;
}

bool ChargePoint::getSetpoint(unsigned int connectorId, ocpp::types::Optional<float>& chargePointSetpoint,
                              ocpp::types::Optional<float>& connectorSetpoint, ChargingRateUnitType unit)
{
    chargePointSetpoint.reset();
    connectorSetpoint.reset();
    if (connectorId > m_ocppConfig.numberOfConnectors()) {
        return false;
    }
    auto const profiles = m_smartCharging.profiles();
    if (profiles.empty()) {
        return false;
    }
    ocpp::smartcharging::CompositeSchedule const composite(profiles, m_stackConfig.operatingVoltage());
    ocpp::smartcharging::LimitAt cp;
    ocpp::smartcharging::LimitAt conn;
    composite.limitsAt(connectorId, runningTransaction(connectorId),
                       static_cast<int64_t>(ocpp::types::DateTime::now().timestamp()), unit, cp, conn);
    if (cp.present) {
        chargePointSetpoint = cp.limit;
    }
    if (conn.present) {
        connectorSetpoint = conn.limit;
    }
    return cp.present || conn.present;
}

bool ChargePoint::getActiveTransaction(unsigned int connectorId, int& transactionId, std::string& idTag)
{
    TransactionRecord record;
    if (!m_store.findOpen(connectorId, record)) {
        return false;
    }
    transactionId = record.reportedId();
    idTag = record.idTag;
    return true;
}

std::size_t ChargePoint::queuedTransactionMessages() { return static_cast<std::size_t>(m_store.queueSize()); }

void ChargePoint::rpcConnected()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = true;
        ++m_connectionGen;
        m_sessionAccepted = false;
        m_bootDue = true;
        m_nextBootAtMs = nowMs();
    }
    LOG_INFO("[ocpp] connected to the central system");
    wakeWorker();
}

void ChargePoint::rpcDisconnected()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
        m_sessionAccepted = false;
        m_bootDue = false;
        m_startDone.notify_all();
    }
    LOG_WARN("[ocpp] connection to the central system lost");
    wakeWorker();
}

void ChargePoint::rpcConnectionFailed()
{
    // The transport logs the first failed attempt of an outage and counts the others.
    LOG_DEBUG("[ocpp] connection attempt to the central system failed");
    m_handler.connectionFailed(m_registration.load());
}

} // namespace ocpp::chargepoint
