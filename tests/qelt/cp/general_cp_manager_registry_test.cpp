// The charging-point registry: registration through the factories, removal, vendor managers,
// connector numbers, lists and power figures.

#include <gtest/gtest.h>

#include <vector>

#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/qelt_device.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::PersistentEffectE;
using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using qelt::test::TestBackend;
namespace common = qelt::cp::common;

class CPRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { qelt::test::configureLedZones(2); }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    static RegisteredCP record(InternalId id)
    {
        RegisteredCP copy;
        qelt::test::withRecord(id, [&copy](RegisteredCP& stored) { copy = stored; });
        return copy;
    }

    static bool idHeld(InternalId id)
    {
        stl::LockGuard<stl::Mutex> lock(InternalId::registryMutex());
        return InternalId::registry().count(id.value()) != 0;
    }

    static void setConnector(InternalId id, uint32_t connector)
    {
        qelt::test::withRecord(id, [connector](RegisteredCP& r) { r.config.connector_id.set(connector); });
    }

    qelt::test::TestClock clock;
};

// A back-end's factory, found through the factory registry, registers its charging point with the
// core: the record carries the back-end's consumer, the flow and an identifier held in the process.
TEST_F(CPRegistryTest, FactoryRegistersThroughRegistry)
{
    TestBackend backend;
    backend.install();
    InternalId const id = backend.createCP();
    ASSERT_TRUE(id.isValid());
    EXPECT_EQ(manager().getIds(), std::vector<InternalId>{id});
    RegisteredCP const r = record(id);
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.consumer, backend.consumer(id));
    EXPECT_EQ(r.currentFlow, common::CurrentFlowE::AC);
    EXPECT_TRUE(r.info.current_flow.isChanged());
    EXPECT_TRUE(idHeld(id));
    qelt::cp::CPList const cpList = manager().list();
    ASSERT_EQ(cpList.items.size(), 1u);
    EXPECT_EQ(cpList.items[0].manufacturer, "simulator");
}

// Registering a known identifier again is refused and leaves the first record as it was.
TEST_F(CPRegistryTest, RegisterTwiceKeepsFirstRecord)
{
    qelt::CurrentConsumerBase consumer;
    InternalId const id(1001);
    ASSERT_EQ(manager().registerCP(id, common::CurrentFlowE::AC, &consumer), stl::ErrorE::Ok);
    qelt::test::withRecord(id, [](RegisteredCP& r) { r.config.charging_power_limit.set(7400); });
    EXPECT_EQ(manager().registerCP(id, common::CurrentFlowE::DC, nullptr), stl::ErrorE::ItemAlreadyExists);
    RegisteredCP const r = record(id);
    EXPECT_EQ(r.consumer, &consumer);
    EXPECT_EQ(r.currentFlow, common::CurrentFlowE::AC);
    EXPECT_EQ(r.config.charging_power_limit.get(), 7400u);
}

// Power defaults by flow: AC 22000 / 11000 / 22000 W, DC 150000 / 50000 / 150000 W.
TEST_F(CPRegistryTest, PowerDefaultsByFlow)
{
    struct Case {
        common::CurrentFlowE flow;
        uint32_t max;
        uint32_t defaultPower;
        uint32_t limit;
    };
    Case const cases[] = {{common::CurrentFlowE::AC, 22000, 11000, 22000}, {common::CurrentFlowE::DC, 150000, 50000, 150000}};
    uint32_t next = 2001;
    for (Case const& c : cases) {
        InternalId const id(next++);
        ASSERT_EQ(manager().registerCP(id, c.flow, nullptr), stl::ErrorE::Ok);
        RegisteredCP const r = record(id);
        EXPECT_EQ(r.config.charging_power_max.get(), c.max);
        EXPECT_EQ(r.config.charging_power_default.get(), c.defaultPower);
        EXPECT_EQ(r.config.charging_power_limit.get(), c.limit);
        EXPECT_EQ(r.info.charging_power_max.get(), c.max);
        EXPECT_EQ(r.info.current_flow.get(), c.flow);
    }
}

// Registration tells the consumer what it may ask for: nothing while no vehicle is connected.
TEST_F(CPRegistryTest, RegistrationPushesPowerLimitToConsumer)
{
    qelt::CurrentConsumerBase consumer;
    consumer.setRequestedPower(5000.0f);
    ASSERT_EQ(manager().registerCP(InternalId(3001), common::CurrentFlowE::AC, &consumer), stl::ErrorE::Ok);
    EXPECT_EQ(consumer.getRequestedPower(), 0.0f);
}

// The start-up form shows Init on the charging point's zone (zone 0 by default) once the caller
// releases the main lock, not while it holds it.
TEST_F(CPRegistryTest, RegisterNoLockShowsInitAfterRelease)
{
    InternalId const id(4001);
    {
        GeneralCPManager::MainLock lock(manager());
        ASSERT_EQ(manager().registerCPNoLock(id, common::CurrentFlowE::AC, nullptr), stl::ErrorE::Ok);
        EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::None);
    }
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::Init);
    manager().unregisterCP(id);
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::None);
}

// removeCP: unknown is NotFound; an open session refuses without force; with force the session is
// closed and the charging point is gone, with a deletion marker and its identifier released.
TEST_F(CPRegistryTest, RemoveForGood)
{
    TestBackend backend;
    backend.install();
    InternalId const id = backend.createCP();
    EXPECT_EQ(manager().removeCP(InternalId(9999), false), stl::ErrorE::NotFound);

    backend.send(CPEventE::VehicleConnected, id);
    backend.send(CPEventE::ChargingStarted, id);
    ASSERT_TRUE(record(id).sessionActive);
    EXPECT_EQ(manager().removeCP(id, false), stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(manager().getIds().size(), 1u);
    EXPECT_TRUE(qelt::DeviceManager::instance().evseTombstones().list.empty());

    EXPECT_EQ(manager().removeCP(id, true), stl::ErrorE::Ok);
    EXPECT_TRUE(manager().getIds().empty());
    EXPECT_FALSE(idHeld(id));
    qelt::TombstoneList const markers = qelt::DeviceManager::instance().evseTombstones();
    ASSERT_EQ(markers.list.size(), 1u);
    EXPECT_EQ(markers.list[0].internal_id, id);
    EXPECT_EQ(markers.list[0].deleted_at_utc, stl::time::getUTCTimestamp().value());
    EXPECT_EQ(markers.sync_version, markers.list[0].sync_version);
    EXPECT_NE(markers.sync_version, 0u);
}

// unregisterCP closes an open session, clears the zone and releases the identifier, without a
// deletion marker.
TEST_F(CPRegistryTest, UnregisterDropsWithoutMarker)
{
    TestBackend backend;
    backend.install();
    InternalId const id = backend.createCP(common::CurrentFlowE::AC, 0, 0u);
    backend.send(CPEventE::VehicleConnected, id);
    backend.send(CPEventE::ChargingStarted, id);
    ASSERT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::Charging);
    manager().unregisterCP(id);
    manager().unregisterCP(id);
    EXPECT_TRUE(manager().getIds().empty());
    EXPECT_FALSE(idHeld(id));
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::None);
    EXPECT_TRUE(qelt::DeviceManager::instance().evseTombstones().list.empty());
}

// Registrars run in order on the factory registry.
TEST_F(CPRegistryTest, RegisterFactoriesRunsRegistrars)
{
    TestBackend board(qelt::cp::VendorE::Morvalex);
    TestBackend simulator(qelt::cp::VendorE::Simulator);
    std::vector<int> order;
    manager().addFactoryRegistration([&](qelt::cp::CPFactoryRegistry& registry) {
        order.push_back(1);
        registry.registerFactory(&board);
    });
    manager().addFactoryRegistration(nullptr);
    manager().addFactoryRegistration([&](qelt::cp::CPFactoryRegistry& registry) {
        order.push_back(2);
        registry.registerFactory(&simulator);
    });
    manager().registerFactories();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(qelt::cp::CPFactoryRegistry::instance().factoryCount(), 2u);
    EXPECT_EQ(qelt::cp::CPFactoryRegistry::instance().getFactory(qelt::cp::VendorE::Morvalex), &board);
}

// findVendorManager asks the vendor managers in registration order; null when none owns the id.
TEST_F(CPRegistryTest, FindVendorManagerByOwnership)
{
    TestBackend board(qelt::cp::VendorE::Morvalex);
    TestBackend simulator(qelt::cp::VendorE::Simulator);
    board.install();
    simulator.install();
    manager().registerVendorManager(nullptr);
    InternalId const boardCP = board.createCP();
    InternalId const simulatedCP = simulator.createCP();
    EXPECT_EQ(manager().findVendorManager(boardCP), &board);
    EXPECT_EQ(manager().findVendorManager(simulatedCP), &simulator);
    EXPECT_EQ(manager().findVendorManager(InternalId(5)), nullptr);
}

// Connector numbers: lookups in id order, the first free number, and claims that keep two creations
// from taking the same number.
TEST_F(CPRegistryTest, ConnectorNumbers)
{
    EXPECT_EQ(manager().firstFreeConnectorId(), 1u);
    InternalId const a(600);
    InternalId const b(500);
    ASSERT_EQ(manager().registerCP(a, common::CurrentFlowE::AC, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().registerCP(b, common::CurrentFlowE::AC, nullptr), stl::ErrorE::Ok);
    setConnector(a, 1);
    setConnector(b, 3);
    EXPECT_EQ(manager().firstFreeConnectorId(), 2u);
    EXPECT_EQ(manager().findByConnectorId(3), stl::Optional<InternalId>(b));
    EXPECT_FALSE(manager().findByConnectorId(2).hasValue());
    EXPECT_EQ(manager().getConnectorId(a), 1u);
    EXPECT_EQ(manager().getConnectorId(InternalId(77)), 0u);

    // two charging points on connector 1: the lower id is found
    setConnector(b, 1);
    EXPECT_EQ(manager().findByConnectorId(1), stl::Optional<InternalId>(b));
    setConnector(b, 3);

    EXPECT_EQ(manager().claimFreeConnectorId(), 2u);
    EXPECT_EQ(manager().claimFreeConnectorId(), 4u);
    EXPECT_EQ(manager().firstFreeConnectorId(), 5u);
    EXPECT_EQ(manager().claimConnectorId(3), 0u);
    EXPECT_EQ(manager().claimConnectorId(2), 0u);
    EXPECT_EQ(manager().claimConnectorId(0), 0u);
    EXPECT_EQ(manager().claimConnectorId(9), 9u);
    manager().releaseConnectorClaim(2);
    EXPECT_EQ(manager().firstFreeConnectorId(), 2u);
}

// Power figures: 0 without charging points; otherwise the largest, smallest and summed capability.
TEST_F(CPRegistryTest, PowerFigures)
{
    EXPECT_EQ(manager().getMaxChargingPowerW(), 0u);
    EXPECT_EQ(manager().getMinChargingPowerW(), 0u);
    EXPECT_EQ(manager().getTotalChargingPowerW(), 0u);
    ASSERT_EQ(manager().registerCP(InternalId(71), common::CurrentFlowE::AC, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().registerCP(InternalId(72), common::CurrentFlowE::AC, nullptr), stl::ErrorE::Ok);
    qelt::test::withRecord(InternalId(72), [](RegisteredCP& r) {
        r.info.charging_power_max.set(11000);
        r.info.charging_power_min.set(4140);
    });
    EXPECT_EQ(manager().getMaxChargingPowerW(), 22000u);
    EXPECT_EQ(manager().getTotalChargingPowerW(), 33000u);
    EXPECT_EQ(manager().getMinChargingPowerW(), 1380u);
}

// Lists come out in ascending identifier order whatever the order of registration; the JSON form
// writes the identifier as a number.
TEST_F(CPRegistryTest, ListsInIdentifierOrder)
{
    for (uint32_t value : {300u, 100u, 200u}) {
        ASSERT_EQ(manager().registerCP(InternalId(value), value == 200 ? common::CurrentFlowE::DC : common::CurrentFlowE::AC,
                                       nullptr),
                  stl::ErrorE::Ok);
    }
    qelt::test::withRecord(InternalId(100), [](RegisteredCP& r) { r.config.manufacturer.set(stl::String("morvalex")); });
    EXPECT_EQ(manager().getIds(), (std::vector<InternalId>{InternalId(100), InternalId(200), InternalId(300)}));
    nlohmann::json const expected = nlohmann::json::parse(R"([
        {"internal_id": 100, "current_flow": "ac", "manufacturer": "morvalex"},
        {"internal_id": 200, "current_flow": "dc", "manufacturer": ""},
        {"internal_id": 300, "current_flow": "ac", "manufacturer": ""}])");
    nlohmann::json const written = manager().list().serialize();
    EXPECT_EQ(written, expected);
    EXPECT_TRUE(written[0]["internal_id"].is_number_unsigned());
}

} // namespace
