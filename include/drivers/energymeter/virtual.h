#pragma once
// A simulated three-phase household meter: a wandering base load per phase, appliances that switch
// on and off at random, a wandering grid frequency, noisy voltages and an outage now and then.
// One tick a second (on the monotonic clock); each tick reports through the status callback.
//
//     EnergymeterSimulator sim(UsageE::EnetMonitor);
//     sim.setStatusCallback(&onStatus);
//     sim.configureHardwareCustom();         // reports at once, then every tick
//     sim.setScenario("grid_overload");      // base load x4 from the next tick
//
// Scenarios: "normal", "grid_overload", "low_power", "phase_imbalance", and the one-shot
// "disconnect" (a 30-tick outage) and "reconnect".

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "stl/thread.h"
#include "stl/wakeup.h"

namespace stl {
namespace driver {
namespace energymeter {

class EnergymeterSimulator final : public EnergymeterDeviceBase {
public:
    static constexpr int kApplianceTypeCount = 12;
    static constexpr int64_t kTickMs = 1000;
    static constexpr float kImbalanceW = 8000.0f;

    struct ApplianceType {
        char const* name;
        float powerMinW, powerMaxW;
        float durationMinS, durationMaxS;
        float cooldownS;
        int phase; // 0 to 2
        float probability; // of a start per tick
        float powerFactor;
    };
    static ApplianceType const kApplianceTypes[kApplianceTypeCount];

    struct ActiveAppliance {
        int type;
        float powerW;
        float remainingS;
        float cooldownS; // applied to the type when it ends
        int phase;
    };

    // Seeded once from the system's random device.
    explicit EnergymeterSimulator(UsageE usage);
    // A fixed seed, for a reproducible run.
    EnergymeterSimulator(UsageE usage, uint32_t seed);
    // Stops the simulation.
    ~EnergymeterSimulator() override;

    // Starts the tick thread and reports at once; Ok, also when it already runs.
    stl::ErrorE configureHardwareCustom() override;
    // Stops the tick thread; the simulation state is kept for a later start.
    void deinitHardwareCustom() override;
    bool isSimulator() const override { return true; }
    stl::String getScenario() const override;
    void setScenario(stl::String const& scenario) override;

    // One simulation step.
    void tick();

    bool isRunning() const { return m_running.load(); }
    // Views for diagnosis.
    float baseLoad(int phase) const;
    float energy() const;
    float frequency() const;
    float loadFactor() const;
    int imbalancePhase() const;
    bool disconnected() const;
    std::vector<ActiveAppliance> activeAppliances() const;

private:
    float uniform(float lo, float hi);
    int uniformInt(int a, int b);
    void report(Measurement const& measurement, ConnectionStateE state);
    static void tickLoop(EnergymeterSimulator* self);

    stl::Wakeup m_tickWakeup; // ends the tick thread's wait for its next tick on stop
    stl::Thread m_thread;
    std::atomic<bool> m_running{false};
    mutable std::mutex m_lock; // tick, scenario and the views
    float m_baseLoad[3] = {80.0f, 60.0f, 70.0f};   // [W]
    float m_baseTarget[3] = {80.0f, 60.0f, 70.0f}; // [W]
    int32_t m_targetHold[3] = {0, 0, 0};           // [ticks]
    std::vector<ActiveAppliance> m_active;
    float m_cooldown[kApplianceTypeCount] = {}; // [s]
    float m_energy = 0.0f;                      // [Wh]
    float m_frequency = 50.0f;                  // [Hz]
    int32_t m_secondsToDisconnect = 0;          // [ticks]
    int32_t m_disconnectRemaining = 0;          // [ticks]
    bool m_disconnected = false;
    stl::String m_scenario{"normal"};
    float m_loadFactor = 1.0f;
    int32_t m_imbalancePhase = -1;
    std::mt19937 m_random;
};

} // namespace energymeter
} // namespace driver
} // namespace stl
