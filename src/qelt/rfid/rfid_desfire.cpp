// DESFire cards: the queue for the cloud's verification, its verdicts and the APDU pass-through to
// the TWN4 reader.

#include <algorithm>
#include <utility>

#include "drivers/rfid/serial/elatec_twn4_serial.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/mask.h"

namespace qelt {
namespace rfid {

namespace {

uint32_t number(stl::ErrorE result) { return static_cast<uint32_t>(result); }

template <typename List>
std::size_t countOf(List const& list, stl::String const& uid)
{
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), uid));
}

std::size_t queuedCount(std::vector<RFIDManager::PendingVerification> const& queue, stl::String const& uid)
{
    return static_cast<std::size_t>(std::count_if(
        queue.begin(), queue.end(), [&uid](RFIDManager::PendingVerification const& entry) { return entry.uid == uid; }));
}

} // namespace

void RFIDManager::processDesfireCard(stl::String const& uid)
{
    stl::String const masked = stl::maskSecret(uid);
    bool enabled = false;
    bool queued = false;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        enabled = m_config.desfire_enabled;
        if (enabled && m_awaitingVerdict.size() >= kMaxPendingVerifications) {
            LOG_WARN("DESFire verification queue full ({} cards), refusing card [{}]", kMaxPendingVerifications,
                     masked);
        } else if (enabled) {
            LOG_INFO("DESFire card detected [{}], queuing for server authentication", masked);
            m_pendingVerifications.push_back(PendingVerification{uid, true});
            m_awaitingVerdict.push_back(uid);
            queued = true;
        }
    }
    if (!enabled) {
        LOG_INFO("DESFire disabled, falling back to local lookup for [{}]", masked);
        _dispatchProcessCard(uid, IdTokenTypeE::Iso14443);
        return;
    }
    if (!queued) {
        // The cloud is not taking cards: the same answer as an unreachable central system.
        _emitAndForwardToWS(stl::UniquePtr<stl::event::EventBase>(
            stl::makeUnique<RFIDCardRejectedEvent>(uid, stl::String("not_found"), std::vector<cp::InternalId>())));
        return;
    }
    auto pending = stl::makeUnique<RFIDCardPendingEvent>();
    pending->uid = uid;
    _emitAndForwardToWS(stl::UniquePtr<stl::event::EventBase>(std::move(pending)));
}

bool RFIDManager::getPendingServerVerification(PendingVerification& out)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_pendingVerifications.empty()) {
        return false;
    }
    out = m_pendingVerifications.front();
    m_pendingVerifications.erase(m_pendingVerifications.begin());
    return true;
}

void RFIDManager::requeuePendingVerification(PendingVerification const& entry)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    // Only a card taken from the queue comes back: the queue never holds more than waits for a verdict.
    if (queuedCount(m_pendingVerifications, entry.uid) >= countOf(m_awaitingVerdict, entry.uid)) {
        LOG_WARN("DESFire card [{}] was not taken from the queue, not requeued", stl::maskSecret(entry.uid));
        return;
    }
    m_pendingVerifications.insert(m_pendingVerifications.begin(), entry);
}

void RFIDManager::handleServerVerificationResult(stl::String const& uid, bool valid,
                                                 stl::Optional<unsigned long> energyCapWh,
                                                 cp::RegisteredCP::SessionPricing const& pricing)
{
    stl::String const masked = stl::maskSecret(uid);
    stl::UniquePtr<stl::event::EventBase> event;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        auto const awaiting = std::find(m_awaitingVerdict.begin(), m_awaitingVerdict.end(), uid);
        if (awaiting == m_awaitingVerdict.end()) {
            LOG_WARN("RFID DESFire: verdict for card [{}] that was never queued, ignored", masked);
            return;
        }
        m_awaitingVerdict.erase(awaiting);
        // A verdict that came before the card was taken settles that queue entry.
        if (queuedCount(m_pendingVerifications, uid) > countOf(m_awaitingVerdict, uid)) {
            auto const queued = std::find_if(m_pendingVerifications.begin(), m_pendingVerifications.end(),
                                             [&uid](PendingVerification const& entry) { return entry.uid == uid; });
            m_pendingVerifications.erase(queued);
        }

        if (!valid) {
            LOG_WARN("Server rejected RFID card for UID [{}]", masked);
            event = stl::UniquePtr<stl::event::EventBase>(stl::makeUnique<RFIDCardRejectedEvent>(
                uid, stl::String("server_rejected"), std::vector<cp::InternalId>()));
        } else {
            LOG_INFO("Server verified RFID card as valid for UID [{}]", masked);
            auto& core = cp::GeneralCPManager::instance();
            stl::ErrorE const result = core.authorizeSession(uid, cp::common::AuthorizedByE::RFID,
                                                             stl::Optional<cp::InternalId>(), false, nullptr);
            if (result == stl::ErrorE::Ok) {
                std::vector<cp::InternalId> ids = core.getCPsWithToken(uid, cp::common::AuthorizedByE::RFID);
                bool const overrides = energyCapWh.hasValue() || pricing.price_per_kwh.hasValue() ||
                                       pricing.fee_per_session.hasValue() || pricing.currency.hasValue();
                if (overrides) {
                    for (cp::InternalId const& id : ids) {
                        core.applySessionOverrides(id, energyCapWh, pricing);
                    }
                }
                auto accepted = stl::makeUnique<RFIDCardAcceptedEvent>();
                accepted->uid = uid;
                accepted->cp_internal_ids = std::move(ids);
                event = stl::UniquePtr<stl::event::EventBase>(std::move(accepted));
            } else {
                LOG_WARN("RFID DESFire: failed to authorize session (uid=[{}], err={})", masked, number(result));
                event = stl::UniquePtr<stl::event::EventBase>(stl::makeUnique<RFIDCardRejectedEvent>(
                    uid, stl::String("ambiguous_target"), std::vector<cp::InternalId>()));
            }
        }
    }
    _emitAndForwardToWS(std::move(event));
}

bool RFIDManager::exchangeAPDU(std::vector<uint8_t> const& apdu, std::vector<uint8_t>& response)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (auto const& reader : m_live.readers) {
        if (reader->manufacturer != stl::driver::rfid::ManufacturerE::Elatec) {
            continue;
        }
        auto* twn4 = dynamic_cast<stl::driver::rfid::ElatecTWN4_Serial*>(reader.get());
        if (twn4 != nullptr) {
            return twn4->protocol().exchangeAPDU(apdu, response);
        }
    }
    LOG_ERROR("No Elatec TWN4 reader available for APDU exchange");
    return false;
}

} // namespace rfid
} // namespace qelt
