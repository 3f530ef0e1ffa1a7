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
// "phase_count" (default 3) at 230 V, modes by name with 1-phase for unknown names. Whole numbers
// written as floats are the same numbers.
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
        // 7400 W on one phase is 32 A, not the 96 A of 22000 W on one phase
        {{{"charging_power_max", 7400.0}, {"phase_count", 1}}, 0, 1, 16, 32, EVSEChargingModeE::OnePhase},
        // and 3680 W on one phase 16 A, not the 5 A of three phases
        {{{"charging_power_max", 3680}, {"phase_count", 1.0}}, 0, 1, 16, 16, EVSEChargingModeE::OnePhase},
        {{{"charging_current_max_custom", 20.0}, {"charging_power_default", 2300.0}, {"phase_count", 1.0}},
         0, 1, 10, 20, EVSEChargingModeE::OnePhase},
        {{{"evse_id", 3.0}, {"rs485_channel_id", 2.0}, {"charging_current_default", 8.0}},
         3, 2, 8, 32, EVSEChargingModeE::OnePhase},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EVSEInternalSet set;
        stl::String error;
        ASSERT_EQ(cp::MorvalexEVSEFactory::settingsFromConfig(c.entry, 1, set, error), stl::ErrorE::Ok);
        EXPECT_EQ(set.evseId.get(), c.evseId);
        EXPECT_EQ(set.rs485ChannelId.get(), c.channel);
        EXPECT_EQ(set.chargingCurrentDefault.get(), c.currentDefault);
        EXPECT_EQ(set.chargingCurrentMaxCustom.get(), c.currentMax);
        EXPECT_EQ(set.chargingMode.get(), c.mode);
        EXPECT_EQ(set.outletType.get(), 1u);
        EXPECT_TRUE(set.enable.get());
    }
}

// A number the board cannot take as written refuses the entry with a text naming its key: no
// default (22000 W, three phases) takes its place.
TEST(MorvalexFactory, EntryWithUnusableNumberIsRefused)
{
    struct Case {
        json entry;
        char const* key;
    } const cases[] = {
        {{{"charging_power_max", 7400.5}, {"phase_count", 1}}, "charging_power_max"},
        {{{"charging_power_max", 7400}, {"phase_count", 1.5}}, "phase_count"},
        {{{"charging_power_max", -7400}}, "charging_power_max"},
        {{{"charging_current_max_custom", "20"}}, "charging_current_max_custom"},
        {{{"charging_current_max", 1e12}}, "charging_current_max"},
        {{{"evse_id", 1.25}}, "evse_id"},
        {{{"priority", json()}}, "priority"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        EVSEInternalSet set;
        stl::String error;
        EXPECT_EQ(cp::MorvalexEVSEFactory::settingsFromConfig(c.entry, 1, set, error), stl::ErrorE::InvalidArgument);
        EXPECT_NE(std::string(error.c_str()).find(std::string("\"") + c.key + "\""), std::string::npos) << error.c_str();
    }

    // Through the factory: nothing is registered and no board is added.
    qelt::test::ScratchStation station;
    station.initConfig();
    cp::MorvalexEVSEFactory factory;
    cp::CPCreationContext context;
    context.config = {{"evse_id", 1}, {"charging_power_max", 7400.5}};
    cp::CPCreationResult const result = factory.create(context);
    EXPECT_EQ(result.code, stl::ErrorE::InvalidArgument);
    EXPECT_NE(std::string(result.message.c_str()).find("charging_power_max"), std::string::npos);
    EXPECT_TRUE(cp::GeneralCPManager::instance().getIds().empty());
    EXPECT_EQ(EVSEManager::instance().count(), 0u);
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

    ASSERT_EQ(EVSEManager::instance().updateEvse(cp::InternalId(501), {{"priority", 2}}, cp::PrivilegesE::User), stl::ErrorE::Ok);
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

// Updates convert powers over "phase_count" (default 3), take whole numbers written as floats, and
// refuse unknown boards.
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
        {{{"charging_power_max", 7400.0}, {"phase_count", 1.0}}, 32},
        {{{"charging_current_max_custom", 25.0}}, 25},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(EVSEManager::instance().updateEvse(id, c.change, cp::PrivilegesE::Service), stl::ErrorE::Ok)
            << c.change.dump();
        EXPECT_EQ(BoardStation::device(id)->evseInternalGet().config.chargingCurrentMaxCustom.get(), c.currentMax)
            << c.change.dump();
    }
    ASSERT_EQ(EVSEManager::instance().updateEvse(id, {{"charging_mode", "nonsense"}, {"enable", false}},
                                                 cp::PrivilegesE::Service),
              stl::ErrorE::Ok);
    EVSEInternalConfig const config = BoardStation::device(id)->evseInternalGet().config;
    EXPECT_EQ(config.chargingMode.get(), EVSEChargingModeE::OnePhase);
    EXPECT_FALSE(config.enable.get());
    EXPECT_EQ(EVSEManager::instance().updateEvse(cp::InternalId(999), {{"priority", 1}}, cp::PrivilegesE::Service),
              stl::ErrorE::NotFound);
    EXPECT_EQ(EVSEManager::instance().removeEvse(cp::InternalId(999)), stl::ErrorE::NotFound);
}

// Settings changes through the factory follow the levels of the charging point's own settings: a
// user may change the priority (and "enable"); what the board may draw and on how many phases
// needs the service level.
TEST_F(EVSEManagerTest, FactoryUpdateFollowsPrivilege)
{
    cp::InternalId const id = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}, {"charging_power_max", 11000}});
    auto board = [&] { return BoardStation::device(id)->evseInternalGet().config; };
    ASSERT_EQ(board().chargingCurrentMaxCustom.get(), 16u);

    json const raise = {{"charging_power_max", 22000}, {"charging_current_max_custom", 32}, {"phase_count", 1},
                        {"charging_power_default", 22000}, {"charging_mode", "1-phase"}, {"priority", 3}};
    ASSERT_EQ(s.factory.update(id, raise, cp::PrivilegesE::User), stl::ErrorE::Ok);
    EXPECT_EQ(board().chargingCurrentMaxCustom.get(), 16u);
    EXPECT_EQ(board().chargingCurrentDefault.get(), 16u);
    EXPECT_EQ(board().chargingMode.get(), EVSEChargingModeE::ThreePhase);
    EXPECT_EQ(board().priority.get(), 3u);
    json const saved = savedEntry(id);
    EXPECT_EQ(saved["charging_power_max"], 11040); // 16 A x 690 V
    EXPECT_EQ(saved["charging_mode"], "3-phase");
    EXPECT_EQ(saved["priority"], 3);

    ASSERT_EQ(s.factory.update(id, {{"charging_power_max", 22000}}, cp::PrivilegesE::Service), stl::ErrorE::Ok);
    EXPECT_EQ(board().chargingCurrentMaxCustom.get(), 32u);
    EXPECT_EQ(savedEntry(id)["charging_power_max"], 22080); // 32 A x 690 V
    ASSERT_EQ(s.factory.update(id, {{"charging_mode", "1-phase"}}, cp::PrivilegesE::Developer), stl::ErrorE::Ok);
    EXPECT_EQ(board().chargingMode.get(), EVSEChargingModeE::OnePhase);
    EXPECT_EQ(savedEntry(id)["charging_mode"], "1-phase");

    // With a vehicle present the board asks for the user's limit, also after its own settings
    // changed in the same update.
    s.bringUp(id);
    s.board(1, 1, 0);
    s.step();
    ASSERT_EQ(s.factory.update(id, {{"charging_power_limit", 2300}, {"charging_power_max", 11000}},
                               cp::PrivilegesE::Service),
              stl::ErrorE::Ok);
    EXPECT_FLOAT_EQ(BoardStation::device(id)->getRequestedPower(), 2300.0f);
}

// What a board's entry holds, from its creation or a change, stays there when the core saves the
// charging point's own settings later (the core writes its copies of the board's keys into the
// entry), so the next start reads the board's settings back.
TEST_F(EVSEManagerTest, BoardChangeSurvivesLaterCoreSaves)
{
    cp::InternalId const id = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}, {"charging_power_max", 11000}});
    auto rename = [&](char const* name) {
        cp::general::UserConfig user;
        ASSERT_EQ(BoardStation::core().userGetConfig(id, user), stl::ErrorE::Ok);
        user.name.set(stl::String(name));
        ASSERT_EQ(BoardStation::core().userSetConfig(id, user), stl::ErrorE::Ok);
    };
    rename("Carport");
    EXPECT_EQ(savedEntry(id)["charging_mode"], "3-phase");
    EXPECT_EQ(savedEntry(id)["charging_power_max"], 11040); // 16 A x 690 V

    ASSERT_EQ(s.factory.update(id, {{"charging_current_max_custom", 10}, {"charging_mode", "1-phase"}},
                               cp::PrivilegesE::Service),
              stl::ErrorE::Ok);
    rename("Garage");
    json const saved = savedEntry(id);
    EXPECT_EQ(saved["name"], "Garage");
    EXPECT_EQ(saved["charging_mode"], "1-phase");
    EXPECT_EQ(saved["charging_power_max"], 2300); // 10 A x 230 V
    EVSEInternalSet restarted;
    stl::String error;
    ASSERT_EQ(cp::MorvalexEVSEFactory::settingsFromConfig(saved, 1, restarted, error), stl::ErrorE::Ok);
    EXPECT_EQ(restarted.chargingCurrentMaxCustom.get(), 10u);
    EXPECT_EQ(restarted.chargingMode.get(), EVSEChargingModeE::OnePhase);
}

// A refused change changes nothing: not the board, not the core's settings, not the saved entry,
// whether the board refuses a value or the core refuses one of its keys.
TEST_F(EVSEManagerTest, RefusedUpdateChangesNothing)
{
    cp::InternalId const id = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}, {"charging_power_max", 11000}});
    json const before = savedEntry(id);
    auto coreSettings = [&] {
        cp::general::DeveloperConfig core;
        EXPECT_EQ(BoardStation::core().developerGetConfig(id, core), stl::ErrorE::Ok);
        return core.serialize();
    };
    json const coreBefore = coreSettings();
    struct Case {
        json change;
        stl::ErrorE code;
    } const cases[] = {
        {{{"charging_power_max", 7400.5}}, stl::ErrorE::InvalidArgument},
        {{{"charging_power_max", 22000}, {"phase_count", -1}}, stl::ErrorE::InvalidArgument},
        {{{"charging_power_max", 22000}, {"priority", 1.5}}, stl::ErrorE::InvalidArgument},
        {{{"charging_power_max", 22000}, {"enable", "no"}}, stl::ErrorE::InvalidArgument},
        {{{"charging_power_max", 22000}, {"name", 5}}, stl::ErrorE::ParserError}, // the core's key
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.change.dump());
        EXPECT_EQ(s.factory.update(id, c.change, cp::PrivilegesE::Service), c.code);
        EVSEInternalConfig const config = BoardStation::device(id)->evseInternalGet().config;
        EXPECT_EQ(config.chargingCurrentMaxCustom.get(), 16u);
        EXPECT_TRUE(config.enable.get());
        EXPECT_EQ(config.priority.get(), 0u);
        EXPECT_EQ(coreSettings(), coreBefore);
        EXPECT_EQ(savedEntry(id), before);
    }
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
