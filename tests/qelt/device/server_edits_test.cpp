// Edits of the station from the operator's cloud service: settings, log level, the write-through to
// the grid meter and timer edits and deletions, on a scratch station with its real database.

#include <gtest/gtest.h>

#include "log/logger.h"
#include "qelt/auth_timer.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"

namespace {

namespace em = stl::driver::energymeter;
using nlohmann::json;
using qelt::AuthTimer;
using qelt::AuthTimerManager;
using qelt::DeviceManager;
using qelt::cp::InternalId;

class ServerEdits : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }
    void TearDown() override { qelt::EnergymeterManager::instance().stop(); }

    static DeviceManager& dm() { return DeviceManager::instance(); }

    InternalId addTimer(char const* name)
    {
        AuthTimer timer;
        timer.name.set(stl::String(name));
        timer.start_time = stl::time::Mins(60);
        timer.stop_time = stl::time::Mins(120);
        timer.day_of_week = {1, 2};
        InternalId id;
        EXPECT_EQ(AuthTimerManager::addAuthTimer(timer, id), stl::ErrorE::Ok);
        return id;
    }
    static stl::Optional<AuthTimer> timer(InternalId id)
    {
        for (AuthTimer const& t : AuthTimerManager::timerListCopy()) {
            if (t.internal_id.get() == id) {
                return t;
            }
        }
        return {};
    }
    static void gridMeter()
    {
        qelt::EnergymeterSet meter;
        meter.manufacturer.set(em::ManufacturerE::Eastron);
        meter.model.set(em::ModelE::SDM630);
        meter.communication.set(em::ConnectionTypeE::ModbusRtuRS485);
        meter.usage.set(em::UsageE::EnetMonitor);
        meter.circuit_breaker_current_max_a.set(40);
        meter.phase_count.set(1);
        ASSERT_EQ(qelt::EnergymeterManager::instance().set({meter}), stl::ErrorE::Ok);
    }

    qelt::test::ScratchStation station;
};

// An empty document changes nothing; an empty "config" stamps and saves the settings unchanged.
TEST_F(ServerEdits, EmptyEdits)
{
    uint64_t const before = dm().syncVersion();
    EXPECT_EQ(dm().applyDataJSON(json::object()), stl::ErrorE::Ok);
    EXPECT_EQ(dm().syncVersion(), before);
    EXPECT_EQ(dm().applyDataJSON({{"config", json::object()}}), stl::ErrorE::Ok);
    EXPECT_EQ(dm().syncVersion(), before + 1);
    EXPECT_EQ(dm().deviceGet().config.custom_name.get(), stl::String("QELT charger"));
}

// Settings in either shape change only the keys present and travel back with a new version.
TEST_F(ServerEdits, SettingsInBothShapes)
{
    EXPECT_EQ(dm().applyDataJSON({{"config", {{"custom_name", "Depot 9"}, {"charging", {{"auto_authorize", true}}}}}}),
              stl::ErrorE::Ok);
    qelt::DeviceConfig const c = dm().deviceGet().config;
    EXPECT_EQ(c.custom_name.get(), stl::String("Depot 9"));
    EXPECT_TRUE(c.auto_authorize.get());
    EXPECT_EQ(c.charger_circuit_breaker_current_max.get(), 32u);
    json const onDisk = json::parse(qelt::test::readFile(station.path("config.json")))["device"];
    EXPECT_EQ(onDisk["custom_name"], "Depot 9");
}

// The log level is taken only from "config"."log"."log_level_max": names in either case, unknown
// names as Info, numbers as the level's value; directly under "config" it changes nothing.
TEST_F(ServerEdits, LogLevel)
{
    struct Case {
        json config;
        logging::LvlE level;
    };
    Case const cases[] = {
        {{{"log", {{"log_level_max", "Warning"}}}}, logging::LvlE::Warning},
        {{{"log", {{"log_level_max", "error"}}}}, logging::LvlE::Error},
        {{{"log", {{"log_level_max", "chatty"}}}}, logging::LvlE::Info},
        {{{"log", {{"log_level_max", 6}}}}, logging::LvlE::Error},
        {{{"log", {{"log_level_max", 1}}}}, logging::LvlE::Debug},
        {{{"log_level_max", "error"}}, logging::LvlE::Debug}, // the wire form's key: no change
    };
    for (Case const& c : cases) {
        EXPECT_EQ(dm().applyDataJSON({{"config", c.config}}), stl::ErrorE::Ok) << c.config.dump();
        EXPECT_EQ(logging::log.load(), c.level) << c.config.dump();
    }
    json const onDisk = json::parse(qelt::test::readFile(station.path("config.json")))["device"];
    EXPECT_EQ(onDisk["log_level_max"], "debug");
}

// A value of the wrong type refuses the whole document: nothing of it is applied, no exception
// leaves, and the caller sees the failure.
TEST_F(ServerEdits, WrongTypesApplyNothing)
{
    InternalId const id = addTimer("morning");
    std::string const timerId = std::to_string(id.value());
    std::string const edit = R"({"config": {"custom_name": "X"}, "timer": [{"internal_id": )" + timerId;
    std::vector<json> const bad = {
        json::parse(R"({"config": {"custom_name": "X", "log": {"log_level_max": true}}})"),
        json::parse(R"({"config": {"custom_name": "X", "log": {"log_level_max": 42}}})"),
        json::parse(R"({"config": {"custom_name": "X"}, "timer": "all"})"),
        json::parse(edit + R"(, "action": "2"}]})"),
        json::parse(edit + R"(, "config": {"enable": "yes"}}]})"),
        json::parse(edit + R"(, "config": {"start_time_min": "60"}}]})"),
        json::parse(edit + R"(, "config": {"start_time_min": 90.5}}]})"),
        json::parse(R"({"config": {"custom_name": "X", "log": {"log_level_max": 6.5}}})"),
        json::parse(R"({"config": {"custom_name": "X", "log": {"log_level_max": 10.0}}})"),
        json::parse(edit + R"(, "config": {"day_of_week": [1, -3]}}]})"),
        json::parse(edit + R"(, "config": {"day_of_week": 3}}]})"),
    };
    uint64_t const before = dm().syncVersion();
    for (json const& document : bad) {
        EXPECT_EQ(dm().applyDataJSON(document), stl::ErrorE::ParserError) << document.dump();
        EXPECT_EQ(dm().deviceGet().config.custom_name.get(), stl::String("QELT charger")) << document.dump();
        EXPECT_EQ(logging::log.load(), logging::LvlE::Debug) << document.dump();
        ASSERT_TRUE(timer(id).hasValue()) << document.dump();
        EXPECT_TRUE(timer(id).value().enable.get());
        EXPECT_EQ(stl::time::Mins(timer(id).value().start_time).value(), 60);
        EXPECT_EQ(timer(id).value().day_of_week, (std::vector<uint32_t>{1, 2}));
    }
    EXPECT_EQ(dm().syncVersion(), before);
}

// A timer's start and stop are minutes of the day, 0 to 1439, as the cloud's timer commands demand:
// any other minute refuses the whole document (nothing of it applied) instead of being wrapped into
// the day; the first and the last minute of the day are taken.
TEST_F(ServerEdits, TimerMinutesOutsideTheDayApplyNothing)
{
    InternalId const id = addTimer("morning");
    std::string const edit = R"({"config": {"custom_name": "X"}, "timer": [{"internal_id": )" +
                             std::to_string(id.value()) + R"(, "config": {)";
    char const* const outside[] = {
        R"("start_time_min": -1)",   R"("stop_time_min": -1)",    R"("start_time_min": 1440)",
        R"("stop_time_min": 1440.0)", R"("start_time_min": 18446744073709551615)",
        R"("start_time_min": 0, "stop_time_min": -1440)",
    };
    uint64_t const before = dm().syncVersion();
    for (char const* minutes : outside) {
        json const document = json::parse(edit + minutes + R"(, "enable": false}}]})");
        EXPECT_EQ(dm().applyDataJSON(document), stl::ErrorE::InvalidArgument) << document.dump();
        EXPECT_EQ(dm().deviceGet().config.custom_name.get(), stl::String("QELT charger")) << document.dump();
        ASSERT_TRUE(timer(id).hasValue()) << document.dump();
        EXPECT_TRUE(timer(id).value().enable.get()) << document.dump();
        EXPECT_EQ(stl::time::Mins(timer(id).value().start_time).value(), 60) << document.dump();
        EXPECT_EQ(stl::time::Mins(timer(id).value().stop_time).value(), 120) << document.dump();
    }
    EXPECT_EQ(dm().syncVersion(), before);

    ASSERT_EQ(dm().applyDataJSON(json::parse(edit + R"("start_time_min": 0, "stop_time_min": 1439}}]})")),
              stl::ErrorE::Ok);
    EXPECT_EQ(stl::time::Mins(timer(id).value().start_time).value(), 0);
    EXPECT_EQ(stl::time::Mins(timer(id).value().stop_time).value(), 1439);
}

// Whole numbers written as floats (as tools and scripts write them) are the same numbers: the level,
// the timer's minutes and its action apply as their integers do.
TEST_F(ServerEdits, WholeNumbersWrittenAsFloats)
{
    InternalId const edited = addTimer("morning");
    InternalId const deleted = addTimer("evening");
    json const document = json::parse(R"({"config": {"log": {"log_level_max": 6.0}}, "timer": [{"internal_id": )" +
                                      std::to_string(edited.value()) +
                                      R"(, "action": 1.0, "config": {"start_time_min": 90.0, "stop_time_min": 600.0}},
                                         {"internal_id": )" +
                                      std::to_string(deleted.value()) + R"(, "action": 2.0}]})");
    ASSERT_EQ(dm().applyDataJSON(document), stl::ErrorE::Ok);
    EXPECT_EQ(logging::log.load(), logging::LvlE::Error);
    ASSERT_TRUE(timer(edited).hasValue());
    EXPECT_EQ(stl::time::Mins(timer(edited).value().start_time).value(), 90);
    EXPECT_EQ(stl::time::Mins(timer(edited).value().stop_time).value(), 600);
    EXPECT_FALSE(timer(deleted).hasValue());
}

// The breaker and phase keys, at the top or under "electrical_parameters", are written through to
// the grid meter; other keys leave it alone.
TEST_F(ServerEdits, GridMeterWriteThrough)
{
    gridMeter();
    auto meter = [] { return qelt::EnergymeterManager::instance().get().at(0); };
    ASSERT_EQ(dm().applyDataJSON({{"config", {{"custom_name", "Y"}}}}), stl::ErrorE::Ok);
    EXPECT_EQ(meter().phase_count.get(), 1u);
    EXPECT_EQ(meter().circuit_breaker_current_max_a.get(), 40u);

    ASSERT_EQ(dm().applyDataJSON({{"config", {{"input_phase_count", 3}}}}), stl::ErrorE::Ok);
    EXPECT_EQ(dm().deviceGet().config.input_phase_count.get(), 3u);
    EXPECT_EQ(meter().phase_count.get(), 3u);
    EXPECT_EQ(meter().circuit_breaker_current_max_a.get(), 40u);

    ASSERT_EQ(dm().applyDataJSON({{"config", {{"electrical_parameters", {{"main_circuit_breaker_current_max_a", 25}}}}}}),
              stl::ErrorE::Ok);
    EXPECT_EQ(dm().deviceGet().config.main_circuit_breaker_current_max.get(), 25u);
    EXPECT_EQ(meter().circuit_breaker_current_max_a.get(), 25u);
    json const saved = json::parse(qelt::test::readFile(station.path("config.json")))["energymeters"];
    EXPECT_EQ(saved.at(0)["circuit_breaker_current_max_a"], 25);
}

// Without a grid meter only the station settings change.
TEST_F(ServerEdits, NoGridMeterNoWriteThrough)
{
    qelt::test::LogCapture log;
    ASSERT_EQ(dm().applyDataJSON({{"config", {{"input_phase_count", 3}}}}), stl::ErrorE::Ok);
    EXPECT_EQ(dm().deviceGet().config.input_phase_count.get(), 3u);
    EXPECT_TRUE(qelt::EnergymeterManager::instance().get().empty());
    EXPECT_FALSE(log.has("Failed to write legacy breaker/phase"));
}

// Timer edits: fields change on the stored timer with a new version; an unknown id creates
// nothing and is not registered; action 2 deletes even with a "config"; "day_of_week": [] empties
// the days and a name that is no text is ignored.
TEST_F(ServerEdits, TimerEdits)
{
    InternalId const kept = addTimer("morning");
    InternalId const gone = addTimer("evening");
    uint64_t const before = timer(kept).value().sync_version.get();
    uint32_t const unknown = 4000000001u;
    size_t const registered = [] {
        stl::LockGuard<stl::Mutex> lock(InternalId::registryMutex());
        return InternalId::registry().size();
    }();
    qelt::test::LogCapture log;
    json const document = {
        {"timer",
         {
             {{"internal_id", std::to_string(kept.value())},
              {"config", {{"enable", false}, {"stop_time_min", 600}, {"day_of_week", json::array()}, {"name", 5}}}},
             {{"internal_id", unknown}, {"config", {{"enable", false}}}},
             {{"config", {{"enable", false}}}},
             {{"internal_id", gone.value()}, {"action", 2}, {"config", {{"enable", false}}}},
         }},
    };
    EXPECT_EQ(dm().applyDataJSON(document), stl::ErrorE::Ok);
    AuthTimer const edited = timer(kept).value();
    EXPECT_FALSE(edited.enable.get());
    EXPECT_EQ(stl::time::Mins(edited.stop_time).value(), 600);
    EXPECT_EQ(stl::time::Mins(edited.start_time).value(), 60);
    EXPECT_TRUE(edited.day_of_week.empty());
    EXPECT_EQ(edited.name.get(), stl::String("morning"));
    EXPECT_GT(edited.sync_version.get(), before);
    EXPECT_FALSE(timer(gone).hasValue());
    EXPECT_EQ(AuthTimerManager::timerListCopy().size(), 1u);
    EXPECT_TRUE(log.hasMessage("Auth timer not found " + std::to_string(unknown)));
    EXPECT_TRUE(log.hasMessage("Internal ID not found in timer object 2"));
    EXPECT_EQ(dm().timerTombstones().list.size(), 1u);
    {
        stl::LockGuard<stl::Mutex> lock(InternalId::registryMutex());
        EXPECT_EQ(InternalId::registry().count(unknown), 0u);
        EXPECT_EQ(InternalId::registry().size(), registered - 1); // the deleted timer's id went
    }
}

// A timer edit that fails in the database is the result; the elements after it are still handled.
TEST_F(ServerEdits, FirstTimerFailureIsTheResult)
{
    InternalId const a = addTimer("a");
    InternalId const b = addTimer("b");
    qelt::test::ScratchStation::exec("DROP TABLE auth_timers;");
    json const document = {{"timer",
                            {{{"internal_id", a.value()}, {"config", {{"enable", false}}}},
                             {{"internal_id", b.value()}, {"config", {{"enable", false}}}}}}};
    qelt::test::LogCapture log;
    stl::ErrorE const result = dm().applyDataJSON(document);
    EXPECT_NE(result, stl::ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("Failed to edit auth timer " + std::to_string(a.value())));
    EXPECT_TRUE(log.hasMessage("Failed to edit auth timer " + std::to_string(b.value())));
}

} // namespace
