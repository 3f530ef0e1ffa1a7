// The developer's view of the raw frames exchanged with one charging point's EVSE controller board.

#include <exception>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/evse_comm_capture.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "stl/string.h"

namespace qelt::http {

void QELTHTTPService::QELTHTTPServiceImpl::handleDeveloperCPCommFramesGet(httplib::Request const& req,
                                                                           httplib::Response& res)
{
    printRequest(req);
    try {
        nlohmann::json const body = parseBody(req.body);
        nlohmann::json const idValue = body.is_object() && body.contains("internal_id") ? body["internal_id"]
                                                                                       : nlohmann::json();
        stl::Optional<uint32_t> const parsed = parseInternalId(idValue);
        if (!parsed.hasValue()) {
            writeJson(res, 400, {{"status", "invalid_arguments"}});
            printRequestEnd(req);
            return;
        }
        cp::InternalId const id(*parsed);

        std::string vendor;
        cp::general::DeveloperConfig settings;
        if (cp::GeneralCPManager::instance().developerGetConfig(id, settings) == stl::ErrorE::Ok) {
            stl::String const& manufacturer = settings.manufacturer.get();
            vendor.assign(manufacturer.c_str(), manufacturer.length());
        }
        // Two short holds of the capture's lock; the frames are formatted from the copy.
        cp::EvseCommCapture& capture = cp::EvseCommCapture::instance();
        bool const enabled = capture.enabled(id);
        std::vector<cp::EvseCommCapture::Frame> const frames = capture.frames(id);

        nlohmann::json list = nlohmann::json::array();
        for (cp::EvseCommCapture::Frame const& frame : frames) {
            stl::String const hex = stl::string::toHex(frame.bytes.data(), frame.bytes.size(), true);
            list.push_back({{"dir", frame.dir == cp::EvseCommCapture::Dir::Tx ? "tx" : "rx"},
                            {"ts_ms", frame.timestamp},
                            {"len", frame.bytes.size()},
                            {"hex", std::string(hex.c_str(), hex.length())}});
        }
        writeJson(res, 200, {{"vendor", vendor}, {"enabled", enabled}, {"frames", list}});
    } catch (std::exception const& error) {
        if (dynamic_cast<nlohmann::json::exception const*>(&error) != nullptr) {
            LOG_WARN("comm-frames get error: {}", error.what()); // what the client sent
        } else {
            LOG_ERROR("comm-frames get error: {}", error.what());
        }
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
