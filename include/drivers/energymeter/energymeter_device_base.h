#pragma once
// The energy-meter driver model: one reading record, one status record, one abstract driver and
// the enumerations that name a meter in the configuration and the HTTP documents.
//
//     meter->setUserData(this);
//     meter->setStatusCallback(&Owner::onMeterStatus);   // (Measurement, ConnectionStateE, void*)
//     meter->configureHardwareCustom();                  // starts the driver
//     ...
//     meter->deinitHardwareCustom();                     // no callback after this returns
//
// The callback runs on the driver's own thread (bus worker, network worker or simulator tick).

#include <atomic>
#include <cstdint>

#include "stl/error.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace stl {
namespace driver {
namespace energymeter {

// The reading of one phase.
struct LineMeasurement {
    float current = 0.0f;     // [A]
    float voltage = 0.0f;     // phase to neutral [V]
    float frequency = 0.0f;   // [Hz]
    float powerFactor = 0.0f; // signed where the meter signs it

    friend bool operator==(LineMeasurement const& a, LineMeasurement const& b)
    {
        return a.current == b.current && a.voltage == b.voltage && a.frequency == b.frequency &&
               a.powerFactor == b.powerFactor;
    }
    friend bool operator!=(LineMeasurement const& a, LineMeasurement const& b) { return !(a == b); }
};

// One complete reading; single-phase meters leave L2 and L3 at zero.
struct Measurement {
    LineMeasurement lines[3]; // L1, L2, L3
    float totalPower = 0.0f;  // active power [W] (apparent power [VA] for the 3EM-63 G3)
    float totalEnergy = 0.0f; // cumulative imported energy [Wh]

    friend bool operator==(Measurement const& a, Measurement const& b)
    {
        return a.lines[0] == b.lines[0] && a.lines[1] == b.lines[1] && a.lines[2] == b.lines[2] &&
               a.totalPower == b.totalPower && a.totalEnergy == b.totalEnergy;
    }
    friend bool operator!=(Measurement const& a, Measurement const& b) { return !(a == b); }
};

// Any value other than Online counts as not online.
enum class ConnectionStateE : uint32_t { Offline = 1, Online = 2 };

enum class PhaseE : uint32_t { SinglePhase = 0, ThreePhase = 2 };

enum class ConnectionTypeE : uint32_t { Unknown = 0, IP = 1, ModbusRtuRS485 = 2, Pulse = 3, PulseEVSE = 4, Simulator = 5 };

enum class ManufacturerE : uint32_t { Unknown = 0, Eastron = 1, CarloGavazzi = 2, Shelly = 3, QeltTech = 4, Noark = 5, Simulator = 6 };

enum class ModelE : uint32_t {
    Unknown = 0,
    SDM320C = 1,
    SDM630 = 2,
    Shelly3EM = 3,
    Shelly3EM63G3 = 4,
    EM340 = 5,
    EX9EMS = 6,
    QeltMeter = 7,
    QeltMeter2 = 8,
    Simulator = 9
};

enum class UsageE : uint32_t { Unknown = 0, EvseMonitor = 1, EnetMonitor = 2 };

enum class PulseModeE : uint32_t { EVSE = 0, GPIO = 1 };

enum class MeterAccessModeE : uint32_t { Network = 0, HostPublished = 1 };

// What the meter manager keeps per meter: offline with the changed flag raised, zero reading.
struct EnergymeterStatus {
    stl::Parameter<ConnectionStateE> connectionState{ConnectionStateE::Offline};
    stl::Parameter<Measurement> measurement;
};

// (reading, connection state, user data)
using StatusCallback = void (*)(Measurement, ConnectionStateE, void*);

class EnergymeterDeviceBase {
public:
    EnergymeterDeviceBase(ManufacturerE manufacturer, ModelE model, UsageE usage, PhaseE phase,
                          ConnectionTypeE connectionType, ConnectionStateE initialState = ConnectionStateE::Offline);
    EnergymeterDeviceBase(EnergymeterDeviceBase const&) = delete;
    EnergymeterDeviceBase& operator=(EnergymeterDeviceBase const&) = delete;
    virtual ~EnergymeterDeviceBase();

    // Starts the driver; called once, after the callback and user data are set.
    virtual stl::ErrorE configureHardwareCustom() = 0;
    // Stops the driver.
    virtual void deinitHardwareCustom() = 0;
    virtual bool isSimulator() const;
    virtual stl::String getScenario() const;
    virtual void setScenario(stl::String const& scenario);
    // The pulse rate the device reports [pulses/kWh]; 0 when it does not know it.
    virtual uint32_t devicePulsesPerKwh() const;

    ManufacturerE manufacturer() const { return m_manufacturer; }
    ModelE model() const { return m_model; }
    UsageE usage() const { return m_usage; }
    PhaseE phase() const { return m_phase; }
    ConnectionTypeE connectionType() const { return m_connectionType; }
    StatusCallback statusCallback() const { return m_statusCallback; }
    void* userData() const { return m_userData; }
    ConnectionStateE connectionState() const { return m_connectionState.load(); }

    void setUserData(void* userData) { m_userData = userData; }
    void setStatusCallback(StatusCallback callback) { m_statusCallback = callback; }

protected:
    void setConnectionState(ConnectionStateE state) { m_connectionState.store(state); }

private:
    ManufacturerE m_manufacturer;
    ModelE m_model;
    UsageE m_usage;
    PhaseE m_phase;
    ConnectionTypeE m_connectionType;
    StatusCallback m_statusCallback = nullptr;
    void* m_userData = nullptr;
    // Written by the driver's thread; the owner may look at it from its own.
    std::atomic<ConnectionStateE> m_connectionState;
};

// Configuration and JSON spellings. The first three answer "unknown" for a value outside their
// enumeration; the other three end the process on one (callers pass only values that came from
// the text-to-value conversions below, which never produce one).
stl::String const& emConnectionTypeToString(ConnectionTypeE value);
stl::String const& emManufacturerToString(ManufacturerE value);
stl::String const& emModelToString(ModelE value);
stl::String const& emUsageToString(UsageE value);
stl::String const& emPulseModeToString(PulseModeE value);
stl::String const& meterAccessModeToString(MeterAccessModeE value);

// Total: case-insensitive, unknown text gives the first value with a warning.
ConnectionTypeE stringToEmConnectionType(stl::String const& text);
ManufacturerE stringToEmManufacturer(stl::String const& text);
ModelE stringToEmModel(stl::String const& text);
UsageE stringToEmUsage(stl::String const& text);
PulseModeE stringToEmPulseMode(stl::String const& text);
MeterAccessModeE stringToMeterAccessMode(stl::String const& text);

} // namespace energymeter
} // namespace driver
} // namespace stl
