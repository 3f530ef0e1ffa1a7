// The station's card list (table "rfid_cards"): the RFID manager adds, deletes, checks and looks cards up
// by UID, the board back-end records the energy of a session, the HTTP API and the cloud edit and list.
//
// Card UIDs are secrets towards the log: every line that names one shows it masked.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/internal_id.h"
#include "qelt/qelt_database.h"
#include "store_common.h"
#include "stl/mask.h"
#include "stl/time.h"

namespace qelt {

namespace {

using store::databaseOpen;
using store::text;

using rfid::RFIDCardData;

char const* const kCardColumns =
    "id, uid, name, added_at, expire_at, last_use_at, last_session_energy, overall_energy, energy_credit, "
    "use_energy_credit, suspended, expires, updated, uuid, sync_version, card_technology, desfire_version";

std::string const kInsertCard =
    "INSERT INTO rfid_cards (uid, name, added_at, expire_at, last_use_at, last_session_energy, overall_energy, "
    "expires, suspended, updated, uuid, sync_version, card_technology, desfire_version) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
std::string const kEditCard =
    "UPDATE rfid_cards SET name = ?, expire_at = ?, expires = ?, suspended = ?, updated = ?, sync_version = ? "
    "WHERE uid = ?;";
std::string const kUpdateCardUsage =
    "UPDATE rfid_cards SET last_use_at = ?, last_session_energy = ?, overall_energy = ?, updated = ? "
    "WHERE uuid = ?;";
std::string const kClearCardUpdated =
    "UPDATE rfid_cards SET updated = ? WHERE uuid = ? AND sync_version = ? AND last_use_at = ? AND "
    "overall_energy = ?;";
std::string const kDeleteCard = "DELETE FROM rfid_cards WHERE uid = ?;";
std::string const kValidateCard = "SELECT * FROM rfid_cards WHERE uid = ?;";
std::string const kCardByUid = std::string("SELECT ") + kCardColumns + " FROM rfid_cards WHERE uid = ? LIMIT 1;";
// LOWER folds ASCII letters only, on both sides.
std::string const kCardByName =
    std::string("SELECT ") + kCardColumns + " FROM rfid_cards WHERE LOWER(name) = LOWER(?) LIMIT 1;";
std::string const kCardByInternalId =
    std::string("SELECT ") + kCardColumns + " FROM rfid_cards WHERE uuid = ? LIMIT 1;";
std::string const kCardPage = std::string("SELECT ") + kCardColumns + " FROM rfid_cards LIMIT ? OFFSET ?;";
std::string const kUpdatedCards =
    std::string("SELECT ") + kCardColumns + " FROM rfid_cards WHERE updated = ? LIMIT ?;";
std::string const kCountCards = "SELECT count(*) FROM rfid_cards;";

char const* const kQueryFailed = "[Database] Could not execute RFID card query [{}]";
char const* const kCommitFailed = "[Database] Could not commit RFID card [{}]";
char const* const kInvalidUuid = "[Database] RFID card row has missing or invalid UUID";

stl::String flag(bool value)
{
    return stl::String(value ? "1" : "0");
}

// LIMIT and OFFSET take signed 64-bit numbers; a larger request means "all of them".
stl::String rowCount(uint64_t count)
{
    uint64_t const largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return text(count > largest ? largest : count);
}

// Runs the statement; on failure prints the connection's error and logs `failure` with its code.
bool run(SQLITE3_QUERY& query, char const* failure)
{
    if (g_database->execute(query) != 0) {
        g_database->perror();
        LOG_ERROR(fmt::runtime(failure), 1);
        return false;
    }
    return true;
}

bool commit()
{
    if (g_database->commit() != 0) {
        g_database->perror();
        LOG_ERROR(fmt::runtime(kCommitFailed), 1);
        return false;
    }
    return true;
}

stl::ErrorE runWrite(SQLITE3_QUERY& query)
{
    if (!run(query, kQueryFailed) || !commit()) {
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

// The suspended column: a value that does not read as a number (a damaged or hand-edited row) locks the
// card rather than letting it charge. A result without the column leaves the card active.
bool suspendedColumn(ResultRow const& row, ColumnIndex const& index)
{
    if (index.find("suspended") < 0) {
        return false;
    }
    return getBool(row, index, "suspended", true);
}

// Fills `card` from one row; false, leaving the card untouched, when the uuid is not an identifier. The
// id is reserved so that no identifier drawn later repeats a stored card's.
bool rowToRFIDCard(ResultRow const& row, ColumnIndex const& index, RFIDCardData& card)
{
    auto const id = cp::InternalId::fromString(getStr(row, index, "uuid", ""));
    if (!id) {
        return false;
    }
    card.internal_id.set(*id);
    cp::InternalId::reserve(*id);
    card.uid.set(getStr(row, index, "uid", card.uid.get().c_str()));
    card.name.set(getStr(row, index, "name", card.name.get().c_str()));
    card.added_at.set(getNum<long>(row, index, "added_at", card.added_at.get()));
    card.expire_at.set(getNum<long>(row, index, "expire_at", card.expire_at.get()));
    card.last_use_at.set(getNum<long>(row, index, "last_use_at", card.last_use_at.get()));
    card.last_session_energy.set(getNum<unsigned long>(row, index, "last_session_energy", card.last_session_energy.get()));
    card.overall_energy.set(getNum<unsigned long>(row, index, "overall_energy", card.overall_energy.get()));
    card.expires.set(getBool(row, index, "expires", false));
    card.active.set(!suspendedColumn(row, index));
    card.updated.set(getBool(row, index, "updated", true));
    card.sync_version.set(getNum<unsigned long>(row, index, "sync_version", card.sync_version.get()));
    card.card_technology.set(getStr(row, index, "card_technology", "uid_only"));
    card.desfire_version.set(getStr(row, index, "desfire_version", ""));
    return true;
}

// One card of a single look-up; the caller holds g_lock and has run the query.
stl::ErrorE readSingleCard(RFIDCardData& card)
{
    auto const rows = g_database->copy_result();
    if (rows->empty()) {
        LOG_DEBUG("[Database] No data [{}]", 0);
        return stl::ErrorE::NotFound;
    }
    ColumnIndex const index = makeColumnIndex(*g_database);
    if (!rowToRFIDCard(rows->front(), index, card)) {
        LOG_ERROR(kInvalidUuid);
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

// Runs a read of card rows and appends their cards. The read does not wait for the database lock,
// and the rows become cards after the statement, so neither a tap's card check nor a write waits
// for a page.
stl::ErrorE readCardList(SQLITE3_QUERY& query, std::vector<RFIDCardData>& cards)
{
    SQLITE3::Rows rows;
    ColumnIndex index;
    stl::ErrorE const result = store::readWithoutLock(query, kQueryFailed, stl::ErrorE::Ok, rows, index.names);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    if (rows.empty()) {
        LOG_DEBUG("[Database] No data [{}]", 0);
        return stl::ErrorE::Ok;
    }
    cards.reserve(cards.size() + rows.size());
    for (auto const& row : rows) {
        RFIDCardData card;
        if (rowToRFIDCard(row, index, card)) {
            cards.push_back(std::move(card));
        } else {
            LOG_ERROR(kInvalidUuid);
        }
    }
    return stl::ErrorE::Ok;
}

} // namespace

stl::ErrorE QELTDatabase::addRFIDCard(RFIDCardData const& card, cp::InternalId& newId)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    newId = cp::InternalId::generate();
    SQLITE3_QUERY query(kInsertCard);
    query.add_binding(card.uid.get(), card.name.get(), text(card.added_at.get()), text(card.expire_at.get()),
                      text(card.last_use_at.get()), text(card.last_session_energy.get()),
                      text(card.overall_energy.get()), flag(card.expires.get()), flag(!card.active.get()),
                      flag(true), newId.toString(), text(card.sync_version.get()), card.card_technology.get(),
                      card.desfire_version.get());
    stl::ErrorE const result = runWrite(query);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[Database] Added RFID card [{}] with UUID [{}]", stl::maskSecret(card.uid.get()), newId);
    }
    return result;
}

stl::ErrorE QELTDatabase::editRFIDCard(stl::String const& uid, rfid::RFIDCardConfig const& config)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kEditCard);
    query.add_binding(config.name.get(), text(config.expire_at.get()), flag(config.expires.get()),
                      flag(!config.active.get()), flag(true), text(config.sync_version.get()), uid);
    stl::ErrorE const result = runWrite(query);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[Database] Edited RFID card [{}]", stl::maskSecret(uid));
    }
    return result;
}

stl::ErrorE QELTDatabase::updateRFIDCard(RFIDCardData const& card)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kUpdateCardUsage);
    query.add_binding(text(card.last_use_at.get()), text(card.last_session_energy.get()),
                      text(card.overall_energy.get()), flag(true), card.internal_id.get().toString());
    stl::ErrorE const result = runWrite(query);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[Database] Updated RFID card [{}]", stl::maskSecret(card.uid.get()));
    }
    return result;
}

stl::ErrorE QELTDatabase::clearRFIDCardUpdated(RFIDCardData const& sent)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kClearCardUpdated);
    query.add_binding(flag(false), sent.internal_id.get().toString(), text(sent.sync_version.get()),
                      text(sent.last_use_at.get()), text(sent.overall_energy.get()));
    return runWrite(query);
}

stl::ErrorE QELTDatabase::deleteRFIDCard(stl::String const& uid)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kDeleteCard);
    query.add_binding(uid);
    stl::ErrorE const result = runWrite(query);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[Database] Deleted RFID card [{}]", stl::maskSecret(uid));
    }
    return result;
}

stl::ErrorE QELTDatabase::validateRFIDCard(stl::String const& uid, bool& valid, bool& exists)
{
    valid = false;
    exists = false;
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::ExecutionError;
    }
    SQLITE3_QUERY query(kValidateCard);
    query.add_binding(uid);
    if (!run(query, kQueryFailed)) {
        return stl::ErrorE::ExecutionError;
    }
    auto const rows = g_database->copy_result();
    if (rows->empty()) {
        LOG_DEBUG("[Database] No matching RFID card found for UID [{}]", stl::maskSecret(uid));
        return stl::ErrorE::Ok;
    }
    exists = true;
    ColumnIndex const index = makeColumnIndex(*g_database);
    ResultRow const& row = rows->front();
    long const expireAt = getNum<long>(row, index, "expire_at", 0);
    bool const expires = getBool(row, index, "expires", false);
    bool const suspended = suspendedColumn(row, index);
    long const now = stl::time::getUTCTimestamp().value();
    // Like an unreadable suspension, an expiry that does not read (a damaged or hand-edited row) locks
    // the card rather than letting it charge for ever. Read with two defaults: a value that reads gives
    // the same either way. The expiry time matters only when the card expires.
    bool const expiresUnreadable = getBool(row, index, "expires", false) != getBool(row, index, "expires", true);
    bool const expireAtUnreadable =
        getNum<long>(row, index, "expire_at", 0) != getNum<long>(row, index, "expire_at", 1);
    bool const expiryUnreadable = expiresUnreadable || (expires && expireAtUnreadable);
    if (expiryUnreadable) {
        LOG_WARN("[Database] RFID card [{}] has an unreadable expiry; treated as expired", stl::maskSecret(uid));
    }
    bool const expired = expiryUnreadable || (expires && expireAt != 0 && expireAt <= now);
    if (expires) {
        if (expired) {
            LOG_DEBUG("[Database] Expired RFID card found for UID [{}]", stl::maskSecret(uid));
        } else {
            LOG_DEBUG("[Database] Valid RFID card found for UID [{}]", stl::maskSecret(uid));
        }
    }
    if (suspended) {
        LOG_DEBUG("[Database] Suspended RFID card found for UID [{}]", stl::maskSecret(uid));
    }
    valid = !expired && !suspended;
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::getRFIDCardByUID(stl::String const& uid, RFIDCardData& card)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kCardByUid);
    query.add_binding(uid);
    if (!run(query, kQueryFailed)) {
        return stl::ErrorE::ExecutionError;
    }
    return readSingleCard(card);
}

stl::ErrorE QELTDatabase::getRFIDCardByName(stl::String const& name, RFIDCardData& card)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kCardByName);
    query.add_binding(name);
    if (!run(query, kQueryFailed)) {
        return stl::ErrorE::ExecutionError;
    }
    return readSingleCard(card);
}

stl::ErrorE QELTDatabase::getRFIDCardByInternalId(cp::InternalId const& id, RFIDCardData& card)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::ExecutionError;
    }
    SQLITE3_QUERY query(kCardByInternalId);
    query.add_binding(id.toString());
    if (!run(query, kQueryFailed)) {
        return stl::ErrorE::ExecutionError;
    }
    return readSingleCard(card);
}

stl::ErrorE QELTDatabase::getRFIDCardList(std::vector<RFIDCardData>& cards, uint64_t offset, uint64_t limit)
{
    cards.clear();
    SQLITE3_QUERY query(kCardPage);
    query.add_binding(rowCount(limit), rowCount(offset));
    return readCardList(query, cards);
}

stl::ErrorE QELTDatabase::getRFIDCardListUpdate(uint64_t limit, std::vector<RFIDCardData>& cards)
{
    cards.clear();
    SQLITE3_QUERY query(kUpdatedCards);
    query.add_binding(flag(true), rowCount(limit));
    return readCardList(query, cards);
}

stl::ErrorE QELTDatabase::getRFIDCardCount(unsigned long& count)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kCountCards);
    if (!run(query, "[Database] Could not execute RFID card count query [{}]")) {
        return stl::ErrorE::ExecutionError;
    }
    auto const rows = g_database->copy_result();
    if (rows->empty() || rows->front().empty()) {
        LOG_DEBUG("[Database] No data [{}]", 0);
        return stl::ErrorE::Ok;
    }
    std::string const& value = rows->front().front();
    bool ok = false;
    size_t consumed = 0;
    unsigned long const parsed =
        stl::string::stringTo<unsigned long>(stl::String(value.c_str(), value.size()), ok, consumed);
    if (!ok) {
        LOG_ERROR("[Database] RFID card count conversion failed for value '{}'", value);
        count = 0;
        return stl::ErrorE::FormatError;
    }
    count = parsed;
    return stl::ErrorE::Ok;
}

} // namespace qelt
