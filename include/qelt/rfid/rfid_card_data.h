#pragma once
// One card of the station's card list, with the JSON form that the HTTP API and the cloud exchange.
//
// Every field is an stl::Parameter: set() raises its changed flag only when the value differs. The station
// database keeps uid, name, the times, the two energy counters, expires, active (as its inverse,
// "suspended"), updated, internal_id, sync_version, card_technology and desfire_version; the revocation,
// credit and monthly-energy fields travel only in JSON.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "stl/error.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace rfid {

class RFIDCardData {
public:
    // card_technology starts as "uid_only" (marked changed), active and updated true.
    RFIDCardData();

    // Every field with a JSON key; the updated flag has no key.
    nlohmann::json serialize() const;
    // ParserError, changing nothing, when the value is not an object or has no text "uid". Otherwise each
    // known key of the right JSON type is taken; "added_at" and "expire_at" become the current UTC time
    // when absent or not integers. The updated flag is raised. Ok.
    stl::ErrorE deserialize(nlohmann::json const& value);

    stl::Parameter<stl::String> uid;          // as the reader reports it (upper-case hex)
    stl::Parameter<int64_t> added_at;         // [UTC ms]
    stl::Parameter<int64_t> last_use_at;      // [UTC ms]
    stl::Parameter<int64_t> expire_at;        // [UTC ms]; applies only while expires is set
    stl::Parameter<uint64_t> last_session_energy; // [Wh]
    stl::Parameter<uint64_t> overall_energy;      // [Wh]
    stl::Parameter<uint64_t> this_month_energy;   // [Wh]
    stl::Parameter<uint64_t> prev_month_energy;   // [Wh]
    stl::Parameter<stl::String> name;
    stl::Parameter<cp::InternalId> internal_id;
    // Carried in JSON only; the station does not act on it.
    stl::Parameter<bool> remove;
    stl::Parameter<bool> active{true};
    stl::Parameter<bool> expires;
    // Still to be sent to the cloud.
    stl::Parameter<bool> updated{true};
    stl::Parameter<int64_t> revoked_at_utc; // [UTC ms]
    stl::Parameter<stl::String> revoke_reason;
    stl::Parameter<bool> revokes;          // a revocation is scheduled
    stl::Parameter<int64_t> revoke_at_utc; // [UTC ms]
    stl::Parameter<float> credit{-1.0f};   // energy credit
    stl::Parameter<bool> credit_enabled;
    stl::Parameter<uint64_t> sync_version;
    stl::Parameter<stl::String> card_technology;
    stl::Parameter<stl::String> desfire_version;
};

} // namespace rfid
} // namespace qelt
