// The charging-point simulator over the API: its report of every simulated charging point, the
// hand-driven actions on one of them, and its removal from the simulator, the charging-point core
// and the station configuration.

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_factory.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/http/charging_point_entries.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/http/request_numbers.h"

namespace qelt::http {

namespace {

using nlohmann::json;
namespace sim = cp::simulator;
namespace common = cp::common;

struct ActionName {
    char const* name;
    sim::SimActionTypeE type;
};

// Matched exactly, letter case included.
constexpr ActionName kActions[] = {
    {"connect_vehicle", sim::SimActionTypeE::ConnectVehicle},
    {"disconnect_vehicle", sim::SimActionTypeE::DisconnectVehicle},
    {"authorize", sim::SimActionTypeE::Authorize},
    {"deauthorize", sim::SimActionTypeE::Deauthorize},
    {"start_charging", sim::SimActionTypeE::StartCharging},
    {"stop_charging", sim::SimActionTypeE::StopCharging},
    {"inject_error", sim::SimActionTypeE::InjectError},
    {"clear_errors", sim::SimActionTypeE::ClearErrors},
    {"inject_warning", sim::SimActionTypeE::InjectWarning},
    {"clear_warnings", sim::SimActionTypeE::ClearWarnings},
    {"set_soc", sim::SimActionTypeE::SetSoc},
    {"reset", sim::SimActionTypeE::Reset},
    {"enable_auto", sim::SimActionTypeE::EnableAuto},
    {"disable_auto", sim::SimActionTypeE::DisableAuto},
};

struct SourceName {
    char const* name;
    common::AuthorizedByE source;
};

constexpr SourceName kSources[] = {
    {"rfid", common::AuthorizedByE::RFID},     {"timer", common::AuthorizedByE::Timer},
    {"remote", common::AuthorizedByE::Remote}, {"auto", common::AuthorizedByE::Auto},
    {"modbus_tcp", common::AuthorizedByE::ModbusTCP}, {"mqtt", common::AuthorizedByE::MQTT},
    {"ocpp", common::AuthorizedByE::OCPP},
};

// Any other value, or none, authorizes as a remote request.
common::AuthorizedByE authorizationSource(json const& action)
{
    auto const found = action.find("authorized_by");
    if (found != action.end() && found->is_string()) {
        std::string const& text = found->get_ref<std::string const&>();
        for (SourceName const& source : kSources) {
            if (text == source.name) {
                return source.source;
            }
        }
    }
    return common::AuthorizedByE::Remote;
}

// The action's own parameters; a parameter of the wrong type throws the JSON library's error.
void readParameters(json const& action, sim::SimAction& record)
{
    auto text = [&action](char const* key) {
        auto const found = action.find(key);
        return found == action.end() ? stl::String() : stl::String(found->get<std::string>().c_str());
    };
    switch (static_cast<sim::SimActionTypeE>(record.type)) {
    case sim::SimActionTypeE::Authorize: {
        record.authorizedBy = authorizationSource(action);
        auto const token = action.find("token");
        if (token != action.end() && token->is_string()) {
            record.token = stl::String(token->get_ref<std::string const&>().c_str());
        }
        break;
    }
    case sim::SimActionTypeE::StartCharging:
        if (action.contains("power")) {
            record.power = requireUnsigned32(action["power"], "power");
        }
        break;
    case sim::SimActionTypeE::InjectError:
        record.error = text("error");
        break;
    case sim::SimActionTypeE::InjectWarning:
        record.warning = text("warning");
        break;
    case sim::SimActionTypeE::SetSoc:
        if (action.contains("soc")) {
            record.soc = action["soc"].get<float>();
        }
        break;
    default:
        break;
    }
}

void answerError(httplib::Response& res, int status, char const* error)
{
    writeJson(res, status, {{"error", error}, {"success", false}});
}

// What the action did: success only when it took effect.
void answerOutcome(httplib::Response& res, sim::SimActionResultE outcome)
{
    switch (outcome) {
    case sim::SimActionResultE::Done:
        writeJson(res, 200, {{"success", true}});
        return;
    case sim::SimActionResultE::NotFound:
        answerError(res, 404, "Simulated CP not found");
        return;
    case sim::SimActionResultE::NoVehicle:
        answerError(res, 409, "No vehicle connected");
        return;
    case sim::SimActionResultE::NotAuthorized:
        answerError(res, 409, "Not authorized");
        return;
    case sim::SimActionResultE::Refused:
        // The simulated driver's card meets the core's refusal of every other source: a
        // deactivated point, or one a central system took out of operation.
        writeJson(res, 409, {{"error", "Authorization refused"},
                             {"status", errorToStatusString(stl::ErrorE::DeviceNotReadyForOperation)},
                             {"success", false}});
        return;
    }
    answerError(res, 500, "Unknown outcome");
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleSimulatorList(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    writeJson(res, 200, sim::SimulatorManager::instance().getAllCPsJSON());
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleSimulatorAction(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        if (!body.is_object() || !body.contains("internal_id") || !body.contains("action")) {
            answerError(res, 400, "Missing internal_id or action");
        } else if (stl::Optional<uint32_t> const id = parseInternalId(body["internal_id"]); !id) {
            answerError(res, 400, "Invalid internal_id");
        } else if (json const& action = body["action"]; !action.is_object() || !action.contains("type")) {
            answerError(res, 400, "Missing action.type");
        } else {
            std::string const type = action["type"].get<std::string>();
            sim::SimAction record;
            bool known = false;
            for (ActionName const& entry : kActions) {
                if (type == entry.name) {
                    record.type = static_cast<uint32_t>(entry.type);
                    known = true;
                    break;
                }
            }
            if (!known) {
                answerError(res, 400, "Unknown action type");
            } else {
                readParameters(action, record);
                answerOutcome(res, sim::SimulatorManager::instance().performAction(cp::InternalId(*id), record));
            }
        }
    } catch (std::exception const& e) {
        // A body that is no JSON, or a value of the wrong type: the client's mistake.
        LOG_WARN("Simulator action error: {}", e.what());
        answerError(res, 400, e.what());
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleSimulatorRemove(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        auto const changes = lockChargingPointChanges();
        if (!body.is_object() || !body.contains("internal_id")) {
            answerError(res, 400, "Missing internal_id");
        } else if (stl::Optional<uint32_t> const id = parseInternalId(body["internal_id"]); !id) {
            answerError(res, 400, "Invalid internal_id");
        } else if (sim::SimulatorFactory::instance().remove(cp::InternalId(*id), false) != stl::ErrorE::Ok) {
            answerError(res, 404, "Simulated CP not found");
        } else {
            stl::ErrorE const saved = eraseChargingPointEntry(*id);
            if (saved != stl::ErrorE::Ok) {
                LOG_WARN("Failed to save config after simulator CP removal: {}", static_cast<int>(saved));
            }
            writeJson(res, 200, {{"success", true}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("Simulator remove error: {}", e.what());
        answerError(res, 400, e.what());
    }
    printRequestEnd(req);
}

} // namespace qelt::http
