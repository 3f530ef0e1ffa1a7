// Removal of a charging point of any back-end, the registration of the back-ends' factories, and
// the developer tools of the EVSE controller boards: the bus scan, the energy counter reset and
// the capture of one charging point's board frames.

#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/cp_enums.h"
#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/evse_comm_capture.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse.h"
#include "qelt/cp/manufacturer/morvalex/evse_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_factory.h"
#include "qelt/device/device_manager_hooks.h"
#include "qelt/http/charging_point_entries.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/http/request_numbers.h"

namespace qelt::http {

namespace {

using nlohmann::json;
using cp::VendorE;

constexpr uint32_t kDefaultChannel = 1;
constexpr uint32_t kDefaultScanTimeoutMs = 350;

// The back-end that owns the charging point: the body's hint, then its configuration entry, then
// the simulator when it holds the id, else the board family.
VendorE ownerOf(json const& body, uint32_t id)
{
    if (body.contains("manufacturer")) {
        VendorE const hinted = cp::stringToVendor(stl::String(body["manufacturer"].get<std::string>().c_str()));
        if (hinted != VendorE::Unknown) {
            return hinted;
        }
    }
    json const entries = ConfigManager::instance().getSection("charging_points");
    if (entries.is_array()) {
        for (json const& entry : entries) {
            if (!entry.is_object() || !entry.contains("internal_id")) {
                continue;
            }
            stl::Optional<uint32_t> const entryId = parseInternalId(entry["internal_id"]);
            if (!entryId || *entryId != id) {
                continue;
            }
            if (entry.contains("manufacturer")) {
                json const& maker = entry["manufacturer"];
                VendorE const named = maker.is_string()
                    ? cp::stringToVendor(stl::String(maker.get_ref<std::string const&>().c_str()))
                    : VendorE::Unknown;
                if (named != VendorE::Unknown) {
                    return named;
                }
            } else if (entry.contains("current_flow")) {
                json const& flow = entry["current_flow"];
                return flow.is_string() && flow.get_ref<std::string const&>() == "dc" ? VendorE::Vector
                                                                                      : VendorE::Morvalex;
            }
            break;
        }
    }
    return cp::simulator::SimulatorFactory::instance().exists(cp::InternalId(id)) ? VendorE::Simulator
                                                                                    : VendorE::Morvalex;
}

void answerRemoval(httplib::Response& res, int status, std::string const& error, char const* word)
{
    writeJson(res, status, {{"error", error}, {"status", word}, {"success", false}});
}

// `key` as an unsigned 32-bit value when it is present and a number; a negative, fractional or
// larger number throws the JSON library's out-of-range error.
void readNumber(json const& body, char const* key, uint32_t& value)
{
    if (body.is_object() && body.contains(key) && body[key].is_number()) {
        value = requireUnsigned32(body[key], key);
    }
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleGenericCPRemove(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        LOG_DEBUG("Generic CP remove POST received: {}", maskedBody(req.body));
        if (!body.is_object() || !body.contains("internal_id")) {
            answerRemoval(res, 400, "Missing internal_id", "invalid_arguments");
        } else if (stl::Optional<uint32_t> const id = parseInternalId(body["internal_id"]); !id) {
            answerRemoval(res, 400, "Invalid internal_id format", "invalid_arguments");
        } else {
            bool const force = body.value("force", false);
            ensureFactoriesRegistered();
            auto const changes = lockChargingPointChanges();
            VendorE const vendor = ownerOf(body, *id);
            cp::ICPFactory* factory = cp::CPFactoryRegistry::instance().getFactory(vendor);
            stl::ErrorE const result = factory == nullptr ? stl::ErrorE::NotFound
                                                          : factory->remove(cp::InternalId(*id), force);
            if (result != stl::ErrorE::Ok) {
                LOG_WARN("Failed to remove CP {}: {}", cp::InternalId(*id).toString(), stlErrorToString(result));
                answerRemoval(res, 500, "Failed to remove charging point", errorToStatusString(result));
            } else {
                // Only once the back-end has let it go: a refused removal leaves the entry.
                (void)eraseChargingPointEntry(*id);
                LOG_INFO("Charging point removed - internal_id: {}", *id);
                writeJson(res, 200,
                          {{"internal_id", *id}, {"message", "Charging point removed successfully."}, {"success", true}});
            }
        }
    } catch (std::exception const& e) {
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        answerRemoval(res, 500, e.what(), "general_error");
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        answerRemoval(res, 500, "Unknown error", "general_error");
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeveloperEVSEScan(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        uint32_t channel = kDefaultChannel;
        uint32_t lowest = 1;
        uint32_t highest = 0xFFFFFFFFu;
        uint32_t timeoutMs = kDefaultScanTimeoutMs;
        if (!req.body.empty()) {
            json const body = parseBody(req.body);
            readNumber(body, "channel_id", channel);
            readNumber(body, "id_low", lowest);
            readNumber(body, "id_high", highest);
            readNumber(body, "timeout_ms", timeoutMs);
        }
        std::vector<EVSEScanResult> boards;
        stl::ErrorE const result = EVSE::scanBus(channel, lowest, highest, timeoutMs, boards);
        if (result != stl::ErrorE::Ok) {
            writeJson(res, 404, {{"status", errorToStatusString(result)}});
        } else {
            json discovered = json::array();
            for (EVSEScanResult const& board : boards) {
                discovered.push_back({{"id", board.id},
                                      {"model", board.model.c_str()},
                                      {"fw_version", board.fwVersion.c_str()},
                                      {"phases", board.phases.c_str()}});
            }
            writeJson(res, 200,
                      {{"channel_id", channel}, {"count", boards.size()}, {"discovered", discovered}, {"status", "ok"}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("EVSE scan error: {}", e.what());
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeveloperEVSEResetEnergy(httplib::Request const& req,
                                                                          httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        if (!body.is_object() || !body.contains("id") || !body["id"].is_number()) {
            writeJson(res, 400, {{"status", "invalid_arguments"}});
        } else {
            uint32_t const board = requireUnsigned32(body["id"], "id");
            uint32_t channel = kDefaultChannel;
            uint32_t whValue = 0;
            readNumber(body, "channel_id", channel);
            readNumber(body, "wh_value", whValue);
            // A counter that billing and the cloud read: every change of it is on record.
            stl::Optional<uint64_t> const previous = EVSEManager::instance().lastOverallEnergyWh(channel, board);
            LOG_WARN("Resetting the total energy counter of EVSE board {} on channel {}: {} Wh -> {} Wh", board,
                     channel, previous ? std::to_string(*previous) : std::string("unknown"), whValue);
            stl::ErrorE const result = EVSE::resetEnergyCounter(channel, board, whValue);
            writeJson(res, result == stl::ErrorE::Ok ? 200 : 500,
                      {{"id", board}, {"status", errorToStatusString(result)}, {"wh_value", whValue}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("EVSE reset energy error: {}", e.what());
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeveloperCPCommCaptureSet(httplib::Request const& req,
                                                                           httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        if (!body.is_object()) {
            throw std::invalid_argument("body is not a JSON object");
        }
        stl::Optional<uint32_t> const id = body.contains("internal_id") ? parseInternalId(body["internal_id"])
                                                                        : stl::Optional<uint32_t>();
        if (!id) {
            writeJson(res, 400, {{"status", "invalid_arguments"}});
        } else {
            bool const enable = body.value("enable", false);
            cp::EvseCommCapture::instance().setEnabled(cp::InternalId(*id), enable);
            writeJson(res, 200, {{"enabled", enable}, {"success", true}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("comm-capture set error: {}", e.what());
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
