// Charging history and weekly authorization timers: counts, pages and months of the station
// database, the resend and clear of the history, and the timer changes through the timer manager.

#include <cstdint>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "qelt/auth_timer.h"
#include "qelt/history_record.h"
#include "qelt/http/endpoint_guard.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/http/request_numbers.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"

namespace qelt::http {

namespace {

using nlohmann::json;

constexpr char kGeneralError[] = "general_error";

void answerStatus(httplib::Response& res, int status, char const* word)
{
    writeJson(res, status, {{"status", word}});
}

// A failed database or manager call: logged, answered 500 with the general word.
void answerFailure(httplib::Response& res, int line, stl::ErrorE result)
{
    LOG_WARN("HTTP service error [{}] {}", line, stlErrorToString(result));
    answerStatus(res, 500, kGeneralError);
}

// An exception (malformed JSON, a value of the wrong JSON type) is a general error, 500.
template <typename Body>
void serve(httplib::Request const& req, httplib::Response& res, Body&& body)
{
    serveGuarded(req, res, 500, std::forward<Body>(body));
}

// Both keys of a paging or month body as unsigned 32-bit integers; false (answered 400) when one
// is missing. A value of another JSON type (a boolean too) or a negative, fractional or larger
// number throws.
bool readPair(json const& body, char const* first, char const* second, uint32_t& a, uint32_t& b,
              httplib::Response& res)
{
    if (!body.is_object() || !body.contains(first) || !body.contains(second)) {
        LOG_WARN("HTTP service error [{}] {}", __LINE__, static_cast<int>(stl::ErrorE::InvalidArgument));
        answerStatus(res, 400, "invalid_arguments");
        return false;
    }
    a = requireUnsigned32(body.at(first), first);
    b = requireUnsigned32(body.at(second), second);
    return true;
}

json records(std::vector<HistoryRecord> const& rows)
{
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(rows.size());
    for (HistoryRecord const& row : rows) {
        list.push_back(row.serialize());
    }
    return list;
}

// A count of the station database as the whole answer.
void answerCount(httplib::Response& res, stl::ErrorE (QELTDatabase::*count)(unsigned long&))
{
    unsigned long value = 0;
    stl::ErrorE const result = (QELTDatabase::instance().*count)(value);
    if (result != stl::ErrorE::Ok) {
        answerFailure(res, __LINE__, result);
        return;
    }
    writeJson(res, 200, value);
}

// A page or a month of the history: both body keys required, then the records.
template <typename Fetch>
void answerRecords(httplib::Request const& req, httplib::Response& res, char const* first, char const* second,
                   bool echo, Fetch&& fetch)
{
    json const body = parseBody(req.body);
    uint32_t a = 0;
    uint32_t b = 0;
    if (!readPair(body, first, second, a, b, res)) {
        return;
    }
    std::vector<HistoryRecord> rows;
    stl::ErrorE const result = fetch(a, b, rows);
    if (result != stl::ErrorE::Ok) {
        answerFailure(res, __LINE__, result);
        return;
    }
    json answer = {{"records", records(rows)}};
    if (echo) {
        answer[first] = a;
        answer[second] = b;
    }
    writeJson(res, 200, answer);
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleHistoryRecordsCount(httplib::Request const& req,
                                                                     httplib::Response& res)
{
    serve(req, res, [&] { answerCount(res, &QELTDatabase::getChargingHistoryCount); });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleHistoryPageGet(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] {
        answerRecords(req, res, "offset", "limit", true, [](uint32_t offset, uint32_t limit, std::vector<HistoryRecord>& rows) {
            return QELTDatabase::instance().getChargingHistoryPage(offset, limit, rows);
        });
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleHistoryMonthGet(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] {
        answerRecords(req, res, "month", "year", false, [](uint32_t month, uint32_t year, std::vector<HistoryRecord>& rows) {
            return QELTDatabase::instance().getChargingHistoryMonthRecords(month, year, rows);
        });
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleHistoryResendGet(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] {
        stl::ErrorE const result = QELTDatabase::instance().markChargingRecordsAsUnsent();
        if (result != stl::ErrorE::Ok) {
            answerFailure(res, __LINE__, result);
            return;
        }
        writeJson(res, 200, nullptr);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleHistoryClear(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] {
        // Sessions still running keep their rows: their end is written into them.
        stl::ErrorE const result = QELTDatabase::instance().clearAllChargingRecords();
        if (result != stl::ErrorE::Ok) {
            answerFailure(res, __LINE__, result);
            return;
        }
        answerStatus(res, 200, "ok");
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleTimerCount(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] { answerCount(res, &QELTDatabase::getAuthTimerCount); });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleAuthTimerPageGet(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] {
        json const body = parseBody(req.body);
        uint32_t offset = 0;
        uint32_t limit = 0;
        if (!readPair(body, "offset", "limit", offset, limit, res)) {
            return;
        }
        std::vector<AuthTimer> timers;
        stl::ErrorE result = QELTDatabase::instance().getAuthTimerPage(offset, limit, timers);
        unsigned long total = 0;
        if (result == stl::ErrorE::Ok) {
            result = QELTDatabase::instance().getAuthTimerCount(total);
        }
        if (result != stl::ErrorE::Ok) {
            answerFailure(res, __LINE__, result);
            return;
        }
        json list = json::array();
        for (AuthTimer const& timer : timers) {
            list.push_back(timer.serialize());
        }
        writeJson(res, 200, {{"auth_timers", list}, {"limit", limit}, {"offset", offset}, {"total", total}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleAuthTimerAdd(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] {
        json const body = parseBody(req.body);
        AuthTimer timer;
        if (timer.deserialize(body, false) != stl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", __LINE__, "InvalidArgument");
            answerStatus(res, 400, kGeneralError);
            return;
        }
        cp::InternalId newId;
        stl::ErrorE const result = AuthTimerManager::addAuthTimer(timer, newId);
        if (result != stl::ErrorE::Ok) {
            answerFailure(res, __LINE__, result);
            return;
        }
        writeJson(res, 200, {{"internal_id", newId.value()}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleAuthTimerEdit(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] {
        json const body = parseBody(req.body);
        std::string const idText = req.get_param_value("internal_id");
        if (idText.empty()) {
            LOG_WARN("HTTP service error [{}] {}", __LINE__, static_cast<int>(stl::ErrorE::InvalidArgument));
            answerStatus(res, 400, "invalid_arguments");
            return;
        }
        AuthTimer timer;
        stl::Optional<cp::InternalId> const id = idFromText(idText);
        if (id) {
            timer.internal_id.set(*id);
        }
        // An unsigned "internal_id" in the body takes the place of the query's.
        if (timer.deserialize(body, false) != stl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", __LINE__, "InvalidArgument");
            answerStatus(res, 400, "invalid_arguments");
            return;
        }
        stl::ErrorE const result = AuthTimerManager::editAuthTimer(timer);
        if (result != stl::ErrorE::Ok) {
            answerFailure(res, __LINE__, result);
            return;
        }
        writeJson(res, 200, nullptr);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleAuthTimerDelete(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&] {
        std::string const idText = req.get_param_value("internal_id");
        if (idText.empty()) {
            writeJson(res, 200, nullptr);
            return;
        }
        // A text that is no id names no timer: the manager answers it as one that does not exist.
        stl::Optional<cp::InternalId> const id = idFromText(idText);
        stl::ErrorE const result = AuthTimerManager::deleteAuthTimer(id ? *id : cp::InternalId());
        if (result != stl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", __LINE__, stlErrorToString(result));
            answerStatus(res, 500, errorToStatusString(result));
            return;
        }
        writeJson(res, 200, nullptr);
    });
}

} // namespace qelt::http
