#pragma once
// The data sets this station shares with its topological group: its RFID card list, its LED state
// colours and brightness, and its authorization timers. Providers read them from the card list,
// the LED strip manager and the timer manager; appliers write a peer's set through the same
// managers' own operations.
//
// Device settings and display content are not taken from peers: no provider or applier is
// registered for them, so such sets are neither sent nor applied.
//
// The plan functions are pure: they compare the local set with a received one and say what to add,
// change and remove, so the rules are tested without the stores.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qelt/auth_timer.h"
#include "qelt/coordination/messages/topological_sync_messages.h"
#include "qelt/cp/internal_id.h"
#include "qelt/led/led_strip_config.h"
#include "qelt/rfid/rfid_card_config.h"
#include "qelt/rfid/rfid_card_data.h"
#include "stl/string.h"

namespace qelt::coordination {

class TopologicalGroupSyncManager;

// Registers the RFID card, LED colour and timer providers and appliers of this station.
void registerStationSyncData(TopologicalGroupSyncManager& manager);

// --- RFID cards --------------------------------------------------------------------------------

SyncRFIDCard toSyncCard(rfid::RFIDCardData const& card);

struct CardEdit {
    stl::String uid;
    rfid::RFIDCardConfig config;
};

struct CardSyncPlan {
    std::vector<rfid::RFIDCardData> add;
    std::vector<CardEdit> edit;        // name, expiry or suspension differ
    std::vector<stl::String> remove;   // only for a full set: local cards the sender has not
    std::size_t skipped = 0;           // received entries without a UID, or a repeated UID
};

// A full set makes the local list equal to the received one; any other set adds and changes only.
CardSyncPlan planCardSync(std::vector<rfid::RFIDCardData> const& local, std::vector<SyncRFIDCard> const& received,
                          bool fullSync);

// --- Authorization timers ----------------------------------------------------------------------

// Weekdays as a bit mask: bit d for day d (0 Monday .. 6 Sunday); days past 6 are left out.
uint8_t timerDaysMask(std::vector<uint32_t> const& days);
std::vector<uint32_t> timerDaysFromMask(uint8_t mask);

SyncTimer toSyncTimer(AuthTimer const& timer);
// False for hours past 23, minutes past 59 or a day mask with bits past Sunday.
bool fromSyncTimer(SyncTimer const& synced, AuthTimer& timer);

struct TimerSyncPlan {
    std::vector<AuthTimer> add;
    std::vector<cp::InternalId> remove; // only for a full set
    std::size_t skipped = 0;            // received entries outside the clock or the week
};

// Timers are matched by their schedule and enable flag (ids are drawn by each station itself); a
// full set makes the local list equal to the received one, any other set only adds.
TimerSyncPlan planTimerSync(std::vector<AuthTimer> const& local, std::vector<SyncTimer> const& received,
                            bool fullSync);

// --- LED colours -------------------------------------------------------------------------------

// The state name of a colour: its configuration key without "led_color_" ("auth_required").
stl::String ledStateName(LEDColorE color);
bool ledColorFromStateName(stl::String const& name, LEDColorE& color);

SyncLEDConfig toSyncLEDConfig(LEDStripCommonConfig const& common);
// Writes the received colours (by state name) and brightness into `common`; the number of
// colours whose state name this station does not know.
std::size_t applySyncLEDConfig(SyncLEDConfig const& received, LEDStripCommonConfig& common);

} // namespace qelt::coordination
