#include "drivers/rfid/virtual_rfid_reader.h"

#include "log/logger.h"
#include "stl/mask.h"

namespace stl {
namespace driver {
namespace rfid {

stl::ErrorE VirtualRFIDReader::configureHardwareCustom()
{
    LOG_INFO("[VirtualRFID] Virtual reader configured — always online");
    reportConnectionState(RFIDConnectionStateE::Online);
    return stl::ErrorE::Ok;
}

void VirtualRFIDReader::deinitHardwareCustom() { reportConnectionState(RFIDConnectionStateE::Offline); }

bool VirtualRFIDReader::simulateScan(stl::String uid)
{
    if (connectionState() != RFIDConnectionStateE::Online) {
        LOG_WARN("[VirtualRFID] Scan ignored — reader is offline");
        return false;
    }
    LOG_INFO("[VirtualRFID] Simulated card scan: {}", stl::maskSecret(uid));
    reportCard(uid);
    return true;
}

void VirtualRFIDReader::setSimulatedConnectionState(RFIDConnectionStateE state)
{
    if (state == connectionState()) {
        return;
    }
    LOG_INFO("[VirtualRFID] Connection state changed to {}",
             state == RFIDConnectionStateE::Online ? "Online" : "Offline");
    reportConnectionState(state);
}

} // namespace rfid
} // namespace driver
} // namespace stl
