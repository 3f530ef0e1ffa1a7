// Charging commands of the cloud: authorize a session (optionally on one charging point, with a
// per-session energy cap and prices), end it, pause and resume it. Authorization goes through the
// charging-point core; pause and resume go to the back-ends' vendor managers.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "log/logger.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/http_request.h"

namespace qelt {

namespace {

using nlohmann::json;
using cp::GeneralCPManager;
using cp::InternalId;
using cp::RegisteredCP;
using Source = cp::common::AuthorizedByE;

stl::String text(json const& value)
{
    std::string const& s = value.get_ref<std::string const&>();
    return stl::String(s.c_str(), s.size());
}

// The cloud numbers the sources as the controller board does (not charging, RFID, remote, local,
// OCPP, timer, plug and charge, auto); the core has its own numbering.
Source sourceFromCloud(uint32_t number)
{
    switch (number) {
    case 1: return Source::NotCharging;
    case 2: return Source::RFID;
    case 3: return Source::Remote;
    case 4: return Source::Auto;
    case 5: return Source::OCPP;
    case 6: return Source::Timer;
    case 7: return Source::Remote;
    case 8: return Source::Auto;
    default: return Source::Unknown;
    }
}

// A price or fee: any JSON number that a float holds (a larger one would become infinite).
bool readPrice(json const& args, char const* key, stl::Optional<float>& out)
{
    auto const it = args.find(key);
    if (it == args.end() || !it->is_number()) {
        return false;
    }
    double const value = it->get<double>();
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
        return false;
    }
    out = static_cast<float>(value);
    return true;
}

// Seconds: a JSON integer from 0 to 2^32 - 1.
bool readSeconds(json const& args, char const* key, stl::Optional<uint32_t>& out)
{
    auto const it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return false;
    }
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

std::atomic<bool> g_warnedBothPriceKeys{false};
std::atomic<bool> g_warnedPriceAlias{false};

// The session overrides of an authorization; `any` when at least one key was taken.
struct Overrides {
    stl::Optional<uint64_t> energyCapWh;
    RegisteredCP::SessionPricing pricing;
    bool any = false;
};

Overrides readOverrides(json const& args)
{
    Overrides o;
    if (auto const it = args.find("max_session_energy_wh"); it != args.end() && it->is_number_unsigned()) {
        o.energyCapWh = it->get<uint64_t>();
        o.any = true;
    }
    if (readPrice(args, "price_per_kwh", o.pricing.price_per_kwh)) {
        o.any = true;
        if (args.contains("fee_per_kwh") && !g_warnedBothPriceKeys.exchange(true)) {
            LOG_WARN("[Pricing] Both 'price_per_kwh' and 'fee_per_kwh' present; ignoring deprecated 'fee_per_kwh' "
                     "(one-time WARN)");
        }
    } else if (readPrice(args, "fee_per_kwh", o.pricing.price_per_kwh)) {
        o.any = true;
        if (!g_warnedPriceAlias.exchange(true)) {
            LOG_WARN("[Pricing] 'fee_per_kwh' is deprecated; use 'price_per_kwh' (one-time WARN, accepted as alias "
                     "through 3.1.66)");
        }
    }
    o.any |= readPrice(args, "fee_per_session", o.pricing.fee_per_session);
    if (auto const it = args.find("currency"); it != args.end() && it->is_string()) {
        o.pricing.currency = text(*it);
        o.any = true;
    }
    o.any |= readPrice(args, "fee_occupancy_after_charging_done", o.pricing.fee_occupancy_after_charging_done);
    o.any |= readSeconds(args, "fee_occupancy_after_charging_done_sec", o.pricing.fee_occupancy_after_charging_done_sec);
    o.any |= readPrice(args, "fee_occupancy_after_session_start", o.pricing.fee_occupancy_after_session_start);
    o.any |= readSeconds(args, "fee_occupancy_after_session_start_sec", o.pricing.fee_occupancy_after_session_start_sec);
    return o;
}

// What the charging point held before overrides were applied, so that they can be taken back when
// the authorization they were meant for is refused: they must not reach the next session.
struct HeldOverrides {
    bool found = false;
    uint64_t energyCapWh = RegisteredCP::kNoEnergyCapWh;
    RegisteredCP::SessionPricing pricing;
};

HeldOverrides heldOverrides(InternalId id)
{
    HeldOverrides held;
    GeneralCPManager& core = GeneralCPManager::instance();
    GeneralCPManager::MainLock lock(core);
    if (RegisteredCP const* record = core.findCPNoLock(id)) {
        held.found = true;
        held.energyCapWh = record->sessionEnergyCapWh;
        held.pricing = record->pricing;
    }
    return held;
}

template <typename T>
void restoreField(stl::Optional<T>& field, stl::Optional<T> const& applied, stl::Optional<T> const& before)
{
    // Only a field that still holds what this command put there: a change made meanwhile stays.
    if (applied.hasValue() && field.hasValue() && *field == *applied) {
        field = before;
    }
}

void takeBackOverrides(InternalId id, Overrides const& applied, HeldOverrides const& before)
{
    if (!before.found) {
        return;
    }
    GeneralCPManager& core = GeneralCPManager::instance();
    GeneralCPManager::MainLock lock(core);
    RegisteredCP* record = core.findCPNoLock(id);
    if (record == nullptr) {
        return;
    }
    if (applied.energyCapWh.hasValue() && record->sessionEnergyCapWh == *applied.energyCapWh) {
        record->sessionEnergyCapWh = before.energyCapWh;
    }
    RegisteredCP::SessionPricing& now = record->pricing;
    RegisteredCP::SessionPricing const& given = applied.pricing;
    RegisteredCP::SessionPricing const& old = before.pricing;
    restoreField(now.price_per_kwh, given.price_per_kwh, old.price_per_kwh);
    restoreField(now.fee_per_session, given.fee_per_session, old.fee_per_session);
    restoreField(now.currency, given.currency, old.currency);
    restoreField(now.fee_occupancy_after_charging_done, given.fee_occupancy_after_charging_done,
                 old.fee_occupancy_after_charging_done);
    restoreField(now.fee_occupancy_after_charging_done_sec, given.fee_occupancy_after_charging_done_sec,
                 old.fee_occupancy_after_charging_done_sec);
    restoreField(now.fee_occupancy_after_session_start, given.fee_occupancy_after_session_start,
                 old.fee_occupancy_after_session_start);
    restoreField(now.fee_occupancy_after_session_start_sec, given.fee_occupancy_after_session_start_sec,
                 old.fee_occupancy_after_session_start_sec);
}

// The "args" and "token" checks shared by the four commands: the token, or nothing after the reply.
json const* tokenOf(CloudStreamComAdapter& reply, json const& request, char const* command, char const* what,
                    json const*& args)
{
    args = cloud_command::args(reply, request, command);
    if (args == nullptr) {
        LOG_WARN("Charging {} command does not contain args", what);
        return nullptr;
    }
    json const* const token = cloud_command::optional(*args, "token");
    if (token == nullptr) {
        LOG_WARN("Charging {} command does not contain token", what);
        (void)cloud_command::required(reply, *args, command, "token");
    }
    return token;
}

// The vendor managers of the registered charging points, each once, in the order of the charging
// points that first named them.
std::vector<cp::IVendorManager*> vendorManagers()
{
    GeneralCPManager& core = GeneralCPManager::instance();
    std::vector<cp::IVendorManager*> managers;
    for (InternalId const& id : core.getIds()) {
        cp::IVendorManager* const manager = core.findVendorManager(id);
        if (manager != nullptr && std::find(managers.begin(), managers.end(), manager) == managers.end()) {
            managers.push_back(manager);
        }
    }
    return managers;
}

template <typename Operation>
void pauseOrResume(CloudStreamComAdapter& reply, json const& request, char const* command, char const* what,
                   char const* failure, Operation const& operation)
{
    LOG_DEBUG("Processing {}:\n{}", command, cloud_command::maskedDump(request));
    json const* args = nullptr;
    json const* const tokenValue = tokenOf(reply, request, command, what, args);
    if (tokenValue == nullptr) {
        return;
    }
    stl::String const token = text(*tokenValue);
    for (cp::IVendorManager* manager : vendorManagers()) {
        if (operation(*manager, token) == stl::ErrorE::Ok) {
            reply._sendOkResponse();
            return;
        }
    }
    // Whatever the back-ends answered: none of them holds a session for this token.
    reply._sendResponse(json{{"error", failure}, {"status", "resource_not_found"}}, stl::ErrorE::RequestDenied);
}

} // namespace

void CloudStreamClient::processDevChrgAuthCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing authorize_charging_point:\n{}", cloud_command::maskedDump(request));
    char const* const command = "authorize_charging_point";
    json const* argsValue = nullptr;
    json const* const tokenValue = tokenOf(reply, request, command, "auth", argsValue);
    if (tokenValue == nullptr) {
        return;
    }
    json const& args = *argsValue;
    stl::String const token = text(*tokenValue);
    Source source = Source::Remote;
    if (json const* by = cloud_command::optional(args, "authorized_by")) {
        source = sourceFromCloud(by->get<uint32_t>());
    }
    Overrides const overrides = readOverrides(args);
    bool ignoreEco = false;
    if (json const* eco = cloud_command::optional(args, "ignore_eco")) {
        if (eco->is_boolean()) {
            ignoreEco = eco->get<bool>();
        } else if (eco->is_number()) {
            ignoreEco = eco->get<int64_t>() != 0;
        }
    }

    GeneralCPManager& core = GeneralCPManager::instance();
    stl::ErrorE result = stl::ErrorE::Ok;
    if (json const* idValue = cloud_command::optional(args, "internal_id")) {
        uint32_t id = 0;
        if (!cloud_command::internalId(reply, *idValue, id)) {
            return;
        }
        HeldOverrides before;
        if (overrides.any) {
            before = heldOverrides(InternalId(id));
            if (core.applySessionOverrides(InternalId(id), overrides.energyCapWh, overrides.pricing) !=
                stl::ErrorE::Ok) {
                reply._sendResponse(json{{"error", "Failed to apply session overrides"}, {"status", "resource_not_found"}},
                                    stl::ErrorE::NotFound);
                return;
            }
        }
        result = core.authorizeSession(token, source, stl::Optional<InternalId>(InternalId(id)), ignoreEco, nullptr);
        if (result != stl::ErrorE::Ok && overrides.any) {
            takeBackOverrides(InternalId(id), overrides, before);
            LOG_INFO("Session overrides on CP {} taken back: the authorization was refused", InternalId(id).toString());
        }
    } else {
        stl::Optional<InternalId> chosen;
        result = core.authorizeSession(token, source, stl::Optional<InternalId>(), false, &chosen);
        if (result == stl::ErrorE::Ok && overrides.any) {
            if (!chosen.hasValue()) {
                LOG_WARN("Authorize without internal_id carried session overrides but did not resolve to a single "
                         "connector; ignoring \u2014 pass internal_id to target a specific connector");
            } else if (core.applySessionOverrides(*chosen, overrides.energyCapWh, overrides.pricing) !=
                       stl::ErrorE::Ok) {
                LOG_WARN("[Authorize] broadcast authorize landed on CP {} but applying session overrides failed: {}",
                         chosen->toString(), "resource_not_found");
            }
        }
    }
    if (result != stl::ErrorE::Ok) {
        reply._sendResponse(json{{"error", "Failed to authorize"}, {"status", errorToStatusString(result)}},
                            stl::ErrorE::RequestDenied);
        return;
    }
    reply._sendOkResponse();
}

void CloudStreamClient::processDevChrgDeauthCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing deauthorize_charging_point:\n{}", cloud_command::maskedDump(request));
    char const* const command = "deauthorize_charging_point";
    json const* argsValue = nullptr;
    json const* const tokenValue = tokenOf(reply, request, command, "deauth", argsValue);
    if (tokenValue == nullptr) {
        return;
    }
    json const& args = *argsValue;
    GeneralCPManager& core = GeneralCPManager::instance();
    stl::ErrorE result = stl::ErrorE::Ok;
    if (json const* idValue = cloud_command::optional(args, "internal_id")) {
        uint32_t id = 0;
        if (!cloud_command::internalId(reply, *idValue, id)) {
            return;
        }
        result = core.deauthorize(InternalId(id), Source::Remote, Source::Unknown);
    } else {
        result = core.deauthorize(text(*tokenValue), Source::Remote);
    }
    if (result != stl::ErrorE::Ok) {
        reply._sendResponse(json{{"error", "Failed to deauthorize"}, {"status", errorToStatusString(result)}},
                            stl::ErrorE::RequestDenied);
        return;
    }
    reply._sendOkResponse();
}

void CloudStreamClient::processDevChrgPauseCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    pauseOrResume(reply, request, "pause_charging_point", "pause", "Failed to pause charging",
                  [](cp::IVendorManager& manager, stl::String const& token) { return manager.pauseCharging(token); });
}

void CloudStreamClient::processDevChrgResumeCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    pauseOrResume(reply, request, "resume_charging_point", "resume", "Failed to resume charging",
                  [](cp::IVendorManager& manager, stl::String const& token) { return manager.resumeCharging(token); });
}

} // namespace qelt
