#include "drivers/energymeter/virtual.h"

#include <algorithm>
#include <cmath>

#include "log/logger.h"
#include "stl/timer.h"

namespace stl {
namespace driver {
namespace energymeter {

EnergymeterSimulator::ApplianceType const EnergymeterSimulator::kApplianceTypes[kApplianceTypeCount] = {
    {"Fridge cycle", 80, 150, 30, 120, 60, 0, 0.003f, 0.65f},
    {"Electric kettle", 1800, 2200, 180, 300, 300, 0, 0.002f, 1.0f},
    {"Washing machine", 400, 2000, 1800, 3600, 600, 1, 0.001f, 0.75f},
    {"Oven/hob", 2000, 3500, 1200, 3600, 300, 2, 0.001f, 0.98f},
    {"Dishwasher", 1200, 1800, 2700, 4500, 900, 1, 0.0008f, 0.8f},
    {"Hair dryer", 1200, 1800, 300, 600, 600, 0, 0.001f, 0.96f},
    {"Microwave", 800, 1200, 120, 300, 120, 2, 0.002f, 0.9f},
    {"Iron", 1800, 2400, 600, 1800, 600, 1, 0.0008f, 0.98f},
    {"Vacuum cleaner", 800, 1500, 300, 1200, 600, 0, 0.0008f, 0.7f},
    {"TV/entertainment", 80, 200, 1800, 7200, 300, 2, 0.002f, 0.6f},
    {"Computer", 100, 350, 1800, 7200, 120, 0, 0.003f, 0.65f},
    {"Lighting (extra)", 50, 300, 3600, 14400, 120, 1, 0.002f, 0.95f},
};

namespace {

// Ranges of the base-load targets per phase [W].
constexpr float kBaseTargetMin[3] = {60.0f, 40.0f, 50.0f};
constexpr float kBaseTargetMax[3] = {100.0f, 80.0f, 90.0f};
constexpr float kBaseStepW = 2.0f;       // largest move of a base load per tick [W]
constexpr float kBasePowerFactor = 0.95f;
constexpr float kNominalVoltage = 230.0f; // [V]
constexpr int kMaxActiveBeforeStart = 4;  // a fifth appliance may still start

} // namespace

EnergymeterSimulator::EnergymeterSimulator(UsageE usage) : EnergymeterSimulator(usage, std::random_device{}()) {}

EnergymeterSimulator::EnergymeterSimulator(UsageE usage, uint32_t seed)
    : EnergymeterDeviceBase(ManufacturerE::QeltTech, ModelE::Simulator, usage, PhaseE::ThreePhase,
                            ConnectionTypeE::Simulator),
      m_random(seed)
{
}

EnergymeterSimulator::~EnergymeterSimulator()
{
    deinitHardwareCustom();
}

float EnergymeterSimulator::uniform(float lo, float hi)
{
    float fraction = static_cast<float>(m_random()) * 0x1p-32f;
    if (fraction >= 1.0f) {
        fraction = std::nextafter(1.0f, 0.0f);
    }
    return lo + (hi - lo) * fraction;
}

int EnergymeterSimulator::uniformInt(int a, int b)
{
    return std::uniform_int_distribution<int>(a, b)(m_random);
}

void EnergymeterSimulator::report(Measurement const& measurement, ConnectionStateE state)
{
    StatusCallback const callback = statusCallback();
    if (callback != nullptr) {
        callback(measurement, state, userData());
    }
}

stl::ErrorE EnergymeterSimulator::configureHardwareCustom()
{
    if (m_running.exchange(true)) {
        return stl::ErrorE::Ok;
    }
    Measurement first;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::fill(std::begin(m_targetHold), std::end(m_targetHold), 0);
        m_secondsToDisconnect = uniformInt(60, 600);
        m_disconnectRemaining = 0;
        m_disconnected = false;
        for (int i = 0; i < 3; ++i) {
            first.lines[i].current = m_baseLoad[i] / kNominalVoltage;
            first.lines[i].voltage = kNominalVoltage;
            first.lines[i].frequency = 50.0f;
            first.lines[i].powerFactor = kBasePowerFactor;
            first.totalPower += m_baseLoad[i];
        }
    }
    report(first, ConnectionStateE::Online);
    m_thread = stl::Thread(&EnergymeterSimulator::tickLoop, this);
    LOG_INFO("EnergymeterSimulator configured and running");
    return stl::ErrorE::Ok;
}

void EnergymeterSimulator::deinitHardwareCustom()
{
    if (!m_running.exchange(false)) {
        return;
    }
    m_tickWakeup.notify();
    m_thread.join();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_active.clear();
    }
    LOG_INFO("EnergymeterSimulator stopped");
}

void EnergymeterSimulator::tickLoop(EnergymeterSimulator* self)
{
    LOG_INFO("EnergymeterSimulator simulation thread started");
    while (self->m_running.load()) {
        // One tick per second from the start of the previous one, on the monotonic clock (so a
        // replaced clock drives the ticks); a stop ends the wait at once.
        stl::time::TimeValue const due = stl::time::getUpTime() + stl::time::Millis(kTickMs);
        self->tick();
        while (self->m_running.load() && stl::time::getUpTime() < due) {
            self->m_tickWakeup.waitUntil(due);
        }
    }
    LOG_INFO("EnergymeterSimulator simulation thread stopped");
}

void EnergymeterSimulator::tick()
{
    Measurement m;
    bool online = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        bool outage = false;
        if (m_disconnected) {
            --m_disconnectRemaining;
            if (m_disconnectRemaining > 0) {
                outage = true;
            } else {
                m_disconnected = false;
                m_secondsToDisconnect = uniformInt(60, 600);
                LOG_INFO("EnergymeterSimulator: reconnected, next disconnect in {}s", m_secondsToDisconnect);
            }
        } else {
            --m_secondsToDisconnect;
            if (m_secondsToDisconnect <= 0) {
                m_disconnectRemaining = uniformInt(5, 30);
                m_disconnected = true;
                LOG_INFO("EnergymeterSimulator: simulated disconnect for {}s", m_disconnectRemaining);
                outage = true;
            }
        }

        if (!outage) {
            for (int i = 0; i < 3; ++i) {
                if (m_targetHold[i] <= 0) {
                    m_baseTarget[i] = uniform(kBaseTargetMin[i], kBaseTargetMax[i]);
                    m_targetHold[i] = uniformInt(60, 120);
                } else {
                    --m_targetHold[i];
                }
                float const diff = m_baseTarget[i] - m_baseLoad[i];
                if (std::fabs(diff) > kBaseStepW) {
                    m_baseLoad[i] += diff > 0.0f ? kBaseStepW : -kBaseStepW;
                } else {
                    m_baseLoad[i] = m_baseTarget[i];
                }
            }

            for (float& cooldown : m_cooldown) {
                if (cooldown > 0.0f) {
                    cooldown -= 1.0f;
                }
            }

            for (int type = 0; type < kApplianceTypeCount; ++type) {
                if (static_cast<int>(m_active.size()) > kMaxActiveBeforeStart) {
                    break;
                }
                if (m_cooldown[type] > 0.0f) {
                    continue;
                }
                bool const alreadyOn = std::any_of(m_active.begin(), m_active.end(),
                                                   [type](ActiveAppliance const& a) { return a.type == type; });
                if (alreadyOn) {
                    continue;
                }
                ApplianceType const& t = kApplianceTypes[type];
                if (uniform(0.0f, 1.0f) < t.probability) {
                    float const power = uniform(t.powerMinW, t.powerMaxW);
                    float const duration = uniform(t.durationMinS, t.durationMaxS);
                    LOG_DEBUG("Simulator EM: {} activated ({:.0f}W on L{}, {:.0f}s)", t.name, power, t.phase + 1, duration);
                    m_active.push_back(ActiveAppliance{type, power, duration, t.cooldownS, t.phase});
                }
            }

            for (auto it = m_active.begin(); it != m_active.end();) {
                ApplianceType const& t = kApplianceTypes[it->type];
                it->remainingS -= 1.0f;
                it->powerW *= 1.0f + uniform(-0.02f, 0.02f);
                it->powerW = std::clamp(it->powerW, t.powerMinW, t.powerMaxW);
                if (it->remainingS <= 0.0f) {
                    LOG_DEBUG("Simulator EM: {} finished", t.name);
                    m_cooldown[it->type] = it->cooldownS;
                    it = m_active.erase(it);
                } else {
                    ++it;
                }
            }

            float power[3];
            float applianceSum[3] = {0.0f, 0.0f, 0.0f};
            float applianceWeighted[3] = {0.0f, 0.0f, 0.0f};
            for (int i = 0; i < 3; ++i) {
                power[i] = m_baseLoad[i] * m_loadFactor;
            }
            if (m_imbalancePhase >= 0 && m_imbalancePhase <= 2) {
                power[m_imbalancePhase] += kImbalanceW;
            }
            for (ActiveAppliance const& a : m_active) {
                power[a.phase] += a.powerW;
                applianceSum[a.phase] += a.powerW;
                applianceWeighted[a.phase] += a.powerW * kApplianceTypes[a.type].powerFactor;
            }

            m_frequency = std::clamp(m_frequency + uniform(-0.01f, 0.01f), 49.95f, 50.05f);

            for (int i = 0; i < 3; ++i) {
                LineMeasurement& line = m.lines[i];
                line.voltage = kNominalVoltage + uniform(-4.0f, 4.0f);
                line.current = power[i] / line.voltage;
                line.frequency = m_frequency;
                line.powerFactor = applianceSum[i] > 0.0f ? (applianceWeighted[i] + m_baseLoad[i] * kBasePowerFactor) /
                                                                (applianceSum[i] + m_baseLoad[i])
                                                          : kBasePowerFactor;
                m.totalPower += power[i];
            }
            m_energy += m.totalPower / 3600.0f;
            m.totalEnergy = m_energy;
            online = true;
        }
    }
    if (online) {
        report(m, ConnectionStateE::Online);
    } else {
        report(Measurement(), ConnectionStateE::Offline);
    }
}

stl::String EnergymeterSimulator::getScenario() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_scenario;
}

void EnergymeterSimulator::setScenario(stl::String const& scenario)
{
    std::lock_guard<std::mutex> lock(m_lock);
    LOG_INFO("EnergymeterSimulator: setting scenario to '{}'", scenario);
    m_scenario = scenario;
    m_loadFactor = 1.0f;
    m_imbalancePhase = -1;
    if (scenario == "normal") {
    } else if (scenario == "grid_overload") {
        m_loadFactor = 4.0f;
    } else if (scenario == "low_power") {
        m_loadFactor = 0.2f;
    } else if (scenario == "phase_imbalance") {
        m_imbalancePhase = 0;
    } else if (scenario == "disconnect") {
        m_disconnected = true;
        m_disconnectRemaining = 30;
        m_scenario = "normal";
    } else if (scenario == "reconnect") {
        m_disconnected = false;
        m_secondsToDisconnect = 600;
        m_scenario = "normal";
    } else {
        LOG_WARN("EnergymeterSimulator: unknown scenario '{}'", scenario);
        m_scenario = "normal";
    }
}

float EnergymeterSimulator::baseLoad(int phase) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return phase >= 0 && phase < 3 ? m_baseLoad[phase] : 0.0f;
}

float EnergymeterSimulator::energy() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_energy;
}

float EnergymeterSimulator::frequency() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_frequency;
}

float EnergymeterSimulator::loadFactor() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_loadFactor;
}

int EnergymeterSimulator::imbalancePhase() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_imbalancePhase;
}

bool EnergymeterSimulator::disconnected() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_disconnected;
}

std::vector<EnergymeterSimulator::ActiveAppliance> EnergymeterSimulator::activeAppliances() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_active;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
