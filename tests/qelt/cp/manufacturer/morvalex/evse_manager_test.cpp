// The board registry, the board factory and the vendor manager: creation from "charging_points",
// the saved entries, the limits, updates and the source mapping.

#include <gtest/gtest.h>

#include "board_station.h"
#include "log_capture.h"

namespace {

using namespace qelt;
using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;
using nlohmann::json;
using qelt::test::BoardStation;

// The saved "charging_points" entry of a charging point.
json savedEntry(cp::InternalId id)
{
    json const section = ConfigManager::instance().sectionConst("charging_points");
    for (json const& entry : section) {
        if (entry.value("internal_id", 0u) == id.value()) {
            return entry;
        }
    }
    return json();
}

// Entries of the board family are recognised by their manufacturer in any case, and an entry
// without one belongs here unless it is DC.
TEST(MorvalexFactory, RecognisesItsEntries)
{
    cp::MorvalexEVSEFactory const factory;
    struct Case {
        json entry;
        bool ours;
    } const cases[] = {
        {{{"manufacturer", "morvalex"}}, true},
        {{{"manufacturer", "MorValex"}}, true},
        {{{"manufacturer", "vector"}}, false},
        {{{"manufacturer", "vector"}, {"current_flow", "ac"}}, false},
        {{{"current_flow", "dc"}}, false},
        {{{"current_flow", "DC"}}, false},
        {{{"current_flow", "ac"}}, true},
        {{{"manufacturer", ""}, {"current_flow", "ac"}}, true},
        {json::object(), true},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(factory.canCreate(c.entry), c.ours) << c.entry.dump();
    }
}

// The board settings of an entry: address from "evse_id" before "id", currents from powers over
// "phase_count" (default 3) at 230 V, modes by name with 1-phase for unknown names.
TEST(MorvalexFactory, SettingsFromEntry)
{
    struct Case {
        json entry;
        uint32_t evseId;
        uint32_t channel;
        uint32_t currentDefault;
        uint32_t currentMax;
        EVSEChargingModeE mode;
    } const cases[] = {
        {json::object(), 0, 1, 16, 32, EVSEChargingModeE::OnePhase}, // 22000 W / 690 V = 31.9 A
        {{{"id", 5}}, 5, 1, 16, 32, EVSEChargingModeE::OnePhase},
        {{{"id", 5}, {"evse_id", 7}}, 7, 1, 16, 32, EVSEChargingModeE::OnePhase},
        {{{"charging_power_max", 7400}, {"phase_count", 1}}, 0, 1, 16, 32, EVSEChargingModeE::OnePhase},
        {{{"charging_current_max_default", 10}}, 0, 1, 10, 32, EVSEChargingModeE::OnePhase},
        {{{"charging_power_default", 6900}}, 0, 1, 10, 32, EVSEChargingModeE::OnePhase},
        {{{"charging_current_max", 20}}, 0, 1, 16, 20, EVSEChargingModeE::OnePhase},
        {{{"charging_current_max", 20}, {"charging_current_max_custom", 25}}, 0, 1, 16, 25, EVSEChargingModeE::OnePhase},
        {{{"charging_current_max_custom", 25}}, 0, 1, 16, 25, EVSEChargingModeE::OnePhase},
        {{{"charging_mode", "3-phase"}, {"rs485_channel_id", 2}}, 0, 2, 16, 32, EVSEChargingModeE::ThreePhase},
        {{{"charging_mode", "sideways"}}, 0, 1, 16, 32, EVSEChargingModeE::OnePhase},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EVSEInternalSet const set = cp::MorvalexEVSEFactory::settingsFromConfig(c.entry, 1);
        EXPECT_EQ(set.evseId.get(), c.evseId);
        EXPECT_EQ(set.rs485ChannelId.get(), c.channel);
        EXPECT_EQ(set.chargingCurrentDefault.get(), c.currentDefault);
        EXPECT_EQ(set.chargingCurrentMaxCustom.get(), c.currentMax);
        EXPECT_EQ(set.chargingMode.get(), c.mode);
        EXPECT_EQ(set.outletType.get(), 1u);
        EXPECT_TRUE(set.enable.get());
    }
}

// The core's authorization sources as the boards know them.
TEST(MorvalexVendorManager, SourceMapping)
{
    using Core = cp::common::AuthorizedByE;
    struct Case {
        Core core;
        EVSEAuthorizedByE board;
    } const cases[] = {
        {Core::NotCharging, EVSEAuthorizedByE::NotCharging}, {Core::RFID, EVSEAuthorizedByE::RFID},
        {Core::Timer, EVSEAuthorizedByE::Timer},             {Core::Remote, EVSEAuthorizedByE::Remote},
        {Core::Auto, EVSEAuthorizedByE::Auto},               {Core::ModbusTCP, EVSEAuthorizedByE::Remote},
        {Core::MQTT, EVSEAuthorizedByE::Remote},             {Core::OCPP, EVSEAuthorizedByE::OCPP},
        {Core::Unknown, EVSEAuthorizedByE::Unknown},         {static_cast<Core>(42), EVSEAuthorizedByE::Unknown},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(cp::MorvalexVendorManager::toBoardSource(c.core), c.board) << static_cast<int>(c.core);
    }
}

// Without a running RS485 service no board can be added, and a charging point the factory
// registered for it is taken out of the core again.
TEST(EVSEManagerNoBus, AddWithoutBusIsRefusedAndLeavesNothing)
{
    qelt::test::ScratchStation station;
    station.initConfig();
    cp::MorvalexEVSEFactory factory;
    qelt::test::LogCapture log;
    cp::CPCreationContext context;
    context.config = {{"evse_id", 1}};
    cp::CPCreationResult const result = factory.create(context);
    EXPECT_EQ(result.code, stl::ErrorE::NotInitialized);
    EXPECT_EQ(result.message, stl::String("Failed to add EVSE to manager"));
    EXPECT_TRUE(cp::GeneralCPManager::instance().getIds().empty());
    EXPECT_EQ(EVSEManager::instance().count(), 0u);
    EXPECT_TRUE(log.hasMessage("[EVSE] RS485 service not available - no channels (default or dummy)"));
}

class EVSEManagerTest : public ::testing::Test {
protected:
    BoardStation s;
};

// At most 8 boards: the ninth is refused by the factory and the list keeps 8; a board without an
// internal id gets a new one.
TEST_F(EVSEManagerTest, AtMostEightBoards)
{
    for (uint32_t i = 1; i <= 8; ++i) {
        EXPECT_TRUE(s.create({{"evse_id", i}}).isValid());
    }
    cp::CPCreationContext context;
    context.config = {{"manufacturer", "morvalex"}, {"evse_id", 9}};
    cp::CPCreationResult const ninth = cp::CPFactoryRegistry::instance().createCP(context);
    EXPECT_EQ(ninth.code, stl::ErrorE::MaximumItemCountReached);
    EXPECT_EQ(ninth.message, stl::String("Maximum EVSE count reached"));
    EXPECT_EQ(EVSEManager::instance().addEvse(EVSEInternalSet{}, true), stl::ErrorE::MaximumItemCountReached);
    EXPECT_EQ(EVSEManager::instance().count(), 8u);
    EXPECT_EQ(BoardStation::core().getIds().size(), 8u);
    EXPECT_EQ(EVSEManager::instance().getConsumerByIndex(8), nullptr);
    EXPECT_NE(EVSEManager::instance().getConsumerByIndex(7), nullptr);
}

// Boards are created from "charging_points" at start-up and their settings are written back into
// their entries, keeping the keys the board family does not own.
TEST_F(EVSEManagerTest, BoardsFromChargingPointsAndSavedBack)
{
    ConfigManager::instance().setSection(
        "charging_points",
        json::parse(R"([{"internal_id": 501, "manufacturer": "morvalex", "evse_id": 3, "name": "Garage",
                         "charging_mode": "1-phase", "charging_power_max": 3680, "phase_count": 1,
                         "outlet_type": "cable", "led_zone_index": 1},
                        {"internal_id": 502, "evse_id": 4, "charging_mode": "3-phase"}])"));
    BoardStation::core().registerFactories();
    EXPECT_EQ(BoardStation::core().bootstrapFromConfig(), stl::ErrorE::Ok);
    ASSERT_EQ(EVSEManager::instance().count(), 2u);
    EXPECT_TRUE(EVSEManager::instance().exists(cp::InternalId(501)));
    EXPECT_NE(BoardStation::core().findVendorManager(cp::InternalId(502)), nullptr);
    EVSE::EVSEDevice* garage = BoardStation::device(cp::InternalId(501));
    ASSERT_NE(garage, nullptr);
    EXPECT_EQ(garage->evseInternalGet().config.chargingCurrentMaxCustom.get(), 16u);

    ASSERT_EQ(EVSEManager::instance().updateEvse(cp::InternalId(501), {{"priority", 2}}), stl::ErrorE::Ok);
    json const saved = savedEntry(cp::InternalId(501));
    EXPECT_EQ(saved["manufacturer"], "morvalex");
    EXPECT_EQ(saved["id"], 3);
    EXPECT_EQ(saved["evse_id"], 3);
    EXPECT_EQ(saved["name"], "Garage");
    EXPECT_EQ(saved["priority"], 2);
    EXPECT_EQ(saved["phase_count"], 1);
    EXPECT_EQ(saved["charging_mode"], "1-phase");
    EXPECT_EQ(saved["charging_power_max"], 3680); // 16 A x 230 V
    EXPECT_EQ(saved["outlet_type"], "cable");
    EXPECT_EQ(saved["led_zone_index"], 1);
    EXPECT_EQ(saved["rs485_channel_id"], 1);
    EXPECT_EQ(saved["internal_id"], 501);
    json const other = savedEntry(cp::InternalId(502));
    EXPECT_EQ(other["phase_count"], 3);
    EXPECT_EQ(other["charging_power_max"], 22080); // 32 A x 690 V
}

// Updates convert powers over "phase_count" (default 3) and refuse unknown boards.
TEST_F(EVSEManagerTest, UpdateConvertsPowers)
{
    cp::InternalId const id = s.create({{"evse_id", 1}});
    struct Case {
        json change;
        uint32_t currentMax;
    } const cases[] = {
        {{{"charging_power_max", 11000}}, 16},
        {{{"charging_power_max", 11000}, {"phase_count", 1}}, 48},
        {{{"charging_current_max_custom", 20}}, 20},
        {{{"charging_power_max", 6900}, {"charging_current_max_custom", 20}}, 10},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(EVSEManager::instance().updateEvse(id, c.change), stl::ErrorE::Ok) << c.change.dump();
        EXPECT_EQ(BoardStation::device(id)->evseInternalGet().config.chargingCurrentMaxCustom.get(), c.currentMax)
            << c.change.dump();
    }
    ASSERT_EQ(EVSEManager::instance().updateEvse(id, {{"charging_mode", "nonsense"}, {"enable", false}}),
              stl::ErrorE::Ok);
    EVSEInternalConfig const config = BoardStation::device(id)->evseInternalGet().config;
    EXPECT_EQ(config.chargingMode.get(), EVSEChargingModeE::OnePhase);
    EXPECT_FALSE(config.enable.get());
    EXPECT_EQ(EVSEManager::instance().updateEvse(cp::InternalId(999), {{"priority", 1}}), stl::ErrorE::NotFound);
    EXPECT_EQ(EVSEManager::instance().removeEvse(cp::InternalId(999)), stl::ErrorE::NotFound);
}

// Token calls find no board that holds the token; by id an empty token stops the board whatever
// its token.
TEST_F(EVSEManagerTest, AuthorizationCallsByTokenAndById)
{
    cp::InternalId const id = s.create({{"evse_id", 1}});
    s.bringUp(id);
    auto& vendor = cp::MorvalexVendorManager::instance();
    EXPECT_TRUE(vendor.ownsCP(id));
    EXPECT_FALSE(vendor.ownsCP(cp::InternalId(999)));
    EXPECT_EQ(vendor.authorize(id, stl::String("T"), cp::common::AuthorizedByE::Remote),
              stl::ErrorE::DeviceNotReadyForOperation); // no vehicle
    EXPECT_EQ(vendor.authorize(cp::InternalId(999), stl::String("T"), cp::common::AuthorizedByE::Remote),
              stl::ErrorE::NotFound);
    s.board(1, 1, 0);
    s.step();
    EXPECT_EQ(vendor.authorize(id, stl::String("T"), cp::common::AuthorizedByE::ModbusTCP), stl::ErrorE::Ok);
    EXPECT_EQ(BoardStation::device(id)->evseGet().status.authorizedBy.get(), EVSEAuthorizedByE::Remote);
    EXPECT_EQ(vendor.deauthorize(stl::String("other")), stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(vendor.pauseCharging(stl::String("other")), stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(vendor.deauthorize(id), stl::ErrorE::Ok);
    EXPECT_FALSE(BoardStation::device(id)->evseGet().status.authorized.get());
    EXPECT_EQ(EVSEManager::instance().getSupportedPhases(id), 3u);
    EXPECT_FALSE(EVSEManager::instance().getEvseInfoJson(id).empty());
    EXPECT_EQ(EVSEManager::instance().getSupportedPhases(cp::InternalId(999)), 0u);
}

} // namespace
