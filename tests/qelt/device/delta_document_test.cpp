// The delta station cloud document: each change travels in exactly one delta, the settings
// section follows its trigger fields, telemetry rides along at most once a minute, and a delta that
// did not reach the cloud is given back without losing a change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "qelt/auth_timer.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"

namespace {

namespace em = stl::driver::energymeter;
using nlohmann::json;
using qelt::AuthTimer;
using qelt::AuthTimerManager;
using qelt::DeviceManager;
using qelt::cp::InternalId;

class DeltaDocument : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QELT_HOST_ROOT", "/nonexistent-qelt-host-root", 1);
        station.initConfig();
        ASSERT_TRUE(qelt::rfid::RFIDManager::instance().start());
        // the first delta carries the settings' initial marks; start from a quiet station
        json first;
        std::vector<uint64_t> ids;
        dm().getDeltaDataJSON(first, ids);
        dm().deltaDataAcknowledged();
    }
    void TearDown() override
    {
        qelt::rfid::RFIDManager::instance().stop();
        qelt::EnergymeterManager::instance().stop();
        unsetenv("QELT_HOST_ROOT");
    }

    static DeviceManager& dm() { return DeviceManager::instance(); }

    // The next delta; null when none was produced.
    static json delta()
    {
        json out;
        std::vector<uint64_t> ids;
        return dm().getDeltaDataJSON(out, ids) ? out : json();
    }
    static void setting(std::function<void(qelt::DeviceConfig&)> const& edit)
    {
        ASSERT_EQ(dm().deviceUpdate(edit, true), stl::ErrorE::Ok);
    }
    static InternalId addTimer(char const* name)
    {
        AuthTimer timer;
        timer.name.set(stl::String(name));
        timer.day_of_week = {1};
        InternalId id;
        EXPECT_EQ(AuthTimerManager::addAuthTimer(timer, id), stl::ErrorE::Ok);
        return id;
    }
    static void renameTimer(InternalId id, char const* name)
    {
        for (AuthTimer timer : AuthTimerManager::timerListCopy()) {
            if (timer.internal_id.get() == id) {
                timer.name.set(stl::String(name));
                ASSERT_EQ(AuthTimerManager::editAuthTimer(timer), stl::ErrorE::Ok);
            }
        }
    }
    static InternalId addCard(std::string const& uid)
    {
        qelt::rfid::RFIDCardData card;
        card.uid.set(stl::String(uid.c_str()));
        card.name.set(stl::String("card"));
        InternalId id;
        qelt::rfid::RFIDManager& rfid = qelt::rfid::RFIDManager::instance();
        stl::LockGuard<stl::Mutex> lock(rfid.mutex());
        EXPECT_EQ(rfid._cardAdd(card, id), stl::ErrorE::Ok);
        return id;
    }
    static std::set<uint32_t> cardIds(json const& doc)
    {
        std::set<uint32_t> ids;
        if (!doc.is_object()) {
            return ids;
        }
        for (json const& card : doc.value("rfid_cards", json::array())) {
            ids.insert(card["internal_id"].get<uint32_t>());
        }
        return ids;
    }

    qelt::test::TestClock clock{stl::time::Sec(1000), stl::time::Sec(1780315200)};
    qelt::test::ScratchStation station;
};

// With the clock standing and nothing changed there is nothing to send, and the output stays.
TEST_F(DeltaDocument, NothingChangedGivesNoDocument)
{
    json out = "untouched";
    std::vector<uint64_t> ids = {7};
    EXPECT_FALSE(dm().getDeltaDataJSON(out, ids));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(ids, std::vector<uint64_t>{7});
    // the run time moves with the clock and is carried alone
    clock.advance(stl::time::Sec(5));
    json const d = delta();
    ASSERT_TRUE(d.is_object());
    EXPECT_EQ(d["update_scope"], "delta");
    EXPECT_EQ(d["status"], json({{"runtime_s", 5}}));
    EXPECT_FALSE(d.contains("config"));
}

// Only the trigger fields bring the whole settings; the others alone bring none.
TEST_F(DeltaDocument, SettingsTriggerFields)
{
    struct Case {
        char const* field;
        std::function<void(qelt::DeviceConfig&)> edit;
        bool config;
    };
    Case const cases[] = {
        {"custom_name", [](qelt::DeviceConfig& c) { c.custom_name.set(stl::String("A")); }, true},
        {"location.city", [](qelt::DeviceConfig& c) { c.location.city.set(stl::String("Gdansk")); }, true},
        {"service_provider.email", [](qelt::DeviceConfig& c) { c.service_provider.email.set(stl::String("a@b.example")); }, true},
        {"nominal_voltage", [](qelt::DeviceConfig& c) { c.nominal_voltage.set(240.0f); }, true},
        {"disabled_reason", [](qelt::DeviceConfig& c) { c.disabled_reason.set(stl::String("works")); }, false},
        {"operator_name", [](qelt::DeviceConfig& c) { c.operator_name.set(stl::String("Other")); }, false},
        {"upstream_meter_id", [](qelt::DeviceConfig& c) { c.upstream_meter_id.set(9); }, false},
        {"restrict_charging_on_critical_temperature",
         [](qelt::DeviceConfig& c) { c.restrict_charging_on_critical_temperature.set(false); }, false},
    };
    for (Case const& c : cases) {
        setting(c.edit);
        json const d = delta();
        bool const hasConfig = d.is_object() && d.contains("config");
        EXPECT_EQ(hasConfig, c.config) << c.field;
        if (hasConfig) {
            EXPECT_TRUE(d["info"].contains("connector_charging_power_max_w")) << c.field;
            EXPECT_TRUE(d["config"].contains("electrical_parameters")) << c.field; // the whole wire form
        }
        json const next = delta();
        EXPECT_FALSE(next.is_object() && next.contains("config")) << c.field << ": sent twice";
    }
}

// A timer whose name alone changed is written once with its name only.
TEST_F(DeltaDocument, TimerChangeTravelsOnce)
{
    InternalId const id = addTimer("a");
    (void)delta(); // the new timer
    renameTimer(id, "b");
    json const d = delta();
    ASSERT_TRUE(d.contains("timers"));
    EXPECT_EQ(d["timers"], json::array({{{"internal_id", id.value()}, {"config", {{"name", "b"}}}}}));
    json const next = delta();
    EXPECT_FALSE(next.is_object() && next.contains("timers"));
}

// A meter's changed settings travel once, with only the changed keys.
TEST_F(DeltaDocument, MeterChangeTravelsOnce)
{
    qelt::EnergymeterSet meter;
    meter.manufacturer.set(em::ManufacturerE::Eastron);
    meter.model.set(em::ModelE::SDM630);
    meter.communication.set(em::ConnectionTypeE::ModbusRtuRS485);
    meter.usage.set(em::UsageE::EnetMonitor);
    ASSERT_EQ(qelt::EnergymeterManager::instance().set({meter}), stl::ErrorE::Ok);
    json const added = delta();
    ASSERT_TRUE(added.contains("energymeters"));
    EXPECT_TRUE(added.value("info", json::object()).contains("charging_strategy_support"));
    std::vector<qelt::EnergymeterSet> list;
    for (qelt::EnergymeterGet const& g : qelt::EnergymeterManager::instance().get()) {
        qelt::EnergymeterSet s;
        static_cast<qelt::EnergymeterConfig&>(s) = g;
        s.circuit_breaker_current_max_a.set(50);
        list.push_back(s);
    }
    ASSERT_EQ(qelt::EnergymeterManager::instance().set(list), stl::ErrorE::Ok);
    json const d = delta();
    ASSERT_TRUE(d.contains("energymeters"));
    EXPECT_EQ(d["energymeters"][0]["config"]["circuit_breaker_current_max_a"], 50);
    EXPECT_FALSE(d["energymeters"][0]["config"].contains("pulses_per_kwh"));
    json const next = delta();
    EXPECT_FALSE(next.is_object() && next.contains("energymeters"));
}

// A telemetry sample rides along at most once a minute; a delta of only a new sample is produced.
TEST_F(DeltaDocument, TelemetryAtMostOnceAMinute)
{
    setenv("QELT_HOST_ROOT", station.dir().c_str(), 1);
    std::filesystem::create_directories(station.dir() + "/proc");
    qelt::test::writeFile(station.dir() + "/proc/uptime", "99.0 1.0\n");
    clock.advance(stl::time::Sec(60)); // the start's delta sampled (nothing readable then)
    json const first = delta();
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["system"]["uptime_s"], 99u);
    setting([](qelt::DeviceConfig& c) { c.custom_name.set(stl::String("B")); });
    clock.advance(stl::time::Millis(59000));
    EXPECT_FALSE(delta().contains("system"));
    clock.advance(stl::time::Millis(1000));
    EXPECT_TRUE(delta().contains("system"));
}

// A delta that did not reach the cloud is given back: the next one carries its changes and the new
// ones, with the present values.
TEST_F(DeltaDocument, FailedSendLosesNothing)
{
    InternalId const timer = addTimer("t1");
    (void)delta();
    dm().deltaDataAcknowledged();

    setting([](qelt::DeviceConfig& c) { c.custom_name.set(stl::String("lost once")); });
    renameTimer(timer, "t2");
    json const failed = delta();
    ASSERT_TRUE(failed.contains("config"));
    dm().requeueDeltaData();

    setting([](qelt::DeviceConfig& c) { c.location.city.set(stl::String("Turku")); });
    json const second = delta();
    ASSERT_TRUE(second.contains("config"));
    EXPECT_EQ(second["config"]["custom_name"], "lost once");
    ASSERT_TRUE(second.contains("timers"));
    EXPECT_EQ(second["timers"][0]["config"]["name"], "t2");
    dm().deltaDataAcknowledged();
    json const third = delta();
    EXPECT_FALSE(third.is_object() && (third.contains("config") || third.contains("timers")));
}

// Cards stay pending until the cloud acknowledged the delta that carried them: at most 32 per
// delta, the rest in the next; a card used after it was read stays pending.
TEST_F(DeltaDocument, CardsLeaveThePendingSetOnAcknowledgement)
{
    std::set<uint32_t> all;
    for (int i = 0; i < 33; ++i) {
        all.insert(addCard("04AA" + std::to_string(1000 + i)).value());
    }
    json const first = delta();
    std::set<uint32_t> const firstCards = cardIds(first);
    EXPECT_EQ(firstCards.size(), 32u);
    dm().requeueDeltaData();
    EXPECT_EQ(cardIds(delta()), firstCards); // not acknowledged: the same cards again
    dm().deltaDataAcknowledged();
    json const second = delta();
    std::set<uint32_t> const secondCards = cardIds(second);
    ASSERT_EQ(secondCards.size(), 1u);
    EXPECT_EQ(all.count(*secondCards.begin()), 1u);
    EXPECT_EQ(firstCards.count(*secondCards.begin()), 0u);

    // used after the read and before the acknowledgement: its new use must travel too
    qelt::rfid::RFIDCardData used;
    ASSERT_EQ(qelt::rfid::RFIDManager::instance().cardGetByUID(stl::String("04AA1032"), used), stl::ErrorE::Ok);
    used.last_use_at.set(1780315300000);
    used.overall_energy.set(1234);
    ASSERT_EQ(qelt::QELTDatabase::instance().updateRFIDCard(used), stl::ErrorE::Ok);
    dm().deltaDataAcknowledged();
    json const third = delta();
    ASSERT_EQ(cardIds(third), secondCards);
    EXPECT_EQ(third["rfid_cards"][0]["status"]["total_energy_wh"], 1234u);
    EXPECT_EQ(third["rfid_cards"][0]["info"]["last_use_at_utc"], 1780315300);
    dm().deltaDataAcknowledged();
    EXPECT_TRUE(cardIds(delta()).empty());
}

// A card whose expiry is 0 is sent with "expires" false and a null expiry time.
TEST_F(DeltaDocument, CardWithoutExpiry)
{
    addCard("04BB01");
    json const d = delta();
    ASSERT_TRUE(d.contains("rfid_cards"));
    EXPECT_EQ(d["rfid_cards"][0]["config"]["expires"], false);
    EXPECT_TRUE(d["rfid_cards"][0]["config"]["expire_at_utc"].is_null());
    EXPECT_TRUE(d["rfid_cards"][0]["status"]["total_energy_wh"].is_number_unsigned());
}

// Deletion markers travel whole in every delta until they are acknowledged.
TEST_F(DeltaDocument, MarkersUntilAcknowledged)
{
    InternalId const timer = addTimer("gone");
    ASSERT_EQ(AuthTimerManager::deleteAuthTimer(timer), stl::ErrorE::Ok);
    json const a = delta();
    json const b = delta();
    ASSERT_TRUE(a.contains("timer_tombstones"));
    ASSERT_TRUE(b.is_object() && b.contains("timer_tombstones"));
    EXPECT_EQ(a["timer_tombstones"], b["timer_tombstones"]);
    dm().purgeTombstones();
    json const c = delta();
    EXPECT_FALSE(c.is_object() && c.contains("timer_tombstones"));
}

} // namespace
