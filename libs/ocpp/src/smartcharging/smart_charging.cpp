#include "ocpp/smartcharging/smart_charging.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "log/logger.h"
#include "ocpp/messages/ocpp16_codec.h"

namespace ocpp::smartcharging {

using namespace ocpp::types::ocpp16;

namespace {

char const* const kSchema = "CREATE TABLE IF NOT EXISTS charging_profiles ("
                            " id INTEGER PRIMARY KEY,"
                            " connector INTEGER NOT NULL,"
                            " profile TEXT NOT NULL);";

// "Current" and "A" name amperes, "Power" and "W" watts, in a comma-separated list.
bool unitAllowed(std::string const& allowed, ChargingRateUnitType unit)
{
    if (allowed.empty()) {
        return true;
    }
    std::stringstream list(allowed);
    std::string item;
    while (std::getline(list, item, ',')) {
        item.erase(std::remove_if(item.begin(), item.end(), [](char c) { return c == ' '; }), item.end());
        if ((unit == ChargingRateUnitType::A && (item == "Current" || item == "A")) ||
            (unit == ChargingRateUnitType::W && (item == "Power" || item == "W"))) {
            return true;
        }
    }
    return false;
}

} // namespace

SmartChargingManager::~SmartChargingManager() { close(); }

stl::ErrorE SmartChargingManager::open(std::string const& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        return stl::ErrorE::Ok;
    }
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        LOG_ERROR("[ocpp] cannot open charging profile database {}", path);
        sqlite3_close(m_db);
        m_db = nullptr;
        return stl::ErrorE::FileNotOpen;
    }
    sqlite3_busy_timeout(m_db, 5000);
    if (sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        LOG_ERROR("[ocpp] cannot create the charging profile table: {}", sqlite3_errmsg(m_db));
        sqlite3_close(m_db);
        m_db = nullptr;
        return stl::ErrorE::WriteError;
    }
    m_profiles.clear();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, "SELECT id, connector, profile FROM charging_profiles ORDER BY id", -1, &stmt,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(stmt, 2));
            nlohmann::json const json = nlohmann::json::parse(text ? text : "", nullptr, false);
            nlohmann::json const wrapper = {{"p", json}};
            ocpp::messages::ocpp16::PayloadReader in(wrapper);
            InstalledProfile installed;
            installed.connectorId = static_cast<unsigned int>(sqlite3_column_int64(stmt, 1));
            if (!json.is_discarded() && ocpp::messages::ocpp16::readChargingProfile(in, "p", installed.profile)) {
                m_profiles.push_back(installed);
            } else {
                LOG_ERROR("[ocpp] stored charging profile {} is unreadable; ignored", sqlite3_column_int64(stmt, 0));
            }
        }
    }
    sqlite3_finalize(stmt);
    return stl::ErrorE::Ok;
}

void SmartChargingManager::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

stl::ErrorE SmartChargingManager::save(InstalledProfile const& p)
{
    sqlite3_stmt* stmt = nullptr;
    if (m_db == nullptr ||
        sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO charging_profiles (id, connector, profile) VALUES (?1, ?2, ?3)",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return stl::ErrorE::WriteError;
    }
    std::string const text = ocpp::messages::ocpp16::dumpJson(ocpp::messages::ocpp16::toJson(p.profile));
    sqlite3_bind_int64(stmt, 1, p.profile.chargingProfileId);
    sqlite3_bind_int64(stmt, 2, p.connectorId);
    sqlite3_bind_text(stmt, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    bool const ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

stl::ErrorE SmartChargingManager::erase(int32_t id)
{
    sqlite3_stmt* stmt = nullptr;
    if (m_db == nullptr ||
        sqlite3_prepare_v2(m_db, "DELETE FROM charging_profiles WHERE id = ?1", -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return stl::ErrorE::WriteError;
    }
    sqlite3_bind_int64(stmt, 1, id);
    bool const ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

ChargingProfileStatus SmartChargingManager::setProfile(unsigned int connectorId, ChargingProfile const& profile,
                                                       RunningTransaction const& tx, ProfileLimits const& limits,
                                                       std::string& reason)
{
    auto const refuse = [&reason](char const* why) {
        reason = why;
        return ChargingProfileStatus::Rejected;
    };
    if (connectorId > limits.connectors) {
        return refuse("unknown connector");
    }
    if (profile.stackLevel > limits.maxStackLevel) {
        return refuse("stack level above ChargeProfileMaxStackLevel");
    }
    if (profile.chargingSchedule.chargingSchedulePeriod.size() > limits.maxPeriods) {
        return refuse("more periods than ChargingScheduleMaxPeriods");
    }
    if (!unitAllowed(limits.allowedUnits, profile.chargingSchedule.chargingRateUnit)) {
        return refuse("charging rate unit not allowed");
    }
    for (auto const& period : profile.chargingSchedule.chargingSchedulePeriod) {
        // A negative rate is no limit a charging point can follow; taken as 0 it would stop
        // charging for good while the transaction stays open.
        if (!(period.limit >= 0.0f) || !std::isfinite(period.limit)) {
            return refuse("negative or invalid limit in a schedule period");
        }
    }
    if (profile.chargingSchedule.minChargingRate && !(*profile.chargingSchedule.minChargingRate >= 0.0f)) {
        return refuse("negative minChargingRate");
    }
    if (profile.chargingProfileKind == ChargingProfileKindType::Recurring &&
        (!profile.recurrencyKind || !profile.chargingSchedule.startSchedule)) {
        return refuse("recurring profile without recurrencyKind or startSchedule");
    }
    switch (profile.chargingProfilePurpose) {
    case ChargingProfilePurposeType::ChargePointMaxProfile:
        if (connectorId != 0) {
            return refuse("ChargePointMaxProfile on a connector");
        }
        break;
    case ChargingProfilePurposeType::TxProfile:
        if (connectorId == 0) {
            return refuse("TxProfile on connector 0");
        }
        if (!tx.active) {
            return refuse("TxProfile without a transaction on the connector");
        }
        if (profile.transactionId && *profile.transactionId != tx.transactionId) {
            return refuse("TxProfile for another transaction");
        }
        break;
    case ChargingProfilePurposeType::TxDefaultProfile:
        break;
    }

    // A TxProfile without a transaction id belongs to the running transaction: it goes when that
    // transaction ends (transactionEnded), also when its provisional id is replaced meanwhile.
    InstalledProfile const installed{connectorId, profile};
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<InstalledProfile> next;
    std::vector<int32_t> replaced;
    for (auto const& p : m_profiles) {
        bool const sameId = p.profile.chargingProfileId == profile.chargingProfileId;
        bool const sameSlot = p.connectorId == connectorId && p.profile.stackLevel == profile.stackLevel &&
                              p.profile.chargingProfilePurpose == profile.chargingProfilePurpose;
        if (sameId || sameSlot) {
            replaced.push_back(p.profile.chargingProfileId);
        } else {
            next.push_back(p);
        }
    }
    if (next.size() + 1 > limits.maxInstalled) {
        return refuse("MaxChargingProfilesInstalled reached");
    }
    for (int32_t id : replaced) {
        if (erase(id) != stl::ErrorE::Ok) {
            return refuse("database error");
        }
    }
    if (save(installed) != stl::ErrorE::Ok) {
        return refuse("database error");
    }
    next.push_back(installed);
    m_profiles = std::move(next);
    return ChargingProfileStatus::Accepted;
}

ClearChargingProfileStatus SmartChargingManager::clearProfiles(ocpp::types::Optional<int32_t> const& id,
                                                               ocpp::types::Optional<unsigned int> const& connectorId,
                                                               ocpp::types::Optional<ChargingProfilePurposeType> const& purpose,
                                                               ocpp::types::Optional<uint32_t> const& stackLevel)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool removed = false;
    std::vector<InstalledProfile> kept;
    for (auto const& p : m_profiles) {
        bool match = false;
        if (id) {
            match = p.profile.chargingProfileId == *id;
        } else {
            match = (!connectorId || p.connectorId == *connectorId) &&
                    (!purpose || p.profile.chargingProfilePurpose == *purpose) &&
                    (!stackLevel || p.profile.stackLevel == *stackLevel);
        }
        if (match && erase(p.profile.chargingProfileId) == stl::ErrorE::Ok) {
            removed = true;
        } else {
            kept.push_back(p);
        }
    }
    m_profiles = std::move(kept);
    return removed ? ClearChargingProfileStatus::Accepted : ClearChargingProfileStatus::Unknown;
}

void SmartChargingManager::transactionEnded(unsigned int connectorId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<InstalledProfile> kept;
    for (auto const& p : m_profiles) {
        if (p.connectorId == connectorId && p.profile.chargingProfilePurpose == ChargingProfilePurposeType::TxProfile &&
            erase(p.profile.chargingProfileId) == stl::ErrorE::Ok) {
            continue;
        }
        kept.push_back(p);
    }
    m_profiles = std::move(kept);
}

std::vector<InstalledProfile> SmartChargingManager::profiles() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_profiles;
}

} // namespace ocpp::smartcharging
