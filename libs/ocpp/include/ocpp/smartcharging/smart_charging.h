#pragma once
// The charging profiles installed by the central system, kept in the stack's SQLite database,
// with the rules of SetChargingProfile and ClearChargingProfile and the composed limits.
//
// SetChargingProfile is refused (Rejected) for: a stack level above ChargeProfileMaxStackLevel;
// more periods than ChargingScheduleMaxPeriods; a rate unit that
// ChargingScheduleAllowedChargingRateUnit does not list; a ChargePointMaxProfile on a connector
// other than 0; a TxProfile on connector 0, on a connector without a transaction or for another
// transaction; a Recurring profile without recurrencyKind or startSchedule; a connector beyond
// the count; and a new profile that would make more than MaxChargingProfilesInstalled. A profile
// with the id of an installed one, or with the purpose, stack level and connector of one,
// replaces it. TxProfiles end with their transaction.
//
// Every operation may be called from any thread; the lock is never held while calling out.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ocpp/smartcharging/composite_schedule.h"
#include "ocpp/types/ocpp16/charging_profile.h"
#include "ocpp/types/optional.h"
#include "stl/error.h"

struct sqlite3;

namespace ocpp::smartcharging {

struct ProfileLimits {
    unsigned int connectors = 1;            // NumberOfConnectors
    unsigned int maxStackLevel = 0;         // ChargeProfileMaxStackLevel
    unsigned int maxPeriods = 0;            // ChargingScheduleMaxPeriods
    unsigned int maxInstalled = 0;          // MaxChargingProfilesInstalled
    std::string allowedUnits;               // ChargingScheduleAllowedChargingRateUnit ("Current,Power")
};

class SmartChargingManager {
public:
    SmartChargingManager() = default;
    SmartChargingManager(SmartChargingManager const&) = delete;
    SmartChargingManager& operator=(SmartChargingManager const&) = delete;
    ~SmartChargingManager();

    // Opens the database (the file of the transaction store) and loads the installed profiles.
    stl::ErrorE open(std::string const& path);
    void close();

    ocpp::types::ocpp16::ChargingProfileStatus setProfile(unsigned int connectorId,
                                                          ocpp::types::ocpp16::ChargingProfile const& profile,
                                                          RunningTransaction const& tx, ProfileLimits const& limits,
                                                          std::string& reason);
    // Removes the profiles that match every criterion given (the id alone when it is given);
    // Accepted when one was removed, else Unknown.
    ocpp::types::ocpp16::ClearChargingProfileStatus
    clearProfiles(ocpp::types::Optional<int32_t> const& id, ocpp::types::Optional<unsigned int> const& connectorId,
                  ocpp::types::Optional<ocpp::types::ocpp16::ChargingProfilePurposeType> const& purpose,
                  ocpp::types::Optional<uint32_t> const& stackLevel);
    // The transaction on the connector ended: its TxProfiles go.
    void transactionEnded(unsigned int connectorId);

    std::vector<InstalledProfile> profiles() const;

private:
    stl::ErrorE save(InstalledProfile const& p);
    stl::ErrorE erase(int32_t id);

    mutable std::mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::vector<InstalledProfile> m_profiles;
};

} // namespace ocpp::smartcharging
