// Received data sets written into the station's real stores (station database, configuration
// file) through the providers and appliers the station registers, and read back by its providers.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/config_manager.h"
#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/topological/station_sync_data.h"
#include "qelt/coordination/topological/topological_sync_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "station_scratch.h"

namespace {

using namespace qelt::coordination;
using qelt::test::str;

class StationSyncStores : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        manager.setStationId("ST-A");
        manager.setTopologicalGroupId(2);
        registerStationSyncData(manager);
    }

    void receive(TopologicalSyncDataMessage data, uint64_t version, bool full)
    {
        data.station_id = "ST-B";
        data.topological_group_id = 2;
        data.sync_version = version;
        data.is_full_sync = full;
        manager.handleSyncData(data, "ST-B");
    }

    static std::map<std::string, std::string> cards()
    {
        std::vector<qelt::rfid::RFIDCardData> list;
        EXPECT_EQ(qelt::QELTDatabase::instance().getRFIDCardList(list, 0, 100), stl::ErrorE::Ok);
        std::map<std::string, std::string> out;
        for (auto const& card : list) {
            out[card.uid.get().c_str()] = card.name.get().c_str();
        }
        return out;
    }

    qelt::test::ScratchStation station;
    TopologicalGroupSyncManager manager;
};

SyncRFIDCard syncCard(std::string const& uid, std::string const& name)
{
    SyncRFIDCard card;
    card.uid = str(uid);
    card.name = str(name);
    return card;
}

} // namespace

// An incremental set adds and renames; a full set also removes what the sender does not have.
TEST_F(StationSyncStores, RfidCards)
{
    qelt::rfid::RFIDCardData mine;
    mine.uid.set("04AA");
    mine.name.set("Own");
    {
        qelt::rfid::RFIDManager& rfid = qelt::rfid::RFIDManager::instance();
        qelt::cp::InternalId id;
        stl::LockGuard<stl::Mutex> lock(rfid.mutex());
        ASSERT_EQ(rfid._cardAdd(mine, id), stl::ErrorE::Ok);
    }
    TopologicalSyncDataMessage data;
    data.data_type = SyncDataTypeE::RFID_CARDS;
    data.rfid_cards = {syncCard("04BB", "Van"), syncCard("04AA", "Own, renamed")};
    receive(data, 1, false);
    EXPECT_EQ(cards(), (std::map<std::string, std::string>{{"04AA", "Own, renamed"}, {"04BB", "Van"}}));

    data.rfid_cards = {syncCard("04BB", "Van")};
    receive(data, 2, true);
    EXPECT_EQ(cards(), (std::map<std::string, std::string>{{"04BB", "Van"}}));
    EXPECT_EQ(manager.getStatus()["sync_status"][0]["last_sync_version"], 2);
}

// A full timer set replaces the list; the provider sends what is stored.
TEST_F(StationSyncStores, Timers)
{
    ASSERT_EQ(qelt::AuthTimerManager::loadTimerList(), stl::ErrorE::Ok);
    qelt::AuthTimer own;
    own.start_time = stl::time::Mins(60);
    own.stop_time = stl::time::Mins(120);
    own.day_of_week = {6};
    qelt::cp::InternalId id;
    ASSERT_EQ(qelt::AuthTimerManager::addAuthTimer(own, id), stl::ErrorE::Ok);

    TopologicalSyncDataMessage data;
    data.data_type = SyncDataTypeE::TIMERS;
    SyncTimer night;
    night.start_hour = 22;
    night.stop_hour = 6;
    night.stop_minute = 30;
    night.day_of_week = 0x1F;
    data.timers = {night};
    receive(data, 1, true);

    std::vector<qelt::AuthTimer> const list = qelt::AuthTimerManager::timerListCopy();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(stl::time::Mins(list[0].start_time).value(), 22 * 60);
    EXPECT_EQ(stl::time::Mins(list[0].stop_time).value(), 6 * 60 + 30);
    EXPECT_EQ(list[0].day_of_week, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    // The stored list survives a reload.
    ASSERT_EQ(qelt::AuthTimerManager::loadTimerList(), stl::ErrorE::Ok);
    EXPECT_EQ(qelt::AuthTimerManager::timerListCopy().size(), 1u);
}

// Received colours and brightness reach the LED settings and the configuration file.
TEST_F(StationSyncStores, LedColours)
{
    qelt::LEDStripManager& leds = qelt::LEDStripManager::instance();
    (void)leds.configLoad();
    TopologicalSyncDataMessage data;
    data.data_type = SyncDataTypeE::LED_COLORS;
    data.led_config.colors = {{str("charging"), 10, 20, 30}};
    data.led_config.brightness_max = 40;
    receive(data, 1, true);
    EXPECT_EQ(manager.getStatus()["sync_status"][1]["last_error"], "");
    qelt::LEDStripCommonConfig const common = leds.get().common;
    EXPECT_TRUE(common.pair(qelt::LEDColorE::Charging).color.get() == stl::color::RGB(10, 20, 30));
    EXPECT_EQ(common.brightnessMax.get(), 40u);
    std::string const file = qelt::test::readFile(station.path("config.json"));
    EXPECT_NE(file.find("\"brightness_max\": 40"), std::string::npos);
}
