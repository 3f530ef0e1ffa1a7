// Live views of the energy meters: the simulated meters with their readings and scenario, the
// switch of a simulated meter's scenario, and the latest reading of every configured meter.

#include <exception>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "qelt/http/endpoint_guard.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_energymeter_manager.h"

namespace qelt::http {

namespace {

using nlohmann::json;
namespace em = stl::driver::energymeter;

// One meter's latest reading. "total_active_power" carries the imported energy counter [Wh], the
// name the clients of this view read it under.
json measurementJson(EnergymeterGet const& meter)
{
    em::Measurement const& m = meter.status.measurement.get();
    auto phases = [&m](float em::LineMeasurement::*value) {
        return json::array({m.lines[0].*value, m.lines[1].*value, m.lines[2].*value});
    };
    return {
        {"id", meter.internal_id.get().value()},
        {"voltage", phases(&em::LineMeasurement::voltage)},
        {"current", phases(&em::LineMeasurement::current)},
        {"active_power", m.totalPower},
        {"total_active_power", m.totalEnergy},
        {"power_factor", phases(&em::LineMeasurement::powerFactor)},
        {"line_frequency", phases(&em::LineMeasurement::frequency)},
    };
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleEnergymeterSimulatorList(httplib::Request const& req,
                                                                          httplib::Response& res)
{
    printRequest(req);
    writeJson(res, 200, EnergymeterManager::instance().getSimulatorList());
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleEnergymeterSimulatorAction(httplib::Request const& req,
                                                                            httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        // value() throws the library's type error for a body that is no object and for a key
        // that holds no text.
        std::string const id = body.value("internal_id", std::string());
        std::string const scenario = body.value("scenario", std::string());
        if (id.empty() || scenario.empty()) {
            writeJson(res, 400, {{"error", "Missing internal_id or scenario"}, {"success", false}});
        } else if (!EnergymeterManager::instance().setSimulatorScenario(stl::String(id.c_str()),
                                                                        stl::String(scenario.c_str()))) {
            writeJson(res, 404, {{"error", "Simulator energymeter not found"}, {"success", false}});
        } else {
            writeJson(res, 200, {{"success", true}});
        }
    } catch (nlohmann::json::exception const& e) {
        // A body that is no JSON object, or a key that is no text.
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 400, {{"error", e.what()}, {"success", false}});
    } catch (std::invalid_argument const& e) {
        // A body nested too deeply.
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 400, {{"error", e.what()}, {"success", false}});
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 500, {{"success", false}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"success", false}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceMeasurementGet(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        json meters = json::array();
        for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
            meters.push_back(measurementJson(meter));
        }
        writeJson(res, 200, {{"energymeter", meters}, {"evse", json::array()}});
    });
}

} // namespace qelt::http
