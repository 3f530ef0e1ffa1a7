#include "qelt/cp/session_accountant.h"

namespace qelt {
namespace cp {

void SessionAccountant::start(float energy, uint64_t now)
{
    reset();
    active = true;
    lastEnergy = energy;
    lastTime = now;
}

void SessionAccountant::onSample(float energy, device::ChargingStrategyE strategy, uint64_t now)
{
    if (!active) {
        return;
    }
    float step = energy - lastEnergy;
    if (step > 0.0f) {
        totalEnergy += step;
    } else {
        step = 0.0f;
    }
    uint64_t const duration = now > lastTime ? now - lastTime : 0;
    addToStrategy(strategy, step, duration);
    lastTime = now;
    lastEnergy = energy;
}

void SessionAccountant::addToStrategy(device::ChargingStrategyE strategy, float energy, uint64_t durationMs)
{
    switch (strategy) {
    case device::ChargingStrategyE::Eco:
        ecoEnergy += energy;
        ecoTime += durationMs;
        break;
    case device::ChargingStrategyE::Boost:
        boostEnergy += energy;
        boostTime += durationMs;
        break;
    default:
        normalEnergy += energy;
        normalTime += durationMs;
        break;
    }
}

void SessionAccountant::reset()
{
    *this = SessionAccountant();
}

} // namespace cp
} // namespace qelt
