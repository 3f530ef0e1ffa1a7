#pragma once
// Reader status records of the RFID manager.

#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/rfid/rfid_device_base.h"
#include "qelt/cp/internal_id.h"
#include "stl/parameter.h"

namespace qelt {
namespace rfid {

class RFIDStatus {
public:
    // "internal_id", "connection_state" (1 offline, 2 online) as unsigned integers.
    nlohmann::json serialize() const;

    stl::Parameter<cp::InternalId> internal_id;
    stl::Parameter<stl::driver::rfid::RFIDConnectionStateE> connection_state{stl::driver::rfid::RFIDConnectionStateE::Offline};
};

class RFIDManagerStatus {
public:
    // "rfid_authorization_enabled", "rfid_status_list".
    nlohmann::json serialize() const;

    bool rfid_authorization_enabled = true;
    std::vector<RFIDStatus> status_list; // one per created reader
};

} // namespace rfid
} // namespace qelt
