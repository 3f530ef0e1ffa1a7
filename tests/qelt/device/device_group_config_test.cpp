#include "qelt/device/device_group_config.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.h"

namespace {

using nlohmann::json;
using qelt::DeviceGroupConfig;

std::set<std::string> keysOf(json const& object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.insert(it.key());
    }
    return keys;
}

std::vector<std::string> peersOf(DeviceGroupConfig const& c)
{
    std::vector<std::string> out;
    for (stl::String const& p : c.static_peers) {
        out.emplace_back(p.c_str(), p.length());
    }
    return out;
}

// Names of the parameters whose changed flag is raised.
std::vector<std::string> raisedFlags(DeviceGroupConfig const& c)
{
    std::vector<std::string> names;
    auto note = [&names](char const* name, bool raised) {
        if (raised) {
            names.push_back(name);
        }
    };
    note("topological_group_id", c.topological_group_id.isChanged());
    note("energy_group_id", c.energy_group_id.isChanged());
    note("is_master", c.is_master.isChanged());
    note("discovery_enabled", c.discovery_enabled.isChanged());
    note("group_current_limit_enabled", c.group_current_limit_enabled.isChanged());
    note("station_priority", c.station_priority.isChanged());
    note("update_interval_ms", c.update_interval_ms.isChanged());
    note("failover_timeout_ms", c.failover_timeout_ms.isChanged());
    note("slave_timeout_ms", c.slave_timeout_ms.isChanged());
    note("group_max_current_enabled", c.group_max_current_enabled.isChanged());
    note("group_max_current_amps", c.group_max_current_amps.isChanged());
    note("transient_reserve_unit", c.transient_reserve_unit.isChanged());
    note("transient_reserve_value", c.transient_reserve_value.isChanged());
    note("group_auth_key", c.group_auth_key.isChanged());
    return names;
}

void clearFlags(DeviceGroupConfig& c)
{
    c.topological_group_id.clearChanged();
    c.energy_group_id.clearChanged();
    c.is_master.clearChanged();
    c.discovery_enabled.clearChanged();
    c.group_current_limit_enabled.clearChanged();
    c.station_priority.clearChanged();
    c.update_interval_ms.clearChanged();
    c.failover_timeout_ms.clearChanged();
    c.slave_timeout_ms.clearChanged();
    c.group_max_current_enabled.clearChanged();
    c.group_max_current_amps.clearChanged();
    c.transient_reserve_unit.clearChanged();
    c.transient_reserve_value.clearChanged();
    c.group_auth_key.clearChanged();
}

std::set<std::string> const kPublicKeys = {
    "topological_group_id", "energy_group_id",     "is_master",        "discovery_enabled",
    "group_current_limit_enabled", "station_priority", "update_interval_ms", "failover_timeout_ms",
    "slave_timeout_ms",     "group_max_current_enabled", "group_max_current_amps", "transient_reserve_unit",
    "transient_reserve_value", "static_peers",
};

// A fresh record holds the documented defaults, and its flags are raised exactly where the default
// is not the zero value.
TEST(DeviceGroupConfig, DefaultsAndFlags)
{
    DeviceGroupConfig const c;
    json const doc = c.serialize(false);
    EXPECT_EQ(doc, json::parse(R"({"topological_group_id": 0, "energy_group_id": 0, "is_master": false,
        "discovery_enabled": true, "group_current_limit_enabled": false, "station_priority": 100,
        "update_interval_ms": 10000, "failover_timeout_ms": 30000, "slave_timeout_ms": 10000,
        "group_max_current_enabled": false, "group_max_current_amps": 0, "transient_reserve_unit": "percent",
        "transient_reserve_value": 7, "static_peers": []})"));
    EXPECT_TRUE(doc["station_priority"].is_number_unsigned());
    EXPECT_TRUE(doc["topological_group_id"].is_number_unsigned());
    EXPECT_EQ(raisedFlags(c), (std::vector<std::string>{"discovery_enabled", "station_priority",
                                                        "update_interval_ms", "failover_timeout_ms",
                                                        "slave_timeout_ms", "transient_reserve_unit",
                                                        "transient_reserve_value"}));
}

// The group key is written only when asked for, then also when it is empty.
TEST(DeviceGroupConfig, KeyOnlyWhenAsked)
{
    DeviceGroupConfig c;
    EXPECT_EQ(keysOf(c.serialize(false)), kPublicKeys);
    json const withEmptyKey = c.serialize(true);
    ASSERT_TRUE(withEmptyKey.contains("group_auth_key"));
    EXPECT_EQ(withEmptyKey["group_auth_key"], "");

    c.group_auth_key.set(stl::String("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    EXPECT_FALSE(c.serialize(false).contains("group_auth_key"));
    EXPECT_EQ(c.serialize(true)["group_auth_key"], "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(keysOf(c.serialize(true)).size(), 15u);
}

// The configuration manager's generated "group" section holds four keys; the rest keep their
// defaults. An empty object changes nothing and raises no flag.
TEST(DeviceGroupConfig, GeneratedSectionAndEmptyObject)
{
    DeviceGroupConfig generated;
    ASSERT_EQ(generated.deserialize(json::parse(
                  R"({"topological_group_id": 0, "energy_group_id": 0, "is_master": false, "discovery_enabled": true})")),
              stl::ErrorE::Ok);
    EXPECT_EQ(generated.serialize(true), DeviceGroupConfig().serialize(true));

    DeviceGroupConfig c;
    clearFlags(c);
    ASSERT_EQ(c.deserialize(json::object()), stl::ErrorE::Ok);
    EXPECT_TRUE(raisedFlags(c).empty());
    EXPECT_EQ(c.serialize(true), DeviceGroupConfig().serialize(true));
    EXPECT_EQ(c.deserialize(json::array()), stl::ErrorE::Ok);
}

// Per-key type rules: flags and texts only from their own type, the timing fields only from
// unsigned integers, the current amounts from any number with the fraction cut off.
TEST(DeviceGroupConfig, KeyTypeRules)
{
    struct Case {
        char const* document;
        char const* key;  // key read back from serialize(true)
        json expected;
    };
    Case const cases[] = {
        {R"({"station_priority": 50})", "station_priority", 50},
        {R"({"station_priority": 50.0})", "station_priority", 100},
        {R"({"station_priority": -1})", "station_priority", 100},
        {R"({"update_interval_ms": "5000"})", "update_interval_ms", 10000},
        {R"({"slave_timeout_ms": 4294967297})", "slave_timeout_ms", 1},
        {R"({"failover_timeout_ms": 60000})", "failover_timeout_ms", 60000},
        {R"({"group_max_current_amps": 32.7})", "group_max_current_amps", 32},
        {R"({"group_max_current_amps": 63})", "group_max_current_amps", 63},
        {R"({"group_max_current_amps": "63"})", "group_max_current_amps", 0},
        {R"({"group_max_current_amps": -4.5})", "group_max_current_amps", 0},
        {R"({"group_max_current_amps": 1e12})", "group_max_current_amps", 0},
        {R"({"transient_reserve_value": 2.9})", "transient_reserve_value", 2},
        {R"({"is_master": true})", "is_master", true},
        {R"({"is_master": 1})", "is_master", false},
        {R"({"discovery_enabled": false})", "discovery_enabled", false},
        {R"({"discovery_enabled": "false"})", "discovery_enabled", true},
        {R"({"group_current_limit_enabled": true})", "group_current_limit_enabled", true},
        {R"({"group_max_current_enabled": true})", "group_max_current_enabled", true},
        {R"({"transient_reserve_unit": "ampere"})", "transient_reserve_unit", "ampere"},
        {R"({"transient_reserve_unit": 5})", "transient_reserve_unit", "percent"},
        {R"({"group_auth_key": 5})", "group_auth_key", ""},
        {R"({"topological_group_id": 12})", "topological_group_id", 12},
        {R"({"energy_group_id": 7.9})", "energy_group_id", 7},
        {R"({"energy_group_id": 18446744073709551615})", "energy_group_id", 18446744073709551615ull},
    };
    for (Case const& k : cases) {
        DeviceGroupConfig c;
        EXPECT_EQ(c.deserialize(json::parse(k.document)), stl::ErrorE::Ok) << k.document;
        EXPECT_EQ(c.serialize(true)[k.key], k.expected) << k.document;
    }
}

// set() raises a flag only on a real change: reading the record's own form back raises none.
TEST(DeviceGroupConfig, ReadingOwnFormRaisesNoFlag)
{
    std::mt19937 rng(99u);
    for (int i = 0; i < 50; ++i) {
        DeviceGroupConfig source;
        source.topological_group_id.set(std::uniform_int_distribution<uint64_t>()(rng));
        source.energy_group_id.set(std::uniform_int_distribution<uint64_t>()(rng));
        source.is_master.set(rng() % 2 == 0);
        source.discovery_enabled.set(rng() % 2 == 0);
        source.group_current_limit_enabled.set(rng() % 2 == 0);
        source.station_priority.set(static_cast<uint32_t>(rng()));
        source.update_interval_ms.set(static_cast<uint32_t>(rng()));
        source.failover_timeout_ms.set(static_cast<uint32_t>(rng()));
        source.slave_timeout_ms.set(static_cast<uint32_t>(rng()));
        source.group_max_current_enabled.set(rng() % 2 == 0);
        source.group_max_current_amps.set(static_cast<uint32_t>(rng()));
        source.transient_reserve_unit.set(stl::String(rng() % 2 == 0 ? "percent" : "ampere"));
        source.transient_reserve_value.set(static_cast<uint32_t>(rng()));
        source.static_peers = {stl::String("10.0.0.") + stl::String(std::to_string(rng() % 255).c_str()),
                               stl::String("station-b.local:25433")};
        source.group_auth_key.set(stl::String(rng() % 2 == 0 ? "" : "-----BEGIN PUBLIC KEY-----\nQQ==\n"));

        json const doc = json::parse(source.serialize(true).dump());
        DeviceGroupConfig fresh;
        ASSERT_EQ(fresh.deserialize(doc), stl::ErrorE::Ok);
        EXPECT_EQ(fresh.serialize(true), doc);

        DeviceGroupConfig same = source;
        clearFlags(same);
        ASSERT_EQ(same.deserialize(doc), stl::ErrorE::Ok);
        EXPECT_TRUE(raisedFlags(same).empty()) << doc.dump();
    }
}

// A group id that is not a number ends the read with ParserError: keys before it keep their new
// values, nothing after it is read.
TEST(DeviceGroupConfig, GroupIdOfWrongTypeStopsTheRead)
{
    struct Case {
        char const* document;
        uint64_t topological;
    };
    Case const cases[] = {
        {R"({"topological_group_id": 3, "energy_group_id": "4", "is_master": true, "station_priority": 5})", 3},
        {R"({"topological_group_id": null, "energy_group_id": 4, "is_master": true})", 0},
        {R"({"topological_group_id": true, "is_master": true})", 0},
    };
    for (Case const& k : cases) {
        qelt::test::LogCapture log(spdlog::level::trace);
        DeviceGroupConfig c;
        EXPECT_EQ(c.deserialize(json::parse(k.document)), stl::ErrorE::ParserError) << k.document;
        EXPECT_EQ(c.topological_group_id.get(), k.topological) << k.document;
        EXPECT_EQ(c.energy_group_id.get(), 0u) << k.document;
        EXPECT_FALSE(c.is_master.get()) << k.document;
        EXPECT_EQ(c.station_priority.get(), 100u) << k.document;
        EXPECT_TRUE(log.has("DeviceGroupConfig::deserialize: JSON error:")) << log.text();
    }
}

// "static_peers": an array replaces the list with its string entries that are a host or IP literal
// with an optional port; other entries are dropped with a warning; a value that is no array leaves
// the list alone.
TEST(DeviceGroupConfig, StaticPeers)
{
    struct Case {
        char const* document;
        std::vector<std::string> expected;
        std::size_t dropWarnings;
    };
    std::vector<std::string> const before = {"old.peer"};
    Case const cases[] = {
        {R"({"static_peers": ["10.0.0.2", 5, "station-b.local:25433"]})", {"10.0.0.2", "station-b.local:25433"}, 0},
        {R"({"static_peers": "10.0.0.2"})", before, 0},
        {R"({"static_peers": []})", {}, 0},
        {R"({"static_peers": ["[fe80::1]:25433", "::1", "[::1]", "127.0.0.1:1", "a:65535"]})",
         {"[fe80::1]:25433", "::1", "[::1]", "127.0.0.1:1", "a:65535"},
         0},
        {R"({"static_peers": ["ws://10.0.0.2", "10.0.0.2:0", "10.0.0.2:65536", "host:", ":80", "", "bad host",
                              "300.1.1.1", "-lead.example", "x..y", "[::1", "[::1]80", "[10.0.0.1]:80",
                              "fe80::1:80:x", "h\u00e9te", "a/b", "10.0.0.2:80:90"]})",
         {},
         17},
    };
    for (Case const& k : cases) {
        qelt::test::LogCapture log(spdlog::level::trace);
        DeviceGroupConfig c;
        c.static_peers = {stl::String("old.peer")};
        EXPECT_EQ(c.deserialize(json::parse(k.document)), stl::ErrorE::Ok) << k.document;
        EXPECT_EQ(peersOf(c), k.expected) << k.document;
        EXPECT_EQ(log.count("is not a host or IP address"), k.dropWarnings) << log.text();
    }
    // An entry that is too long for a host name, and one with a label over 63 characters.
    std::string const longLabel(64, 'a');
    std::string longName;
    for (int i = 0; i < 64; ++i) {
        longName += "abc.";
    }
    longName += "de";
    DeviceGroupConfig c;
    ASSERT_EQ(c.deserialize(json{{"static_peers", {longLabel, longName, std::string(63, 'a') + ".example"}}}),
              stl::ErrorE::Ok);
    EXPECT_EQ(peersOf(c), (std::vector<std::string>{std::string(63, 'a') + ".example"}));
}

// Texts that are not UTF-8 never reach the writer: the unit is repaired, a key is refused whole, a
// peer is dropped; the key itself never appears in the log.
TEST(DeviceGroupConfig, InvalidUtf8FromOutside)
{
    DeviceGroupConfig c;
    c.group_auth_key.set(stl::String("stored-key"));
    json doc = json::object();
    doc["transient_reserve_unit"] = std::string("perc\xffnt");
    doc["group_auth_key"] = std::string("secret-\xfe-key");
    doc["static_peers"] = json::array({std::string("host\xff.example"), "10.1.1.1"});
    qelt::test::LogCapture log(spdlog::level::trace);
    ASSERT_EQ(c.deserialize(doc), stl::ErrorE::Ok);
    EXPECT_EQ(c.transient_reserve_unit.get(), "perc\xEF\xBF\xBDnt");
    EXPECT_EQ(c.group_auth_key.get(), "stored-key");
    EXPECT_EQ(peersOf(c), std::vector<std::string>{"10.1.1.1"});
    EXPECT_NO_THROW((void)c.serialize(true).dump());
    EXPECT_FALSE(log.has("secret")) << log.text();
    EXPECT_FALSE(log.has("stored-key")) << log.text();
}

// An empty key string is taken and empties the field.
TEST(DeviceGroupConfig, EmptyKeyStringEmptiesTheField)
{
    DeviceGroupConfig c;
    c.group_auth_key.set(stl::String("k"));
    ASSERT_EQ(c.deserialize(json{{"group_auth_key", ""}}), stl::ErrorE::Ok);
    EXPECT_TRUE(c.group_auth_key.get().empty());
}

} // namespace
