#pragma once
// A card reader on a USB serial port, driven by a worker thread of its own ("RFIDSerialBase").
//
// The worker calls the model's update() once per update interval. A good update marks the reader
// online; a failed one (or the port path gone) counts a failure, and every 10 failures the worker
// waits 3 s and reconnects: in search mode (a configured path with "ttyACM") over the device names
// "/dev/ttyACM0" to "/dev/ttyACM31", otherwise the configured path only. When a reader in search mode
// stays away and no TWN4 is left on the bus, USB port recovery power-cycles its hub port (platforms
// "cm5" and "rpi4" only, from the first line of "/etc/qelt/platform").
//
// While it runs, the worker holds a share of the reader that sharedReader() gives (an owner holding
// the reader in a std::shared_ptr): a stop that times out while the worker delivers a card leaves the
// reader alive until the worker has ended.
//
// The worker's waits are measured on the station's monotonic clock. Every exchange, close and reopen
// of the port happens under exchangeLock(), which the model's protocol and its other users share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "drivers/board/uart.h"
#include "drivers/rfid/rfid_device_base.h"
#include "drivers/rfid/serial/usb_port_recovery.h"
#include "stl/runnable.h"
#include "stl/timer.h"

namespace stl {
namespace driver {
namespace rfid {

class RFIDSerialBase : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, RFIDSerialBase*), RFIDSerialBase*>,
                       public stl::driver::board::UART {
public:
    static constexpr uint32_t kFailuresBeforeReconnect = 10;
    static constexpr int64_t kReconnectPauseMs = 3000;
    static constexpr uint32_t kSearchCandidates = 32;

    // Opens nothing; `updateInterval` between two updates.
    RFIDSerialBase(std::filesystem::path portPath, stl::time::Millis const& updateInterval);
    ~RFIDSerialBase() override;

    // False when the worker already runs. Opens the port (a failure only logged; the worker keeps
    // reconnecting) and starts the worker.
    bool start();
    // Stops the worker and closes the port.
    void stop();
    bool reconnect();

    // The port path: the configured one, or in search mode the candidate last tried or opened.
    std::filesystem::path portPath() const;
    bool searchMode() const { return m_searchMode; }
    USBPortRecovery& portRecovery() { return m_recovery; }
    std::recursive_mutex& exchangeLock() { return m_exchangeLock; }

    // Whether the platform runs the USB port recovery ("cm5", "rpi4").
    static bool recoveryPlatform();

protected:
    // Called by the worker on its own transitions; the base does nothing.
    virtual void onStatusChanged(RFIDConnectionStateE state);
    // One exchange with the reader; Ok when it answered.
    virtual stl::ErrorE update() = 0;
    // A share of the whole reader when its owner holds it in a std::shared_ptr, else empty.
    virtual std::shared_ptr<void> sharedReader();

private:
    static void worker(stl::RunnableBase::Params const* params, RFIDSerialBase* self);
    void runWorker(stl::RunnableBase::Params const* params);
    bool openCandidates(bool onlyExisting);
    // Waits on the monotonic clock; false when a stop was requested meanwhile.
    static bool waitClock(int64_t milliseconds, stl::RunnableBase::Params const* params);

    stl::timer::Countdown m_updateCountdown;
    mutable std::mutex m_pathLock; // guards m_portPath, read by status reports
    std::filesystem::path m_portPath;
    uint32_t m_failures = 0;
    bool m_searchMode = false;
    USBPortRecovery m_recovery;
    std::mutex m_shareLock;               // guards m_workerShare
    std::shared_ptr<void> m_workerShare; // from start() until the worker took it
    bool m_noted = false;
    bool m_online = false;
    std::recursive_mutex m_exchangeLock;
};

} // namespace rfid
} // namespace driver
} // namespace stl
