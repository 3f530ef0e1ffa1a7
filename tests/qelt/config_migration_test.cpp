#include "qelt/config_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "drivers/rfid/rfid_device_base.h"
#include "qelt/cp/cp_enums.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qelt::ConfigManager;
using stl::ErrorE;

struct MigrationCase {
    char const* name;
    json before;
    json after;
    bool changed;
};

std::vector<MigrationCase> migrationCases()
{
    return {
        {"current shape", qelt::config::defaultDocument(), qelt::config::defaultDocument(), false},
        // Flat "cso_" key over the old "cso" object over what "station_operator" held.
        {"operator precedence",
         R"({"device": {"station_operator": {"city": "Old", "phone": "1"}, "cso": {"city": "Obj", "email": "e@x"},
                        "cso_city": "Flat"}})"_json,
         R"({"device": {"station_operator": {"city": "Flat", "email": "e@x", "phone": "1"}}})"_json, true},
        {"service provider",
         R"({"device": {"sp": {"name": "P"}, "sp_url": "u"}})"_json,
         R"({"device": {"service_provider": {"name": "P", "url": "u"}}})"_json, true},
        {"old object that is no object stays",
         R"({"device": {"cso": "text", "sp": 4}})"_json,
         R"({"device": {"cso": "text", "sp": 4}})"_json, false},
        {"keys equal to a prefix stay",
         R"({"device": {"cso_": 1, "sp_": 2, "location_": 3}})"_json,
         R"({"device": {"cso_": 1, "sp_": 2, "location_": 3}})"_json, false},
        {"non-object target is replaced",
         R"({"device": {"station_operator": "text", "cso_city": "C"}})"_json,
         R"({"device": {"station_operator": {"city": "C"}}})"_json, true},
        {"device location",
         R"({"device": {"location_lat": 1.5, "location_city": "X", "name": "N"}})"_json,
         R"({"device": {"location": {"lat": 1.5, "city": "X"}, "name": "N"}})"_json, true},
        {"time zone moves", R"({"device": {"timezone_gmt": 2}})"_json,
         R"({"device": {"location": {"timezone_gmt": 2}}})"_json, true},
        {"time zone replaces a text location",
         R"({"device": {"timezone_gmt": 2, "location": "Oulu"}})"_json,
         R"({"device": {"location": {"timezone_gmt": 2}}})"_json, true},
        {"time zone joins a location object",
         R"({"device": {"timezone_gmt": 2, "location": {"city": "X"}}})"_json,
         R"({"device": {"location": {"city": "X", "timezone_gmt": 2}}})"_json, true},
        {"nested time zone wins, flat one stays",
         R"({"device": {"timezone_gmt": 2, "location": {"timezone_gmt": 3}}})"_json,
         R"({"device": {"timezone_gmt": 2, "location": {"timezone_gmt": 3}}})"_json, false},
        {"led night mode and location",
         R"({"led": {"night_mode_enabled": true, "night_mode_start": "22:00", "location_lat": 60.1,
                     "location_lng": 24.9, "location_name": "x", "brightness_max": 80}})"_json,
         R"({"led": {"night_mode": {"enabled": true, "start": "22:00"}, "location": {"lat": 60.1, "lng": 24.9},
                     "location_name": "x", "brightness_max": 80}})"_json,
         true},
        {"led longitude alone into a text location",
         R"({"led": {"location": "t", "location_lng": 1}})"_json,
         R"({"led": {"location": {"lng": 1}}})"_json, true},
        {"charging point numbers",
         R"({"charging_points": [
                {"charging_mode": 2, "outlet_type": 7, "charging_mode_default": 0},
                5,
                {"charging_mode": -1}, {"charging_mode": 2.0}, {"charging_mode": "2"},
                {"charging_mode": 9, "outlet_type": 4, "charging_mode_default": 3},
                {"charging_mode": 1, "outlet_type": 3},
                {"charging_mode": 4294967297, "outlet_type": 0}]})"_json,
         R"({"charging_points": [
                {"charging_mode": "1-phase", "outlet_type": "socket", "charging_mode_default": "unknown"},
                5,
                {"charging_mode": -1}, {"charging_mode": 2.0}, {"charging_mode": "2"},
                {"charging_mode": "3-phase", "outlet_type": "cable_t2", "charging_mode_default": "3-phase"},
                {"charging_mode": "off", "outlet_type": "socket_with_lock"},
                {"charging_mode": "3-phase", "outlet_type": "unknown"}]})"_json,
         true},
        {"rfid reader numbers",
         R"({"rfid": {"rfid_authorization_enabled": true, "readers_config": [
                {"manufacturer": 2, "model": 2, "communication": 1},
                {"manufacturer": "elatec", "model": "twn4"},
                3,
                {"manufacturer": 1, "model": 1, "communication": 2},
                {"manufacturer": 3, "model": 4, "communication": 3},
                {"manufacturer": 0, "model": 3, "communication": 0}]}})"_json,
         R"({"rfid": {"rfid_authorization_enabled": true, "readers_config": [
                {"manufacturer": "elatec", "model": "twn4", "communication": "serial"},
                {"manufacturer": "elatec", "model": "twn4"},
                3,
                {"manufacturer": "netronix", "model": "d4r", "communication": "rs485"},
                {"manufacturer": "virtual", "model": "virtual", "communication": "virtual"},
                {"manufacturer": "unknown", "model": "nano_us", "communication": "unknown"}]}})"_json,
         true},
        // Numbers past the last value of their enumeration have no name and are kept as they are.
        {"rfid reader numbers without a name",
         R"({"rfid": {"readers_config": [{"manufacturer": 4, "model": 5, "communication": 4}]}})"_json,
         R"({"rfid": {"readers_config": [{"manufacturer": 4, "model": 5, "communication": 4}]}})"_json, false},
        {"sections of other types are skipped",
         R"({"device": "x", "led": [1], "charging_points": {"charging_mode": 2},
             "rfid": {"readers_config": {"manufacturer": 2}}})"_json,
         R"({"device": "x", "led": [1], "charging_points": {"charging_mode": 2},
             "rfid": {"readers_config": {"manufacturer": 2}}})"_json,
         false},
        {"version and other sections are not touched",
         R"({"version": "0.9", "energymeters": [{"cso_x": 1, "charging_mode": 2}], "group": {"location_x": 1}})"_json,
         R"({"version": "0.9", "energymeters": [{"cso_x": 1, "charging_mode": 2}], "group": {"location_x": 1}})"_json,
         false},
        {"document that is no object", R"([1, 2])"_json, R"([1, 2])"_json, false},
    };
}

// Each rule gives its documented shape, and migrating the result again changes nothing.
TEST(ConfigMigration, OldLayoutsGetTheCurrentShapeOnce)
{
    for (MigrationCase const& c : migrationCases()) {
        SCOPED_TRACE(c.name);
        json doc = c.before;
        EXPECT_EQ(qelt::config::migrateDocument(doc), c.changed);
        EXPECT_EQ(doc, c.after);
        json again = doc;
        EXPECT_FALSE(qelt::config::migrateDocument(again));
        EXPECT_EQ(again, doc);
    }
}

// The two object operations refuse anything that is not an object and report whether they changed it.
TEST(ConfigMigration, ObjectOperationsCheckTheirTypes)
{
    json array = json::array({1});
    EXPECT_FALSE(qelt::config::absorbObject(array, "a", "b"));
    EXPECT_FALSE(qelt::config::flattenIntoNested(array, "a_", "a"));
    EXPECT_EQ(array, json::array({1}));

    json object = {{"x_1", 1}, {"x_2", 2}, {"y", 3}};
    EXPECT_TRUE(qelt::config::flattenIntoNested(object, "x_", "x"));
    EXPECT_EQ(object, (json{{"x", {{"1", 1}, {"2", 2}}}, {"y", 3}}));
    EXPECT_FALSE(qelt::config::flattenIntoNested(object, "x_", "x"));

    EXPECT_TRUE(qelt::config::absorbObject(object, "x", "z"));
    EXPECT_EQ(object, (json{{"z", {{"1", 1}, {"2", 2}}}, {"y", 3}}));
    EXPECT_FALSE(qelt::config::absorbObject(object, "x", "z"));
}

// The names the migration writes are the names the charging-point and reader settings are read with.
TEST(ConfigMigration, NamesMatchTheReadersTables)
{
    using qelt::cp::ac::ChargingModeE;
    using qelt::cp::ac::OutletTypeE;
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_STREQ(qelt::config::CHARGING_MODE_NAMES[i],
                     qelt::cp::ac::chargingModeToString(static_cast<ChargingModeE>(i)).c_str());
    }
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(qelt::config::OUTLET_TYPE_NAMES[i],
                     qelt::cp::ac::outletTypeToString(static_cast<OutletTypeE>(i)).c_str());
    }
}

class ConfigMigrationFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qelt-migration-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = m_dir / "config.json";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string readFile() const
    {
        std::ifstream in(m_path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void writeFile(std::string const& text) const
    {
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    fs::path m_dir;
    fs::path m_path;
};

// A file of an older firmware is rewritten at start in the current shape; migrating that file again gives the same file.
TEST_F(ConfigMigrationFileTest, LegacyFileIsRewrittenOnce)
{
    json const legacy = R"({
        "version": "1.0",
        "device": {"name": "Old", "cso": {"email": "e@x"}, "cso_city": "Oulu", "timezone_gmt": 2},
        "led": {"night_mode_enabled": true, "location_lat": 65.0},
        "charging_points": [{"charging_mode": 3, "charging_mode_default": 2, "outlet_type": 1}],
        "rfid": {"readers_config": [{"manufacturer": 1, "model": 3, "communication": 2}]}
    })"_json;
    json const expected = R"({
        "version": "1.0",
        "device": {"name": "Old", "station_operator": {"city": "Oulu", "email": "e@x"},
                   "location": {"timezone_gmt": 2}},
        "led": {"night_mode": {"enabled": true}, "location": {"lat": 65.0}},
        "charging_points": [{"charging_mode": "3-phase", "charging_mode_default": "1-phase", "outlet_type": "socket"}],
        "rfid": {"readers_config": [{"manufacturer": "netronix", "model": "nano_us", "communication": "rs485"}]}
    })"_json;
    writeFile(legacy.dump(4));

    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    std::string const text = readFile();
    json written = json::parse(text);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(text, expected.dump(4));
    EXPECT_EQ(ConfigManager::instance().getSection("rfid"), expected["rfid"]);

    EXPECT_FALSE(qelt::config::migrateDocument(written));
    EXPECT_EQ(written.dump(4), text);
}

// A file already in the current shape is not written at start.
TEST_F(ConfigMigrationFileTest, CurrentFileIsNotRewritten)
{
    std::string const text = qelt::config::defaultDocument().dump(4);
    writeFile(text);
    struct stat before {};
    ASSERT_EQ(::stat(m_path.c_str(), &before), 0);

    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    struct stat after {};
    ASSERT_EQ(::stat(m_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(readFile(), text);
    EXPECT_FALSE(fs::exists(m_path.string() + ".backup"));
}

} // namespace
