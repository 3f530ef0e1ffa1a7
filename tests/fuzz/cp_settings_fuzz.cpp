// Fuzz target of the charging-point settings readers: the settings records read from a
// "charging_points" entry or an HTTP body (user, service and developer levels), the LED zone index,
// the check of a settings change before it is applied or stored, and a settings change (updateCP)
// on a live charging point at each privilege level.
//
// Input: one mode byte (bits 0-1: the privilege of the change, 0 user, 1 service, 2 developer),
// then a JSON document.
//
// Properties: a settings record that reads writes JSON that reads back to the same JSON; a change
// that is refused leaves the configuration file and the charging point's settings as they were; a
// change the strict check lets through is not refused for a key by the core.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/config_paths.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/service_config.h"
#include "qelt/cp/general/settings_check.h"
#include "qelt/cp/general/user_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/led/led_zone_index.h"
#include "support/fuzz_support.h"

using namespace qelt::cp;

namespace {

std::string readConfigFile()
{
    std::ifstream in(qelt::getConfigPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reading may complete a record (a charging mode from the phase count, the standard of a legacy
// outlet name); what it writes then must read back as it is.
template <typename Record>
void roundTrip(Record const& record)
{
    Record first;
    first.deserialize(record.serialize());
    nlohmann::json const written = first.serialize();
    Record again;
    again.deserialize(written);
    qelt::fuzz::requireEqual(written, again.serialize(), "settings record written and read back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::bootStation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    nlohmann::json const document = nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }

    general::UserConfig user;
    if (user.deserialize(document) == stl::ErrorE::Ok) {
        roundTrip(user);
    }
    general::ServiceConfig service;
    if (service.deserialize(document) == stl::ErrorE::Ok) {
        roundTrip(service);
    }
    general::DeveloperConfig developer;
    developer.deserialize(document);
    roundTrip(developer);
    qelt::parseLedZoneIndex(document);
    if (document.is_object() && document.contains("led_zone_index")) {
        qelt::parseLedZoneIndex(document["led_zone_index"]);
    }

    if (!document.is_object()) {
        return 0;
    }
    PrivilegesE const privileges[] = {PrivilegesE::User, PrivilegesE::Service, PrivilegesE::Developer,
                                      PrivilegesE::User};
    (void)general::refusedSettingsKey(document, general::SettingsCheckE::RangeOnly);
    // "manufacturer" is read by the update route itself, before the check.
    bool const passes = general::refusedSettingsKey(document, general::SettingsCheckE::TypesAndRange).empty() &&
                        !document.contains("manufacturer");
    GeneralCPManager& core = GeneralCPManager::instance();
    InternalId const id(qelt::fuzz::kStationCp);
    general::DeveloperConfig settingsBefore;
    (void)core.developerGetConfig(id, settingsBefore);
    std::string const before = readConfigFile();
    stl::ErrorE const result = core.updateCP(id, document, privileges[data[0] & 3]);
    if (result != stl::ErrorE::Ok) {
        general::DeveloperConfig settingsAfter;
        (void)core.developerGetConfig(id, settingsAfter);
        if (readConfigFile() != before || settingsAfter.serialize() != settingsBefore.serialize()) {
            std::abort();
        }
        if (passes && result == stl::ErrorE::ParserError) {
            std::abort();
        }
    }
    return 0;
}
