#pragma once
// The worker of an HTTP network meter: one reading every poll interval, handed to the meter's
// status callback by update().
//
//     class Meter : public EnergymeterDeviceBase, public EnergymeterNetworkBase { ... };
//     meter.start(&EnergymeterNetworkBase::worker, &meter);   // configureHardwareCustom
//     meter.stop();                                           // deinitHardwareCustom
//
// stop() cuts a request in flight (connect, send or receive) short, so it returns within about
// two worker steps even while the meter hangs; no reading is reported once stop() has begun. A
// status callback already running is waited for, however long it takes: stop() returns only once
// the worker has ended.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/network/network_address.h"
#include "stl/runnable.h"
#include "stl/time.h"
#include "stl/timer.h"

namespace stl {
namespace driver {
namespace energymeter {

class EnergymeterNetworkBase
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, EnergymeterNetworkBase*), EnergymeterNetworkBase*> {
public:
    static constexpr int kAttempts = 3;
    static constexpr int kHttpTimeoutSec = 10;            // connect, read and write, each
    static constexpr std::size_t kMaxBodyBytes = 1 << 20; // a larger answer is refused
    static constexpr int kMaxJsonDepth = 64;
    static constexpr int64_t kWorkerStepMs = 100;
    // A stop still waiting for the worker after this long says so once [ms].
    static constexpr int64_t kStopNoticeMs = 2000;

    // What one GET brought.
    enum class FetchResultE { Answered, NoAnswer, TooLarge, Aborted };

    EnergymeterNetworkBase(network::NetworkAddress address, stl::time::Millis pollInterval);
    // Stops the worker.
    ~EnergymeterNetworkBase() override;

    virtual stl::ErrorE configureHardware() = 0;
    // One reading, reported through the status callback.
    virtual stl::ErrorE update() = 0;

    static void worker(stl::RunnableBase::Params const* params, EnergymeterNetworkBase* self);
    // Aborts a request in flight and stops the worker; returns once the worker has ended.
    void stop();

    network::NetworkAddress const& address() const { return m_address; }
    // The worker's view of the last update.
    bool online() const { return m_online.load(); }

    // JSON with the nesting and size limits applied; throws on malformed or over-deep input.
    static nlohmann::json parseBounded(std::string const& body);

protected:
    // GET `path` with up to kAttempts tries, `logPrefix` leading the retry lines. The body is
    // kept only for Answered.
    FetchResultE fetch(char const* path, char const* logPrefix, std::string& body);
    // True from the start of stop() until the next start.
    bool stopping() const { return m_stopping.load(); }
    // Clears the stop mark; called before the worker is started.
    void prepareStart() { m_stopping.store(false); }

private:
    void abortRequests();
    void closeTrackedSockets();

    network::NetworkAddress m_address;
    stl::timer::Countdown m_pollTimer; // worker only
    std::atomic<bool> m_online{false};
    std::atomic<bool> m_stopping{false};
    std::mutex m_socketLock;          // guards m_sockets
    std::vector<int> m_sockets;       // duplicates of the sockets of the request in flight
};

} // namespace energymeter
} // namespace driver
} // namespace stl
