// The station's card list over HTTP: page, search, read, add, edit and delete.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "qelt_http_rfid_common.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_database.h"
#include "qelt/rfid/rfid_card_config.h"
#include "qelt/rfid/rfid_card_data.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/mutex.h"

namespace qelt::http {

namespace {

using nlohmann::json;
using rfid::RFIDCardData;
using rfid::RFIDManager;
using rfid_endpoints::guarded;
using rfid_endpoints::refuse;

constexpr uint64_t kDefaultSearchLimit = 32;
constexpr uint64_t kMaxSearchLimit = 256;
constexpr int kRefusedKey = static_cast<int>(stl::ErrorE::InvalidArgument);

json const kInvalidArguments = {{"status", "invalid_arguments"}};
json const kGeneralError = {{"status", "general_error"}};

std::string text(stl::String const& value) { return std::string(value.c_str(), value.length()); }
stl::String text(json const& value)
{
    std::string const& s = value.get_ref<std::string const&>();
    return stl::String(s.c_str(), s.size());
}

// False, with the request answered 400 "invalid_arguments", when `key` holds no text.
bool requireText(httplib::Response& res, int line, json const& body, char const* key)
{
    if (body.contains(key) && body[key].is_string()) {
        return true;
    }
    refuse(res, line, kRefusedKey, 400, kInvalidArguments);
    return false;
}

// A page position or size: any JSON number; a negative one is 0, a fractional one is cut, one beyond
// 64 bits is the largest. False for anything that is not a number.
bool readCount(json const& value, uint64_t& out)
{
    if (value.is_number_unsigned()) {
        out = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        out = 0; // negative
    } else if (value.is_number_float()) {
        double const number = value.get<double>();
        if (!(number > 0.0)) {
            out = 0;
        } else if (number >= 18446744073709551615.0) {
            out = std::numeric_limits<uint64_t>::max();
        } else {
            out = static_cast<uint64_t>(number);
        }
    } else {
        return false;
    }
    return true;
}

// One element of "rfid_cards": the counters whole, no sync or technology fields. Set key by key: a
// list of key-value pairs would build a two-element array for every key first.
json listEntry(RFIDCardData const& card)
{
    json entry = json::object();
    entry["active"] = card.active.get();
    entry["added_at"] = card.added_at.get();
    entry["expire_at"] = card.expire_at.get();
    entry["expires"] = card.expires.get();
    entry["internal_id"] = card.internal_id.get().value();
    entry["last_session_energy"] = card.last_session_energy.get();
    entry["last_use_at"] = card.last_use_at.get();
    entry["name"] = text(card.name.get());
    entry["overall_energy"] = card.overall_energy.get();
    entry["prev_month_energy"] = 0;
    entry["this_month_energy"] = 0;
    entry["uid"] = text(card.uid.get());
    return entry;
}

json listEntries(std::vector<RFIDCardData> const& cards)
{
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(cards.size());
    for (RFIDCardData const& card : cards) {
        list.push_back(listEntry(card));
    }
    return list;
}

// The answer of a single-card read: the card, null when none matches.
void answerCard(httplib::Response& res, int line, stl::ErrorE result, RFIDCardData const& card)
{
    if (result == stl::ErrorE::Ok) {
        writeJson(res, 200, card.serialize());
    } else if (result == stl::ErrorE::NotFound) {
        writeJson(res, 200, nullptr);
    } else {
        refuse(res, line, result, 500, kGeneralError);
    }
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardList(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&] {
        json const body = parseBody(req.body);
        if (!body.contains("offset") || !body.contains("limit")) {
            refuse(res, __LINE__, kRefusedKey, 400, kInvalidArguments);
            return;
        }
        uint64_t offset = 0;
        uint64_t limit = 0;
        if (!readCount(body["offset"], offset) || !readCount(body["limit"], limit)) {
            refuse(res, __LINE__, "offset and limit must be numbers", 500, kGeneralError);
            return;
        }
        RFIDManager& manager = RFIDManager::instance();
        // The page is one statement, a consistent view of the table on its own: read without the
        // manager's lock, so pages are read side by side and no card check waits for one.
        std::vector<RFIDCardData> cards;
        stl::ErrorE const listed = QELTDatabase::instance().getRFIDCardList(cards, offset, limit);
        if (listed != stl::ErrorE::Ok) {
            refuse(res, __LINE__, listed, 500, kGeneralError);
            return;
        }
        uint64_t total = 0;
        {
            stl::LockGuard<stl::Mutex> lock(manager.mutex());
            total = manager._cardCount();
        }
        writeJson(res, 200, {{"limit", limit}, {"offset", offset}, {"rfid_cards", listEntries(cards)}, {"total", total}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardSearchByName(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    guarded(req, res, [&] {
        json const body = parseBody(req.body);
        if (!requireText(res, __LINE__, body, "name")) {
            return;
        }
        uint64_t limit = kDefaultSearchLimit;
        if (body.contains("limit") && body["limit"].is_number_unsigned()) {
            uint64_t const given = body["limit"].get<uint64_t>();
            if (given >= 1 && given <= kMaxSearchLimit) {
                limit = given;
            }
        }
        std::vector<RFIDCardData> cards;
        stl::ErrorE const found = RFIDManager::instance().cardSearchByName(text(body["name"]), limit, cards);
        if (found != stl::ErrorE::Ok) {
            refuse(res, __LINE__, found, 500, kGeneralError);
            return;
        }
        writeJson(res, 200, {{"rfid_cards", listEntries(cards)}, {"total", cards.size()}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardGetByUID(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&] {
        json const body = parseBody(req.body);
        if (!requireText(res, __LINE__, body, "uid")) {
            return;
        }
        RFIDCardData card;
        stl::ErrorE const result = RFIDManager::instance().cardGetByUID(text(body["uid"]), card);
        answerCard(res, __LINE__, result, card);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardGetByName(httplib::Request const& req,
                                                                   httplib::Response& res)
{
    guarded(req, res, [&] {
        json const body = parseBody(req.body);
        if (!requireText(res, __LINE__, body, "name")) {
            return;
        }
        RFIDCardData card;
        stl::ErrorE result;
        {
            stl::LockGuard<stl::Mutex> lock(RFIDManager::instance().mutex());
            result = QELTDatabase::instance().getRFIDCardByName(text(body["name"]), card);
        }
        answerCard(res, __LINE__, result, card);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardAdd(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&] {
        json const body = parseBody(req.body);
        RFIDCardData card;
        stl::ErrorE const parsed = card.deserialize(body);
        if (parsed != stl::ErrorE::Ok) {
            refuse(res, __LINE__, parsed, 400, kGeneralError);
            return;
        }
        RFIDManager& manager = RFIDManager::instance();
        stl::ErrorE added;
        {
            cp::InternalId newId;
            stl::LockGuard<stl::Mutex> lock(manager.mutex());
            added = manager._cardAdd(card, newId);
        }
        if (added == stl::ErrorE::InvalidArgument) {
            refuse(res, __LINE__, added, 400, kInvalidArguments);
            return;
        }
        if (added == stl::ErrorE::ItemAlreadyExists) {
            // A second row of a UID would never be the card a tap finds.
            refuse(res, __LINE__, added, 409, {{"status", errorToStatusString(added)}});
            return;
        }
        if (added != stl::ErrorE::Ok) {
            refuse(res, __LINE__, added, 500, kGeneralError);
            return;
        }
        json answer = {{"success", true}};
        RFIDCardData stored;
        if (manager.cardGetByUID(card.uid.get(), stored) == stl::ErrorE::Ok) {
            answer["internal_id"] = stored.internal_id.get().value();
        }
        writeJson(res, 200, answer);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDEdit(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&] {
        json const body = parseBody(req.body);
        if (!body.contains("uid")) {
            refuse(res, __LINE__, kRefusedKey, 400, kInvalidArguments);
            return;
        }
        stl::String const uid = text(body["uid"]); // another type throws: 500
        rfid::RFIDCardConfig config;
        stl::ErrorE const parsed = config.deserialize(body);
        if (parsed != stl::ErrorE::Ok) {
            refuse(res, __LINE__, parsed, 400, kGeneralError);
            return;
        }
        stl::ErrorE const edited = RFIDManager::instance().cardEdit(uid, config);
        if (edited != stl::ErrorE::Ok) {
            refuse(res, __LINE__, edited, 500, kGeneralError);
            return;
        }
        writeJson(res, 200, nullptr);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleRFIDCardDelete(httplib::Request const& req, httplib::Response& res)
{
    guarded(req, res, [&] {
        json const body = parseBody(req.body);
        if (!requireText(res, __LINE__, body, "uid")) {
            return;
        }
        stl::ErrorE const deleted = RFIDManager::instance().cardDelete(text(body["uid"]));
        // An unknown UID deletes nothing and is no failure.
        if (deleted != stl::ErrorE::Ok && deleted != stl::ErrorE::NotFound) {
            refuse(res, __LINE__, deleted, 500, {{"status", errorToStatusString(deleted)}});
            return;
        }
        writeJson(res, 200, nullptr);
    });
}

} // namespace qelt::http
