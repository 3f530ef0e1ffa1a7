// The front-panel push buttons and the sunset schedule over the API: the button list (read, and
// replaced whole after a check of its indexes and GPIO lines), a simulated press or release, the
// schedule's status and one fetch of the sunset times now. Every answer is HTTP 200, failures
// included.

#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_button_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/qelt_sunset_scheduler.h"
#include "qelt_http_front_panel_common.h"

namespace qelt::http {

namespace {

using nlohmann::json;
namespace fp = front_panel;

ButtonManager& buttons()
{
    return DeviceManager::instance().buttonManager();
}

// One element of a new list, with its lines as the request gave them.
struct RequestedButton {
    ButtonConfig config;
    uint64_t contact = 0;
    uint64_t led = 0;
};

RequestedButton readButton(json const& element)
{
    if (!element.is_object()) {
        throw std::invalid_argument("a button must be a JSON object");
    }
    RequestedButton b;
    if (auto it = element.find("contact_gpio"); it != element.end()) {
        b.contact = fp::requestedLine(*it);
        b.config.contact_gpio = static_cast<uint16_t>(it->get<uint32_t>());
    }
    if (auto it = element.find("led_gpio"); it != element.end()) {
        b.led = fp::requestedLine(*it);
        b.config.led_gpio = static_cast<uint16_t>(it->get<uint32_t>());
    }
    if (auto it = element.find("index"); it != element.end()) {
        b.config.index = it->get<uint32_t>();
    }
    if (auto it = element.find("active_low"); it != element.end()) {
        b.config.active_low = it->get<bool>();
    }
    return b;
}

// Why the list cannot be set up, or empty: indexes must be unique, and every line (0: none) one
// the board has, not the station's own and held by no strip and no other button line.
std::string refusal(std::vector<RequestedButton> const& list)
{
    std::vector<fp::LineUse> held = fp::stripLines(LEDStripManager::instance().get().strips);
    std::set<uint32_t> indexes;
    for (RequestedButton const& b : list) {
        if (!indexes.insert(b.config.index).second) {
            return "Duplicate button index " + std::to_string(b.config.index);
        }
        std::string const holder = "button " + std::to_string(b.config.index);
        for (uint64_t line : {b.contact, b.led}) {
            if (line == 0) {
                continue;
            }
            std::string const reason = fp::lineRefusal(line, held);
            if (!reason.empty()) {
                return reason;
            }
            held.push_back({static_cast<uint16_t>(line), holder});
        }
    }
    return std::string();
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleButtonConfigGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    json list = json::array();
    for (ButtonConfig const& b : buttons().configList()) {
        list.push_back(
            {{"contact_gpio", b.contact_gpio}, {"led_gpio", b.led_gpio}, {"index", b.index}, {"active_low", b.active_low}});
    }
    writeJson(res, 200, list);
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleButtonConfigSet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        auto const given = body.is_object() ? body.find("buttons") : body.end();
        if (!body.is_object() || given == body.end() || !given->is_array()) {
            writeJson(res, 200, {{"success", false}, {"error", "Missing or invalid 'buttons' array"}});
        } else {
            std::vector<RequestedButton> list;
            for (json const& element : *given) {
                list.push_back(readButton(element));
            }
            stl::LockGuard<stl::Mutex> lock(fp::changeLock());
            std::string const refused = refusal(list);
            if (!refused.empty()) {
                LOG_WARN("Button change refused: {}", refused);
                writeJson(res, 200, {{"success", false}, {"error", refused}});
            } else {
                std::vector<ButtonConfig> configs;
                for (RequestedButton const& b : list) {
                    configs.push_back(b.config);
                }
                stl::ErrorE const result = buttons().reconfigureOrKeep(configs);
                if (result == stl::ErrorE::Ok) {
                    writeJson(res, 200, {{"success", true}});
                } else {
                    writeJson(res, 200, {{"success", false}, {"error", "Failed to reconfigure buttons"}});
                }
            }
        }
    } catch (std::exception const& e) {
        fp::logCaught("Button config POST error", e);
        writeJson(res, 200, {{"success", false}, {"error", fp::errorText(e)}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleButtonSimulate(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        json const* index = nullptr;
        json const* state = nullptr;
        if (body.is_object()) {
            auto const i = body.find("index");
            index = i != body.end() ? &*i : nullptr;
            auto const s = body.find("state");
            state = s != body.end() ? &*s : nullptr;
        }
        bool const indexValid = index != nullptr && (index->is_number_unsigned() ||
                                                     (index->is_number_integer() && index->get<int64_t>() >= 0));
        if (!indexValid) {
            writeJson(res, 200, {{"success", false}, {"error", "Missing or invalid 'index'"}});
        } else if (state == nullptr || !state->is_string()) {
            writeJson(res, 200,
                      {{"success", false}, {"error", "Missing or invalid 'state' (expected 'press' or 'release')"}});
        } else if (*state != "press" && *state != "release") {
            writeJson(res, 200, {{"success", false}, {"error", "Invalid 'state' value, expected 'press' or 'release'"}});
        } else {
            uint64_t const wanted = index->get<uint64_t>();
            stl::ErrorE const result = wanted > UINT32_MAX ? stl::ErrorE::NotFound
                                                           : buttons().simulateButton(static_cast<uint32_t>(wanted),
                                                                                      *state == "press");
            if (result == stl::ErrorE::Ok) {
                writeJson(res, 200, {{"success", true}});
            } else {
                writeJson(res, 200, {{"success", false}, {"error", "Button not found"}});
            }
        }
    } catch (std::exception const& e) {
        fp::logCaught("Button simulate error", e);
        writeJson(res, 200, {{"success", false}, {"error", fp::errorText(e)}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleSunsetSchedulerStatus(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    printRequest(req);
    try {
        LOG_DEBUG("Sunset scheduler status GET");
        writeJson(res, 200, SunsetScheduler::instance().getStatus());
    } catch (std::exception const& e) {
        LOG_ERROR("Sunset scheduler status GET error: {}", e.what());
        writeJson(res, 200, {{"running", false}, {"error", fp::errorText(e)}});
    } catch (...) {
        LOG_ERROR("Sunset scheduler status GET unknown error");
        writeJson(res, 200, {{"running", false}, {"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleSunsetSchedulerFetch(httplib::Request const& req,
                                                                     httplib::Response& res)
{
    printRequest(req);
    try {
        SunsetScheduler& scheduler = SunsetScheduler::instance();
        stl::ErrorE result = stl::ErrorE::Ok;
        {
            // The worker's periodic fetch runs under the same lock: a request during one waits.
            stl::LockGuard<stl::Mutex> lock(scheduler.fetchLock());
            result = scheduler._fetchAndUpdateSunsetTimes();
        }
        LOG_DEBUG("Sunset scheduler fetch triggered");
        if (result == stl::ErrorE::Ok) {
            writeJson(res, 200, {{"success", true}, {"message", "Sunset times fetched successfully"}});
        } else if (result == stl::ErrorE::NotSupported) {
            json const status = scheduler.getStatus();
            auto const it = status.find("last_error_message");
            std::string const message = it != status.end() && it->is_string() && !it->get<std::string>().empty()
                                            ? it->get<std::string>()
                                            : std::string("Auto sunset mode not enabled");
            writeJson(res, 200, {{"success", false}, {"message", message}});
        } else {
            writeJson(res, 200, {{"success", false}, {"error", "Failed to fetch sunset times"}});
        }
    } catch (std::exception const& e) {
        LOG_ERROR("Sunset scheduler fetch error: {}", e.what());
        writeJson(res, 200, {{"success", false}, {"error", fp::errorText(e)}});
    } catch (...) {
        LOG_ERROR("Sunset scheduler fetch unknown error");
        writeJson(res, 200, {{"success", false}, {"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
