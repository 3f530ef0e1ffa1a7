#pragma once
// A stop of the whole station asked for from inside it (an OCPP reset), carried out by the process
// entry through the root service's clean stop, exactly as a stop signal is.
//
//     setStationStopHandler([](StationStopReasonE) { ... wake the main loop ... });  // main
//     requestStationStop(StationStopReasonE::SoftReset);                             // any thread
//
// After the clean stop the process entry ends with status 0; for a hard reset it then asks for
// the machine's reboot (guarded as every reboot). Tests install a handler of their own in place
// of the process exit.

#include <functional>

namespace qelt::system {

enum class StationStopReasonE : int { None = 0, SoftReset = 1, HardReset = 2 };

using StationStopHandler = std::function<void(StationStopReasonE)>;

// Replaces the handler; an empty one removes it.
void setStationStopHandler(StationStopHandler handler);

// Records the reason (the first request wins) and calls the handler. False, with nothing
// recorded, when no handler is installed.
bool requestStationStop(StationStopReasonE reason);

// The recorded reason; None while no stop was requested.
StationStopReasonE pendingStationStop();

} // namespace qelt::system
