#include "qelt/current_limiter/current_limiter_common.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "log/logger.h"
#include "qelt/current_limiter/current_consumer_base.h"

namespace qelt {

namespace {

// The installation's model with the consumer's own phase count, never more phases than the
// installation has.
cp::PowerModel consumerModel(cp::PowerModel const& installation, uint32_t consumerPhases)
{
    uint32_t phases = installation.phaseCount == 0 ? 1 : std::min<uint32_t>(installation.phaseCount, 3);
    if (consumerPhases != 0 && consumerPhases < phases) {
        phases = consumerPhases;
    }
    cp::PowerModel model = installation;
    model.phaseCount = phases;
    return model;
}

struct Demand {
    CurrentConsumerBase* consumer;
    cp::PowerModel model;
    float requestA; // [A per phase]
};

} // namespace

float CurrentLimiterCommon::_getMainCBIMax() const
{
    float const buffer = _getMainCBIMinBuf();
    return m_privateVars.m_mainCBIMax < buffer ? 0.0f : m_privateVars.m_mainCBIMax - buffer;
}

float CurrentLimiterCommon::getMaxAllowedCurrent() const
{
    LOG_DEBUG("m_privateVars.get().m_mainCBIMax: {}\nm_privateVars.get().m_chrgCBIMax: {}\n"
              "m_privateVars.get().m_userILimit: {}\nm_privateVars.get().m_externILimit: {}",
              m_privateVars.m_mainCBIMax, m_privateVars.m_chrgCBIMax, m_privateVars.m_userILimit,
              m_privateVars.m_externILimit);
    return std::min({m_privateVars.m_mainCBIMax, m_privateVars.m_chrgCBIMax, m_privateVars.m_userILimit,
                     m_privateVars.m_externILimit, m_privateVars.m_ocppILimit});
}

void CurrentLimiterCommon::distributeAvailableCurrent()
{
    // A lowered limit (breaker, user, OCPP) holds at once: the grid-following strategies keep their
    // current between readings and would otherwise hand out the old one until a step lowers it,
    // which never comes while the headroom stays below 1 A.
    float const maxAllowed = getMaxAllowedCurrent();
    if (m_sharedVars.m_availableCurrent > maxAllowed) {
        m_sharedVars.m_availableCurrent = maxAllowed;
    }
    float const available = m_sharedVars.m_availableCurrent;
    cp::PowerModel model;
    model.phaseVoltages = m_privateVars.m_phaseVoltages;
    model.nominalVoltage = m_privateVars.m_voltage;
    model.phaseCount = static_cast<uint32_t>(std::min<uint64_t>(m_privateVars.m_phaseCount, 3));

    std::vector<CurrentConsumerBase*> sorted(m_sharedVars.m_consumers.begin(), m_sharedVars.m_consumers.end());
    sortByPrecedence(sorted);
    std::vector<CurrentConsumerBase*> demanders;
    demanders.reserve(sorted.size());
    bool anyIgnoresEco = false;
    for (CurrentConsumerBase* consumer : sorted) {
        if (consumer->getRequestedPower() > 0.0f) {
            demanders.push_back(consumer);
            anyIgnoresEco = anyIgnoresEco || consumer->ignoresEco();
        } else {
            consumer->setAvailablePower(0.0f);
        }
    }
    LOG_DEBUG("Distributing {}A among {} demander(s) ({} registered)", available, demanders.size(), sorted.size());
    if (m_strategy == device::ChargingStrategyE::Eco && anyIgnoresEco) {
        distributeEcoBypass(demanders, maxAllowed, available, model);
    } else {
        waterFill(demanders, available, model);
    }
}

void sortByPrecedence(std::vector<CurrentConsumerBase*>& consumers)
{
    // Keys read once: each read takes the consumer's lock.
    std::vector<std::pair<std::pair<uint32_t, uint64_t>, CurrentConsumerBase*>> keyed;
    keyed.reserve(consumers.size());
    for (CurrentConsumerBase* consumer : consumers) {
        uint32_t const connector = consumer->getConnectorId();
        // connector 0 (none) after every numbered one
        uint64_t const tie = connector == 0 ? (uint64_t{1} << 32) : connector;
        keyed.emplace_back(std::make_pair(consumer->getPriority(), tie), consumer);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        consumers[i] = keyed[i].second;
    }
}

float waterFill(std::vector<CurrentConsumerBase*> const& consumers, float availableA, cp::PowerModel const& model)
{
    std::size_t servable = 0;
    if (availableA >= kMinChargingCurrentA) {
        float const count = availableA / kMinChargingCurrentA;
        servable = count >= static_cast<float>(consumers.size()) ? consumers.size() : static_cast<std::size_t>(count);
    }
    std::size_t const served = std::min(servable, consumers.size());
    for (std::size_t i = served; i < consumers.size(); ++i) {
        consumers[i]->setAvailablePower(0.0f);
    }
    LOG_DEBUG("waterFill: {}A among {} demander(s), {} servable", availableA, consumers.size(), served);

    std::vector<Demand> active;
    active.reserve(served);
    for (std::size_t i = 0; i < served; ++i) {
        CurrentConsumerBase* consumer = consumers[i];
        cp::PowerModel const own = consumerModel(model, consumer->getPhaseCount());
        // What the back-end asks for, within the charging point's own power and current caps.
        float const requestW = std::min(consumer->getRequestedPower(), consumer->getMaxPower());
        float const requestA = std::min(own.powerToCurrent(requestW), consumer->getMaxCurrent());
        active.push_back(Demand{consumer, own, requestA});
    }

    float remaining = availableA;
    std::vector<Demand> stayed;
    stayed.reserve(served);
    while (!active.empty() && remaining > 0.0f) {
        float const share = remaining / static_cast<float>(active.size());
        stayed.clear();
        for (Demand const& demand : active) {
            if (share >= demand.requestA) {
                demand.consumer->setAvailablePower(demand.model.currentToPower(demand.requestA));
                remaining -= demand.requestA;
            } else {
                stayed.push_back(demand);
            }
        }
        if (stayed.size() == active.size()) {
            for (Demand const& demand : active) {
                demand.consumer->setAvailablePower(demand.model.currentToPower(share));
            }
            remaining = 0.0f;
            break;
        }
        active.swap(stayed);
    }
    return availableA - remaining;
}

void distributeEcoBypass(std::vector<CurrentConsumerBase*> const& consumers, float maxAllowedA, float ecoAvailableA,
                         cp::PowerModel const& model)
{
    std::vector<CurrentConsumerBase*> bypass;
    std::vector<CurrentConsumerBase*> others;
    for (CurrentConsumerBase* consumer : consumers) {
        (consumer->ignoresEco() ? bypass : others).push_back(consumer);
    }
    float const used = waterFill(bypass, maxAllowedA, model);
    float const eco = std::max(ecoAvailableA, 0.0f);
    float const left = std::max(maxAllowedA - used, 0.0f);
    waterFill(others, std::min(eco, left), model);
}

} // namespace qelt
