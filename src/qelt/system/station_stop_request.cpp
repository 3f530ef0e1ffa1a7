#include "qelt/system/station_stop_request.h"

#include <atomic>
#include <mutex>

namespace qelt::system {

namespace {

std::mutex& handlerLock()
{
    static std::mutex lock;
    return lock;
}

StationStopHandler& handlerSlot()
{
    static StationStopHandler handler;
    return handler;
}

std::atomic<int> pendingReason{0};

} // namespace

void setStationStopHandler(StationStopHandler handler)
{
    std::lock_guard<std::mutex> lock(handlerLock());
    handlerSlot() = std::move(handler);
}

bool requestStationStop(StationStopReasonE reason)
{
    StationStopHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlerLock());
        handler = handlerSlot();
    }
    if (!handler) {
        return false;
    }
    int expected = 0;
    pendingReason.compare_exchange_strong(expected, static_cast<int>(reason));
    handler(reason);
    return true;
}

StationStopReasonE pendingStationStop() { return static_cast<StationStopReasonE>(pendingReason.load()); }

} // namespace qelt::system
