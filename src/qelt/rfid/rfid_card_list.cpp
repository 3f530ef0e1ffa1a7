// The station's card list behind the RFID manager, and card learning.

#include <cctype>
#include <string>

#include "log/logger.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/mask.h"

namespace qelt {
namespace rfid {

namespace {

uint32_t number(stl::ErrorE result) { return static_cast<uint32_t>(result); }

std::string lowerAscii(stl::String const& text)
{
    std::string out(text.c_str(), text.length());
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

} // namespace

stl::ErrorE RFIDManager::_cardAdd(RFIDCardData const& card, cp::InternalId& newId)
{
    if (card.uid.get().empty()) {
        // No reader reports an empty UID: such a card could never be tapped.
        LOG_WARN("RFID card without a UID refused");
        return stl::ErrorE::InvalidArgument;
    }
    if (m_cardCount >= kMaxCardCount) {
        LOG_ERROR("Cannot add new RFID card, max count reached: {}/{}", m_cardCount, kMaxCardCount);
        return stl::ErrorE::MaximumItemCountReached;
    }
    auto& database = QELTDatabase::instance();
    RFIDCardData existing;
    stl::ErrorE const lookup = database.getRFIDCardByUID(card.uid.get(), existing);
    if (lookup == stl::ErrorE::Ok) {
        // The card flow finds a card by its UID: a second row would never be the one it reads.
        LOG_WARN("RFID card [{}] is already in the list", stl::maskSecret(card.uid.get()));
        return stl::ErrorE::ItemAlreadyExists;
    }
    if (lookup != stl::ErrorE::NotFound) {
        LOG_ERROR("RFID card cannot be added {}", number(lookup));
        return lookup;
    }
    RFIDCardData copy = card;
    copy.sync_version.set(nextSyncVersion());
    stl::ErrorE const added = database.addRFIDCard(copy, newId);
    if (added != stl::ErrorE::Ok) {
        LOG_ERROR("RFID card cannot be added {}", number(added));
        return added;
    }
    ++m_cardCount;
    auto event = stl::makeUnique<RFIDCardAddedEvent>();
    event->card = copy;
    m_events.emit(stl::UniquePtr<stl::event::EventBase>(std::move(event)));
    return stl::ErrorE::Ok;
}

stl::ErrorE RFIDManager::cardDelete(stl::String const& uid)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto& database = QELTDatabase::instance();
    RFIDCardData card;
    stl::ErrorE const lookup = database.getRFIDCardByUID(uid, card);
    if (lookup == stl::ErrorE::NotFound) {
        LOG_WARN("RFID card [{}] is not in the list, nothing deleted", stl::maskSecret(uid));
        return stl::ErrorE::NotFound;
    }
    cp::InternalId const id = lookup == stl::ErrorE::Ok ? card.internal_id.get() : cp::InternalId();
    stl::ErrorE const deleted = database.deleteRFIDCard(uid);
    if (deleted != stl::ErrorE::Ok) {
        LOG_ERROR("RFID card \"{}\" cannot be deleted {}", stl::maskSecret(uid), number(deleted));
        return deleted;
    }
    if (id.isValid()) {
        addRfidCardTombstone(id);
    }
    cp::InternalId::release(id);
    if (m_cardCount > 0) {
        --m_cardCount;
    } else {
        LOG_WARN("RFID card count is already zero");
    }
    auto event = stl::makeUnique<RFIDCardDeletedEvent>();
    event->uid = uid;
    m_events.emit(stl::UniquePtr<stl::event::EventBase>(std::move(event)));
    return stl::ErrorE::Ok;
}

stl::ErrorE RFIDManager::cardEdit(stl::String const& uid, RFIDCardConfig const& config)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    RFIDCardConfig stamped = config;
    stamped.sync_version.set(nextSyncVersion());
    stl::ErrorE const edited = QELTDatabase::instance().editRFIDCard(uid, stamped);
    if (edited != stl::ErrorE::Ok) {
        LOG_ERROR("RFID card \"{}\" cannot be edited {}", stl::maskSecret(uid), number(edited));
    }
    return edited;
}

stl::ErrorE RFIDManager::cardGetByUID(stl::String const& uid, RFIDCardData& card)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return QELTDatabase::instance().getRFIDCardByUID(uid, card);
}

stl::ErrorE RFIDManager::cardSearchByName(stl::String const& text, uint64_t limit, std::vector<RFIDCardData>& out)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    std::string const needle = lowerAscii(text);
    std::vector<RFIDCardData> found;
    for (uint64_t offset = 0;; offset += kSearchPageSize) {
        std::vector<RFIDCardData> page;
        stl::ErrorE const listed = QELTDatabase::instance().getRFIDCardList(page, offset, kSearchPageSize);
        if (listed != stl::ErrorE::Ok) {
            return listed;
        }
        if (page.empty()) {
            break;
        }
        bool full = false;
        for (RFIDCardData const& card : page) {
            if (lowerAscii(card.name.get()).find(needle) == std::string::npos) {
                continue;
            }
            found.push_back(card);
            if (found.size() >= limit) {
                full = true;
                break;
            }
        }
        if (full) {
            break;
        }
    }
    out = std::move(found);
    return stl::ErrorE::Ok;
}

void RFIDManager::cardLoadStart()
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_cardLoadStatus = RFIDCardLoadStatusE::InProgress;
        m_cardLoadCountdown.reset();
        LOG_INFO("RFID card adding started/restarted, waiting for card...");
    }
    wake(); // the worker sleeps while no learning window is open
}

void RFIDManager::cardLoadStop()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_cardLoadStatus != RFIDCardLoadStatusE::InProgress) {
        LOG_WARN("RFID card adding is not in progress");
        return;
    }
    m_cardLoadStatus = RFIDCardLoadStatusE::Canceled;
    m_cardLoadCountdown.stop();
    LOG_INFO("RFID card adding canceled");
}

RFIDCardLoadStatus RFIDManager::cardLoadStatus() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    RFIDCardLoadStatus status(m_cardLoadCountdown);
    status.status = m_cardLoadStatus;
    status.uid = m_cardLoadUid;
    return status;
}

} // namespace rfid
} // namespace qelt
