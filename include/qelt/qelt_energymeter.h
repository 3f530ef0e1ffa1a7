#pragma once
// One configured energy meter of the meter manager's list: its settings, what its driver says about
// itself, its latest status, and the driver that reads the meter.
//
//     meter.setArg(&manager);
//     meter.setStatusUpdateCb(&EnergymeterManager::energymeterStatusUpdateCb);
//     meter.set(settings);          // stops the old driver, makes, wires and starts the new one
//     EnergymeterGet now = meter.get();
//
// Locks. The device lock guards the driver pointer and the calls into the driver; it is taken after
// the manager's list or lookup lock. The data lock guards the record's values (settings, info,
// status, callback) and is held only to copy them: the driver's reports write the status under it
// on the driver's thread, so a lookup never reads a half-written value. Nothing is called with the
// data lock held. A driver is never stopped with the device lock held (the bus worker of an RS485
// meter may be asking the record for its pulse rate while it is being detached).

#include <cstdint>
#include <mutex>

#include "drivers/energymeter/energymeter_device_base.h"
#include "qelt/qelt_energymeter_config.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace stl {
namespace driver {
namespace board {
class RS485;
}
} // namespace driver
} // namespace stl

namespace qelt {

class Energymeter {
public:
    using DevicePtr = stl::UniquePtr<stl::driver::energymeter::EnergymeterDeviceBase>;
    using StatusUpdateCb = void (*)(EnergymeterGet, void*);

    // Poll intervals of the drivers [ms].
    static constexpr int64_t kModbusPollMs = 1000;
    static constexpr int64_t kNetworkPollMs = 1500;
    // Port of the network meters' HTTP interface.
    static constexpr uint16_t kNetworkPort = 80;

    Energymeter() = default;
    // Stops the driver.
    ~Energymeter();
    Energymeter(Energymeter const&) = delete;
    Energymeter& operator=(Energymeter const&) = delete;

    // Applies new settings: stops and destroys the old driver, stores the settings, makes a driver
    // for them, wires and starts it. UnsupportedDevice when no driver can be made (the settings are
    // kept, the status keeps its last value); otherwise the driver's start result.
    stl::ErrorE set(EnergymeterSet const& settings);
    // Stores the settings without touching the driver (the manager stops drivers beforehand).
    // Settings of another meter (another internal id) start it offline with a zero measurement.
    void setConfig(EnergymeterSet const& settings);
    // Makes, wires and starts the driver for the stored settings; the result as for set().
    // No driver may be present.
    stl::ErrorE startDevice();
    // Takes the driver out under the device lock and stops and destroys it outside that lock.
    void stopDevice();

    EnergymeterGet get() const;
    // As get(), then lowers the delta marks of the fields the cloud delta carries.
    EnergymeterGet getUpdate() const;
    // The settings alone.
    EnergymeterConfig config() const;

    // A null argument or callback is refused by assertion.
    void setArg(void* arg);
    void setStatusUpdateCb(StatusUpdateCb callback);

    // The driver's pulse rate, or 0 without a driver; under the device lock.
    uint32_t devicePulsesPerKwh() const;
    bool hasDevice() const;
    // The simulator's scenario ("none" without a driver) / a new scenario; under the device lock.
    stl::String scenario() const;
    void setScenario(stl::String const& scenario);

    // The driver's status callback; `arg` is the record.
    static void statusUpdateCb(stl::driver::energymeter::Measurement measurement,
                               stl::driver::energymeter::ConnectionStateE state, void* arg);

    // The driver for a configuration, empty when none can be made (each refusal is logged).
    static DevicePtr createDevice(EnergymeterConfig const& config);
    static DevicePtr createEastronDevice(EnergymeterConfig const& config);
    static DevicePtr createCarloGavazziDevice(EnergymeterConfig const& config);
    static DevicePtr createShellyDevice(EnergymeterConfig const& config);
    static DevicePtr createDUDIZadoDevice(EnergymeterConfig const& config);
    static DevicePtr createNoarkDevice(EnergymeterConfig const& config);

private:
    mutable std::mutex m_dataLock;
    // settings, info and status; under m_dataLock (getUpdate lowers its delta marks)
    mutable EnergymeterGet m_data;
    StatusUpdateCb m_statusUpdateCb = nullptr; // under m_dataLock
    void* m_arg = nullptr;                      // under m_dataLock

    mutable stl::Mutex m_lock{stl::String("Energymeter")}; // the device lock
    DevicePtr m_device;                                     // under m_lock
};

} // namespace qelt
