#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/service_config.h"
#include "qelt/cp/general/user_config.h"

namespace {

using qelt::cp::InternalId;
using qelt::cp::general::DeveloperConfig;
using qelt::cp::general::ServiceConfig;
using qelt::cp::general::UserConfig;
using nlohmann::json;

constexpr uint32_t kVolt = 230; // nominal voltage of the older ampere settings [V]

std::set<std::string> keysOf(json const& object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.insert(it.key());
    }
    return keys;
}

std::set<std::string> const kUserKeys = {
    "name", "enable", "stop_active_on_disable", "disabled_reason", "charging_power_limit", "priority",
    "price_per_kwh", "fee", "fee_currency", "occupancy_fee", "occupancy_fee_threshold",
    "occupancy_fee_session_start", "occupancy_fee_session_start_sec", "link", "connector_id", "manufacturer",
    "model", "current_flow", "outlet_type", "outlet_standard", "charging_mode", "indicator_badge", "sync_version",
};
std::set<std::string> const kServiceKeys = {"charging_power_max", "charging_power_default", "phase_count",
                                            "led_zone_index", "paired_energymeter_internal_id"};
std::set<std::string> const kDeveloperKeys = {"serial_number", "firmware_version", "communication_type",
                                              "bus_address", "ip_address", "port", "test_mode"};

std::set<std::string> unite(std::set<std::string> a, std::set<std::string> const& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// Each layer writes every key of its own and of the layers it extends: 23, 28 and 35 keys.
TEST(SettingsRecords, EachLayerWritesAllItsKeys)
{
    json const user = UserConfig().serialize();
    json const service = ServiceConfig().serialize();
    json const developer = DeveloperConfig().serialize();
    EXPECT_EQ(keysOf(user), kUserKeys);
    EXPECT_EQ(keysOf(service), unite(kUserKeys, kServiceKeys));
    EXPECT_EQ(keysOf(developer), unite(unite(kUserKeys, kServiceKeys), kDeveloperKeys));
    EXPECT_EQ(user.size(), 23u);
    EXPECT_EQ(service.size(), 28u);
    EXPECT_EQ(developer.size(), 35u);
}

// A fresh record carries the documented defaults with their JSON types.
TEST(SettingsRecords, DefaultsAndTheirJsonTypes)
{
    json const doc = DeveloperConfig().serialize();
    EXPECT_EQ(doc["name"], "");
    EXPECT_EQ(doc["enable"], true);
    EXPECT_EQ(doc["stop_active_on_disable"], false);
    EXPECT_TRUE(doc["charging_power_limit"].is_number_unsigned());
    EXPECT_EQ(doc["charging_power_limit"], 22000u);
    EXPECT_EQ(doc["priority"], 0u);
    EXPECT_TRUE(doc["price_per_kwh"].is_number_float());
    EXPECT_TRUE(doc["fee"].is_number_float());
    EXPECT_TRUE(doc["occupancy_fee_session_start"].is_number_float());
    EXPECT_TRUE(doc["sync_version"].is_number_unsigned());
    EXPECT_EQ(doc["charging_power_max"], 22000u);
    EXPECT_EQ(doc["charging_power_default"], 11000u);
    EXPECT_EQ(doc["phase_count"], 3u);
    // a fresh record shows on zone 0, not on none
    EXPECT_TRUE(doc["led_zone_index"].is_number_unsigned());
    EXPECT_EQ(doc["led_zone_index"], 0u);
    EXPECT_TRUE(doc["paired_energymeter_internal_id"].is_null());
    EXPECT_EQ(doc["bus_address"], 0u);
    EXPECT_EQ(doc["port"], 0u);
    EXPECT_EQ(doc["test_mode"], false);
    EXPECT_EQ(doc["charging_mode"], "");
}

// Construction leaves the changed flag raised exactly for values other than the type's zero, and for
// the zone, which the constructor sets.
TEST(SettingsRecords, ConstructionRaisesTheFlagsOfNonZeroDefaults)
{
    DeveloperConfig const config;
    EXPECT_TRUE(config.enable.isChanged());
    EXPECT_TRUE(config.charging_power_limit.isChanged());
    EXPECT_TRUE(config.charging_power_max.isChanged());
    EXPECT_TRUE(config.phase_count.isChanged());
    EXPECT_TRUE(config.led_zone_index.isChanged());
    EXPECT_FALSE(config.name.isChanged());
    EXPECT_FALSE(config.priority.isChanged());
    EXPECT_FALSE(config.price_per_kwh.isChanged());
    EXPECT_FALSE(config.paired_energymeter_internal_id.isChanged());
    EXPECT_FALSE(config.test_mode.isChanged());
}

// Reading merges: keys missing from the document keep their values and changed flags.
TEST(SettingsRecords, MissingKeysLeaveFieldsAsTheyWere)
{
    DeveloperConfig config;
    config.name.set("Garage");
    config.priority.set(4u);
    config.priority.clearChanged();
    config.deserialize(json::parse(R"({"link": "https://example.invalid/cp"})"));
    EXPECT_EQ(config.name.get(), "Garage");
    EXPECT_EQ(config.priority.get(), 4u);
    EXPECT_FALSE(config.priority.isChanged());
    EXPECT_EQ(config.link.get(), "https://example.invalid/cp");
    EXPECT_TRUE(config.link.isChanged());
}

// A value of another JSON type than the field's is ignored silently; each line holds one such value.
TEST(SettingsRecords, ValuesOfAnotherTypeAreIgnored)
{
    char const* const documents[] = {
        R"({"name": 5})",
        R"({"name": null})",
        R"({"enable": 0})",
        R"({"enable": "false"})",
        R"({"priority": -1})",
        R"({"priority": 2.5})",
        R"({"priority": "2"})",
        R"({"priority": true})",
        R"({"price_per_kwh": "0.3"})",
        R"({"price_per_kwh": null})",
        R"({"connector_id": -3})",
        R"({"sync_version": -7})",
        R"({"sync_version": 1.5})",
        R"({"charging_power_max": -22000})",
        R"({"phase_count": 1.0})",
        R"({"bus_address": "7"})",
        R"({"port": -80})",
        R"({"test_mode": 1})",
        R"({"ip_address": [127, 0, 0, 1]})",
    };
    DeveloperConfig reference;
    reference.name.set("Garage");
    reference.priority.set(4u);
    reference.price_per_kwh.set(0.25f);
    reference.charging_mode.set("3-phase"); // already normalised, so only the odd value could change it
    json const before = reference.serialize();
    for (char const* text : documents) {
        DeveloperConfig config = reference;
        config.deserialize(json::parse(text));
        EXPECT_EQ(config.serialize(), before) << text;
    }
}

// Unsigned fields take any non-negative integer, keeping the low 32 bits; floats take any number.
TEST(SettingsRecords, AcceptedNumberForms)
{
    DeveloperConfig config;
    config.deserialize(json::parse(R"({"priority": 4294967297, "fee": 2, "price_per_kwh": 0.3,
                                       "sync_version": 8589934592, "port": 8080, "bus_address": 12})"));
    EXPECT_EQ(config.priority.get(), 1u); // 2^32 + 1
    EXPECT_FLOAT_EQ(config.fee.get(), 2.0f);
    EXPECT_FLOAT_EQ(config.price_per_kwh.get(), 0.3f);
    EXPECT_EQ(config.sync_version.get(), 8589934592u); // a 64-bit field keeps all its bits
    EXPECT_EQ(config.port.get(), 8080u);
    EXPECT_EQ(config.bus_address.get(), 12u);

    // a document built in code holds its integers as signed numbers; non-negative ones count alike
    json built = json::object();
    built["priority"] = 7;
    built["connector_id"] = 2;
    config.deserialize(built);
    EXPECT_EQ(config.priority.get(), 7u);
    EXPECT_EQ(config.connector_id.get(), 2u);
}

// A float is written widened to double: 0.3f appears as 0.30000001192092896.
TEST(SettingsRecords, FloatsAreWrittenWidened)
{
    UserConfig config;
    config.price_per_kwh.set(0.3f);
    json const doc = config.serialize();
    EXPECT_DOUBLE_EQ(doc["price_per_kwh"].get<double>(), static_cast<double>(0.3f));
    EXPECT_NE(doc.dump().find("\"price_per_kwh\":0.30000001192092896"), std::string::npos) << doc.dump();
}

struct LegacyLimitCase {
    char const* document;
    uint32_t expectedW;
};

// The older power limit in amperes becomes P = 230 V * I * phases, with the document's phase count or
// three; a valid power limit always wins and the current is not looked at.
TEST(SettingsRecords, UserLevelLegacyCurrentLimitBecomesPower)
{
    LegacyLimitCase const cases[] = {
        {R"({"charging_current_limit": 16})", 16 * kVolt * 3},
        {R"({"charging_current_limit": 16, "phase_count": 1})", 16 * kVolt * 1},
        {R"({"charging_power_limit": 7000, "charging_current_limit": 16})", 7000},
        {R"({"charging_power_limit": -5, "charging_current_limit": 16})", 16 * kVolt * 3},
        {R"({"charging_power_limit": 7000.5, "charging_current_limit": 16})", 16 * kVolt * 3},
        {R"({"charging_power_limit": -5})", 22000},
        {R"({"charging_power_limit": 7000.5})", 22000},
        {R"({"charging_current_limit": -16})", 22000},
    };
    for (LegacyLimitCase const& c : cases) {
        UserConfig config;
        EXPECT_EQ(config.deserialize(json::parse(c.document)), stl::ErrorE::Ok);
        EXPECT_EQ(config.charging_power_limit.get(), c.expectedW) << c.document;
    }
}

struct OutletCase {
    char const* heldStandard;
    char const* document;
    char const* expectedType;
    char const* expectedStandard;
};

// Older outlet names carry the standard; they become the plain outlet and fill an empty standard.
TEST(SettingsRecords, LegacyOutletNamesAreRewritten)
{
    OutletCase const cases[] = {
        {"", R"({"outlet_type": "cable_t2"})", "cable", "type2"},
        {"type1", R"({"outlet_type": "cable_t2"})", "cable", "type1"},
        {"", R"({"outlet_type": "cable_t1"})", "cable", "type1"},
        {"", R"({"outlet_type": "socket_t1"})", "socket", "type1"},
        {"", R"({"outlet_type": "socket_t2", "outlet_standard": "iec62196"})", "socket", "iec62196"},
        {"", R"({"outlet_type": "socket_with_lock"})", "socket_with_lock", ""},
        {"", R"({"outlet_type": "CABLE_T2"})", "CABLE_T2", ""},
    };
    for (OutletCase const& c : cases) {
        UserConfig config;
        config.outlet_standard.set(c.heldStandard);
        config.deserialize(json::parse(c.document));
        EXPECT_EQ(config.outlet_type.get(), c.expectedType) << c.document;
        EXPECT_EQ(config.outlet_standard.get(), c.expectedStandard) << c.document;
    }
}

// An older outlet name already held is rewritten by the next read, whatever that document holds.
TEST(SettingsRecords, HeldLegacyOutletIsRewrittenOnTheNextRead)
{
    UserConfig config;
    config.outlet_type.set("socket_t2");
    config.deserialize(json::parse(R"({"name": "x"})"));
    EXPECT_EQ(config.outlet_type.get(), "socket");
    EXPECT_EQ(config.outlet_standard.get(), "type2");
}

struct ModeCase {
    uint32_t heldPhases;
    char const* document;
    char const* expectedMode;
    uint32_t expectedPhases;
};

// The service level normalises the charging mode (exact spellings only), derives the phase count
// from it, and fills an empty mode from the current flow and the phase count.
TEST(SettingsRecords, ServiceLevelNormalisesTheChargingMode)
{
    ModeCase const cases[] = {
        {3, R"({"charging_mode": "1_phase"})", "1-phase", 1},
        {3, R"({"charging_mode": "1f"})", "1-phase", 1},
        {3, R"({"charging_mode": "1phase"})", "1-phase", 1},
        {1, R"({"charging_mode": "3f"})", "3-phase", 3},
        {1, R"({"charging_mode": "3_phase"})", "3-phase", 3},
        {1, R"({"charging_mode": "3-phase"})", "3-phase", 3},
        {3, R"({"charging_mode": "1F"})", "1F", 3},
        {1, R"({"charging_mode": "1-phase", "phase_count": 3})", "1-phase", 1},
        {3, R"({"charging_mode": "", "current_flow": "dc"})", "dc", 3},
        {2, R"({"charging_mode": "", "current_flow": "ac"})", "none", 2},
        {3, R"({"current_flow": "ac"})", "3-phase", 3},
        {1, R"({})", "1-phase", 1},
        {3, R"({"phase_count": 1})", "1-phase", 1},
    };
    for (ModeCase const& c : cases) {
        ServiceConfig config;
        config.phase_count.set(c.heldPhases);
        EXPECT_EQ(config.deserialize(json::parse(c.document)), stl::ErrorE::Ok);
        EXPECT_EQ(config.charging_mode.get(), c.expectedMode) << c.document;
        EXPECT_EQ(config.phase_count.get(), c.expectedPhases) << c.document;
    }
}

// The user level alone leaves the charging mode as written.
TEST(SettingsRecords, UserLevelDoesNotNormaliseTheMode)
{
    UserConfig config;
    config.deserialize(json::parse(R"({"charging_mode": "1f"})"));
    EXPECT_EQ(config.charging_mode.get(), "1f");
}

struct LegacyServiceCase {
    uint32_t heldPhases;
    char const* document;
    uint32_t expectedMaxW;
    uint32_t expectedDefaultW;
    uint32_t expectedPhases;
};

// The older service currents become P = 230 V * I * phases at the phase count of the document being
// read (applied first), else at the held one; power keys win over current keys.
TEST(SettingsRecords, ServiceLevelLegacyCurrentsUseTheDocumentsPhaseCount)
{
    LegacyServiceCase const cases[] = {
        // one-phase record reading a three-phase document
        {1, R"({"phase_count": 3, "charging_current_max": 32})", 32 * kVolt * 3, 11000, 3},
        // three-phase record reading a one-phase document
        {3, R"({"phase_count": 1, "charging_current_max": 32})", 32 * kVolt * 1, 11000, 1},
        {1, R"({"phase_count": 3, "charging_current_default": 16})", 22000, 16 * kVolt * 3, 3},
        // no phase count in the document: the held one
        {1, R"({"charging_current_max": 32, "charging_current_default": 16})", 32 * kVolt, 16 * kVolt, 1},
        {3, R"({"charging_current_max": 16})", 16 * kVolt * 3, 11000, 3},
        {3, R"({"charging_power_max": 7400, "charging_current_max": 32, "phase_count": 1})", 7400, 11000, 1},
        {3, R"({"charging_power_default": 3600, "charging_current_default": 6})", 22000, 3600, 3},
        {3, R"({"charging_current_max": -32})", 22000, 11000, 3},
    };
    for (LegacyServiceCase const& c : cases) {
        ServiceConfig config;
        config.phase_count.set(c.heldPhases);
        EXPECT_EQ(config.deserialize(json::parse(c.document)), stl::ErrorE::Ok);
        EXPECT_EQ(config.charging_power_max.get(), c.expectedMaxW) << c.document;
        EXPECT_EQ(config.charging_power_default.get(), c.expectedDefaultW) << c.document;
        EXPECT_EQ(config.phase_count.get(), c.expectedPhases) << c.document;
    }
}

struct ZoneCase {
    char const* document;
    bool present;
    uint32_t zone;
};

// A present "led_zone_index" replaces the zone: a non-negative integer below 4294967295 is the zone,
// anything else clears it; an absent key keeps it.
TEST(SettingsRecords, LedZoneIndexIsReplacedWhenPresent)
{
    ZoneCase const cases[] = {
        {R"({"led_zone_index": 5})", true, 5},
        {R"({"led_zone_index": 0})", true, 0},
        {R"({"led_zone_index": 4294967294})", true, 4294967294u},
        {R"({"led_zone_index": null})", false, 0},
        {R"({"led_zone_index": 4294967295})", false, 0},
        // beyond 32 bits: no zone, not the zone of its low bits (4294967301 = 2^32 + 5)
        {R"({"led_zone_index": 4294967301})", false, 0},
        {R"({"led_zone_index": -1})", false, 0},
        {R"({"led_zone_index": 3.0})", false, 0},
        {R"({"led_zone_index": "3"})", false, 0},
        {R"({"name": "no zone key"})", true, 2},
    };
    for (ZoneCase const& c : cases) {
        ServiceConfig config;
        config.led_zone_index.set(stl::Optional<uint32_t>(2u));
        config.deserialize(json::parse(c.document));
        ASSERT_EQ(config.led_zone_index.get().hasValue(), c.present) << c.document;
        if (c.present) {
            EXPECT_EQ(*config.led_zone_index.get(), c.zone) << c.document;
        }
        json const written = config.serialize()["led_zone_index"];
        EXPECT_EQ(written.is_null(), !c.present) << c.document;
    }
}

// A present "paired_energymeter_internal_id" replaces the meter: a non-zero unsigned number is the
// meter, anything else clears it.
TEST(SettingsRecords, PairedMeterIsReplacedWhenPresent)
{
    struct Case {
        char const* document;
        uint32_t expected; // 0: none
    } const cases[] = {
        {R"({"paired_energymeter_internal_id": 17})", 17},
        {R"({"paired_energymeter_internal_id": 0})", 0},
        {R"({"paired_energymeter_internal_id": "17"})", 0},
        {R"({"paired_energymeter_internal_id": null})", 0},
        {R"({"paired_energymeter_internal_id": -5})", 0},
        {R"({"name": "no meter key"})", 99},
    };
    for (auto const& c : cases) {
        ServiceConfig config;
        config.paired_energymeter_internal_id.set(stl::Optional<InternalId>(InternalId(99)));
        config.deserialize(json::parse(c.document));
        auto const& meter = config.paired_energymeter_internal_id.get();
        EXPECT_EQ(meter.hasValue() ? meter->value() : 0u, c.expected) << c.document;
        json const written = config.serialize()["paired_energymeter_internal_id"];
        if (c.expected == 0) {
            EXPECT_TRUE(written.is_null()) << c.document;
        } else {
            EXPECT_EQ(written, c.expected) << c.document;
        }
    }
}

// A document that is not an object is refused as a whole and changes nothing.
TEST(SettingsRecords, NonObjectDocumentsAreRefused)
{
    char const* const documents[] = {R"([{"name": "x"}])", "null", "42", R"("text")"};
    for (char const* text : documents) {
        UserConfig user;
        user.name.set("kept");
        json const userBefore = user.serialize();
        EXPECT_EQ(user.deserialize(json::parse(text)), stl::ErrorE::ParserError) << text;
        EXPECT_EQ(user.serialize(), userBefore) << text;

        ServiceConfig service;
        service.phase_count.set(2u);
        json const serviceBefore = service.serialize();
        EXPECT_EQ(service.deserialize(json::parse(text)), stl::ErrorE::ParserError) << text;
        // the service level stops before it normalises the (empty) charging mode
        EXPECT_EQ(service.serialize(), serviceBefore) << text;

        DeveloperConfig developer;
        developer.serial_number.set("SN-1");
        json const developerBefore = developer.serialize();
        developer.deserialize(json::parse(text));
        EXPECT_EQ(developer.serialize(), developerBefore) << text;
    }
}

// The developer level reads its hardware keys on top of the other two levels.
TEST(SettingsRecords, DeveloperLevelReadsAllThreeLayers)
{
    DeveloperConfig config;
    config.deserialize(json::parse(R"({
        "name": "Bay 1", "enable": false, "connector_id": 2, "manufacturer": "morvalex",
        "phase_count": 1, "led_zone_index": 3, "serial_number": "EV-0042", "firmware_version": "1.9.2",
        "communication_type": "rs485", "bus_address": 5, "ip_address": "127.0.0.1", "port": 502,
        "test_mode": true})"));
    EXPECT_EQ(config.name.get(), "Bay 1");
    EXPECT_FALSE(config.enable.get());
    EXPECT_EQ(config.connector_id.get(), 2u);
    EXPECT_EQ(config.manufacturer.get(), "morvalex");
    EXPECT_EQ(config.phase_count.get(), 1u);
    EXPECT_EQ(config.charging_mode.get(), "1-phase");
    EXPECT_EQ(*config.led_zone_index.get(), 3u);
    EXPECT_EQ(config.serial_number.get(), "EV-0042");
    EXPECT_EQ(config.firmware_version.get(), "1.9.2");
    EXPECT_EQ(config.communication_type.get(), "rs485");
    EXPECT_EQ(config.bus_address.get(), 5u);
    EXPECT_EQ(config.ip_address.get(), "127.0.0.1");
    EXPECT_EQ(config.port.get(), 502u);
    EXPECT_TRUE(config.test_mode.get());
}

// What a record writes, a fresh record reads back to the same document.
TEST(SettingsRecords, SerializedFormReadsBack)
{
    DeveloperConfig original;
    original.deserialize(json::parse(R"({
        "name": "Bay 2", "stop_active_on_disable": true, "disabled_reason": "service",
        "charging_power_limit": 7400, "priority": 2, "price_per_kwh": 0.42, "fee": 1.5,
        "fee_currency": "EUR", "occupancy_fee": 0.1, "occupancy_fee_threshold": 30,
        "occupancy_fee_session_start": 0.05, "occupancy_fee_session_start_sec": 3600,
        "link": "l", "connector_id": 4, "manufacturer": "simulator", "model": "m",
        "current_flow": "ac", "outlet_type": "cable", "outlet_standard": "type2",
        "charging_mode": "1-phase", "indicator_badge": "b", "sync_version": 77,
        "charging_power_max": 7400, "charging_power_default": 3700, "led_zone_index": null,
        "paired_energymeter_internal_id": 123456, "serial_number": "s", "firmware_version": "f",
        "communication_type": "c", "bus_address": 9, "ip_address": "::1", "port": 1, "test_mode": true})"));
    json const written = original.serialize();
    DeveloperConfig copy;
    copy.deserialize(written);
    EXPECT_EQ(copy.serialize(), written);
}

// Copy assignment copies every field with its changed flag.
TEST(SettingsRecords, CopyAssignmentKeepsChangedFlags)
{
    DeveloperConfig source;
    source.name.set("copied");
    source.enable.clearChanged();
    source.led_zone_index.clearChanged();
    DeveloperConfig target;
    target = source;
    EXPECT_EQ(target.name.get(), "copied");
    EXPECT_TRUE(target.name.isChanged());
    EXPECT_FALSE(target.enable.isChanged());
    EXPECT_FALSE(target.led_zone_index.isChanged());
    EXPECT_TRUE(target.charging_power_limit.isChanged());
}

} // namespace
