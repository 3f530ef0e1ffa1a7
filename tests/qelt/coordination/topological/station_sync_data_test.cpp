// How a received data set maps onto this station's cards, timers and LED colours: what is added,
// changed and removed, and the record forms on the wire.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/topological/station_sync_data.h"

namespace {

using namespace qelt::coordination;
using qelt::test::str;

qelt::rfid::RFIDCardData card(std::string const& uid, std::string const& name, bool active = true)
{
    qelt::rfid::RFIDCardData data;
    data.uid.set(str(uid));
    data.name.set(str(name));
    data.added_at.set(1000);
    data.expire_at.set(2000);
    data.active.set(active);
    return data;
}

SyncRFIDCard synced(std::string const& uid, std::string const& name, bool active = true)
{
    return toSyncCard(card(uid, name, active));
}

std::vector<std::string> uids(std::vector<stl::String> const& list)
{
    std::vector<std::string> out;
    for (stl::String const& uid : list) {
        out.emplace_back(uid.c_str());
    }
    return out;
}

qelt::AuthTimer timer(uint32_t id, int64_t startMin, int64_t stopMin, std::vector<uint32_t> days, bool enable = true)
{
    qelt::AuthTimer t;
    t.internal_id.set(qelt::cp::InternalId(id));
    t.start_time = stl::time::Mins(startMin);
    t.stop_time = stl::time::Mins(stopMin);
    t.day_of_week = std::move(days);
    t.enable.set(enable);
    return t;
}

} // namespace

// A full set makes the list equal to the sender's; any other set only adds and changes. Entries
// without a UID and repeated UIDs are skipped.
TEST(StationSyncCards, Plan)
{
    std::vector<qelt::rfid::RFIDCardData> const local = {card("AA01", "Kept"), card("AA02", "Old name"),
                                                         card("AA03", "Gone")};
    std::vector<SyncRFIDCard> const received = {synced("AA01", "Kept"), synced("AA02", "New name"),
                                                synced("AA04", "New card", false), synced("", "No uid"),
                                                synced("AA04", "Repeated")};
    for (bool full : {true, false}) {
        CardSyncPlan const plan = planCardSync(local, received, full);
        ASSERT_EQ(plan.add.size(), 1u);
        EXPECT_STREQ(plan.add[0].uid.get().c_str(), "AA04");
        EXPECT_STREQ(plan.add[0].name.get().c_str(), "New card");
        EXPECT_FALSE(plan.add[0].active.get());
        EXPECT_EQ(plan.add[0].added_at.get(), 1000);
        EXPECT_EQ(plan.add[0].expire_at.get(), 2000);
        ASSERT_EQ(plan.edit.size(), 1u);
        EXPECT_STREQ(plan.edit[0].uid.c_str(), "AA02");
        EXPECT_STREQ(plan.edit[0].config.name.get().c_str(), "New name");
        EXPECT_EQ(plan.skipped, 2u);
        EXPECT_EQ(uids(plan.remove), full ? std::vector<std::string>{"AA03"} : std::vector<std::string>{});
    }
    // An empty full set empties the list; the same list changes nothing.
    EXPECT_EQ(planCardSync(local, {}, true).remove.size(), 3u);
    std::vector<SyncRFIDCard> same;
    for (auto const& c : local) {
        same.push_back(toSyncCard(c));
    }
    CardSyncPlan const none = planCardSync(local, same, true);
    EXPECT_TRUE(none.add.empty() && none.edit.empty() && none.remove.empty());
}

// Times beyond the signed range of the card store are clamped, not wrapped.
TEST(StationSyncCards, TimesOutsideTheStoreRange)
{
    SyncRFIDCard huge = synced("AB01", "x");
    huge.expire_at = UINT64_MAX;
    CardSyncPlan const plan = planCardSync({}, {huge}, false);
    ASSERT_EQ(plan.add.size(), 1u);
    EXPECT_EQ(plan.add[0].expire_at.get(), INT64_MAX);
    qelt::rfid::RFIDCardData negative = card("AB02", "y");
    negative.added_at.set(-5);
    EXPECT_EQ(toSyncCard(negative).added_at, 0u);
}

// Weekdays travel as bits 0 (Monday) to 6 (Sunday).
TEST(StationSyncTimers, DaysMask)
{
    EXPECT_EQ(timerDaysMask({0, 1, 2, 3, 4}), 0x1F);
    EXPECT_EQ(timerDaysMask({6, 6, 9}), 0x40);
    EXPECT_EQ(timerDaysFromMask(0x41), (std::vector<uint32_t>{0, 6}));
    EXPECT_TRUE(timerDaysFromMask(0).empty());
}

// The record form: hours and minutes of day, the days mask, the enable flag; out-of-range records
// are refused.
TEST(StationSyncTimers, RecordForm)
{
    SyncTimer const t = toSyncTimer(timer(12, 22 * 60 + 30, 6 * 60 + 5, {5, 6}, false));
    EXPECT_EQ(t.id, 12u);
    EXPECT_EQ(t.start_hour, 22u);
    EXPECT_EQ(t.start_minute, 30u);
    EXPECT_EQ(t.stop_hour, 6u);
    EXPECT_EQ(t.stop_minute, 5u);
    EXPECT_EQ(t.day_of_week, 0x60);
    EXPECT_FALSE(t.enable);
    qelt::AuthTimer back;
    ASSERT_TRUE(fromSyncTimer(t, back));
    EXPECT_EQ(stl::time::Mins(back.start_time).value(), 22 * 60 + 30);
    EXPECT_EQ(stl::time::Mins(back.stop_time).value(), 6 * 60 + 5);
    EXPECT_EQ(back.day_of_week, (std::vector<uint32_t>{5, 6}));
    EXPECT_FALSE(back.enable.get());

    struct Bad {
        uint32_t startHour, startMinute, stopHour, stopMinute;
        uint8_t days;
    };
    for (Bad const b : {Bad{24, 0, 1, 0, 1}, Bad{0, 60, 1, 0, 1}, Bad{0, 0, 24, 0, 1}, Bad{0, 0, 1, 60, 1},
                        Bad{0, 0, 1, 0, 0x80}}) {
        SyncTimer bad;
        bad.start_hour = b.startHour;
        bad.start_minute = b.startMinute;
        bad.stop_hour = b.stopHour;
        bad.stop_minute = b.stopMinute;
        bad.day_of_week = b.days;
        qelt::AuthTimer out;
        EXPECT_FALSE(fromSyncTimer(bad, out)) << b.startHour << ":" << b.startMinute << " days " << int(b.days);
    }
}

// Timers are matched by schedule and enable flag, not by id (each station draws its own ids);
// equal schedules are matched one to one.
TEST(StationSyncTimers, Plan)
{
    std::vector<qelt::AuthTimer> const local = {timer(1, 480, 1020, {0, 1}), timer(2, 480, 1020, {0, 1}),
                                                timer(3, 1320, 360, {5})};
    std::vector<SyncTimer> received = {toSyncTimer(timer(77, 480, 1020, {0, 1})),
                                       toSyncTimer(timer(78, 1320, 360, {5}, false)),
                                       toSyncTimer(timer(79, 0, 60, {6}))};
    SyncTimer outOfRange;
    outOfRange.start_hour = 25;
    received.push_back(outOfRange);
    for (bool full : {true, false}) {
        TimerSyncPlan const plan = planTimerSync(local, received, full);
        ASSERT_EQ(plan.add.size(), 2u);
        EXPECT_FALSE(plan.add[0].enable.get());
        EXPECT_EQ(stl::time::Mins(plan.add[1].start_time).value(), 0);
        EXPECT_EQ(plan.skipped, 1u);
        std::vector<uint32_t> removed;
        for (auto const& id : plan.remove) {
            removed.push_back(id.value());
        }
        EXPECT_EQ(removed, full ? (std::vector<uint32_t>{2, 3}) : std::vector<uint32_t>{});
    }
}

// LED colours travel by state name; unknown states are counted and skipped; brightness above
// 100 % is taken as 100 %.
TEST(StationSyncLeds, ColoursByStateName)
{
    EXPECT_STREQ(ledStateName(qelt::LEDColorE::AuthRequired).c_str(), "auth_required");
    EXPECT_STREQ(ledStateName(qelt::LEDColorE::InsufficientCurrent).c_str(), "insufficient_current");
    qelt::LEDColorE color;
    EXPECT_FALSE(ledColorFromStateName("led_color_charging", color));
    ASSERT_TRUE(ledColorFromStateName("charging", color));
    EXPECT_EQ(color, qelt::LEDColorE::Charging);

    qelt::LEDStripCommonConfig common;
    SyncLEDConfig const sent = toSyncLEDConfig(common);
    EXPECT_EQ(sent.colors.size(), qelt::kLEDColorCount);
    EXPECT_EQ(sent.brightness_max, 100);

    SyncLEDConfig received;
    received.colors.push_back({str("charging"), 1, 2, 3});
    received.colors.push_back({str("disco"), 9, 9, 9});
    received.brightness_max = 250;
    received.brightness_auto = false;
    EXPECT_EQ(applySyncLEDConfig(received, common), 1u);
    EXPECT_TRUE(common.pair(qelt::LEDColorE::Charging).color.get() == stl::color::RGB(1, 2, 3));
    EXPECT_TRUE(common.pair(qelt::LEDColorE::Init).color.get() == qelt::ledColorBuiltin(qelt::LEDColorE::Init));
    EXPECT_EQ(common.brightnessMax.get(), 100u);
    EXPECT_FALSE(common.brightnessAuto.get());
}
