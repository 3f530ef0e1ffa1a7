// Card learning (the next card tapped within 20 s is captured, not used for charging) and the
// RFID manager's status and configuration over HTTP. The manager hands out copies taken under its
// lock; the JSON is built after it was released.

#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/rfid/rfid_manager.h"
#include "qelt_http_rfid_common.h"

namespace qelt::http {

using rfid::RFIDManager;
using rfid_endpoints::guarded;

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardLoadStart(httplib::Request const& req,
                                                                   httplib::Response& res)
{
    guarded(req, res, [&] {
        RFIDManager& manager = RFIDManager::instance();
        manager.cardLoadStart();
        writeJson(res, 200, manager.cardLoadStatus().serialize());
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardLoadCancel(httplib::Request const& req,
                                                                    httplib::Response& res)
{
    guarded(req, res, [&] {
        // Cancelling without an open window is no error.
        RFIDManager::instance().cardLoadStop();
        writeJson(res, 200, nullptr);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardLoadStatus(httplib::Request const& req,
                                                                    httplib::Response& res)
{
    guarded(req, res, [&] { writeJson(res, 200, RFIDManager::instance().cardLoadStatus().serialize()); });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDStatusGet(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&] { writeJson(res, 200, RFIDManager::instance().status().serialize()); });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDConfigGet(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&] { writeJson(res, 200, RFIDManager::instance().config().serialize()); });
}

} // namespace qelt::http
