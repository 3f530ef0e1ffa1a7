// The stack's worker: session (BootNotification, Heartbeat), clock-aligned meter values,
// triggered messages, reservations and the transaction queue.

#include <sstream>

#include "log/logger.h"
#include "ocpp/chargepoint/charge_point.h"
#include "ocpp/messages/ocpp16_codec.h"
#include "stl/time.h"

namespace ocpp::chargepoint {

using namespace ocpp::types::ocpp16;
using ocpp::messages::ocpp16::PayloadReader;
using ocpp::rpc::CallResultE;

namespace {

// Protocol length limits of the BootNotification fields.
constexpr std::size_t kVendorMaxLength = 20;
constexpr std::size_t kModelMaxLength = 20;
constexpr std::size_t kSerialMaxLength = 25;
constexpr std::size_t kFirmwareMaxLength = 50;
constexpr std::size_t kIccidMaxLength = 20;
constexpr std::size_t kImsiMaxLength = 20;
constexpr std::size_t kMeterTypeMaxLength = 25;
constexpr std::size_t kMeterSerialMaxLength = 25;

// Wait before the next BootNotification when the central system named no interval [ms].
constexpr int64_t kDefaultBootRetryMs = 30000;
// Shortest wait before a BootNotification that was not answered is sent again [ms].
constexpr int64_t kMinBootRetryMs = 1000;
// Longest sleep of an idle worker pass [ms].
constexpr int64_t kIdleWaitMs = 50;

int64_t nowMs()
{
    return stl::time::getUpTime().value();
}

int64_t utcSec()
{
    return stl::time::Sec(stl::time::getUTCTimestamp()).value();
}

// Adds `key` to the BootNotification when the text is not empty, cut to the protocol's length.
void addIdentity(nlohmann::json& request, char const* key, std::string const& text, std::size_t maxLength)
{
    if (text.empty()) {
        return;
    }
    if (text.size() > maxLength) {
        LOG_WARN("[ocpp] BootNotification {} longer than {} characters; cut", key, maxLength);
    }
    request[key] = text.substr(0, maxLength);
}

// The first aligned moment after `now` for `interval` (aligned to midnight UTC) [s].
int64_t nextAligned(int64_t now, int64_t interval)
{
    return (now / interval + 1) * interval;
}

} // namespace

void ChargePoint::workerLoop()
{
    LOG_DEBUG("[ocpp] worker started");
    while (!m_stopping) {
        bool more = false;
        try {
            more = workerPass();
        } catch (std::exception const& e) {
            LOG_ERROR("[ocpp] worker pass failed: {}", e.what());
        }
        if (more || m_stopping) {
            continue;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(kIdleWaitMs));
    }
    LOG_DEBUG("[ocpp] worker ended");
}

bool ChargePoint::workerPass()
{
    bool reconnectNow = false;
    bool bootNow = false;
    bool session = false;
    int64_t const now = nowMs();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        reconnectNow = m_reconnectRequested && now >= m_reconnectAtMs;
        if (reconnectNow) {
            m_reconnectRequested = false;
        }
        bootNow = m_connected && !m_sessionAccepted && m_bootDue && now >= m_nextBootAtMs;
        session = m_sessionAccepted;
    }
    if (reconnectNow) {
        restartConnection();
        return true;
    }
    reportConnectionState();
    if (bootNow) {
        sendBootNotification();
        reportConnectionState();
        return true;
    }
    processTriggers();
    expireReservations();
    if (!session) {
        return false;
    }
    processSecurity();

    int64_t const heartbeatMs = std::chrono::milliseconds(m_ocppConfig.heartbeatInterval()).count();
    bool heartbeatDue = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        heartbeatDue = heartbeatMs > 0 && now - m_lastHeartbeatAtMs >= heartbeatMs;
    }
    if (heartbeatDue) {
        sendHeartbeat();
    }

    int64_t const interval = m_ocppConfig.clockAlignedDataInterval().count();
    int64_t alignedAt = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t const nowUtc = utcSec();
        if (interval <= 0) {
            m_nextAlignedAtSec = 0;
        } else if (m_nextAlignedAtSec == 0 || m_alignedIntervalSec != interval) {
            m_alignedIntervalSec = interval;
            m_nextAlignedAtSec = nextAligned(nowUtc, interval);
        } else if (nowUtc >= m_nextAlignedAtSec) {
            alignedAt = m_nextAlignedAtSec;
            m_nextAlignedAtSec = nextAligned(nowUtc, interval);
        }
    }
    if (alignedAt != 0) {
        sendClockAlignedMeterValues(alignedAt);
    }

    return processQueueFront();
}

void ChargePoint::reportConnectionState()
{
    bool accepted = false;
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        accepted = m_sessionAccepted;
        gen = m_sessionGen;
    }
    if (m_reportedUp && (!accepted || gen != m_reportedGen)) {
        m_reportedUp = false;
        m_handler.connectionStateChanged(false);
    }
    if (!m_reportedUp && accepted) {
        m_reportedUp = true;
        m_reportedGen = gen;
        m_handler.connectionStateChanged(true);
    }
}

void ChargePoint::restartConnection()
{
    LOG_INFO("[ocpp] reconnecting to the central system");
    {
        std::lock_guard<std::mutex> rpcLock(m_rpcMutex);
        m_rpc.stop();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connected = false;
            m_sessionAccepted = false;
            m_bootDue = false;
            m_startDone.notify_all();
        }
        if (!m_stopping &&
            !m_rpc.start(m_stackConfig.connexionUrl(), m_stackConfig.chargePointIdentifier(), connectOptions())) {
            LOG_ERROR("[ocpp] cannot connect to \"{}\": not a ws:// or wss:// URL", m_stackConfig.connexionUrl());
        }
    }
    reportConnectionState();
}

void ChargePoint::sendBootNotification()
{
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        gen = m_connectionGen;
        m_bootDue = false;
    }
    nlohmann::json request = nlohmann::json::object();
    request["chargePointVendor"] = m_stackConfig.chargePointVendor().substr(0, kVendorMaxLength);
    request["chargePointModel"] = m_stackConfig.chargePointModel().substr(0, kModelMaxLength);
    addIdentity(request, "chargePointSerialNumber", m_stackConfig.chargePointSerialNumber(), kSerialMaxLength);
    addIdentity(request, "chargeBoxSerialNumber", m_stackConfig.chargeBoxSerialNumber(), kSerialMaxLength);
    addIdentity(request, "firmwareVersion", m_stackConfig.firmwareVersion(), kFirmwareMaxLength);
    addIdentity(request, "iccid", m_stackConfig.iccid(), kIccidMaxLength);
    addIdentity(request, "imsi", m_stackConfig.imsi(), kImsiMaxLength);
    addIdentity(request, "meterType", m_stackConfig.meterType(), kMeterTypeMaxLength);
    addIdentity(request, "meterSerialNumber", m_stackConfig.meterSerialNumber(), kMeterSerialMaxLength);

    nlohmann::json response;
    std::string errorCode;
    CallResultE const result = call("BootNotification", request, response, errorCode);
    int64_t const now = nowMs();

    RegistrationStatus status = RegistrationStatus::Pending;
    ocpp::types::DateTime currentTime;
    int64_t interval = 0;
    PayloadReader in(response);
    if (result == CallResultE::Ok) {
        in.requiredEnum("status", status);
        in.requiredDateTime("currentTime", currentTime);
        in.requiredInt("interval", interval);
        if (!in.ok()) {
            LOG_WARN("[ocpp] BootNotification answer malformed: {}", in.errorDescription());
        }
    }
    if (result != CallResultE::Ok || !in.ok()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (gen == m_connectionGen && m_connected) {
            m_bootDue = true;
            m_nextBootAtMs = now + std::max<int64_t>(kMinBootRetryMs, m_stackConfig.retryInterval().count());
        }
        return;
    }

    m_registration = status;
    LOG_INFO("[ocpp] BootNotification: {} (interval {} s)", toString(status), interval);
    if (status == RegistrationStatus::Accepted && interval > 0) {
        m_ocppConfig.heartbeatInterval(std::chrono::seconds(interval));
    }
    m_handler.bootNotification(status, currentTime);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (gen != m_connectionGen || !m_connected) {
            return;
        }
        if (status == RegistrationStatus::Accepted) {
            if (!m_sessionAccepted) {
                m_sessionAccepted = true;
                ++m_sessionGen;
                m_queueRetryAtMs = 0;
                // Boundaries missed while offline are not made up for.
                m_nextAlignedAtSec = 0;
            }
            m_lastHeartbeatAtMs = now;
        } else {
            m_sessionAccepted = false;
            m_bootDue = true;
            m_nextBootAtMs = now + (interval > 0 ? interval * 1000 : kDefaultBootRetryMs);
        }
    }
}

void ChargePoint::sendHeartbeat()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastHeartbeatAtMs = nowMs();
    }
    nlohmann::json response;
    std::string errorCode;
    if (call("Heartbeat", nlohmann::json::object(), response, errorCode) != CallResultE::Ok) {
        return;
    }
    PayloadReader in(response);
    ocpp::types::DateTime currentTime;
    if (in.requiredDateTime("currentTime", currentTime)) {
        m_handler.datetimeReceived(currentTime);
    } else {
        LOG_WARN("[ocpp] Heartbeat answer malformed: {}", in.errorDescription());
    }
}

bool ChargePoint::buildMeterValue(unsigned int connectorId, std::string const& measurands, MeterValue& out)
{
    out = MeterValue();
    std::stringstream list(measurands);
    std::string item;
    while (std::getline(list, item, ',')) {
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        Measurand measurand;
        if (item.empty()) {
            continue;
        }
        if (!fromString(item, measurand)) {
            LOG_DEBUG("[ocpp] unknown measurand \"{}\" in the meter value list", item);
            continue;
        }
        m_handler.getMeterValue(connectorId, {measurand, ocpp::types::Optional<Phase>()}, out);
    }
    if (!out.timestamp.isValid()) {
        out.timestamp = ocpp::types::DateTime::now();
    }
    return !out.sampledValue.empty();
}

void ChargePoint::sendClockAlignedMeterValues(int64_t alignedAtSec)
{
    std::string const measurands = m_ocppConfig.meterValuesAlignedData();
    unsigned int const connectors = m_ocppConfig.numberOfConnectors();
    for (unsigned int c = 1; c <= connectors && !m_stopping; ++c) {
        MeterValue value;
        if (!buildMeterValue(c, measurands, value)) {
            continue;
        }
        value.timestamp = ocpp::types::DateTime(static_cast<std::time_t>(alignedAtSec));
        for (auto& s : value.sampledValue) {
            s.context = ReadingContext::SampleClock;
        }
        std::vector<MeterValue> values{value};
        TransactionRecord open;
        if (m_store.findOpen(c, open)) {
            liftRegisters(open, values); // the same register as the transaction's own values
        }
        nlohmann::json request = {{"connectorId", c}, {"meterValue", ocpp::messages::ocpp16::toJson(values)}};
        nlohmann::json response;
        std::string errorCode;
        call("MeterValues", request, response, errorCode);
    }
}

void ChargePoint::processTriggers()
{
    std::vector<Trigger> triggers;
    bool connected = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        triggers.swap(m_triggers);
        connected = m_connected;
    }
    if (!connected) {
        return;
    }
    unsigned int const connectors = m_ocppConfig.numberOfConnectors();
    for (auto const& trigger : triggers) {
        switch (trigger.message) {
        case MessageTrigger::BootNotification:
            sendBootNotification();
            reportConnectionState();
            break;
        case MessageTrigger::Heartbeat:
            sendHeartbeat();
            break;
        case MessageTrigger::StatusNotification: {
            std::map<unsigned int, StatusRecord> statuses;
            {
                std::lock_guard<std::mutex> lock(m_statusMutex);
                statuses = m_lastStatus;
            }
            for (auto const& s : statuses) {
                if (!trigger.connectorId || *trigger.connectorId == s.first) {
                    sendStatus(s.first, s.second);
                }
            }
            break;
        }
        case MessageTrigger::MeterValues: {
            std::string measurands = m_ocppConfig.meterValuesSampledData();
            if (measurands.empty()) {
                measurands = m_ocppConfig.meterValuesAlignedData();
            }
            unsigned int const first = trigger.connectorId ? *trigger.connectorId : 1;
            unsigned int const last = trigger.connectorId ? *trigger.connectorId : connectors;
            for (unsigned int c = std::max(first, 1u); c <= last; ++c) {
                MeterValue value;
                if (!buildMeterValue(c, measurands, value)) {
                    continue;
                }
                for (auto& s : value.sampledValue) {
                    s.context = ReadingContext::Trigger;
                }
                nlohmann::json request = {{"connectorId", c}, {"meterValue", ocpp::messages::ocpp16::toJson(std::vector<MeterValue>{value})}};
                TransactionRecord tx;
                if (m_store.findOpen(c, tx) && tx.hasRealId) {
                    request["transactionId"] = tx.realId;
                }
                nlohmann::json response;
                std::string errorCode;
                call("MeterValues", request, response, errorCode);
            }
            break;
        }
        case MessageTrigger::DiagnosticsStatusNotification: {
            DiagnosticsStatus status = DiagnosticsStatus::Idle;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                status = m_diagnosticsStatus;
            }
            nlohmann::json response;
            std::string errorCode;
            call("DiagnosticsStatusNotification", {{"status", toString(status)}}, response, errorCode);
            break;
        }
        case MessageTrigger::FirmwareStatusNotification: {
            FirmwareStatus status = FirmwareStatus::Idle;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                status = m_firmwareStatus;
            }
            nlohmann::json response;
            std::string errorCode;
            call("FirmwareStatusNotification", {{"status", toString(status)}}, response, errorCode);
            break;
        }
        default:
            break;
        }
    }
}

void ChargePoint::expireReservations()
{
    std::vector<unsigned int> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int64_t const now = utcSec();
        for (auto it = m_reservations.begin(); it != m_reservations.end();) {
            if (now >= it->second.expiryUtcSec) {
                LOG_INFO("[ocpp] reservation {} on connector {} expired", it->first, it->second.connectorId);
                expired.push_back(it->second.connectorId);
                it = m_reservations.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (unsigned int connector : expired) {
        m_handler.reservationEnded(connector, false);
    }
}

bool ChargePoint::processQueueFront()
{
    int64_t const now = nowMs();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (now < m_queueRetryAtMs) {
            return false;
        }
    }
    QueuedMessage message;
    if (!m_store.front(message)) {
        return false;
    }
    bool const isStart = message.action == "StartTransaction";
    TransactionRecord tx;
    if (!m_store.find(message.localId, tx)) {
        LOG_ERROR("[ocpp] queued {} #{} has no transaction; dropped", message.action, message.seq);
        m_store.dropMessage(message.seq, message.localId, false);
        return true;
    }
    nlohmann::json payload = nlohmann::json::parse(message.payload, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
        LOG_ERROR("[ocpp] queued {} #{} is unreadable; dropped", message.action, message.seq);
        m_store.dropMessage(message.seq, message.localId, isStart);
        return true;
    }
    if (!isStart) {
        if (!tx.hasRealId) {
            // Only a StartTransaction that was given up leaves its later messages without an id.
            LOG_ERROR("[ocpp] {} of transaction {} dropped: its StartTransaction was never answered",
                      message.action, tx.reportedId());
            m_store.dropMessage(message.seq, message.localId, false);
            return true;
        }
        payload["transactionId"] = tx.realId;
    }

    if (message.messageId.empty()) {
        // Fixed before the first send: a repeat after a retry or a restart carries the same id,
        // so the central system can tell it from a new message.
        std::string const id = m_rpc.newMessageId();
        if (m_store.setMessageId(message.seq, id) != stl::ErrorE::Ok) {
            LOG_ERROR("[ocpp] {} #{}: its message id could not be stored", message.action, message.seq);
            return false;
        }
        message.messageId = id;
    }

    // The StartTransaction answer is stored before the RPC client hands later requests of the
    // central system to the handlers, so a RemoteStopTransaction right after it finds the id.
    int32_t realId = 0;
    AuthorizationStatus status = AuthorizationStatus::Invalid;
    bool startStored = false;
    bool startMalformed = false;
    ocpp::rpc::CallOptions options;
    options.messageId = message.messageId;
    if (isStart) {
        options.onResult = [&](nlohmann::json const& response) {
            PayloadReader in(response);
            int64_t id = 0;
            nlohmann::json const* idTagInfo = nullptr;
            in.requiredInt("transactionId", id);
            bool wellFormed = false;
            if (in.requiredObject("idTagInfo", idTagInfo)) {
                PayloadReader info(*idTagInfo);
                info.requiredEnum("status", status);
                wellFormed = info.ok();
            }
            wellFormed = wellFormed && in.ok() && id >= INT32_MIN && id <= INT32_MAX;
            if (!wellFormed) {
                startMalformed = true;
                LOG_WARN("[ocpp] StartTransaction answer malformed: {}", in.errorDescription());
                return;
            }
            realId = static_cast<int32_t>(id);
            startStored =
                m_store.completeStart(message.seq, message.localId, realId, toString(status)) == stl::ErrorE::Ok;
        };
    }
    nlohmann::json response;
    std::string errorCode;
    CallResultE const result = call(message.action, payload, response, errorCode, options);

    bool const answered = result == CallResultE::Ok && !startMalformed;
    if (answered) {
        if (isStart) {
            if (!startStored) {
                return false;
            }
            LOG_INFO("[ocpp] transaction {} on connector {} has id {} ({})", tx.reportedId(), tx.connectorId, realId,
                     toString(status));
            bool late = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto const waiter = m_startWaiters.find(message.localId);
                late = waiter == m_startWaiters.end();
                if (!late) {
                    waiter->second.answered = true;
                    waiter->second.status = status;
                    waiter->second.transactionId = realId;
                }
                m_startDone.notify_all();
            }
            TransactionRecord now;
            if (late && status != AuthorizationStatus::Accepted && m_store.find(message.localId, now) && now.open) {
                if (m_ocppConfig.stopTransactionOnInvalidId()) {
                    LOG_WARN("[ocpp] central system refused the idTag of transaction {} on connector {}: {}",
                             realId, tx.connectorId, toString(status));
                    m_handler.transactionDeAuthorized(tx.connectorId);
                } else {
                    LOG_WARN("[ocpp] central system refused the idTag of transaction {} ({}); it goes on", realId,
                             toString(status));
                }
            }
        } else if (m_store.completeMessage(message.seq, message.localId) != stl::ErrorE::Ok) {
            return false;
        }
        return true;
    }

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto const waiter = m_startWaiters.find(message.localId);
        if (isStart && waiter != m_startWaiters.end()) {
            waiter->second.attemptFailed = true;
        }
        m_startDone.notify_all();
    }
    if (result == CallResultE::NotConnected || result == CallResultE::Stopped) {
        // Not an attempt: the message waits for the next session.
        return false;
    }
    if (result == CallResultE::Timeout) {
        // Not counted either: the message may not even have gone out (the RPC client also times
        // out a call that waited for another thread's call), and giving it up would lose it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queueRetryAtMs =
            nowMs() + std::chrono::milliseconds(m_ocppConfig.transactionMessageRetryInterval()).count();
        return false;
    }
    // The central system answered but could not process the message (CALLERROR or a malformed
    // answer): one attempt.
    uint32_t const attempts = message.attempts + 1;
    uint32_t const maxAttempts = std::max(1u, m_ocppConfig.transactionMessageAttempts());
    if (attempts >= maxAttempts) {
        LOG_ERROR("[ocpp] {} of transaction {} given up after {} attempt(s)", message.action, tx.reportedId(),
                  attempts);
        m_store.dropMessage(message.seq, message.localId, isStart);
        return true;
    }
    m_store.setAttempts(message.seq, attempts);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queueRetryAtMs = nowMs() + std::chrono::milliseconds(m_ocppConfig.transactionMessageRetryInterval()).count();
    return false;
}

} // namespace ocpp::chargepoint
