#include "qelt/coordination/topological/station_sync_data.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "log/logger.h"
#include "qelt/coordination/topological/topological_sync_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/time.h"

// LED changes share the lock of the front panel's HTTP changes, so a colour received from a peer
// and an edit over the API never overwrite each other's read-modify-write.
#include "../../http/qelt_http_front_panel_common.h"

namespace qelt::coordination {

namespace {

constexpr char kLedColorPrefix[] = "led_color_";
constexpr uint8_t kAllDaysMask = 0x7F;
constexpr uint64_t kCardPageSize = rfid::RFIDManager::kSearchPageSize;

std::string key(stl::String const& text)
{
    return std::string(text.c_str(), text.length());
}

uint64_t unsignedTime(int64_t ms)
{
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

int64_t signedTime(uint64_t ms)
{
    return ms > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(ms);
}

int64_t minuteOfDay(stl::time::TimeValue const& time)
{
    return stl::time::Mins(time).value();
}

// What two timers are compared by: start and stop [min of day], days, enable.
std::tuple<int64_t, int64_t, uint8_t, bool> scheduleOf(AuthTimer const& timer)
{
    return {minuteOfDay(timer.start_time), minuteOfDay(timer.stop_time), timerDaysMask(timer.day_of_week),
            timer.enable.get()};
}

// The whole card list, page by page, under the RFID manager's lock.
bool readCardList(std::vector<rfid::RFIDCardData>& cards)
{
    rfid::RFIDManager& manager = rfid::RFIDManager::instance();
    stl::LockGuard<stl::Mutex> lock(manager.mutex());
    for (uint64_t offset = 0;; offset += kCardPageSize) {
        std::vector<rfid::RFIDCardData> page;
        stl::ErrorE const listed = QELTDatabase::instance().getRFIDCardList(page, offset, kCardPageSize);
        if (listed != stl::ErrorE::Ok) {
            LOG_WARN("Topological sync: RFID card list cannot be read ({})", static_cast<int>(listed));
            return false;
        }
        std::size_t const got = page.size();
        cards.insert(cards.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
        if (got < kCardPageSize) {
            return true;
        }
    }
}

std::vector<SyncRFIDCard> provideCards()
{
    std::vector<rfid::RFIDCardData> cards;
    (void)readCardList(cards);
    std::vector<SyncRFIDCard> synced;
    synced.reserve(cards.size());
    for (rfid::RFIDCardData const& card : cards) {
        synced.push_back(toSyncCard(card));
    }
    return synced;
}

bool applyCards(std::vector<SyncRFIDCard> const& received, bool fullSync)
{
    std::vector<rfid::RFIDCardData> local;
    if (!readCardList(local)) {
        return false;
    }
    CardSyncPlan const plan = planCardSync(local, received, fullSync);
    rfid::RFIDManager& manager = rfid::RFIDManager::instance();
    bool ok = true;
    std::size_t added = 0;
    for (rfid::RFIDCardData const& card : plan.add) {
        stl::ErrorE result;
        {
            cp::InternalId newId;
            stl::LockGuard<stl::Mutex> lock(manager.mutex());
            result = manager._cardAdd(card, newId);
        }
        if (result == stl::ErrorE::Ok) {
            ++added;
        } else if (result != stl::ErrorE::ItemAlreadyExists) { // added meanwhile by the station itself
            ok = false;
        }
    }
    for (CardEdit const& edit : plan.edit) {
        if (manager.cardEdit(edit.uid, edit.config) != stl::ErrorE::Ok) {
            ok = false;
        }
    }
    for (stl::String const& uid : plan.remove) {
        stl::ErrorE const result = manager.cardDelete(uid);
        if (result != stl::ErrorE::Ok && result != stl::ErrorE::NotFound) {
            ok = false;
        }
    }
    if (plan.skipped != 0) {
        LOG_WARN("Topological sync: {} received RFID cards without a UID or repeated were skipped", plan.skipped);
    }
    LOG_INFO("Topological sync: RFID cards {} added, {} changed, {} removed", added, plan.edit.size(),
             plan.remove.size());
    return ok;
}

SyncLEDConfig provideLedConfig()
{
    return toSyncLEDConfig(LEDStripManager::instance().get().common);
}

bool applyLedConfig(SyncLEDConfig const& received)
{
    LEDStripManager& leds = LEDStripManager::instance();
    stl::LockGuard<stl::Mutex> lock(http::front_panel::changeLock());
    LEDStripConfigGet const now = leds.get();
    LEDStripConfigSet change;
    change.strips = now.strips;
    change.common = now.common;
    std::size_t const unknown = applySyncLEDConfig(received, change.common);
    if (unknown != 0) {
        LOG_WARN("Topological sync: {} received LED colours of unknown states were skipped", unknown);
    }
    stl::ErrorE const result = leds.set(change);
    // A strip without a driver still takes the settings (they are saved): the colours are applied.
    if (result != stl::ErrorE::Ok && result != stl::ErrorE::DeviceNotAvailable) {
        LOG_WARN("Topological sync: LED configuration not applied ({})", static_cast<int>(result));
        return false;
    }
    return true;
}

std::vector<SyncTimer> provideTimers()
{
    std::vector<SyncTimer> synced;
    for (AuthTimer const& timer : AuthTimerManager::timerListCopy()) {
        synced.push_back(toSyncTimer(timer));
    }
    return synced;
}

bool applyTimers(std::vector<SyncTimer> const& received, bool fullSync)
{
    TimerSyncPlan plan = planTimerSync(AuthTimerManager::timerListCopy(), received, fullSync);
    bool ok = true;
    for (cp::InternalId const& id : plan.remove) {
        stl::ErrorE const result = AuthTimerManager::deleteAuthTimer(id);
        if (result != stl::ErrorE::Ok && result != stl::ErrorE::ItemDoesNotExist) {
            ok = false;
        }
    }
    for (AuthTimer& timer : plan.add) {
        cp::InternalId newId;
        if (AuthTimerManager::addAuthTimer(timer, newId) != stl::ErrorE::Ok) {
            ok = false;
        }
    }
    if (plan.skipped != 0) {
        LOG_WARN("Topological sync: {} received timers outside the clock or the week were skipped", plan.skipped);
    }
    LOG_INFO("Topological sync: timers {} added, {} removed", plan.add.size(), plan.remove.size());
    return ok;
}

} // namespace

void registerStationSyncData(TopologicalGroupSyncManager& manager)
{
    manager.registerRFIDCardsProvider(&provideCards);
    manager.registerRFIDCardsApplier(&applyCards);
    manager.registerLEDConfigProvider(&provideLedConfig);
    manager.registerLEDConfigApplier(&applyLedConfig);
    manager.registerTimersProvider(&provideTimers);
    manager.registerTimersApplier(&applyTimers);
}

SyncRFIDCard toSyncCard(rfid::RFIDCardData const& card)
{
    SyncRFIDCard synced;
    synced.uid = card.uid.get();
    synced.name = card.name.get();
    synced.added_at = unsignedTime(card.added_at.get());
    synced.expire_at = unsignedTime(card.expire_at.get());
    synced.active = card.active.get();
    synced.expires = card.expires.get();
    return synced;
}

CardSyncPlan planCardSync(std::vector<rfid::RFIDCardData> const& local, std::vector<SyncRFIDCard> const& received,
                          bool fullSync)
{
    std::map<std::string, rfid::RFIDCardData const*> byUid;
    for (rfid::RFIDCardData const& card : local) {
        byUid.emplace(key(card.uid.get()), &card);
    }
    CardSyncPlan plan;
    std::set<std::string> seen;
    for (SyncRFIDCard const& card : received) {
        std::string const uid = key(card.uid);
        if (uid.empty() || !seen.insert(uid).second) {
            ++plan.skipped;
            continue;
        }
        int64_t const expireAt = signedTime(card.expire_at);
        auto const found = byUid.find(uid);
        if (found == byUid.end()) {
            rfid::RFIDCardData added;
            added.uid.set(card.uid);
            added.name.set(card.name);
            added.added_at.set(signedTime(card.added_at));
            added.expire_at.set(expireAt);
            added.active.set(card.active);
            added.expires.set(card.expires);
            plan.add.push_back(added);
            continue;
        }
        rfid::RFIDCardData const& mine = *found->second;
        if (mine.name.get() == card.name && mine.expire_at.get() == expireAt && mine.expires.get() == card.expires &&
            mine.active.get() == card.active) {
            continue;
        }
        CardEdit edit;
        edit.uid = card.uid;
        edit.config.name.set(card.name);
        edit.config.expire_at.set(expireAt);
        edit.config.expires.set(card.expires);
        edit.config.active.set(card.active);
        plan.edit.push_back(edit);
    }
    if (fullSync) {
        for (auto const& [uid, card] : byUid) {
            if (seen.count(uid) == 0) {
                plan.remove.push_back(card->uid.get());
            }
        }
    }
    return plan;
}

uint8_t timerDaysMask(std::vector<uint32_t> const& days)
{
    uint8_t mask = 0;
    for (uint32_t day : days) {
        if (day <= 6) {
            mask = static_cast<uint8_t>(mask | (1u << day));
        }
    }
    return mask;
}

std::vector<uint32_t> timerDaysFromMask(uint8_t mask)
{
    std::vector<uint32_t> days;
    for (uint32_t day = 0; day <= 6; ++day) {
        if ((mask & (1u << day)) != 0) {
            days.push_back(day);
        }
    }
    return days;
}

SyncTimer toSyncTimer(AuthTimer const& timer)
{
    SyncTimer synced;
    synced.id = timer.internal_id.get().value();
    int64_t const start = std::max<int64_t>(0, minuteOfDay(timer.start_time));
    int64_t const stop = std::max<int64_t>(0, minuteOfDay(timer.stop_time));
    synced.start_hour = static_cast<uint32_t>(start / 60);
    synced.start_minute = static_cast<uint32_t>(start % 60);
    synced.stop_hour = static_cast<uint32_t>(stop / 60);
    synced.stop_minute = static_cast<uint32_t>(stop % 60);
    synced.day_of_week = timerDaysMask(timer.day_of_week);
    synced.enable = timer.enable.get();
    return synced;
}

bool fromSyncTimer(SyncTimer const& synced, AuthTimer& timer)
{
    if (synced.start_hour > 23 || synced.stop_hour > 23 || synced.start_minute > 59 || synced.stop_minute > 59 ||
        (synced.day_of_week & ~kAllDaysMask) != 0) {
        return false;
    }
    timer.start_time = stl::time::Mins(int64_t{synced.start_hour} * 60 + synced.start_minute);
    timer.stop_time = stl::time::Mins(int64_t{synced.stop_hour} * 60 + synced.stop_minute);
    timer.day_of_week = timerDaysFromMask(synced.day_of_week);
    timer.schedule_changed = true;
    timer.enable.set(synced.enable);
    return true;
}

TimerSyncPlan planTimerSync(std::vector<AuthTimer> const& local, std::vector<SyncTimer> const& received,
                            bool fullSync)
{
    TimerSyncPlan plan;
    std::vector<bool> matched(local.size(), false);
    for (SyncTimer const& synced : received) {
        AuthTimer timer;
        if (!fromSyncTimer(synced, timer)) {
            ++plan.skipped;
            continue;
        }
        auto const schedule = scheduleOf(timer);
        bool found = false;
        for (std::size_t i = 0; i < local.size(); ++i) {
            if (!matched[i] && scheduleOf(local[i]) == schedule) {
                matched[i] = true;
                found = true;
                break;
            }
        }
        if (!found) {
            plan.add.push_back(timer);
        }
    }
    if (fullSync) {
        for (std::size_t i = 0; i < local.size(); ++i) {
            if (!matched[i]) {
                plan.remove.push_back(local[i].internal_id.get());
            }
        }
    }
    return plan;
}

stl::String ledStateName(LEDColorE color)
{
    char const* const full = ledColorKey(color);
    std::size_t const prefix = std::strlen(kLedColorPrefix);
    if (std::strncmp(full, kLedColorPrefix, prefix) == 0) {
        return stl::String(full + prefix);
    }
    return stl::String(full);
}

bool ledColorFromStateName(stl::String const& name, LEDColorE& color)
{
    for (std::size_t i = 0; i < kLEDColorCount; ++i) {
        LEDColorE const candidate = static_cast<LEDColorE>(i);
        if (ledStateName(candidate) == name) {
            color = candidate;
            return true;
        }
    }
    return false;
}

SyncLEDConfig toSyncLEDConfig(LEDStripCommonConfig const& common)
{
    SyncLEDConfig synced;
    synced.brightness_max = static_cast<uint8_t>(std::min<unsigned int>(common.brightnessMax.get(), 100));
    synced.brightness_auto = common.brightnessAuto.get();
    for (std::size_t i = 0; i < kLEDColorCount; ++i) {
        LEDColorE const color = static_cast<LEDColorE>(i);
        stl::color::RGB const rgb = common.pair(color).color.get();
        SyncLEDColor entry;
        entry.state = ledStateName(color);
        entry.r = rgb.red;
        entry.g = rgb.green;
        entry.b = rgb.blue;
        synced.colors.push_back(entry);
    }
    return synced;
}

std::size_t applySyncLEDConfig(SyncLEDConfig const& received, LEDStripCommonConfig& common)
{
    std::size_t unknown = 0;
    for (SyncLEDColor const& entry : received.colors) {
        LEDColorE color;
        if (!ledColorFromStateName(entry.state, color)) {
            ++unknown;
            continue;
        }
        common.pair(color).color.set(stl::color::RGB(entry.r, entry.g, entry.b));
    }
    common.brightnessMax.set(std::min<unsigned int>(received.brightness_max, 100));
    common.brightnessAuto.set(received.brightness_auto);
    return unknown;
}

} // namespace qelt::coordination
