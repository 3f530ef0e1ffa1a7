// Adding a charging point of any back-end to the running station and updating one, both live and
// in the "charging_points" section of the configuration.

#include <exception>
#include <mutex>
#include <string>

#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/settings_check.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/morvalex_evse_factory.h"
#include "qelt/cp/manufacturer/simulator/simulator_factory.h"
#include "qelt/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_connector_check.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/http/request_numbers.h"
#include "qelt/led/led_zone_index.h"
#include "qelt/qelt_led_strip_manager.h"

namespace qelt::http {

namespace {

using nlohmann::json;

char const* const kSection = "charging_points";

stl::String text(json const& value)
{
    std::string const& s = value.get_ref<std::string const&>();
    return stl::String(s.c_str(), s.size());
}

void copyIfPresent(json const& body, json& entry, char const* key)
{
    auto const it = body.find(key);
    if (it != body.end()) {
        entry[key] = *it;
    }
}

void copyIfText(json const& body, json& entry, char const* key)
{
    auto const it = body.find(key);
    if (it != body.end() && it->is_string()) {
        entry[key] = *it;
    }
}

// A number of the request as an integer of 32 bits, or the default. A value of another type, a
// fraction, a negative or larger number throws the JSON library's error.
uint32_t numberOr(json const& body, char const* key, uint32_t fallback)
{
    auto const it = body.find(key);
    return it == body.end() ? fallback : requireUnsigned32(*it, key);
}

void textOr(json const& body, json& entry, char const* key, char const* fallback)
{
    auto const it = body.find(key);
    entry[key] = it != body.end() && it->is_string() ? *it : json(fallback);
}

void valueOr(json const& body, json& entry, char const* key, json const& fallback)
{
    auto const it = body.find(key);
    entry[key] = it != body.end() ? *it : fallback;
}

// The entry of the board family: where the board is and how it charges.
void boardKeys(json const& body, json& entry)
{
    auto const evse = body.find("evse_id");
    entry["id"] = evse != body.end() ? requireUnsigned32(*evse, "evse_id") : numberOr(body, "id", 1);
    entry["connector_id"] = numberOr(body, "connector_id", 1);
    entry["rs485_channel_id"] = numberOr(body, "rs485_channel_id", 1);
    entry["priority"] = numberOr(body, "priority", 0);
    entry["charging_power_default"] = numberOr(body, "charging_power_default", 11000); // [W]
    entry["charging_power_max"] = numberOr(body, "charging_power_max", 22000);         // [W]
    textOr(body, entry, "charging_mode", "3-phase");
    textOr(body, entry, "charging_mode_default", "3-phase");
    textOr(body, entry, "outlet_type", "socket");
    copyIfText(body, entry, "outlet_standard");
    copyIfText(body, entry, "indicator_badge");
    valueOr(body, entry, "led_zone_index", 0);
    entry["last_session_start"] = 0;
    entry["last_session_end"] = 0;
}

void vectorKeys(json const& body, json& entry)
{
    for (char const* key : {"ip_address", "port", "username", "password", "connector_id", "connector_type",
                            "mqtt_config", "charging_voltage_max", "charging_current_max", "charging_energy_max",
                            "charging_power_limit", "outlet_type", "outlet_standard"}) {
        copyIfPresent(body, entry, key);
    }
    copyIfText(body, entry, "indicator_badge");
    valueOr(body, entry, "priority", 0);
    auto const enable = body.find("enable");
    entry["enable"] = enable != body.end() ? enable->get<bool>() : true;
    valueOr(body, entry, "charging_mode", "dc");
    entry["last_session_start"] = 0;
    entry["last_session_end"] = 0;
    valueOr(body, entry, "led_zone_index", 0);
}

json buildEntry(json const& body, cp::ICPFactory const& factory, cp::InternalId id)
{
    json entry = json::object();
    entry["internal_id"] = id.value();
    entry["manufacturer"] = factory.vendorName();
    for (char const* key : {"current_flow", "connection_type", "model", "name"}) {
        copyIfPresent(body, entry, key);
    }
    if (factory.vendor() == cp::VendorE::Morvalex) {
        boardKeys(body, entry);
    } else if (factory.vendor() == cp::VendorE::Vector) {
        vectorKeys(body, entry);
    }
    return entry;
}

// A number of the request that its charging point would not hold as given (a fraction cut off, a
// zone or id beyond 32 bits, a price that becomes infinite) throws the JSON library's out-of-range
// error, answered as a key of the wrong type is.
void refuseUnreadableNumbers(json const& body)
{
    std::string const refused = cp::general::refusedSettingsKey(body, cp::general::SettingsCheckE::RangeOnly);
    if (!refused.empty()) {
        throw json::out_of_range::create(406, refused, &body);
    }
    auto const zone = body.is_object() ? body.find("led_zone_index") : body.end();
    if (zone != body.end() && zone->is_number() && !parseLedZoneIndex(*zone).hasValue()) {
        throw json::out_of_range::create(406, "\"led_zone_index\" must be a zone number", &body);
    }
    auto const connector = body.is_object() ? body.find("connector_id") : body.end();
    if (connector != body.end() && connector->is_number()) {
        requireUnsigned32(*connector, "connector_id");
    }
}

// A JSON-library exception comes from what the client sent (malformed text, a key of the wrong
// type) and is no fault of the station: a warning, not an error line.
void answerException(httplib::Response& res, int line, char const* what, bool clientInput)
{
    if (clientInput) {
        LOG_WARN("Exception caught on line {}: {}", line, what);
    } else {
        LOG_ERROR("Exception caught on line {}: {}", line, what);
    }
    writeJson(res, 500, {{"success", false}, {"error", what}, {"status", "general_error"}});
}

void answerUnknownException(httplib::Response& res, int line)
{
    LOG_ERROR("HTTP service error [{}] Unknown exception", line);
    writeJson(res, 500, {{"success", false}, {"error", "Unknown error"}, {"status", "general_error"}});
}

// The frame every handler here shares: the request banners around `handle`, and its exceptions
// answered 500 "general_error" with their text.
template <typename Handle>
void guarded(httplib::Request const& req, httplib::Response& res, Handle const& handle)
{
    printRequest(req);
    try {
        handle();
    } catch (nlohmann::json::exception const& error) {
        answerException(res, __LINE__, error.what(), true);
    } catch (std::exception const& error) {
        answerException(res, __LINE__, error.what(), false);
    } catch (...) {
        answerUnknownException(res, __LINE__);
    }
    printRequestEnd(req);
}

// The first entry of the section with the id; null when none has it.
json* findEntry(json& section, cp::InternalId id)
{
    if (!section.is_array()) {
        return nullptr;
    }
    for (json& entry : section) {
        if (entry.is_object() && entry.contains("internal_id")) {
            stl::Optional<uint32_t> const held = parseInternalId(entry["internal_id"]);
            if (held.hasValue() && *held == id.value()) {
                return &entry;
            }
        }
    }
    return nullptr;
}

// Rule 2 of the vendor choice of an update: what the stored entry says, Unknown when it says
// nothing usable.
cp::VendorE vendorOfStoredEntry(cp::InternalId id)
{
    json section = ConfigManager::instance().getSection(kSection);
    json const* entry = findEntry(section, id);
    if (entry == nullptr) {
        return cp::VendorE::Unknown;
    }
    if (entry->contains("manufacturer")) {
        return cp::stringToVendor(text(entry->at("manufacturer")));
    }
    if (entry->contains("current_flow")) {
        // Exact: a stored "DC" is the board family's.
        return entry->at("current_flow").get_ref<std::string const&>() == "dc" ? cp::VendorE::Vector
                                                                                : cp::VendorE::Morvalex;
    }
    return cp::VendorE::Unknown;
}

cp::PrivilegesE privilegeOf(json const& body)
{
    auto const it = body.find("privilege");
    if (it == body.end()) {
        return cp::PrivilegesE::User;
    }
    std::string const& level = it->get_ref<std::string const&>();
    if (level == "service") {
        return cp::PrivilegesE::Service;
    }
    return level == "developer" ? cp::PrivilegesE::Developer : cp::PrivilegesE::User;
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::ensureFactoriesRegistered()
{
    static std::once_flag once;
    std::call_once(once, [] {
        cp::CPFactoryRegistry& registry = cp::CPFactoryRegistry::instance();
        // Stateless: every call goes to the EVSE manager.
        static cp::MorvalexEVSEFactory boardFactory;
        cp::ICPFactory* const factories[] = {&boardFactory, &cp::VectorVSECCFactory::instance(),
                                             &cp::simulator::SimulatorFactory::instance()};
        for (cp::ICPFactory* factory : factories) {
            // The station enters its own at start; a second one for a family would only be refused.
            if (registry.getFactory(factory->vendor()) == nullptr) {
                registry.registerFactory(factory);
            }
        }
        LOG_DEBUG("CP factories registered: Morvalex, Vector, Simulator");
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGenericCPAdd(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&req, &res] {
        json const body = parseBody(req.body);
        LOG_DEBUG("Generic CP add POST received: {}", maskedBody(req.body));
        ensureFactoriesRegistered();
        auto const changes = lockChargingPointChanges();
        refuseUnreadableNumbers(body);

        cp::ICPFactory* const factory = cp::CPFactoryRegistry::instance().findFactory(body);
        if (factory == nullptr) {
            // What the client described, not a fault of the station.
            LOG_WARN("No factory found for CP configuration");
            writeJson(res, 400,
                      {{"success", false},
                       {"error", "No factory found for this configuration. Check manufacturer/current_flow fields."},
                       {"status", "resource_not_found"}});
            return;
        }
        LOG_DEBUG("Using factory: {}", factory->vendorName());

        if (refuseTakenConnector(body, stl::Optional<cp::InternalId>(), "CP add rejected", true, res)) {
            return;
        }

        cp::InternalId const id = cp::InternalId::generate();
        cp::CPCreationContext context;
        json entry;
        try {
            context.id = id;
            auto const flow = body.find("current_flow");
            context.currentFlow = flow != body.end() && text(*flow).ciCompare("dc") == 0 ? cp::common::CurrentFlowE::DC
                                                                                         : cp::common::CurrentFlowE::AC;
            context.config = body;
            context.defaultRs485ChannelId = numberOr(body, "rs485_channel_id", 1);
            context.restoring = false;
            entry = buildEntry(body, *factory, id);
        } catch (...) {
            cp::InternalId::release(id); // nothing holds it
            throw;
        }

        auto const zone = body.find("led_zone_index");
        stl::Optional<uint32_t> const zoneIndex =
            zone != body.end() ? parseLedZoneIndex(*zone) : stl::Optional<uint32_t>();
        if (zoneIndex.hasValue() &&
            !LEDStripManager::isProtectedZone(LEDStripManager::instance().get(), *zoneIndex)) {
            clearLedZoneAffiliations(*zoneIndex);
        }

        // Until the charging point exists, the core's own rewrites of the section must write the
        // entry back, or a later save would drop it.
        cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
        core.keepUncreatedEntry(entry);
        stl::ErrorE saved = stl::ErrorE::Ok;
        {
            auto section = ConfigManager::instance().editArray(kSection);
            section->push_back(entry);
            saved = section.save();
        }
        if (saved != stl::ErrorE::Ok) {
            LOG_ERROR("Failed to save unified config");
            writeJson(res, 500,
                      {{"success", false}, {"error", "Failed to save config"}, {"status", errorToStatusString(saved)}});
            return;
        }

        cp::CPCreationResult const result = factory->create(context);
        if (result.code == stl::ErrorE::Ok) {
            core.dropUncreatedEntry(id);
            // The settings are the entry's (its defaults included) with the request over them, so
            // the core's record, which it writes into the entry at every save, is what was asked.
            cp::general::DeveloperConfig settings;
            if (core.developerGetConfig(result.id, settings) == stl::ErrorE::Ok) {
                json request = body;
                request["manufacturer"] = factory->vendorName();
                if (!request.contains("current_flow")) {
                    request["current_flow"] = context.currentFlow == cp::common::CurrentFlowE::DC ? "dc" : "ac";
                }
                settings.deserialize(entry);
                settings.deserialize(request);
                core.developerSetConfig(result.id, settings, nullptr);
            }
            // The core writes a charging point's back-end record as its entry: it must hold the
            // board, channel and settings keys so the next start finds the same back-end.
            core.updateVendorConfigsAndSave({{result.id, entry}});
            LOG_INFO("Charging point added and instantly activated - vendor: {}, internal_id: {}",
                     factory->vendorName(), result.id.value());
            writeJson(res, 200,
                      {{"success", true},
                       {"message", "Charging point added and activated successfully."},
                       {"instant_activation", true},
                       {"internal_id", result.id.value()},
                       {"vendor", factory->vendorName()}});
        } else {
            // A refusing back-end may have let go of the id; the kept entry still holds it.
            cp::InternalId::reserve(id);
            LOG_WARN("Config saved but failed to instantly activate CP: {} - will activate on restart",
                     result.message);
            writeJson(res, 200,
                      {{"success", true},
                       {"message", "Charging point added to config. Restart required for activation."},
                       {"instant_activation", false},
                       {"internal_id", id.value()},
                       {"vendor", factory->vendorName()}});
        }
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGenericCPUpdate(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&req, &res] {
        json const body = parseBody(req.body);
        LOG_DEBUG("Generic CP update POST received: {}", maskedBody(req.body));
        ensureFactoriesRegistered();
        auto const changes = lockChargingPointChanges();

        if (!body.is_object() || !body.contains("internal_id")) {
            writeJson(res, 400, {{"success", false}, {"error", "Missing internal_id"}, {"status", "invalid_arguments"}});
            return;
        }
        stl::Optional<uint32_t> const parsed = parseInternalId(body["internal_id"]);
        if (!parsed.hasValue()) {
            writeJson(res, 400,
                      {{"success", false}, {"error", "Invalid internal_id format"}, {"status", "invalid_arguments"}});
            return;
        }
        cp::InternalId const id(*parsed);

        // Every key is stored as sent and read back at the next start: one its readers would
        // refuse must not reach the entry, nor be half applied before it is found.
        std::string const refused =
            cp::general::refusedSettingsKey(body, cp::general::SettingsCheckE::TypesAndRange);
        if (!refused.empty()) {
            LOG_WARN("CP update of {} refused: {}", id.value(), refused);
            writeJson(res, 400, {{"success", false}, {"error", refused}, {"status", "invalid_arguments"}});
            return;
        }

        if (refuseTakenConnector(body, stl::Optional<cp::InternalId>(id), "CP update rejected", true, res)) {
            return;
        }

        cp::VendorE vendor = cp::VendorE::Unknown;
        if (body.contains("manufacturer")) {
            vendor = cp::stringToVendor(text(body["manufacturer"]));
        }
        if (vendor == cp::VendorE::Unknown) {
            vendor = vendorOfStoredEntry(id);
        }
        if (vendor == cp::VendorE::Unknown) {
            vendor = cp::simulator::SimulatorFactory::instance().exists(id) ? cp::VendorE::Simulator
                                                                             : cp::VendorE::Morvalex;
        }
        cp::PrivilegesE const privilege = privilegeOf(body);

        cp::ICPFactory* const factory = cp::CPFactoryRegistry::instance().getFactory(vendor);
        stl::ErrorE const result = factory == nullptr ? stl::ErrorE::NotFound : factory->update(id, body, privilege);
        if (result != stl::ErrorE::Ok) {
            LOG_WARN("Failed to update CP {}: {}", id.value(), stlErrorToString(result));
            writeJson(res, 500,
                      {{"success", false},
                       {"error", "Failed to update charging point"},
                       {"status", errorToStatusString(result)}});
            return;
        }

        // Keys that take no effect live (a board's channel or address) reach the stored entry,
        // from which the next start creates the charging point, through the copy the core
        // rewrites the section from, so its next save keeps them.
        json keys = json::object();
        for (auto it = body.begin(); it != body.end(); ++it) {
            if (it.key() != "internal_id" && it.key() != "manufacturer" && it.key() != "privilege") {
                keys[it.key()] = it.value();
            }
        }
        (void)cp::GeneralCPManager::instance().storeEntryKeys(id, keys);
        LOG_INFO("Charging point updated - internal_id: {}", id.value());
        writeJson(res, 200,
                  {{"success", true}, {"message", "Charging point updated successfully."}, {"internal_id", id.value()}});
    });
}

} // namespace qelt::http
