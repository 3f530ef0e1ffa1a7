#pragma once
// The station's RFID authorization: the card readers built from the "rfid" section, the station's
// card list with card learning, the road of a tapped card into a charging session (station list,
// OCPP, DESFire verification by the cloud) and the RFID events.
//
//     auto& rfid = qelt::rfid::RFIDManager::instance();
//     rfid.start();                                   // station start: readers, worker "RFID-Manager"
//     rfid.subscribe(receiver, filter);               // the events of the manager's own source
//     rfid.configure(newConfig);                      // HTTP API: readers replaced
//     rfid.stop();                                    // station stop: the worker only
//
// Threads. Each reader reports on its own thread (a serial reader's worker, the RS485 bus worker,
// the caller of a virtual reader's simulateScan); the whole card flow runs on that thread. Several
// readers may run it at once. The worker only ends card learning after 20 s.
//
// Locks. The manager lock guards everything but the event source (which has its own lock). The
// card decision holds it and, inside it, calls the station database, the configuration manager and
// the charging-point core (manager lock before the core's main lock). It is released before the
// pending event, before an OCPP service is asked and before the ordinary grant, so a slow central
// system holds up only the reader that read the card. Readers are stopped and destroyed with the
// manager lock released, so a reader whose thread is delivering a card (and waits for the lock) can
// always be stopped; configure() calls are serialised by a lock of their own, taken before the
// manager lock.
//
// A reader is shared: a caller that looked up a virtual reader keeps it alive (with its callback
// context) after the readers were recreated, and so does a serial reader's worker that is still
// delivering a card when its stop times out; a reader that was taken out is offline and delivers
// nothing more after that delivery.

#include <cstdint>
#include <memory>
#include <vector>

#include "drivers/rfid/rfid_device_base.h"
#include "drivers/rfid/virtual_rfid_reader.h"
#include "qelt/cp/internal_id.h"
#include "qelt/cp/registered_cp.h"
#include "qelt/protocol/i_protocol_service.h"
#include "qelt/rfid/rfid_card_config.h"
#include "qelt/rfid/rfid_card_data.h"
#include "qelt/rfid/rfid_card_load_status.h"
#include "qelt/rfid/rfid_config.h"
#include "qelt/rfid/rfid_status.h"
#include "stl/error.h"
#include "stl/event/event_base.h"
#include "stl/event/event_channel.h"
#include "stl/event/event_filter.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/runnable.h"
#include "stl/string.h"
#include "stl/timer.h"

namespace stl::driver::rfid {
class ElatecTWN4_Serial;
} // namespace stl::driver::rfid

namespace qelt {
namespace rfid {

class RFIDManager
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, RFIDManager*), RFIDManager*> {
public:
    using IdTokenTypeE = protocol::IProtocolService::IdTokenTypeE;

    static constexpr uint64_t kMaxCardCount = 65535;
    static constexpr int64_t kCardLoadTimeMs = 20000; // learning waits this long for a card [ms]
    // A repeat of the same UID from the same reader is the same tap until the card has been away
    // for this long: the drivers report a card on every read (every 200 to 300 ms) [ms].
    static constexpr int64_t kRepeatHoldMs = 1000;
    // DESFire cards waiting for the cloud's verdict, queued or being verified.
    static constexpr std::size_t kMaxPendingVerifications = 32;
    static constexpr uint64_t kSearchPageSize = 1024; // cards read per database call of a search

    // The user pointer installed in a reader.
    struct ReaderCallbackContext {
        RFIDManager* manager = nullptr;
        cp::InternalId readerId; // the configuration entry the reader was created from
        // Repeat suppression, guarded by the manager lock.
        stl::String lastUid;
        int64_t lastSeenMs = 0; // [up-time ms]
        bool seen = false;
    };

    // The decision about one tap.
    struct ProcessCardOutcome {
        enum NextStepE : uint32_t { Finished = 0, Authorize = 1 };

        uint32_t nextStep = Finished;
        stl::UniquePtr<stl::event::EventBase> event; // emitted when finished; may be empty
        stl::String uid;
        IdTokenTypeE tokenType = IdTokenTypeE::Iso14443;
        bool localAllowed = false; // authorize from the station's list without asking OCPP
    };

    // A DESFire card waiting for the cloud.
    struct PendingVerification {
        stl::String uid; // without "DF:"
        bool desfire = true;
    };

    static RFIDManager& instance();
    // Stops the worker, then removes the readers.
    ~RFIDManager() override;

    RFIDManager(RFIDManager const&) = delete;
    RFIDManager& operator=(RFIDManager const&) = delete;

    // --- Lifecycle and configuration ------------------------------------------------------

    // Loads the "rfid" section (defaults saved when empty), counts the cards, creates the readers
    // and starts the worker. False when the worker already runs or the cards cannot be counted.
    bool start();
    // Replaces the configuration (new ids and sync versions where due, reader deletion markers),
    // saves it and recreates the readers.
    void configure(RFIDManagerConfig const& config);
    RFIDManagerConfig config() const;
    RFIDManagerStatus status() const;
    // Sets the simulated state of the virtual reader created from that entry; NotFound without one.
    stl::ErrorE setReaderSimulatedState(cp::InternalId const& readerId, stl::driver::rfid::RFIDConnectionStateE state);
    // The live virtual reader created from that entry, or null; looked up under the manager lock.
    // The caller may present cards (simulateScan) after the lock is released.
    std::shared_ptr<stl::driver::rfid::VirtualRFIDReader> virtualReader(cp::InternalId const& readerId) const;
    // The live Elatec TWN4 reader created from that entry, or null; looked up under the manager lock.
    // A firmware update runs on it after the lock is released: the reader's own port lock keeps its
    // polling off the port meanwhile, and every other reader goes on.
    std::shared_ptr<stl::driver::rfid::ElatecTWN4_Serial> twn4Reader(cp::InternalId const& readerId) const;
    // Subscribes a receiver to the manager's event source, under the manager lock. False when it is
    // already subscribed.
    bool subscribe(stl::event::channel::EventReceiver& receiver, stl::event::EventFilter filter = stl::event::EventFilter());

    // --- Card list and card learning ------------------------------------------------------

    // The manager lock, which callers of _cardAdd hold around the call.
    stl::Mutex& mutex() { return m_lock; }
    // With the manager lock held by the caller. InvalidArgument for an empty UID,
    // MaximumItemCountReached at 65535 cards, ItemAlreadyExists for a UID in the list; otherwise the
    // database's result.
    stl::ErrorE _cardAdd(RFIDCardData const& card, cp::InternalId& newId);
    // The cards in the list, with the manager lock held by the caller.
    uint64_t _cardCount() const { return m_cardCount; }
    // Name, expiry and suspension of the card with that UID, with a new sync version; a UID not in
    // the list changes nothing and is no error.
    stl::ErrorE cardEdit(stl::String const& uid, RFIDCardConfig const& config);
    // NotFound (nothing changed) for a UID not in the list.
    stl::ErrorE cardDelete(stl::String const& uid);
    stl::ErrorE cardGetByUID(stl::String const& uid, RFIDCardData& card);
    // The cards whose name contains the text (ASCII case folded), in list order, at most `limit`
    // (a limit of 0 gives at most one), from the whole list.
    stl::ErrorE cardSearchByName(stl::String const& text, uint64_t limit, std::vector<RFIDCardData>& out);
    // Starts or restarts learning: the next card tapped within 20 s is kept.
    void cardLoadStart();
    void cardLoadStop();
    RFIDCardLoadStatus cardLoadStatus() const;

    // --- DESFire verification by the cloud ------------------------------------------------

    // A DESFire card read by a reader (UID without "DF:"): queued for the cloud when DESFire
    // handling is on, else processed as an ordinary card.
    void processDesfireCard(stl::String const& uid);
    // Takes the oldest queued card; false when none.
    bool getPendingServerVerification(PendingVerification& out);
    // Puts the card back in front, to be taken next.
    void requeuePendingVerification(PendingVerification const& entry);
    // Applies the cloud's verdict for a queued card and emits the final event; a verdict for a UID
    // that was not queued is ignored.
    void handleServerVerificationResult(stl::String const& uid, bool valid, stl::Optional<unsigned long> energyCapWh,
                                        cp::RegisteredCP::SessionPricing const& pricing);
    // One APDU with the card in the field of the first TWN4 reader, under the manager lock.
    bool exchangeAPDU(std::vector<uint8_t> const& apdu, std::vector<uint8_t>& response);

private:
    struct LiveReaders {
        std::vector<std::shared_ptr<stl::driver::rfid::RFIDReaderBase>> readers;
        std::vector<std::shared_ptr<ReaderCallbackContext>> contexts;
    };

    RFIDManager();

    // With the manager lock held.
    stl::ErrorE initialize();
    stl::ErrorE _configLoad();
    stl::ErrorE _configSave() const;
    // Readers that could not be configured go to `failed`, to be destroyed without the lock.
    void _createReaders(LiveReaders& failed);
    // Takes the readers out of the lists (with the manager lock held) ...
    LiveReaders _takeReaders();
    // ... and stops and releases them (without it).
    static void _destroyReaders(LiveReaders& readers);

    static void worker(stl::RunnableBase::Params const* params, RFIDManager* self);
    void worker(stl::RunnableBase::Params const* params);

    // Reader callbacks, on the reader's thread; `user` is a ReaderCallbackContext.
    static void _cardReadCallback(stl::String const& uid, void* user);
    static void _cardRemoveCallback(void* user);
    static void _statusCallback(stl::driver::rfid::RFIDConnectionStateE state, void* user);

    // The card flow.
    // True for a repeat of the reader's last UID within kRepeatHoldMs of its last read.
    bool _repeatedRead(ReaderCallbackContext& context, stl::String const& text);
    void _dispatchProcessCard(stl::String const& token, IdTokenTypeE tokenType);
    ProcessCardOutcome _processCard(stl::String const& token, IdTokenTypeE tokenType); // manager lock held
    stl::UniquePtr<stl::event::EventBase> _authorizeViaOcpp(stl::String const& uid, IdTokenTypeE tokenType,
                                                            bool localAllowed);
    stl::UniquePtr<stl::event::EventBase> _grant(stl::String const& uid, stl::String const& label,
                                                 cp::common::AuthorizedByE source);
    void _removeInFlight(stl::String const& uid);
    // Local authorization unless OCPP is on with "ignore_offline_rfid_db" (manager lock held).
    static bool _localAuthorizationAllowed();

    // Emits on the manager's source and hands the card events (pending, accepted, rejected) to the
    // websocket clients.
    void _emitAndForwardToWS(stl::UniquePtr<stl::event::EventBase> event);

    mutable stl::Mutex m_lock{stl::String("RFIDManager")};
    // Serialises configure(): taken before the manager lock, never by the card flow.
    stl::Mutex m_reconfigureLock{stl::String("RFIDManager.reconfigure")};
    RFIDManagerConfig m_config;
    RFIDCardLoadStatusE m_cardLoadStatus = RFIDCardLoadStatusE::None;
    stl::String m_cardLoadUid;
    stl::timer::Countdown m_cardLoadCountdown;
    uint64_t m_cardCount = 0;
    stl::event::channel::EventSource m_events;
    std::vector<PendingVerification> m_pendingVerifications; // oldest first
    std::vector<stl::String> m_awaitingVerdict;               // queued or taken, no verdict yet
    std::vector<stl::String> m_inFlight;                      // UIDs whose authorization runs
    LiveReaders m_live;                                       // in configuration order
};

} // namespace rfid
} // namespace qelt
