// The simulator's factory, configuration reader and vendor manager as the core and the station's
// start-up use them.

#include <string>
#include <vector>

#include "simulator_fixture.h"
#include "qelt/config_manager.h"
#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/manufacturer/simulator/simulator_config.h"
#include "qelt/cp/manufacturer/simulator/simulator_factory.h"
#include "qelt/qelt_device.h"

namespace {

using qelt::cp::CPCreationContext;
using qelt::cp::CPCreationResult;
using qelt::cp::InternalId;
using qelt::test::SimulatorTest;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;
using nlohmann::json;

json simulatorEntry(json extra = json::object())
{
    json entry = {{"manufacturer", "qelt_tech"}, {"model", "simulator"}};
    entry.update(extra);
    return entry;
}

class SimulatorFactoryTest : public SimulatorTest {
protected:
    static sim::SimulatorFactory& factory() { return sim::SimulatorFactory::instance(); }

    // Created as the HTTP API does: the factory registers the charging point itself.
    static CPCreationResult create(json const& entry, uint32_t id = 0)
    {
        CPCreationContext context;
        context.id = InternalId(id);
        context.config = entry;
        return factory().create(context);
    }

    // Outlives TearDown, which stops the tick thread: the logger's sinks must not change while
    // that thread logs.
    qelt::test::LogCapture log;
};

// The reader's defaults for a missing key, and the lenient readings of price, fee and the
// scenario switch.
TEST(SimulatorConfigReader, DefaultsAndLenientKeys)
{
    struct Case {
        json entry;
        common::CurrentFlowE flow;
        char const* name;
        char const* outletType;
        char const* standard;
        char const* mode;
        uint32_t priority;
        float price;
        bool autoScenario;
    };
    std::vector<Case> const cases = {
        {simulatorEntry(), common::CurrentFlowE::AC, "Simulator", "cable", "type2", "3-phase", 0, 0.0f, false},
        {simulatorEntry({{"current_flow", "Dc"}}), common::CurrentFlowE::DC, "Simulator", "cable", "ccs2", "", 0, 0.0f,
         false},
        {simulatorEntry({{"current_flow", "three-phase ac"}}), common::CurrentFlowE::AC, "Simulator", "cable", "type2",
         "3-phase", 0, 0.0f, false},
        {simulatorEntry({{"auto_scenario", "true"}, {"price_per_kwh", "0.3"}}), common::CurrentFlowE::AC, "Simulator",
         "cable", "type2", "3-phase", 0, 0.0f, false},
        {simulatorEntry({{"name", "Bay 3"}, {"outlet_type", "socket"}, {"charging_mode", "1-phase"}, {"priority", 2},
                         {"price_per_kwh", 0.25}, {"fee", 1}, {"auto_scenario", true}}),
         common::CurrentFlowE::AC, "Bay 3", "socket", "type2", "1-phase", 2, 0.25f, true},
    };
    for (Case const& c : cases) {
        sim::SimulatorCPConfig config;
        stl::String message;
        ASSERT_EQ(sim::readSimulatorCPConfig(c.entry, config, message), stl::ErrorE::Ok) << c.entry.dump();
        EXPECT_EQ(config.currentFlow, c.flow) << c.entry.dump();
        EXPECT_EQ(config.name, c.name);
        EXPECT_EQ(config.outletType, c.outletType);
        EXPECT_EQ(config.outletStandard, c.standard);
        EXPECT_EQ(config.chargingMode, c.mode);
        EXPECT_EQ(config.priority, c.priority);
        EXPECT_EQ(config.pricePerKwh, c.price);
        EXPECT_EQ(config.autoScenario, c.autoScenario);
    }
}

// Keys of the wrong type and out-of-range numbers are refused, naming the key.
TEST(SimulatorConfigReader, WrongTypesAndRangesAreRefused)
{
    struct Case {
        json entry;
        char const* key;
    };
    std::vector<Case> const cases = {
        {json::array(), "object"},
        {simulatorEntry({{"current_flow", true}}), "current_flow"},
        {simulatorEntry({{"name", 5}}), "name"},
        {simulatorEntry({{"outlet_type", json::array()}}), "outlet_type"},
        {simulatorEntry({{"outlet_standard", nullptr}}), "outlet_standard"},
        {simulatorEntry({{"charging_mode", json::object()}}), "charging_mode"},
        {simulatorEntry({{"priority", "1"}}), "priority"},
        {simulatorEntry({{"priority", -1}}), "priority"},
        {simulatorEntry({{"priority", 1.5}}), "priority"},
        {simulatorEntry({{"priority", 4294967296ull}}), "priority"},
        {simulatorEntry({{"charging_power_limit", -100}}), "charging_power_limit"},
        {simulatorEntry({{"charging_power_max", "22000"}}), "charging_power_max"},
        {simulatorEntry({{"charging_power_default", -1.0}}), "charging_power_default"},
    };
    for (Case const& c : cases) {
        sim::SimulatorCPConfig config;
        stl::String message;
        EXPECT_EQ(sim::readSimulatorCPConfig(c.entry, config, message), stl::ErrorE::InvalidConfig) << c.entry.dump();
        EXPECT_NE(std::string(message.c_str()).find(c.key), std::string::npos) << message.c_str();
    }
}

// canCreate takes the simulator's manufacturer and model in any case, and nothing else.
TEST(SimulatorFactoryRecognition, ManufacturerAndModelIgnoringCase)
{
    struct Case {
        json entry;
        bool accepted;
    };
    std::vector<Case> const cases = {
        {{{"manufacturer", "QELT_TECH"}, {"model", "simulator"}}, true},
        {{{"manufacturer", "qelt tech"}, {"model", "SIMULATOR"}}, true},
        {{{"manufacturer", "qelt_tech"}}, false},
        {{{"model", "Simulator"}}, false},
        {{{"manufacturer", "morvalex"}, {"model", "Simulator"}}, false},
        {{{"manufacturer", "qelt_tech"}, {"model", "simulator2"}}, false},
        {{{"manufacturer", 7}, {"model", "Simulator"}}, false},
        {json::array(), false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(sim::SimulatorFactory::instance().canCreate(c.entry), c.accepted) << c.entry.dump();
    }
    EXPECT_EQ(sim::SimulatorFactory::instance().vendor(), qelt::cp::VendorE::Simulator);
    EXPECT_STREQ(sim::SimulatorFactory::instance().vendorName(), "simulator");
}

// A creation from a request registers the charging point with the core with the simulator's
// settings, saves it in the configuration, publishes it online and idle, and starts the ticks.
TEST_F(SimulatorFactoryTest, CreationRegistersSavesAndStartsTicking)
{
    CPCreationResult const result = create(simulatorEntry({{"name", "Bay 1"}, {"charging_mode", "1-phase"}}), 1234);
    ASSERT_EQ(result.code, stl::ErrorE::Ok);
    EXPECT_EQ(result.id, InternalId(1234));
    EXPECT_EQ(result.consumer, simulator().getConsumerPtr(result.id));
    EXPECT_NE(result.consumer, nullptr);
    EXPECT_TRUE(simulator().running());
    EXPECT_TRUE(log.hasMessage("[GeneralCPManager] Registered CP 1234 (ac)"));
    EXPECT_TRUE(log.hasMessage("[SIM] AC 1F ADDED Bay 1 (1234)"));
    EXPECT_TRUE(log.hasMessage("SimulatorFactory: Created simulated CP 1234"));

    qelt::cp::general::DeveloperConfig settings;
    ASSERT_EQ(core().developerGetConfig(result.id, settings), stl::ErrorE::Ok);
    EXPECT_EQ(settings.manufacturer.get(), "qelt_tech");
    EXPECT_EQ(settings.model.get(), "simulator");
    EXPECT_EQ(settings.phase_count.get(), 1u);
    EXPECT_EQ(settings.charging_power_limit.get(), 22000u);
    EXPECT_EQ(settings.charging_power_default.get(), 11000u);
    EXPECT_GT(settings.sync_version.get(), 0u);

    json const saved = json::parse(qelt::test::readFile(station.path("config.json")));
    ASSERT_EQ(saved.at("charging_points").size(), 1u);
    EXPECT_EQ(saved["charging_points"][0]["internal_id"], 1234);
    EXPECT_EQ(saved["charging_points"][0]["name"], "Bay 1");

    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(core().userGetStatus(result.id, status), stl::ErrorE::Ok);
    EXPECT_EQ(status.connection_state.get(), common::ConnectionStateE::Online);
    EXPECT_EQ(status.vehicle_state.get(), common::VehicleStateE::NotConnected);

    // A second creation without an id gets a fresh one.
    CPCreationResult const second = create(simulatorEntry({{"current_flow", "DC"}}));
    ASSERT_EQ(second.code, stl::ErrorE::Ok);
    EXPECT_TRUE(second.id.isValid());
    EXPECT_NE(second.id, result.id);
    EXPECT_EQ(report(second.id)["simulation"]["target_power_w"], 50000);
    EXPECT_EQ(report(second.id)["config"]["outlet_standard"], "ccs2");
}

// A configuration that does not read creates nothing: no simulated point, nothing in the core,
// nothing saved.
TEST_F(SimulatorFactoryTest, RefusedConfigurationChangesNothing)
{
    std::string const before = qelt::test::readFile(station.path("config.json"));
    for (json const& entry : {simulatorEntry({{"name", 3}}), simulatorEntry({{"priority", -4}}),
                              simulatorEntry({{"charging_power_limit", -7400}})}) {
        CPCreationResult const result = create(entry);
        EXPECT_EQ(result.code, stl::ErrorE::InvalidConfig) << entry.dump();
        EXPECT_FALSE(result.message.empty());
    }
    EXPECT_EQ(simulator().count(), 0u);
    EXPECT_TRUE(core().getIds().empty());
    EXPECT_EQ(qelt::test::readFile(station.path("config.json")), before);
}

// At most 16 simulated points: the 17th is refused with its message and error line, and the 16
// keep running.
TEST_F(SimulatorFactoryTest, SeventeenthPointIsRefused)
{
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(create(simulatorEntry()).code, stl::ErrorE::Ok) << i;
    }
    log.clear();
    CPCreationResult const refused = create(simulatorEntry());
    EXPECT_EQ(refused.code, stl::ErrorE::MaximumItemCountReached);
    EXPECT_EQ(refused.message, "Maximum simulator CP count reached");
    EXPECT_TRUE(log.hasMessage("Cannot create simulator CP - maximum count reached"));
    EXPECT_EQ(simulator().count(), 16u);
    EXPECT_EQ(core().getIds().size(), 16u);
    EXPECT_TRUE(simulator().running());
    EXPECT_EQ(factory().maxCount(), 16u);
}

// Removing the last simulated point stops the ticks and the next creation starts them again; the
// removal leaves a deletion marker and the core forgets the point. An unknown id is NotFound.
TEST_F(SimulatorFactoryTest, RemovalStopsTheTicksWithTheLastPoint)
{
    CPCreationResult const first = create(simulatorEntry());
    CPCreationResult const second = create(simulatorEntry());
    ASSERT_TRUE(simulator().running());
    EXPECT_EQ(factory().remove(first.id, false), stl::ErrorE::Ok);
    EXPECT_TRUE(simulator().running());
    EXPECT_EQ(factory().remove(second.id, false), stl::ErrorE::Ok);
    EXPECT_FALSE(simulator().running());
    EXPECT_TRUE(core().getIds().empty());
    EXPECT_EQ(qelt::DeviceManager::instance().evseTombstones().list.size(), 2u);

    log.clear();
    EXPECT_EQ(factory().remove(first.id, false), stl::ErrorE::NotFound);
    EXPECT_TRUE(log.hasMessage("Simulator CP " + std::string(first.id.toString().c_str()) + " not found for removal"));

    ASSERT_EQ(create(simulatorEntry()).code, stl::ErrorE::Ok);
    EXPECT_TRUE(simulator().running());
}

// The vendor manager turns the core's authorize and deauthorize into actions; the operations by
// token answer NotFound even for a token a simulated point holds.
TEST_F(SimulatorFactoryTest, VendorManagerAnswers)
{
    sim::SimulatorVendorManager& vendor = sim::SimulatorVendorManager::instance();
    InternalId const id = create(simulatorEntry()).id;
    EXPECT_TRUE(vendor.ownsCP(id));
    EXPECT_FALSE(vendor.ownsCP(InternalId(99)));
    EXPECT_EQ(vendor.authorize(id, stl::String("tok"), common::AuthorizedByE::MQTT), stl::ErrorE::Ok);
    EXPECT_TRUE(report(id)["simulation"]["authorized"].get<bool>());
    EXPECT_EQ(vendor.deauthorize(stl::String("tok")), stl::ErrorE::NotFound);
    EXPECT_EQ(vendor.pauseCharging(stl::String("tok")), stl::ErrorE::NotFound);
    EXPECT_EQ(vendor.resumeCharging(stl::String("tok")), stl::ErrorE::NotFound);
    EXPECT_EQ(vendor.deauthorize(id), stl::ErrorE::Ok);
    EXPECT_FALSE(report(id)["simulation"]["authorized"].get<bool>());
    EXPECT_EQ(vendor.authorize(InternalId(99), stl::String("tok"), common::AuthorizedByE::MQTT), stl::ErrorE::NotFound);
    EXPECT_EQ(vendor.deauthorize(InternalId(99)), stl::ErrorE::NotFound);

    EXPECT_EQ(factory().update(InternalId(99), json{{"name", "x"}}, qelt::cp::PrivilegesE::User),
              stl::ErrorE::NotFound);
    EXPECT_EQ(factory().update(id, json{{"name", "Renamed"}}, qelt::cp::PrivilegesE::User), stl::ErrorE::Ok);
    qelt::cp::general::DeveloperConfig settings;
    ASSERT_EQ(core().developerGetConfig(id, settings), stl::ErrorE::Ok);
    EXPECT_EQ(settings.name.get(), "Renamed");
    EXPECT_EQ(factory().getConsumer(id), nullptr);
}

// A point whose id is taken again is not replaced while its consumer is registered with current
// limiting; once it is not, the new record replaces it and the core follows the new consumer.
TEST_F(SimulatorFactoryTest, ReplacementWaitsUntilTheConsumerIsFree)
{
    InternalId const id = addAC(false, "3-phase", 777);
    qelt::CurrentConsumerBase* const original = simulator().getConsumerPtr(id);
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::ConnectVehicle));
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::Authorize, 0, 0.0f, "t"));
    ASSERT_TRUE(qelt::CurrentLimitManager::instance().consumerRegistered(*original));

    EXPECT_FALSE(addAC(false, "1-phase", 777).isValid());
    EXPECT_EQ(simulator().getConsumerPtr(id), original);
    EXPECT_EQ(report(id)["config"]["charging_mode"], "3-phase");

    ASSERT_TRUE(apply(id, sim::SimActionTypeE::DisconnectVehicle));
    EXPECT_EQ(addAC(false, "1-phase", 777), id);
    qelt::CurrentConsumerBase* const replaced = simulator().getConsumerPtr(id);
    EXPECT_EQ(report(id)["config"]["charging_mode"], "1-phase");
    qelt::CurrentConsumerBase* held = nullptr;
    qelt::cp::GeneralCPManager::MainLock lock(core());
    if (qelt::cp::RegisteredCP* record = core().findCPNoLock(id)) {
        held = record->consumer;
    }
    EXPECT_EQ(held, replaced);
}

// An id the core holds for another back-end's charging point is refused and that point keeps its
// record.
TEST_F(SimulatorFactoryTest, IdOfAnotherChargingPointIsRefused)
{
    qelt::CurrentConsumerBase other;
    ASSERT_EQ(core().registerCP(InternalId(888), common::CurrentFlowE::AC, &other), stl::ErrorE::Ok);
    CPCreationResult const result = create(simulatorEntry(), 888);
    EXPECT_NE(result.code, stl::ErrorE::Ok);
    EXPECT_FALSE(simulator().exists(InternalId(888)));
    qelt::cp::GeneralCPManager::MainLock lock(core());
    qelt::cp::RegisteredCP* record = core().findCPNoLock(InternalId(888));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->consumer, &other);
    EXPECT_FALSE(record->config.model.get() == "simulator");
}

// At start-up the core creates the configured simulated points through the registry and registers
// each itself; an entry the simulator refuses is kept in the section, the others run.
TEST_F(SimulatorFactoryTest, StartUpCreatesTheConfiguredPoints)
{
    {
        auto section = qelt::ConfigManager::instance().editArray("charging_points");
        // The first creation starts the tick thread, whose ticks reach the core while the later
        // entries are still being created.
        *section = json::array({simulatorEntry({{"internal_id", 501}, {"current_flow", "dc"}, {"auto_scenario", true}}),
                                simulatorEntry({{"internal_id", 502}, {"name", 12}}),
                                simulatorEntry({{"internal_id", 503}}), simulatorEntry({{"internal_id", 504}})});
    }
    qelt::cp::GeneralCPManager::instance().addFactoryRegistration(
        [](qelt::cp::CPFactoryRegistry& registry) { registry.registerFactory(&sim::SimulatorFactory::instance()); });
    core().registerFactories();
    EXPECT_EQ(core().bootstrapFromConfig(), stl::ErrorE::Ok);
    {
        qelt::cp::GeneralCPManager::MainLock lock(core());
        EXPECT_NE(core().findCPNoLock(InternalId(501)), nullptr);
        EXPECT_EQ(core().findCPNoLock(InternalId(502)), nullptr);
        EXPECT_NE(core().findCPNoLock(InternalId(504)), nullptr);
        EXPECT_EQ(core().findCPNoLock(InternalId(501))->consumer, simulator().getConsumerPtr(InternalId(501)));
        core().configSave();
    }
    EXPECT_EQ(simulator().count(), 3u);
    nlohmann::json const point = report(InternalId(501));
    EXPECT_EQ(point["current_flow"], "dc");
    EXPECT_TRUE(point["simulation"]["auto_scenario"].get<bool>());
    json const saved = json::parse(qelt::test::readFile(station.path("config.json")));
    ASSERT_EQ(saved.at("charging_points").size(), 4u);
    EXPECT_EQ(saved["charging_points"][1]["name"], 12);
}

} // namespace
