// The road of a tapped card: routing, the decision under the manager lock, the authorization
// (station list or OCPP) without it, and the final event.

#include <algorithm>
#include <exception>
#include <utility>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/mask.h"
#include "stl/time.h"

namespace qelt {
namespace rfid {

namespace {

using cp::common::AuthorizedByE;
using protocol::IProtocolService;

uint32_t number(stl::ErrorE result) { return static_cast<uint32_t>(result); }

stl::UniquePtr<stl::event::EventBase> accepted(stl::String const& uid, std::vector<cp::InternalId> ids)
{
    auto event = stl::makeUnique<RFIDCardAcceptedEvent>();
    event->uid = uid;
    event->cp_internal_ids = std::move(ids);
    return stl::UniquePtr<stl::event::EventBase>(std::move(event));
}

stl::UniquePtr<stl::event::EventBase> rejected(stl::String const& uid, char const* reason)
{
    return stl::UniquePtr<stl::event::EventBase>(
        stl::makeUnique<RFIDCardRejectedEvent>(uid, stl::String(reason), std::vector<cp::InternalId>()));
}

// A charging point that holds the card: authorized, waiting for a car, or in a session.
struct Holder {
    cp::InternalId id;
    AuthorizedByE source;
};

// Whatever source the card was authorized under: with OCPP enabled every card session is an OCPP
// one, and the card that started it must still be able to stop it.
std::vector<Holder> holdersOf(stl::String const& token)
{
    std::vector<Holder> holders;
    if (token.empty()) {
        return holders;
    }
    auto& core = cp::GeneralCPManager::instance();
    std::vector<cp::InternalId> const ids = core.getIds();
    cp::GeneralCPManager::MainLock lock(core);
    for (cp::InternalId const& id : ids) {
        cp::RegisteredCP const* record = core.findCPNoLock(id);
        if (record != nullptr && record->status.token.get() == token &&
            (record->status.authorized.get() || record->status.auth_pending.get() || record->sessionActive)) {
            holders.push_back(Holder{id, record->authorizedBy});
        }
    }
    return holders;
}

// Removes the UID from the in-flight list when the authorization step ends by an exception.
class InFlightGuard {
public:
    InFlightGuard(stl::Mutex& lock, std::vector<stl::String>& list, stl::String const& uid)
        : m_lock(lock), m_list(list), m_uid(uid)
    {
    }
    ~InFlightGuard()
    {
        if (!m_armed) {
            return;
        }
        stl::LockGuard<stl::Mutex> guard(m_lock);
        auto const it = std::find(m_list.begin(), m_list.end(), m_uid);
        if (it != m_list.end()) {
            m_list.erase(it);
        }
    }
    void disarm() { m_armed = false; }

private:
    stl::Mutex& m_lock;
    std::vector<stl::String>& m_list;
    stl::String const& m_uid;
    bool m_armed = true;
};

} // namespace

void RFIDManager::_cardReadCallback(stl::String const& text, void* user)
{
    auto* context = static_cast<ReaderCallbackContext*>(user);
    if (context == nullptr) {
        return;
    }
    RFIDManager& self = *context->manager;
    try {
        if (self._repeatedRead(*context, text)) {
            return;
        }
        if (text.length() > 3 && stl::string::startsWith(text, "DF:")) {
            stl::String const uid = text.substr(3);
            LOG_INFO("DESFire card detected via TWN4, routing to server auth: [{}]", stl::maskSecret(uid));
            self.processDesfireCard(uid);
            return;
        }
        if (text.length() > 2 && stl::string::startsWith(text, "V:")) {
            self._dispatchProcessCard(text.substr(2), IdTokenTypeE::Iso15693);
            return;
        }
        self._dispatchProcessCard(text, IdTokenTypeE::Iso14443);
    } catch (std::exception const& e) {
        LOG_ERROR("RFID card [{}] could not be processed: {}", stl::maskSecret(text), e.what());
    } catch (...) {
        LOG_ERROR("RFID card [{}] could not be processed", stl::maskSecret(text));
    }
}

bool RFIDManager::_repeatedRead(ReaderCallbackContext& context, stl::String const& text)
{
    int64_t const now = stl::time::getUpTime().value();
    stl::LockGuard<stl::Mutex> lock(m_lock);
    bool const repeat = context.seen && context.lastUid == text && now - context.lastSeenMs < kRepeatHoldMs;
    context.seen = true;
    context.lastUid = text;
    context.lastSeenMs = now;
    if (repeat) {
        LOG_DEBUG("RFID card [{}] still at reader {}: same tap", stl::maskSecret(text), context.readerId.toString());
    }
    return repeat;
}

void RFIDManager::_dispatchProcessCard(stl::String const& token, IdTokenTypeE tokenType)
{
    ProcessCardOutcome outcome;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        outcome = _processCard(token, tokenType);
    }
    if (outcome.nextStep == ProcessCardOutcome::Finished) {
        _emitAndForwardToWS(std::move(outcome.event));
        return;
    }
    InFlightGuard guard(m_lock, m_inFlight, outcome.uid);
    auto pending = stl::makeUnique<RFIDCardPendingEvent>();
    pending->uid = outcome.uid;
    _emitAndForwardToWS(stl::UniquePtr<stl::event::EventBase>(std::move(pending)));
    stl::UniquePtr<stl::event::EventBase> result = _authorizeViaOcpp(outcome.uid, outcome.tokenType, outcome.localAllowed);
    guard.disarm();
    _emitAndForwardToWS(std::move(result));
}

RFIDManager::ProcessCardOutcome RFIDManager::_processCard(stl::String const& token, IdTokenTypeE tokenType)
{
    ProcessCardOutcome outcome;
    outcome.uid = token;
    outcome.tokenType = tokenType;
    stl::String const masked = stl::maskSecret(token);

    if (m_cardLoadStatus == RFIDCardLoadStatusE::InProgress) {
        m_cardLoadUid = token;
        m_cardLoadStatus = RFIDCardLoadStatusE::Successful;
        m_cardLoadCountdown.stop();
        LOG_INFO("RFID card loaded successfully");
        return outcome;
    }

    bool valid = false;
    bool exists = false;
    stl::ErrorE const validated = QELTDatabase::instance().validateRFIDCard(token, valid, exists);
    if (validated != stl::ErrorE::Ok) {
        LOG_ERROR("RFID card cannot be validated {}", number(validated));
        LOG_ERROR("RFID card cannot be validated for UID [{}]", masked);
        return outcome;
    }

    auto& core = cp::GeneralCPManager::instance();
    std::vector<Holder> const holders = holdersOf(token);
    if (!holders.empty()) {
        LOG_INFO("RFID card already active \u2014 deauthorizing session for UID [{}]", masked);
        std::vector<cp::InternalId> ids;
        std::vector<AuthorizedByE> sources;
        for (Holder const& holder : holders) {
            ids.push_back(holder.id);
            if (std::find(sources.begin(), sources.end(), holder.source) == sources.end()) {
                sources.push_back(holder.source);
            }
        }
        for (AuthorizedByE source : sources) {
            core.deauthorize(token, source);
        }
        core.showRfidAcceptedEffect(ids);
        outcome.event = accepted(token, std::move(ids));
        return outcome;
    }

    bool const inFlight = std::find(m_inFlight.begin(), m_inFlight.end(), token) != m_inFlight.end();
    if (!exists) {
        if (inFlight) {
            LOG_INFO("RFID OCPP authorize already in flight for UID [{}] \u2014 ignoring re-tap", masked);
            return outcome;
        }
        m_inFlight.push_back(token);
        outcome.nextStep = ProcessCardOutcome::Authorize;
        outcome.localAllowed = false;
        return outcome;
    }

    if (!valid) {
        char const* reason = "deactivated";
        RFIDCardData card;
        if (QELTDatabase::instance().getRFIDCardByUID(token, card) == stl::ErrorE::Ok) {
            int64_t const now = stl::time::getUTCTimestamp().value();
            int64_t const expireAt = card.expire_at.get();
            if (card.expires.get() && expireAt >= 1 && expireAt <= now) {
                reason = "expired";
            }
            if (!card.active.get()) {
                reason = "deactivated";
            }
        }
        LOG_WARN("RFID card found but not valid ({})", reason);
        core.showRfidRejectedEffect();
        outcome.event = rejected(token, reason);
        return outcome;
    }

    if (inFlight) {
        LOG_INFO("RFID OCPP authorize already in flight for UID [{}] \u2014 ignoring re-tap", masked);
        return outcome;
    }
    m_inFlight.push_back(token);
    outcome.nextStep = ProcessCardOutcome::Authorize;
    outcome.localAllowed = _localAuthorizationAllowed();
    return outcome;
}

bool RFIDManager::_localAuthorizationAllowed()
{
    try {
        nlohmann::json const protocols = ConfigManager::instance().getSection(stl::String("protocols"));
        if (protocols.is_object() && protocols.contains("ocpp")) {
            nlohmann::json const& ocpp = protocols.at("ocpp");
            bool const enabled = ocpp.value("enabled", false);
            bool const ignoreOfflineDb = ocpp.value("ignore_offline_rfid_db", true);
            return !(enabled && ignoreOfflineDb);
        }
    } catch (...) {
        // An unreadable section leaves the station's own list in charge.
    }
    return true;
}

void RFIDManager::_removeInFlight(stl::String const& uid)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto const it = std::find(m_inFlight.begin(), m_inFlight.end(), uid);
    if (it != m_inFlight.end()) {
        m_inFlight.erase(it);
    }
}

stl::UniquePtr<stl::event::EventBase> RFIDManager::_authorizeViaOcpp(stl::String const& uid, IdTokenTypeE tokenType,
                                                                     bool localAllowed)
{
    if (localAllowed) {
        _removeInFlight(uid);
        return _grant(uid, stl::String("local DB (operator-curated)"), AuthorizedByE::RFID);
    }
    auto& proxies = protocol::ProtocolProxyManager::instance();
    IProtocolService* service = proxies.getService(protocol::ProtocolTypeE::Ocpp16);
    if (service == nullptr || !service->running()) {
        service = proxies.getService(protocol::ProtocolTypeE::Ocpp201);
    }
    IProtocolService::AuthorizeResultE result = IProtocolService::AuthorizeResultE::NotSupported;
    if (service != nullptr && service->running()) {
        result = service->authorizeIdTag(uid, tokenType);
    }
    _removeInFlight(uid);

    stl::String const masked = stl::maskSecret(uid);
    switch (result) {
    case IProtocolService::AuthorizeResultE::Accepted:
        return _grant(uid, service->name(), AuthorizedByE::OCPP);
    case IProtocolService::AuthorizeResultE::Rejected:
        LOG_WARN("RFID UID [{}] not in local DB and rejected by {} \u2014 denying", masked, service->name());
        cp::GeneralCPManager::instance().showRfidRejectedEffect();
        return rejected(uid, "server_rejected");
    default:
        LOG_WARN("RFID UID [{}] not in local DB and CSMS unreachable \u2014 denying", masked);
        cp::GeneralCPManager::instance().showRfidRejectedEffect();
        return rejected(uid, "not_found");
    }
}

stl::UniquePtr<stl::event::EventBase> RFIDManager::_grant(stl::String const& uid, stl::String const& label,
                                                          AuthorizedByE source)
{
    stl::String const masked = stl::maskSecret(uid);
    LOG_INFO("RFID UID [{}] authorized by {} \u2014 granting session", masked, label);
    auto& core = cp::GeneralCPManager::instance();
    stl::ErrorE const result = core.authorizeSession(uid, source, stl::Optional<cp::InternalId>(), false, nullptr);
    if (result == stl::ErrorE::Ok) {
        std::vector<cp::InternalId> ids = core.getCPsWithToken(uid, source);
        core.showRfidAcceptedEffect(ids);
        return accepted(uid, std::move(ids));
    }
    LOG_WARN("RFID UID [{}] refused by CP manager ({})", masked, number(result));
    core.showRfidRejectedEffect();
    return rejected(uid, "ambiguous_target");
}

} // namespace rfid
} // namespace qelt
