// Requests of the central system, answered on the RPC client's dispatch thread.

#include <limits>
#include <sstream>

#include "log/logger.h"
#include "ocpp/chargepoint/charge_point.h"
#include "ocpp/messages/ocpp16_codec.h"
#include "stl/time.h"

namespace ocpp::chargepoint {

using namespace ocpp::types::ocpp16;
using ocpp::messages::ocpp16::maskSecret;
using ocpp::messages::ocpp16::PayloadReader;

namespace {

constexpr std::size_t kIdTagMaxLength = 20;
constexpr std::size_t kConfigKeyMaxLength = 50;
constexpr std::size_t kConfigValueMaxLength = 500;
constexpr std::size_t kVendorIdMaxLength = 255;
constexpr std::size_t kMessageIdMaxLength = 50;

} // namespace

bool ChargePoint::rpcCallReceived(std::string const& action, nlohmann::json const& request, nlohmann::json& response,
                                  std::string& errorCode, std::string& errorDescription)
{
    using Handler = bool (ChargePoint::*)(nlohmann::json const&, nlohmann::json&, std::string&, std::string&);
    static std::map<std::string, Handler> const kHandlers = {
        {"CancelReservation", &ChargePoint::onCancelReservation},
        {"CertificateSigned", &ChargePoint::onCertificateSigned},
        {"DeleteCertificate", &ChargePoint::onDeleteCertificate},
        {"ExtendedTriggerMessage", &ChargePoint::onExtendedTriggerMessage},
        {"GetDiagnostics", &ChargePoint::onGetDiagnostics},
        {"GetInstalledCertificateIds", &ChargePoint::onGetInstalledCertificateIds},
        {"GetLog", &ChargePoint::onGetLog},
        {"InstallCertificate", &ChargePoint::onInstallCertificate},
        {"SignedUpdateFirmware", &ChargePoint::onSignedUpdateFirmware},
        {"UpdateFirmware", &ChargePoint::onUpdateFirmware},
        {"ChangeAvailability", &ChargePoint::onChangeAvailability},
        {"ChangeConfiguration", &ChargePoint::onChangeConfiguration},
        {"ClearCache", &ChargePoint::onClearCache},
        {"DataTransfer", &ChargePoint::onDataTransfer},
        {"GetConfiguration", &ChargePoint::onGetConfiguration},
        {"RemoteStartTransaction", &ChargePoint::onRemoteStartTransaction},
        {"RemoteStopTransaction", &ChargePoint::onRemoteStopTransaction},
        {"ClearChargingProfile", &ChargePoint::onClearChargingProfile},
        {"GetCompositeSchedule", &ChargePoint::onGetCompositeSchedule},
        {"GetLocalListVersion", &ChargePoint::onGetLocalListVersion},
        {"SendLocalList", &ChargePoint::onSendLocalList},
        {"ReserveNow", &ChargePoint::onReserveNow},
        {"SetChargingProfile", &ChargePoint::onSetChargingProfile},
        {"Reset", &ChargePoint::onReset},
        {"TriggerMessage", &ChargePoint::onTriggerMessage},
        {"UnlockConnector", &ChargePoint::onUnlockConnector},
    };
    auto const handler = kHandlers.find(action);
    if (handler == kHandlers.end() || !profileSupported(action)) {
        LOG_INFO("[ocpp] {} from the central system is not supported", action);
        errorCode = "NotImplemented";
        errorDescription = "Action not supported: " + action;
        return false;
    }
    LOG_DEBUG("[ocpp] {} received", action);
    return (this->*(handler->second))(request, response, errorCode, errorDescription);
}

bool ChargePoint::profileSupported(std::string const& action) const
{
    static std::map<std::string, char const*> const kProfileOf = {
        {"GetDiagnostics", "FirmwareManagement"},  {"UpdateFirmware", "FirmwareManagement"},
        {"SendLocalList", "LocalAuthListManagement"}, {"GetLocalListVersion", "LocalAuthListManagement"},
        {"ReserveNow", "Reservation"},             {"CancelReservation", "Reservation"},
        {"SetChargingProfile", "SmartCharging"},   {"ClearChargingProfile", "SmartCharging"},
        {"GetCompositeSchedule", "SmartCharging"}, {"TriggerMessage", "RemoteTrigger"},
    };
    auto const it = kProfileOf.find(action);
    std::string const profiles = m_ocppConfig.supportedFeatureProfiles();
    if (it == kProfileOf.end() || profiles.find_first_not_of(" ,") == std::string::npos) {
        // Core and security messages, or no list configured: everything the stack has.
        return true;
    }
    std::stringstream list(profiles);
    std::string item;
    while (std::getline(list, item, ',')) {
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (item == it->second) {
            return true;
        }
    }
    return false;
}

bool ChargePoint::onChangeAvailability(nlohmann::json const& request, nlohmann::json& response,
                                       std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    unsigned int connectorId = 0;
    AvailabilityType type = AvailabilityType::Operative;
    in.requiredUInt("connectorId", connectorId);
    in.requiredEnum("type", type);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    AvailabilityStatus status = AvailabilityStatus::Rejected;
    if (connectorId <= m_ocppConfig.numberOfConnectors()) {
        status = m_handler.changeAvailabilityRequested(connectorId, type);
    }
    response = {{"status", toString(status)}};
    return true;
}

bool ChargePoint::onChangeConfiguration(nlohmann::json const& request, nlohmann::json& response,
                                        std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    std::string key;
    std::string value;
    in.requiredString("key", key, kConfigKeyMaxLength);
    in.requiredString("value", value, kConfigValueMaxLength);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    ConfigurationStatus const status = m_ocppConfig.setConfiguration(key, value);
    bool const secret = key == "AuthorizationKey";
    LOG_INFO("[ocpp] ChangeConfiguration {} = \"{}\": {}", key, secret ? maskSecret(value) : value,
             toString(status));
    response = {{"status", toString(status)}};
    bool const changed = status == ConfigurationStatus::Accepted || status == ConfigurationStatus::RebootRequired;
    if (changed && key == "ConnectionUrl") {
        m_handler.connectionUrlChanged(value);
    }
    if (changed && secret) {
        // The central system expects the new password from the next connection on.
        std::lock_guard<std::mutex> lock(m_mutex);
        requestReconnect();
    }
    wakeWorker();
    return true;
}

bool ChargePoint::onGetConfiguration(nlohmann::json const& request, nlohmann::json& response,
                                     std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    std::vector<std::string> keys;
    in.optionalStringArray("key", keys, kConfigKeyMaxLength);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    std::vector<ocpp::types::CiStringType<50>> requested(keys.begin(), keys.end());
    std::vector<KeyValue> values;
    std::vector<ocpp::types::CiStringType<50>> unknown;
    m_ocppConfig.getConfiguration(requested, values, unknown);

    nlohmann::json configurationKey = nlohmann::json::array();
    for (auto const& v : values) {
        nlohmann::json entry = {{"key", v.key.str()}, {"readonly", v.readonly}};
        if (v.value) {
            entry["value"] = v.value->str();
        }
        configurationKey.push_back(entry);
    }
    response = nlohmann::json::object();
    if (!configurationKey.empty()) {
        response["configurationKey"] = configurationKey;
    }
    if (!unknown.empty()) {
        nlohmann::json unknownKey = nlohmann::json::array();
        for (auto const& k : unknown) {
            unknownKey.push_back(k.str());
        }
        response["unknownKey"] = unknownKey;
    }
    return true;
}

bool ChargePoint::onClearCache(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                               std::string& errorDescription)
{
    PayloadReader in(request);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    // The stack keeps no authorization cache, so there is never anything to clear.
    response = {{"status", toString(ClearCacheStatus::Accepted)}};
    return true;
}

bool ChargePoint::onDataTransfer(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                 std::string& errorDescription)
{
    PayloadReader in(request);
    std::string vendorId;
    ocpp::types::Optional<std::string> messageId;
    ocpp::types::Optional<std::string> data;
    in.requiredString("vendorId", vendorId, kVendorIdMaxLength);
    in.optionalString("messageId", messageId, kMessageIdMaxLength);
    // "data" is text without a length limit of its own (the frame's size bound holds).
    in.optionalString("data", data, std::numeric_limits<std::size_t>::max());
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    std::string responseData;
    DataTransferStatus const status =
        m_handler.dataTransferRequested(vendorId, messageId.value_or(""), data.value_or(""), responseData);
    response = {{"status", toString(status)}};
    if (!responseData.empty()) {
        response["data"] = responseData;
    }
    return true;
}

bool ChargePoint::onRemoteStartTransaction(nlohmann::json const& request, nlohmann::json& response,
                                           std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    ocpp::types::Optional<unsigned int> connectorId;
    std::string idTag;
    ChargingProfile profile;
    in.optionalUInt("connectorId", connectorId);
    in.requiredString("idTag", idTag, kIdTagMaxLength);
    bool const withProfile =
        in.allow("chargingProfile") && ocpp::messages::ocpp16::readChargingProfile(in, "chargingProfile", profile);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    bool accepted = false;
    unsigned int const connector = connectorId.value_or(0);
    if (connectorId && (connector == 0 || connector > m_ocppConfig.numberOfConnectors())) {
        LOG_WARN("[ocpp] RemoteStartTransaction for unknown connector {}", connector);
    } else if (withProfile && profile.chargingProfilePurpose != ChargingProfilePurposeType::TxProfile) {
        LOG_WARN("[ocpp] RemoteStartTransaction with a {} instead of a TxProfile",
                 toString(profile.chargingProfilePurpose));
    } else {
        accepted = m_handler.remoteStartTransactionRequested(connector, idTag);
    }
    if (accepted && withProfile) {
        // Installed for the transaction this request starts (the next one on the connector).
        std::lock_guard<std::mutex> lock(m_mutex);
        m_remoteStartProfiles[connector] = profile;
    }
    LOG_INFO("[ocpp] RemoteStartTransaction connector {} idTag {}: {}", connector, maskSecret(idTag),
             accepted ? "Accepted" : "Rejected");
    response = {{"status", toString(accepted ? RemoteStartStopStatus::Accepted : RemoteStartStopStatus::Rejected)}};
    return true;
}

bool ChargePoint::onRemoteStopTransaction(nlohmann::json const& request, nlohmann::json& response,
                                          std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    int64_t transactionId = 0;
    in.requiredInt("transactionId", transactionId);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    bool accepted = false;
    TransactionRecord tx;
    if (transactionId >= INT32_MIN && transactionId <= INT32_MAX &&
        m_store.findOpenByRealId(static_cast<int32_t>(transactionId), tx)) {
        accepted = m_handler.remoteStopTransactionRequested(tx.connectorId);
        LOG_INFO("[ocpp] RemoteStopTransaction {} (connector {}): {}", transactionId, tx.connectorId,
                 accepted ? "Accepted" : "Rejected");
    } else {
        LOG_WARN("[ocpp] RemoteStopTransaction for unknown transaction {}", transactionId);
    }
    response = {{"status", toString(accepted ? RemoteStartStopStatus::Accepted : RemoteStartStopStatus::Rejected)}};
    return true;
}

bool ChargePoint::onReset(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                          std::string& errorDescription)
{
    PayloadReader in(request);
    ResetType type = ResetType::Soft;
    in.requiredEnum("type", type);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    bool const accepted = m_handler.resetRequested(type);
    response = {{"status", toString(accepted ? ResetStatus::Accepted : ResetStatus::Rejected)}};
    return true;
}

bool ChargePoint::onUnlockConnector(nlohmann::json const& request, nlohmann::json& response,
                                    std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    unsigned int connectorId = 0;
    in.requiredUInt("connectorId", connectorId);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    UnlockStatus status = UnlockStatus::NotSupported;
    if (connectorId >= 1 && connectorId <= m_ocppConfig.numberOfConnectors()) {
        status = m_handler.unlockConnectorRequested(connectorId);
    }
    response = {{"status", toString(status)}};
    return true;
}

bool ChargePoint::statusReported(unsigned int connectorId)
{
    std::lock_guard<std::mutex> lock(m_statusMutex);
    return m_lastStatus.count(connectorId) != 0;
}

bool ChargePoint::onTriggerMessage(nlohmann::json const& request, nlohmann::json& response,
                                   std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    MessageTrigger message = MessageTrigger::Heartbeat;
    ocpp::types::Optional<unsigned int> connectorId;
    in.requiredEnum("requestedMessage", message);
    in.optionalUInt("connectorId", connectorId);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    TriggerMessageStatus status = TriggerMessageStatus::Accepted;
    if (connectorId && *connectorId > m_ocppConfig.numberOfConnectors()) {
        status = TriggerMessageStatus::Rejected;
    } else if (message == MessageTrigger::StatusNotification && connectorId && !statusReported(*connectorId)) {
        // No status was ever reported for it: there is nothing to repeat.
        status = TriggerMessageStatus::Rejected;
    }
    if (status == TriggerMessageStatus::Accepted) {
        // Sent by the worker, after this answer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_triggers.push_back(Trigger{message, connectorId});
    }
    response = {{"status", toString(status)}};
    wakeWorker();
    return true;
}

bool ChargePoint::onReserveNow(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                               std::string& errorDescription)
{
    PayloadReader in(request);
    unsigned int connectorId = 0;
    ocpp::types::DateTime expiryDate;
    std::string idTag;
    ocpp::types::Optional<std::string> parentIdTag;
    int64_t reservationId = 0;
    in.requiredUInt("connectorId", connectorId);
    in.requiredDateTime("expiryDate", expiryDate);
    in.requiredString("idTag", idTag, kIdTagMaxLength);
    in.optionalString("parentIdTag", parentIdTag, kIdTagMaxLength);
    in.requiredInt("reservationId", reservationId);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    if (reservationId < INT32_MIN || reservationId > INT32_MAX) {
        errorCode = "PropertyConstraintViolation";
        errorDescription = "reservationId: out of range";
        return false;
    }
    ReservationStatus status = ReservationStatus::Accepted;
    TransactionRecord tx;
    if (connectorId > m_ocppConfig.numberOfConnectors() ||
        (connectorId == 0 && !m_ocppConfig.reserveConnectorZeroSupported())) {
        status = ReservationStatus::Rejected;
    } else if (connectorId != 0 && m_store.findOpen(connectorId, tx)) {
        status = ReservationStatus::Occupied;
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto const& r : m_reservations) {
            if (r.first != static_cast<int32_t>(reservationId) && r.second.connectorId == connectorId) {
                status = ReservationStatus::Occupied;
            }
        }
        if (status == ReservationStatus::Accepted) {
            // A reservation with the same id is replaced.
            m_reservations[static_cast<int32_t>(reservationId)] =
                Reservation{connectorId, idTag, parentIdTag.value_or(""), static_cast<int64_t>(expiryDate.timestamp())};
        }
    }
    LOG_INFO("[ocpp] ReserveNow {} on connector {} for {} until {}: {}", reservationId, connectorId,
             maskSecret(idTag), expiryDate.str(), toString(status));
    response = {{"status", toString(status)}};
    if (status == ReservationStatus::Accepted) {
        m_handler.reservationStarted(connectorId);
    }
    return true;
}

bool ChargePoint::onCancelReservation(nlohmann::json const& request, nlohmann::json& response,
                                      std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    int64_t reservationId = 0;
    in.requiredInt("reservationId", reservationId);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    bool found = false;
    unsigned int connectorId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto const it = reservationId >= INT32_MIN && reservationId <= INT32_MAX
                            ? m_reservations.find(static_cast<int32_t>(reservationId))
                            : m_reservations.end();
        if (it != m_reservations.end()) {
            found = true;
            connectorId = it->second.connectorId;
            m_reservations.erase(it);
        }
    }
    if (found) {
        m_handler.reservationEnded(connectorId, true);
    }
    response = {{"status", toString(found ? CancelReservationStatus::Accepted : CancelReservationStatus::Rejected)}};
    return true;
}

bool ChargePoint::onSetChargingProfile(nlohmann::json const& request, nlohmann::json& response,
                                       std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    unsigned int connectorId = 0;
    ChargingProfile profile;
    in.requiredUInt("connectorId", connectorId);
    ocpp::messages::ocpp16::readChargingProfile(in, "csChargingProfiles", profile);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    std::string reason;
    ChargingProfileStatus const status =
        m_smartCharging.setProfile(connectorId, profile, runningTransaction(connectorId), profileLimits(), reason);
    if (status == ChargingProfileStatus::Accepted) {
        LOG_INFO("[ocpp] SetChargingProfile {} ({}, stack level {}) on connector {}: Accepted",
                 profile.chargingProfileId, toString(profile.chargingProfilePurpose), profile.stackLevel, connectorId);
    } else {
        LOG_WARN("[ocpp] SetChargingProfile {} on connector {}: {} ({})", profile.chargingProfileId, connectorId,
                 toString(status), reason);
    }
    response = {{"status", toString(status)}};
    return true;
}

ocpp::smartcharging::ProfileLimits ChargePoint::profileLimits() const
{
    ocpp::smartcharging::ProfileLimits limits;
    limits.connectors = m_ocppConfig.numberOfConnectors();
    limits.maxStackLevel = m_ocppConfig.chargeProfileMaxStackLevel();
    limits.maxPeriods = m_ocppConfig.chargingScheduleMaxPeriods();
    limits.maxInstalled = m_ocppConfig.maxChargingProfilesInstalled();
    limits.allowedUnits = m_ocppConfig.chargingScheduleAllowedChargingRateUnit();
    return limits;
}

void ChargePoint::installRemoteStartProfile(unsigned int connectorId)
{
    ChargingProfile profile;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_remoteStartProfiles.find(connectorId);
        if (it == m_remoteStartProfiles.end()) {
            it = m_remoteStartProfiles.find(0);
        }
        if (it == m_remoteStartProfiles.end()) {
            return;
        }
        profile = it->second;
        m_remoteStartProfiles.erase(it);
    }
    auto const tx = runningTransaction(connectorId);
    // The transaction's own id, whatever the request named.
    profile.transactionId.reset();
    std::string reason;
    ChargingProfileStatus const status = m_smartCharging.setProfile(connectorId, profile, tx, profileLimits(), reason);
    LOG_INFO("[ocpp] TxProfile {} of the remote start on connector {}: {}{}{}", profile.chargingProfileId, connectorId,
             toString(status), reason.empty() ? "" : " ", reason);
}

bool ChargePoint::onClearChargingProfile(nlohmann::json const& request, nlohmann::json& response,
                                         std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    ocpp::types::Optional<int64_t> id;
    ocpp::types::Optional<unsigned int> connectorId;
    ocpp::types::Optional<ChargingProfilePurposeType> purpose;
    ocpp::types::Optional<unsigned int> stackLevel;
    in.optionalInt("id", id);
    in.optionalUInt("connectorId", connectorId);
    in.optionalEnum("chargingProfilePurpose", purpose);
    in.optionalUInt("stackLevel", stackLevel);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    ocpp::types::Optional<int32_t> profileId;
    if (id) {
        if (*id < INT32_MIN || *id > INT32_MAX) {
            // No profile can have that id.
            response = {{"status", toString(ClearChargingProfileStatus::Unknown)}};
            return true;
        }
        profileId = static_cast<int32_t>(*id);
    }
    ocpp::types::Optional<uint32_t> level;
    if (stackLevel) {
        level = *stackLevel;
    }
    ClearChargingProfileStatus const status = m_smartCharging.clearProfiles(profileId, connectorId, purpose, level);
    LOG_INFO("[ocpp] ClearChargingProfile: {}", toString(status));
    response = {{"status", toString(status)}};
    return true;
}

bool ChargePoint::onGetCompositeSchedule(nlohmann::json const& request, nlohmann::json& response,
                                         std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    unsigned int connectorId = 0;
    int64_t duration = 0;
    ocpp::types::Optional<ChargingRateUnitType> unit;
    in.requiredUInt("connectorId", connectorId);
    in.requiredInt("duration", duration);
    in.optionalEnum("chargingRateUnit", unit);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    if (duration < 0 || duration > INT32_MAX) {
        errorCode = "PropertyConstraintViolation";
        errorDescription = "duration: out of range";
        return false;
    }
    if (connectorId > m_ocppConfig.numberOfConnectors()) {
        response = {{"status", toString(GetCompositeScheduleStatus::Rejected)}};
        return true;
    }
    auto const profiles = m_smartCharging.profiles();
    ocpp::smartcharging::CompositeSchedule composite(profiles, m_stackConfig.operatingVoltage());
    int64_t const now = static_cast<int64_t>(ocpp::types::DateTime::now().timestamp());
    ChargingSchedule local;
    if (m_handler.getLocalLimitationsSchedule(connectorId, static_cast<unsigned int>(duration), local)) {
        composite.setLocalLimitation(local, now);
    }
    ChargingSchedule schedule;
    int64_t start = now;
    std::size_t const maxPeriods = std::max(1u, m_ocppConfig.chargingScheduleMaxPeriods());
    response = {{"status", toString(GetCompositeScheduleStatus::Accepted)}, {"connectorId", connectorId}};
    if (composite.compose(connectorId, runningTransaction(connectorId), now, static_cast<int32_t>(duration),
                          unit.value_or(ChargingRateUnitType::A), maxPeriods, schedule, start)) {
        response["scheduleStart"] = ocpp::types::DateTime(static_cast<std::time_t>(start)).str();
        response["chargingSchedule"] = ocpp::messages::ocpp16::toJson(schedule);
    }
    return true;
}

bool ChargePoint::onGetLocalListVersion(nlohmann::json const& request, nlohmann::json& response,
                                        std::string& errorCode, std::string& errorDescription)
{
    PayloadReader in(request);
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    // -1: the charge point has no local list.
    int32_t const version = m_ocppConfig.localAuthListEnabled() ? m_localList.version() : -1;
    response = {{"listVersion", version}};
    return true;
}

bool ChargePoint::onSendLocalList(nlohmann::json const& request, nlohmann::json& response, std::string& errorCode,
                                  std::string& errorDescription)
{
    PayloadReader in(request);
    int64_t version = 0;
    UpdateType type = UpdateType::Full;
    nlohmann::json const* list = nullptr;
    in.requiredInt("listVersion", version);
    in.requiredEnum("updateType", type);
    std::vector<LocalListEntry> entries;
    if (in.optionalArray("localAuthorizationList", list)) {
        std::size_t index = 0;
        for (auto const& item : *list) {
            PayloadReader e(item);
            LocalListEntry entry;
            e.requiredString("idTag", entry.idTag, kIdTagMaxLength);
            nlohmann::json const* info = nullptr;
            if (e.allow("idTagInfo") && e.requiredObject("idTagInfo", info)) {
                PayloadReader i(*info);
                IdTagInfo idTagInfo;
                ocpp::types::Optional<std::string> parent;
                i.requiredEnum("status", idTagInfo.status);
                i.optionalDateTime("expiryDate", idTagInfo.expiryDate);
                i.optionalString("parentIdTag", parent, kIdTagMaxLength);
                i.noOtherFields();
                e.adopt(i, "idTagInfo.");
                idTagInfo.parentIdTag = parent.value_or("");
                entry.idTagInfo = idTagInfo;
            }
            e.noOtherFields();
            in.adopt(e, "localAuthorizationList[" + std::to_string(index++) + "].");
            if (!in.ok()) {
                break;
            }
            entries.push_back(entry);
        }
    }
    if (!in.finish(errorCode, errorDescription)) {
        return false;
    }
    if (version < INT32_MIN || version > INT32_MAX) {
        errorCode = "PropertyConstraintViolation";
        errorDescription = "listVersion: out of range";
        return false;
    }
    UpdateStatus status = UpdateStatus::NotSupported;
    if (m_ocppConfig.localAuthListEnabled()) {
        unsigned int const sendMax = m_ocppConfig.sendLocalListMaxLength();
        if (sendMax != 0 && entries.size() > sendMax) {
            status = UpdateStatus::Failed;
        } else {
            status = m_localList.update(static_cast<int32_t>(version), type, entries,
                                        m_ocppConfig.localAuthListMaxLength());
        }
    }
    LOG_INFO("[ocpp] SendLocalList version {} ({}, {} entries): {}", version, toString(type), entries.size(),
             toString(status));
    response = {{"status", toString(status)}};
    return true;
}

} // namespace ocpp::chargepoint
