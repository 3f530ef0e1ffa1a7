// The station's LED strips over the API: list, one strip's settings, add, change, delete and a
// blink to find one. A strip is named by its position in the strip list. The LED manager owns the
// strips; these handlers change a copy of its configuration and hand the whole copy back, after
// checking it: at most 2048 LEDs in all, and GPIO lines that the board has and nobody else holds.

#include <exception>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt_http_front_panel_common.h"

namespace qelt::http {

namespace {

using nlohmann::json;
namespace fp = front_panel;

json stripView(std::size_t position, LEDStripDeviceConfig const& strip)
{
    LEDHardwareE const hardware = strip.hardware.get();
    return {{"internal_id", position},
            {"name", ""},
            {"manufacturer", "Unknown"},
            {"model", LEDStripManager::ledHardwareToString(hardware)},
            {"connection_type", hardware == LEDHardwareE::SK9822 ? "two_wire_spi" : "unknown"},
            {"enable", true},
            {"invert_direction", strip.inverse.get()},
            {"led_count", strip.ledCount.get()},
            {"gpio_pin_for_data", strip.gpioData.get()},
            {"gpio_pin_for_clk", strip.gpioClk.get()},
            {"gpio_active_low", strip.gpioActiveLow.get()}};
}

// The lines a change asks for, as the request gave them (a GPIO key absent: the strip's own).
struct RequestedLines {
    uint64_t data;
    uint64_t clk;
    bool named = false; // the body names either line
};

// The keys of an add or edit body that are present replace the strip's settings. Numbers are
// unsigned 32-bit as the JSON library converts them, flags JSON booleans; another type throws.
RequestedLines applyStripKeys(json const& body, LEDStripDeviceConfig& strip)
{
    RequestedLines lines{strip.gpioData.get(), strip.gpioClk.get()};
    if (!body.is_object()) {
        throw std::invalid_argument("the body must be a JSON object");
    }
    if (auto it = body.find("gpio_pin_for_data"); it != body.end()) {
        lines.data = fp::requestedLine(*it);
        strip.gpioData.set(static_cast<uint16_t>(it->get<uint32_t>()));
        lines.named = true;
    }
    if (auto it = body.find("gpio_pin_for_clk"); it != body.end()) {
        lines.clk = fp::requestedLine(*it);
        strip.gpioClk.set(static_cast<uint16_t>(it->get<uint32_t>()));
        lines.named = true;
    }
    if (auto it = body.find("led_count"); it != body.end()) {
        strip.ledCount.set(it->get<uint32_t>());
    }
    if (auto it = body.find("invert_direction"); it != body.end()) {
        strip.inverse.set(it->get<bool>());
    }
    if (auto it = body.find("gpio_active_low"); it != body.end()) {
        strip.gpioActiveLow.set(it->get<bool>());
    }
    return lines;
}

// Why the strip list of a change cannot be applied, or empty: strip `position` takes `lines`
// (checked when `checkLines`) and the strips together hold at most 2048 LEDs.
std::string refusal(LEDStripConfigSet const& change, std::size_t position, RequestedLines const& lines, bool checkLines)
{
    uint64_t total = 0;
    for (LEDStripDeviceConfig const& strip : change.strips) {
        total += strip.ledCount.get();
    }
    if (total > LEDStripManager::kMaxLeds) {
        return "the strips would hold " + std::to_string(total) + " LEDs, more than " +
               std::to_string(LEDStripManager::kMaxLeds);
    }
    if (!checkLines) {
        return std::string();
    }
    std::vector<fp::LineUse> held = fp::stripLines(change.strips, position);
    std::vector<fp::LineUse> const buttons = fp::buttonLines(DeviceManager::instance().buttonManager().configList());
    held.insert(held.end(), buttons.begin(), buttons.end());
    std::string reason = fp::lineRefusal(lines.data, held);
    if (reason.empty()) {
        held.push_back({static_cast<uint16_t>(lines.data), "the strip's own data line"});
        reason = fp::lineRefusal(lines.clk, held);
    }
    return reason;
}

// The LED manager refused the change, or could not save it: nothing of it is in force.
void failure(httplib::Response& res, char const* text, stl::ErrorE result)
{
    writeJson(res, 200, {{"success", false}, {"error", text}, {"status", errorToStatusString(result)}});
}

void exceptionAnswer(httplib::Response& res, std::string const& text)
{
    writeJson(res, 200, {{"success", false}, {"error", text}, {"status", "general_error"}});
}

// Hands the change to the LED manager and answers: `done` with the success keys when it is in
// force and saved (a strip whose driver did not start, as on a machine without a GPIO chip, is
// logged where it happened and named as a warning beside the success), else the failure. True
// when the change is in force.
bool applyChange(httplib::Response& res, LEDStripConfigSet const& change, json done, char const* failed,
                 char const* failedLog)
{
    stl::ErrorE drivers = stl::ErrorE::Ok;
    stl::ErrorE const result = LEDStripManager::instance().set(change, drivers);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR(fmt::runtime(failedLog), static_cast<int>(result));
        failure(res, failed, result);
        return false;
    }
    fp::reportDrivers(done, drivers);
    writeJson(res, 200, done);
    return true;
}

bool missingId(httplib::Request const& req, httplib::Response& res)
{
    if (req.has_param("internal_id")) {
        return false;
    }
    writeJson(res, 400, {{"error", "Missing internal_id parameter"}, {"status", "invalid_arguments"}});
    return true;
}

void notFound(httplib::Response& res)
{
    writeJson(res, 404, {{"error", "LED strip not found"}, {"status", "resource_not_found"}});
}

LEDStripConfigSet copyOf(LEDStripConfigGet const& snapshot)
{
    LEDStripConfigSet change;
    change.strips = snapshot.strips;
    change.common = snapshot.common;
    return change;
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleLedStripListGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        std::size_t const count = LEDStripManager::instance().get().strips.size();
        json list = json::array();
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(i);
        }
        LOG_DEBUG("LED strip list GET: {} strips", count);
        writeJson(res, 200, list);
    } catch (std::exception const& e) {
        LOG_ERROR("LED strip list GET error: {}", e.what());
        writeJson(res, 200, json::array());
    } catch (...) {
        LOG_ERROR("LED strip list GET unknown error");
        writeJson(res, 200, json::array());
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedStripConfigGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        if (!missingId(req, res)) {
            std::string const id = req.get_param_value("internal_id");
            if (!fp::onlyDigits(id)) {
                writeJson(res, 400, {{"error", "Invalid internal_id parameter"}, {"status", "invalid_arguments"}});
            } else {
                unsigned long long const position = fp::parsePosition(id);
                LEDStripConfigGet const snapshot = LEDStripManager::instance().get();
                if (position >= snapshot.strips.size()) {
                    notFound(res);
                } else {
                    json const view = stripView(position, snapshot.strips[position]);
                    LOG_DEBUG("LED strip config GET: internal_id={}", position);
                    writeJson(res, 200, view);
                }
            }
        }
    } catch (std::exception const& e) {
        fp::logCaught("LED strip config GET error", e);
        writeJson(res, 500, {{"error", fp::errorText(e)}, {"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("LED strip config GET unknown error");
        writeJson(res, 500, {{"error", "Unknown error"}, {"status", "general_error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedStripAdd(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        LOG_DEBUG("LED strip add POST received: {}", body.dump());
        LEDStripManager& leds = LEDStripManager::instance();
        stl::LockGuard<stl::Mutex> lock(fp::changeLock());
        LEDStripConfigSet change = copyOf(leds.get());
        LEDStripDeviceConfig strip;
        strip.hardware.set(LEDHardwareE::SK9822);
        RequestedLines const lines = applyStripKeys(body, strip);
        std::size_t const position = change.strips.size();
        change.strips.push_back(strip);
        std::string const refused = refusal(change, position, lines, true);
        if (!refused.empty()) {
            LOG_WARN("LED strip add refused: {}", refused);
            failure(res, "Failed to add LED strip", stl::ErrorE::InvalidArgument);
        } else if (applyChange(res, change,
                               {{"success", true}, {"message", "LED strip added successfully"}, {"internal_id", position}},
                               "Failed to add LED strip", "LED strip add failed with error code: {}")) {
            LOG_INFO("LED strip added successfully, new internal_id={}", position);
        }
    } catch (std::exception const& e) {
        fp::logCaught("LED strip add error", e);
        exceptionAnswer(res, fp::errorText(e));
    } catch (...) {
        LOG_ERROR("LED strip add unknown error");
        exceptionAnswer(res, "Unknown error");
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedStripEdit(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        if (!missingId(req, res)) {
            unsigned long long const position = fp::parsePosition(req.get_param_value("internal_id"));
            json const body = parseBody(req.body);
            LOG_DEBUG("LED strip edit POST received: internal_id={}, body={}", position, body.dump());
            LEDStripManager& leds = LEDStripManager::instance();
            stl::LockGuard<stl::Mutex> lock(fp::changeLock());
            LEDStripConfigSet change = copyOf(leds.get());
            if (position >= change.strips.size()) {
                notFound(res);
            } else {
                RequestedLines const lines = applyStripKeys(body, change.strips[position]);
                std::string const refused = refusal(change, position, lines, lines.named);
                if (!refused.empty()) {
                    LOG_WARN("LED strip edit refused: {}", refused);
                    failure(res, "Failed to update LED strip", stl::ErrorE::InvalidArgument);
                } else if (applyChange(res, change, {{"success", true}, {"message", "LED strip updated successfully"}},
                                       "Failed to update LED strip", "LED strip edit failed with error code: {}")) {
                    LOG_INFO("LED strip {} edited successfully", position);
                }
            }
        }
    } catch (std::exception const& e) {
        fp::logCaught("LED strip edit error", e);
        exceptionAnswer(res, fp::errorText(e));
    } catch (...) {
        LOG_ERROR("LED strip edit unknown error");
        exceptionAnswer(res, "Unknown error");
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedStripDelete(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        if (!missingId(req, res)) {
            unsigned long long const position = fp::parsePosition(req.get_param_value("internal_id"));
            LOG_DEBUG("LED strip delete received: internal_id={}", position);
            LEDStripManager& leds = LEDStripManager::instance();
            stl::LockGuard<stl::Mutex> lock(fp::changeLock());
            LEDStripConfigSet change = copyOf(leds.get());
            if (position >= change.strips.size()) {
                notFound(res);
            } else {
                // The zones stay as they are, also where they now reach past the last LED; the
                // manager fits only the builtin zone to the new total.
                change.strips.erase(change.strips.begin() + static_cast<std::ptrdiff_t>(position));
                if (applyChange(res, change, {{"success", true}, {"message", "LED strip deleted successfully"}},
                                "Failed to delete LED strip", "LED strip delete failed with error code: {}")) {
                    LOG_INFO("LED strip {} deleted successfully", position);
                }
            }
        }
    } catch (std::exception const& e) {
        fp::logCaught("LED strip delete error", e);
        exceptionAnswer(res, fp::errorText(e));
    } catch (...) {
        LOG_ERROR("LED strip delete unknown error");
        exceptionAnswer(res, "Unknown error");
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedStripIdentify(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    if (!missingId(req, res)) {
        unsigned long long position = 0;
        bool converted = true;
        try {
            position = fp::parsePosition(req.get_param_value("internal_id"));
        } catch (std::logic_error const&) {
            converted = false;
        }
        if (!converted) {
            writeJson(res, 400, {{"error", "Invalid internal_id"}, {"status", "invalid_arguments"}});
        } else {
            stl::ErrorE const result = LEDStripManager::instance().identifyStrip(position);
            if (result == stl::ErrorE::Ok) {
                writeJson(res, 200, {{"status", "ok"}});
            } else {
                writeJson(res, 404, {{"error", "LED strip not found"}, {"status", errorToStatusString(result)}});
            }
        }
    }
    printRequestEnd(req);
}

} // namespace qelt::http
