// Composition of OCPP 1.6 charging profiles, driven directly with times (no clock).

#include <gtest/gtest.h>

#include "ocpp/smartcharging/composite_schedule.h"

using namespace ocpp::types::ocpp16;
using ocpp::smartcharging::CompositeSchedule;
using ocpp::smartcharging::InstalledProfile;
using ocpp::smartcharging::LimitAt;
using ocpp::smartcharging::RunningTransaction;

namespace {

// 2026-03-09 00:00:00 UTC, a Monday.
constexpr int64_t kMidnight = 1773014400;

struct Period {
    int32_t start;
    float limit;
    int32_t phases = 0; // 0: none given
};

ChargingProfile makeProfile(int32_t id, ChargingProfilePurposeType purpose, uint32_t level, ChargingProfileKindType kind,
                            std::vector<Period> const& periods, ChargingRateUnitType unit = ChargingRateUnitType::A)
{
    ChargingProfile p;
    p.chargingProfileId = id;
    p.chargingProfilePurpose = purpose;
    p.stackLevel = level;
    p.chargingProfileKind = kind;
    p.chargingSchedule.chargingRateUnit = unit;
    for (auto const& period : periods) {
        ChargingSchedulePeriod sp;
        sp.startPeriod = period.start;
        sp.limit = period.limit;
        if (period.phases != 0) {
            sp.numberPhases = period.phases;
        }
        p.chargingSchedule.chargingSchedulePeriod.push_back(sp);
    }
    return p;
}

ocpp::types::DateTime at(int64_t sec) { return ocpp::types::DateTime(static_cast<std::time_t>(sec)); }

} // namespace

// One profile at an instant: the last period whose start has passed, within validity and the
// schedule's duration; recurring schedules repeat daily / weekly from their start, relative ones
// count from the transaction's start. The next change is where the answer may differ.
TEST(CompositeSchedule, OneProfileAtAnInstant)
{
    using K = ChargingProfileKindType;
    auto absolute = makeProfile(1, ChargingProfilePurposeType::TxDefaultProfile, 0, K::Absolute, {{0, 16}, {3600, 10}});
    absolute.chargingSchedule.startSchedule = at(kMidnight + 8 * 3600);
    absolute.chargingSchedule.duration = 7200;

    auto daily = makeProfile(2, ChargingProfilePurposeType::TxDefaultProfile, 0, K::Recurring, {{0, 6}, {1800, 20}});
    daily.recurrencyKind = RecurrencyKindType::Daily;
    daily.chargingSchedule.startSchedule = at(kMidnight + 22 * 3600);
    daily.chargingSchedule.duration = 3600;

    auto weekly = makeProfile(3, ChargingProfilePurposeType::TxDefaultProfile, 0, K::Recurring, {{0, 8}});
    weekly.recurrencyKind = RecurrencyKindType::Weekly;
    weekly.chargingSchedule.startSchedule = at(kMidnight);
    weekly.chargingSchedule.duration = 86400; // Mondays only

    auto relative = makeProfile(4, ChargingProfilePurposeType::TxProfile, 0, K::Relative, {{0, 32}, {600, 13}});

    auto valid = absolute;
    valid.validFrom = at(kMidnight + 8 * 3600 + 600);
    valid.validTo = at(kMidnight + 8 * 3600 + 1200);

    struct Case {
        char const* name;
        ChargingProfile const* profile;
        int64_t t;
        int64_t relativeStart;
        bool gives;
        float limit;
        int64_t next;
    } const cases[] = {
        {"absolute, before its start", &absolute, kMidnight + 7 * 3600, 0, false, 0, kMidnight + 8 * 3600},
        {"absolute, first period", &absolute, kMidnight + 8 * 3600, 0, true, 16, kMidnight + 9 * 3600},
        {"absolute, second period", &absolute, kMidnight + 9 * 3600 + 5, 0, true, 10, kMidnight + 10 * 3600},
        {"absolute, after its duration", &absolute, kMidnight + 10 * 3600, 0, false, 0, INT64_MAX},
        {"valid window, before", &valid, kMidnight + 8 * 3600, 0, false, 0, kMidnight + 8 * 3600 + 600},
        {"valid window, inside", &valid, kMidnight + 8 * 3600 + 700, 0, true, 16, kMidnight + 8 * 3600 + 1200},
        {"valid window, after", &valid, kMidnight + 8 * 3600 + 1200, 0, false, 0, INT64_MAX},
        {"daily, first evening", &daily, kMidnight + 22 * 3600 + 60, 0, true, 6, kMidnight + 22 * 3600 + 1800},
        {"daily, three days later", &daily, kMidnight + 3 * 86400 + 22 * 3600 + 1900, 0, true, 20,
         kMidnight + 3 * 86400 + 23 * 3600},
        {"daily, outside its hour", &daily, kMidnight + 86400 + 12 * 3600, 0, false, 0, kMidnight + 86400 + 22 * 3600},
        {"weekly, next Monday", &weekly, kMidnight + 7 * 86400 + 100, 0, true, 8, kMidnight + 8 * 86400},
        {"weekly, Tuesday", &weekly, kMidnight + 86400 + 100, 0, false, 0, kMidnight + 7 * 86400},
        {"relative, from the transaction start", &relative, kMidnight + 1000 + 599, kMidnight + 1000, true, 32,
         kMidnight + 1600},
        {"relative, second period", &relative, kMidnight + 1000 + 600, kMidnight + 1000, true, 13, INT64_MAX},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        float limit = -1;
        int32_t phases = 0;
        int64_t next = 0;
        EXPECT_EQ(ocpp::smartcharging::profileLimitAt(*c.profile, c.t, c.relativeStart, limit, phases, next), c.gives);
        if (c.gives) {
            EXPECT_FLOAT_EQ(limit, c.limit);
            EXPECT_EQ(phases, 3);
        }
        EXPECT_EQ(next, c.next);
    }
}

// P = U * I * phases: 11040 W at 230 V on 3 phases is 16 A, on 1 phase 48 A; without a voltage
// watts cannot become amperes.
TEST(CompositeSchedule, UnitConversion)
{
    float out = 0;
    ASSERT_TRUE(ocpp::smartcharging::convertLimit(11040, ChargingRateUnitType::W, ChargingRateUnitType::A, 3, 230, out));
    EXPECT_FLOAT_EQ(out, 16.0f);
    ASSERT_TRUE(ocpp::smartcharging::convertLimit(11040, ChargingRateUnitType::W, ChargingRateUnitType::A, 1, 230, out));
    EXPECT_FLOAT_EQ(out, 48.0f);
    ASSERT_TRUE(ocpp::smartcharging::convertLimit(10, ChargingRateUnitType::A, ChargingRateUnitType::W, 3, 230, out));
    EXPECT_FLOAT_EQ(out, 6900.0f);
    EXPECT_FALSE(ocpp::smartcharging::convertLimit(11040, ChargingRateUnitType::W, ChargingRateUnitType::A, 3, 0, out));
}

// Stack levels and purposes: the highest level that gives a limit wins (a lower one takes over
// when the higher one's schedule ends); a TxProfile of the running transaction wins over the
// defaults; a connector's own default overrules connector 0's; the charge point's maximum stands
// apart.
TEST(CompositeSchedule, StackLevelsAndPurposes)
{
    using P = ChargingProfilePurposeType;
    using K = ChargingProfileKindType;
    int64_t const t0 = kMidnight + 8 * 3600;
    std::vector<InstalledProfile> profiles;
    auto base = makeProfile(10, P::TxDefaultProfile, 0, K::Absolute, {{0, 20}});
    base.chargingSchedule.startSchedule = at(t0);
    auto high = makeProfile(11, P::TxDefaultProfile, 5, K::Absolute, {{0, 12}});
    high.chargingSchedule.startSchedule = at(t0);
    high.chargingSchedule.duration = 600;
    auto own = makeProfile(12, P::TxDefaultProfile, 0, K::Absolute, {{0, 18}});
    own.chargingSchedule.startSchedule = at(t0);
    auto cpMax = makeProfile(13, P::ChargePointMaxProfile, 0, K::Absolute, {{0, 11040, 3}}, ChargingRateUnitType::W);
    cpMax.chargingSchedule.startSchedule = at(t0);
    auto tx = makeProfile(14, P::TxProfile, 1, K::Relative, {{0, 6}});
    tx.transactionId = 77;
    profiles = {{0, base}, {0, high}, {2, own}, {0, cpMax}, {1, tx}};
    CompositeSchedule const composite(profiles, 230);

    RunningTransaction const none;
    RunningTransaction running;
    running.active = true;
    running.transactionId = 77;
    running.startUtcSec = t0;
    RunningTransaction other = running;
    other.transactionId = 78;

    struct Case {
        char const* name;
        unsigned int connector;
        RunningTransaction tx;
        int64_t t;
        float connectorLimit;
    } const cases[] = {
        {"higher stack level", 1, none, t0 + 10, 12},
        {"lower level after the higher ends", 1, none, t0 + 600, 20},
        {"the connector's own default", 2, none, t0 + 10, 18},
        {"TxProfile of the transaction", 1, running, t0 + 10, 6},
        {"TxProfile of another transaction", 1, other, t0 + 10, 12},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        LimitAt cp;
        LimitAt conn;
        composite.limitsAt(c.connector, c.tx, c.t, ChargingRateUnitType::A, cp, conn);
        ASSERT_TRUE(conn.present);
        EXPECT_FLOAT_EQ(conn.limit, c.connectorLimit);
        ASSERT_TRUE(cp.present);
        EXPECT_FLOAT_EQ(cp.limit, 16.0f); // 11040 W / (230 V * 3)
    }
    // Connector 0 has only the charge point's limit.
    LimitAt cp;
    LimitAt conn;
    composite.limitsAt(0, none, t0 + 10, ChargingRateUnitType::W, cp, conn);
    EXPECT_FALSE(conn.present);
    EXPECT_FLOAT_EQ(cp.limit, 11040.0f);
}

// The composite schedule is the smaller of both limits over time, with equal neighbours merged;
// a leading stretch without a limit moves its start, the next such stretch ends it.
TEST(CompositeSchedule, ComposeOverARange)
{
    using P = ChargingProfilePurposeType;
    using K = ChargingProfileKindType;
    int64_t const t0 = kMidnight + 8 * 3600;
    auto def = makeProfile(1, P::TxDefaultProfile, 0, K::Absolute, {{0, 20}, {600, 20}, {1200, 8}});
    def.chargingSchedule.startSchedule = at(t0 + 300);
    def.chargingSchedule.duration = 3000;
    auto cpMax = makeProfile(2, P::ChargePointMaxProfile, 0, K::Absolute, {{0, 16}, {900, 32}});
    cpMax.chargingSchedule.startSchedule = at(t0 + 300);
    cpMax.chargingSchedule.duration = 2000;
    std::vector<InstalledProfile> const profiles = {{0, def}, {0, cpMax}};
    CompositeSchedule const composite(profiles, 230);

    ChargingSchedule s;
    int64_t start = 0;
    ASSERT_TRUE(composite.compose(1, RunningTransaction(), t0, 7200, ChargingRateUnitType::A, 20, s, start));
    EXPECT_EQ(start, t0 + 300);
    // 16 (cp) until +900, 20 (default) until +1200, 8 afterwards; the default alone after the cp
    // profile ends at +2000; the schedule ends with the default at +3000.
    std::vector<std::pair<int32_t, float>> periods;
    for (auto const& p : s.chargingSchedulePeriod) {
        periods.emplace_back(p.startPeriod, p.limit);
    }
    EXPECT_EQ(periods, (std::vector<std::pair<int32_t, float>>{{0, 16}, {900, 20}, {1200, 8}}));
    ASSERT_TRUE(s.duration.has_value());
    EXPECT_EQ(*s.duration, 3000);

    // Cut to the range asked for, and at most the periods allowed.
    ASSERT_TRUE(composite.compose(1, RunningTransaction(), t0 + 300, 1000, ChargingRateUnitType::A, 20, s, start));
    EXPECT_EQ(*s.duration, 1000);
    EXPECT_EQ(s.chargingSchedulePeriod.size(), 2u);
    ASSERT_TRUE(composite.compose(1, RunningTransaction(), t0 + 300, 7200, ChargingRateUnitType::A, 1, s, start));
    EXPECT_EQ(s.chargingSchedulePeriod.size(), 1u);
    // Nothing limits after the profiles.
    EXPECT_FALSE(composite.compose(1, RunningTransaction(), t0 + 4000, 600, ChargingRateUnitType::A, 20, s, start));
}

// The station's own limitation counts as a further limit of the charge point: the smaller one
// wins at every instant, from the time asked for.
TEST(CompositeSchedule, LocalLimitation)
{
    int64_t const t0 = kMidnight + 8 * 3600;
    auto def = makeProfile(1, ChargingProfilePurposeType::TxDefaultProfile, 0, ChargingProfileKindType::Absolute,
                           {{0, 20}});
    def.chargingSchedule.startSchedule = at(t0);
    std::vector<InstalledProfile> const profiles = {{0, def}};
    CompositeSchedule composite(profiles, 230);
    ChargingSchedule local;
    local.chargingRateUnit = ChargingRateUnitType::A;
    local.chargingSchedulePeriod = {{0, 25, {}}, {600, 10, {}}};
    local.duration = 1200;
    composite.setLocalLimitation(local, t0);
    ChargingSchedule s;
    int64_t start = 0;
    ASSERT_TRUE(composite.compose(1, RunningTransaction(), t0, 3600, ChargingRateUnitType::A, 10, s, start));
    std::vector<std::pair<int32_t, float>> periods;
    for (auto const& p : s.chargingSchedulePeriod) {
        periods.emplace_back(p.startPeriod, p.limit);
    }
    EXPECT_EQ(periods, (std::vector<std::pair<int32_t, float>>{{0, 20}, {600, 10}, {1200, 20}}));
}
