// The "charging_points" section on a real configuration file: bootstrap at start-up, changes by
// privilege through updateCP, the save, and a restart (a second process) that finds the same
// charging points and settings.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/general_info.h"
#include "qelt/cp/general/service_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::ConfigManager;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::PrivilegesE;
using qelt::cp::RegisteredCP;
using qelt::test::ScratchStation;
using qelt::test::TestBackend;
namespace common = qelt::cp::common;

// Entries that cannot be created: a text id, a bare number, an unknown back-end, a wrong-typed
// "current_flow"; between them charging points that can.
nlohmann::json mixedSection()
{
    return nlohmann::json::array({
        nlohmann::json{{"internal_id", 5}, {"manufacturer", "simulator"}, {"name", "Garage"}, {"evse_id", 3}},
        nlohmann::json{{"internal_id", "6"}, {"manufacturer", "simulator"}},
        7,
        nlohmann::json{{"internal_id", 9}, {"manufacturer", "nobody"}, {"name", "Elsewhere"}},
        nlohmann::json{{"internal_id", 11}, {"manufacturer", "simulator"}, {"current_flow", 3}},
        nlohmann::json{{"internal_id", 12}, {"manufacturer", "simulator"}, {"current_flow", "DC"}},
    });
}

stl::ErrorE boot(TestBackend& backend)
{
    backend.install();
    GeneralCPManager& manager = GeneralCPManager::instance();
    {
        GeneralCPManager::MainLock lock(manager);
        manager.configLoad();
    }
    return manager.bootstrapFromConfig();
}

RegisteredCP record(uint32_t id)
{
    RegisteredCP copy;
    qelt::test::withRecord(InternalId(id), [&copy](RegisteredCP& stored) { copy = stored; });
    return copy;
}

nlohmann::json savedSection(ScratchStation const& station)
{
    return nlohmann::json::parse(qelt::test::readFile(station.path("config.json")))["charging_points"];
}

class CPConfigPersistenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        ConfigManager::instance().setSection("charging_points", mixedSection());
        ASSERT_EQ(ConfigManager::instance().save(), stl::ErrorE::Ok);
    }

    qelt::test::TestClock clock;
    ScratchStation station{false};
};

// Each bad entry fails alone; the entries after a wrong-typed one are still created, with their flow.
TEST_F(CPConfigPersistenceTest, BadEntriesFailAlone)
{
    TestBackend backend;
    EXPECT_EQ(boot(backend), stl::ErrorE::Ok);
    std::vector<InternalId> const ids = GeneralCPManager::instance().getIds();
    ASSERT_EQ(ids, (std::vector<InternalId>{InternalId(5), InternalId(12)}));
    EXPECT_EQ(record(5).currentFlow, common::CurrentFlowE::AC);
    EXPECT_EQ(record(12).currentFlow, common::CurrentFlowE::DC);
    EXPECT_EQ(record(5).config.name.get(), "Garage");
}

// Start-up shows Init on the zone each charging point's settings name, and on none for a point
// without a zone: another point's zone is never driven.
TEST_F(CPConfigPersistenceTest, InitEffectFollowsTheZoneOfTheSettings)
{
    qelt::test::configureLedZones(3);
    ConfigManager::instance().setSection(
        "charging_points",
        nlohmann::json::array({
            nlohmann::json{{"internal_id", 21}, {"manufacturer", "simulator"}, {"led_zone_index", nullptr}},
            nlohmann::json{{"internal_id", 22}, {"manufacturer", "simulator"}, {"led_zone_index", 2}},
        }));
    TestBackend backend;
    ASSERT_EQ(boot(backend), stl::ErrorE::Ok);
    EXPECT_EQ(qelt::test::zoneEffect(0), qelt::PersistentEffectE::None);
    EXPECT_EQ(qelt::test::zoneEffect(1), qelt::PersistentEffectE::None);
    EXPECT_EQ(qelt::test::zoneEffect(2), qelt::PersistentEffectE::Init);
}

// A save keeps every entry that could not be created, unchanged, and writes the created ones from
// their records with numeric ids and the flow's name.
TEST_F(CPConfigPersistenceTest, SaveKeepsEntriesThatFailedToBootstrap)
{
    TestBackend backend;
    boot(backend);
    GeneralCPManager& manager = GeneralCPManager::instance();
    {
        GeneralCPManager::MainLock lock(manager);
        ASSERT_EQ(manager.configSave(), stl::ErrorE::Ok);
    }
    nlohmann::json const saved = savedSection(station);
    nlohmann::json const original = mixedSection();
    ASSERT_EQ(saved.size(), original.size());
    // Ascending ids among the objects that have one; the two without a valid id at the end.
    EXPECT_EQ(saved[0]["internal_id"], 5);
    EXPECT_EQ(saved[0]["current_flow"], "ac");
    EXPECT_EQ(saved[0]["evse_id"], 3);
    EXPECT_EQ(saved[1], original[3]);
    EXPECT_EQ(saved[2], original[4]);
    EXPECT_EQ(saved[3]["internal_id"], 12);
    EXPECT_EQ(saved[3]["current_flow"], "dc");
    EXPECT_EQ(saved[4], original[1]);
    EXPECT_EQ(saved[5], original[2]);
}

// A save made while start-up is still creating charging points (a back-end's thread may save once
// the first point runs) writes the whole section: an entry not created yet stays in it as it was.
TEST_F(CPConfigPersistenceTest, SaveDuringBootstrapKeepsEntriesNotCreatedYet)
{
    // Saves the section when asked for charging point 12, the last entry.
    class SavingBackend : public TestBackend {
    public:
        qelt::cp::CPCreationResult create(qelt::cp::CPCreationContext const& context) override
        {
            if (context.id.value() == 12) {
                GeneralCPManager::MainLock lock(GeneralCPManager::instance());
                EXPECT_EQ(GeneralCPManager::instance().configSave(), stl::ErrorE::Ok);
            }
            return TestBackend::create(context);
        }
    };
    SavingBackend backend;
    ASSERT_EQ(boot(backend), stl::ErrorE::Ok);
    nlohmann::json const saved = savedSection(station);
    nlohmann::json const original = mixedSection();
    ASSERT_EQ(saved.size(), original.size()) << saved.dump();
    EXPECT_EQ(saved[0]["internal_id"], 5);
    EXPECT_EQ(saved[1], original[3]);
    EXPECT_EQ(saved[2], original[4]);
    EXPECT_EQ(saved[3], original[5]);
    EXPECT_EQ(saved[4], original[1]);
    EXPECT_EQ(saved[5], original[2]);
    EXPECT_EQ(GeneralCPManager::instance().getIds(), (std::vector<InternalId>{InternalId(5), InternalId(12)}));
}

// updateCP by level: the user level cannot change the maximum power, the service level can, the
// limit is clamped to the maximum, "manufacturer" only at developer level; unknown ids NotFound.
TEST_F(CPConfigPersistenceTest, UpdateRespectsPrivilege)
{
    TestBackend backend;
    boot(backend);
    GeneralCPManager& manager = GeneralCPManager::instance();
    EXPECT_EQ(manager.updateCP(InternalId(99), nlohmann::json{{"name", "x"}}, PrivilegesE::User), stl::ErrorE::NotFound);

    ASSERT_EQ(manager.updateCP(InternalId(5), nlohmann::json{{"charging_power_max", 11000}, {"manufacturer", "vector"}},
                               PrivilegesE::User),
              stl::ErrorE::Ok);
    EXPECT_EQ(record(5).config.charging_power_max.get(), 22000u);
    EXPECT_EQ(record(5).config.manufacturer.get(), "simulator");

    ASSERT_EQ(manager.updateCP(InternalId(5), nlohmann::json{{"charging_power_limit", 50000}}, PrivilegesE::User),
              stl::ErrorE::Ok);
    EXPECT_EQ(record(5).config.charging_power_limit.get(), 22000u);

    ASSERT_EQ(manager.updateCP(InternalId(5), nlohmann::json{{"charging_power_max", 11000}}, PrivilegesE::Service),
              stl::ErrorE::Ok);
    EXPECT_EQ(record(5).config.charging_power_max.get(), 11000u);
    EXPECT_EQ(record(5).info.charging_power_max.get(), 11000u);

    // A wrong-typed key is refused with the whole change: nothing is applied, nothing is saved.
    std::string const before = qelt::test::readFile(station.path("config.json"));
    EXPECT_EQ(manager.updateCP(InternalId(5), nlohmann::json{{"name", "Carport"}, {"priority", "high"}},
                               PrivilegesE::User),
              stl::ErrorE::ParserError);
    EXPECT_EQ(record(5).config.name.get(), "Garage");
    EXPECT_EQ(qelt::test::readFile(station.path("config.json")), before);
}

// Numbers out of range for a 32-bit setting (beyond 2^32, above 2^64 so read as floats, negative)
// are refused like a wrong type: ParserError, the setting as it was, nothing saved.
TEST_F(CPConfigPersistenceTest, UpdateRefusesNumbersOutOfRange)
{
    TestBackend backend;
    boot(backend);
    GeneralCPManager& manager = GeneralCPManager::instance();
    char const* const patches[] = {
        R"({"charging_power_limit":99999999999999911001})",
        R"({"charging_power_limit":1e10})",
        R"({"charging_power_limit":4294967296})",
        R"({"charging_power_limit":-1})",
        R"({"priority":-1e300})",
        R"({"charging_power_max":18446744073709551615})",
        R"({"bus_address":1e20})",
    };
    std::string const before = qelt::test::readFile(station.path("config.json"));
    RegisteredCP const original = record(5);
    for (char const* patch : patches) {
        EXPECT_EQ(manager.updateCP(InternalId(5), nlohmann::json::parse(patch), PrivilegesE::Developer),
                  stl::ErrorE::ParserError)
            << patch;
    }
    RegisteredCP const after = record(5);
    EXPECT_EQ(after.config.charging_power_limit.get(), original.config.charging_power_limit.get());
    EXPECT_EQ(after.config.charging_power_max.get(), original.config.charging_power_max.get());
    EXPECT_EQ(after.config.priority.get(), original.config.priority.get());
    EXPECT_EQ(after.config.bus_address.get(), original.config.bus_address.get());
    EXPECT_EQ(qelt::test::readFile(station.path("config.json")), before);

    // In range, a float still counts by its whole part.
    ASSERT_EQ(manager.updateCP(InternalId(5), nlohmann::json::parse(R"({"charging_power_limit":7400.9})"),
                               PrivilegesE::User),
              stl::ErrorE::Ok);
    EXPECT_EQ(record(5).config.charging_power_limit.get(), 7400u);
}

// Entries with numbers out of range: a channel of 1e10 fails its entry (kept in the file), an id
// beyond 32 bits is no id (not the id of its low bits), a power limit above 2^64 is ignored like a
// value of the wrong type.
TEST_F(CPConfigPersistenceTest, BootstrapRefusesNumbersOutOfRange)
{
    nlohmann::json const section = nlohmann::json::parse(R"([
        {"internal_id":5,"manufacturer":"simulator","rs485_channel_id":1e10},
        {"internal_id":7,"manufacturer":"simulator","charging_power_limit":99999999999999911001},
        {"internal_id":4294967304,"manufacturer":"simulator"}
    ])");
    ConfigManager::instance().setSection("charging_points", section);
    ASSERT_EQ(ConfigManager::instance().save(), stl::ErrorE::Ok);
    TestBackend backend;
    EXPECT_EQ(boot(backend), stl::ErrorE::Ok);
    EXPECT_EQ(GeneralCPManager::instance().getIds(), (std::vector<InternalId>{InternalId(7)}));
    EXPECT_EQ(record(7).config.charging_power_limit.get(), 22000u); // the AC maximum it is registered with

    GeneralCPManager& manager = GeneralCPManager::instance();
    {
        GeneralCPManager::MainLock lock(manager);
        ASSERT_EQ(manager.configSave(), stl::ErrorE::Ok);
    }
    nlohmann::json const saved = savedSection(station);
    EXPECT_TRUE(std::find(saved.begin(), saved.end(), section[0]) != saved.end());
    EXPECT_TRUE(std::find(saved.begin(), saved.end(), section[2]) != saved.end());
}

// Round trip: bootstrap, change through updateCP (which saves), restart in a new process, same
// charging points and settings; the entries that failed are still in the file.
TEST_F(CPConfigPersistenceTest, SectionRoundTripsAcrossRestart)
{
    pid_t const child = ::fork();
    if (child == 0) {
        TestBackend backend;
        bool ok = boot(backend) == stl::ErrorE::Ok;
        GeneralCPManager& manager = GeneralCPManager::instance();
        ok = ok && manager.updateCP(InternalId(5),
                                    nlohmann::json{{"name", "Carport"}, {"charging_power_max", 11000},
                                                   {"charging_power_limit", 7400}, {"priority", 2}},
                                    PrivilegesE::Service) == stl::ErrorE::Ok;
        ok = ok && manager.updateCP(InternalId(12), nlohmann::json{{"enable", false}, {"disabled_reason", "service"}},
                                    PrivilegesE::User) == stl::ErrorE::Ok;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The parent's configuration still holds the old tree: load the file as a new process would.
    ConfigManager::instance().setSection("charging_points",
                                         nlohmann::json::parse(qelt::test::readFile(station.path("config.json")))["charging_points"]);
    TestBackend backend;
    ASSERT_EQ(boot(backend), stl::ErrorE::Ok);
    ASSERT_EQ(GeneralCPManager::instance().getIds(), (std::vector<InternalId>{InternalId(5), InternalId(12)}));
    RegisteredCP const garage = record(5);
    EXPECT_EQ(garage.config.name.get(), "Carport");
    EXPECT_EQ(garage.config.charging_power_max.get(), 11000u);
    EXPECT_EQ(garage.config.charging_power_limit.get(), 7400u);
    EXPECT_EQ(garage.config.priority.get(), 2u);
    EXPECT_EQ(garage.vendorConfig["evse_id"], 3);
    RegisteredCP const dc = record(12);
    EXPECT_EQ(dc.currentFlow, common::CurrentFlowE::DC);
    EXPECT_FALSE(dc.config.enable.get());
    EXPECT_EQ(dc.config.disabled_reason.get(), "service");
    EXPECT_EQ(savedSection(station).size(), mixedSection().size());
}

// A write answered Ok survives a restart: the technician's maximum, phases and stop rule (also in
// the capability summary) and the developer's test mode, bus address and serial number. A service
// write, which resets every user-level field it is not given, keeps the back-end, model and flow
// the point has, so the next start hands it to the same back-end.
TEST_F(CPConfigPersistenceTest, SettingsWritesSurviveARestart)
{
    pid_t const child = ::fork();
    if (child == 0) {
        TestBackend backend;
        bool ok = boot(backend) == stl::ErrorE::Ok;
        GeneralCPManager& manager = GeneralCPManager::instance();
        InternalId const made = backend.createCP(); // created while running
        ok = ok && made.isValid();
        for (InternalId const id : {InternalId(5), made}) {
            qelt::cp::general::ServiceConfig service; // fresh, as the service route builds it
            service.deserialize(nlohmann::json{{"charging_power_max", 7400}, {"charging_power_limit", 7400},
                                               {"phase_count", 1}, {"stop_active_on_disable", true}});
            ok = ok && manager.serviceSetConfig(id, service) == stl::ErrorE::Ok;
            qelt::cp::general::DeveloperConfig developer;
            ok = ok && manager.developerGetConfig(id, developer) == stl::ErrorE::Ok;
            developer.test_mode.set(true);
            developer.bus_address.set(7);
            developer.serial_number.set(stl::String("SN-1"));
            ok = ok && manager.developerSetConfig(id, developer, nullptr) == stl::ErrorE::Ok;
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ConfigManager::instance().setSection("charging_points",
                                         nlohmann::json::parse(qelt::test::readFile(station.path("config.json")))["charging_points"]);
    TestBackend backend;
    ASSERT_EQ(boot(backend), stl::ErrorE::Ok);
    std::vector<InternalId> const ids = GeneralCPManager::instance().getIds();
    ASSERT_EQ(ids.size(), 3u) << savedSection(station).dump();
    for (InternalId const id : ids) {
        if (id == InternalId(12)) {
            continue;
        }
        SCOPED_TRACE(id.toString().c_str());
        RegisteredCP const point = record(id.value());
        EXPECT_EQ(point.config.charging_power_max.get(), 7400u);
        EXPECT_EQ(point.config.charging_power_limit.get(), 7400u);
        EXPECT_EQ(point.config.phase_count.get(), 1u);
        EXPECT_TRUE(point.config.stop_active_on_disable.get());
        EXPECT_TRUE(point.config.test_mode.get());
        EXPECT_EQ(point.config.bus_address.get(), 7u);
        EXPECT_EQ(point.config.serial_number.get(), "SN-1");
        EXPECT_EQ(point.config.manufacturer.get(), "simulator");
        qelt::cp::general::GeneralInfo info;
        ASSERT_EQ(GeneralCPManager::instance().userGetInfo(id, info), stl::ErrorE::Ok);
        EXPECT_EQ(info.charging_power_max.get(), 7400u);
        EXPECT_EQ(info.phase_count.get(), 1u);
    }
}

// vendorConfigJsonGet of an unknown id is an empty object; updateVendorConfigsAndSave merges keys.
TEST_F(CPConfigPersistenceTest, VendorConfigMergeAndSave)
{
    TestBackend backend;
    boot(backend);
    GeneralCPManager& manager = GeneralCPManager::instance();
    EXPECT_EQ(manager.vendorConfigJsonGet(InternalId(99)), nlohmann::json::object());
    ASSERT_EQ(manager.updateVendorConfigsAndSave({{InternalId(5), nlohmann::json{{"rs485_channel_id", 2}}},
                                                  {InternalId(99), nlohmann::json{{"x", 1}}}}),
              stl::ErrorE::Ok);
    nlohmann::json const vendor = manager.vendorConfigJsonGet(InternalId(5));
    EXPECT_EQ(vendor["rs485_channel_id"], 2);
    EXPECT_EQ(vendor["evse_id"], 3);
    EXPECT_EQ(savedSection(station)[0]["rs485_channel_id"], 2);
}

} // namespace
