#pragma once
// The core's record of one charging point, and the list of charging points handed to the HTTP API.
//
// GeneralCPManager owns every record by value and guards it with its main lock; nothing here has a
// lock of its own. A back-end that writes into its record (the board family: `consumer`,
// `lastContact`) holds the manager's main lock while it does.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/charging_session_data.h"
#include "qelt/cp/cp_enums.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/general_info.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/internal_id.h"
#include "qelt/cp/session_accountant.h"
#include "qelt/metrics/session_metric_sampler.h"
#include "stl/optional.h"
#include "stl/string.h"
#include "stl/time.h"

namespace qelt {

class CurrentConsumerBase;

namespace cp {

struct RegisteredCP {
    // Price overrides of the current session, set by a server verification or a remote authorize;
    // they live until the vehicle leaves.
    struct SessionPricing {
        stl::Optional<float> price_per_kwh;
        stl::Optional<float> fee_per_session;
        stl::Optional<stl::String> currency;
        stl::Optional<float> fee_occupancy_after_charging_done;
        stl::Optional<uint32_t> fee_occupancy_after_charging_done_sec;   // [s]
        stl::Optional<float> fee_occupancy_after_session_start;
        stl::Optional<uint32_t> fee_occupancy_after_session_start_sec;   // [s]

        void clear();
    };

    // The session energy cap that never triggers [Wh].
    static constexpr uint64_t kNoEnergyCapWh = 4294967295u;

    InternalId id; // equals its key in the registry
    common::CurrentFlowE currentFlow = common::CurrentFlowE::AC; // fixed at registration
    general::DeveloperConfig config; // all three levels of settings
    general::GeneralStatus status;   // live status
    general::GeneralInfo info;       // capability summary
    bool sessionActive = false;      // a session is open and has a history row
    bool inoperative = false;        // a central system took it out of operation: no authorization
    ChargingSessionData session;     // the open session
    uint64_t historyRecordId = 0;    // history row of the open session; also names its metric spool
    SessionAccountant accountant;    // energy and time of the open session by strategy
    metrics::SessionMetricSampler metrics; // metric samples of the open session
    // The charging point as current limiting sees it; owned by its back-end, null for back-ends
    // without one.
    CurrentConsumerBase* consumer = nullptr;
    // [monotonic] when the back-end last reached the hardware; 0: never (a simulated charging point)
    stl::time::TimeValue lastContact;
    // The back-end's own settings: the "charging_points" entry the charging point was created from.
    nlohmann::json vendorConfig;
    common::AuthorizedByE authorizedBy = common::AuthorizedByE::NotCharging; // NotCharging: none
    std::vector<stl::String> pauseClaims; // names of the claims held, in the order taken; paused while not empty
    // What the last applied pause claim effect was (paused or not), and whether a thread is applying
    // effects now: only one thread at a time does, until the applied effect matches the claims.
    bool pauseEffectPaused = false;
    bool pauseEffectRunning = false;
    uint64_t sessionEnergyCapWh = kNoEnergyCapWh;
    // [UTC ms] since when it is authorized or pre-authorized without a vehicle; 0: not waiting
    int64_t authWithoutVehicleSince = 0;
    // reason and requester of the stop that was asked for, recorded when the stop arrives
    common::StopReasonE pendingStopReason = common::StopReasonE::Unknown;
    common::AuthorizedByE pendingStopActor = common::AuthorizedByE::Unknown;
    SessionPricing pricing;

    // What keeps every source from authorizing it now: "deactivated", "out of operation", or null
    // when nothing does.
    char const* authorizationBlock() const
    {
        if (!config.enable.get()) {
            return "deactivated";
        }
        return inoperative ? "out of operation" : nullptr;
    }
};

struct CPListItem {
    InternalId id;
    common::CurrentFlowE currentFlow = common::CurrentFlowE::AC;
    stl::String manufacturer;
};

class CPList {
public:
    virtual ~CPList() = default;

    // One object per item, in list order: "internal_id" (a number), "current_flow" (its name),
    // "manufacturer".
    nlohmann::json serialize() const;

    std::vector<CPListItem> items;
};

} // namespace cp
} // namespace qelt
