#include "qelt/ocpp/ocpp16_production_events_handler.h"

#include <cmath>
#include <cstdio>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_session_register.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/system/station_stop_request.h"
#include "stl/mask.h"

namespace qelt {

using namespace ocpp::types::ocpp16;

namespace {

std::string sixDecimals(float value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

stl::String masked(std::string const& idTag) { return stl::maskSecret(stl::String(idTag.c_str(), idTag.size())); }

} // namespace

bool resolveConnectorReading(unsigned int connectorId, stl::driver::energymeter::Measurement& measurement,
                             bool& fromMeter, cp::general::GeneralStatus& status, bool& haveStatus)
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    stl::Optional<cp::InternalId> const id = core.findByConnectorId(connectorId);
    fromMeter = false;
    haveStatus = false;
    if (!id.hasValue()) {
        return false;
    }
    fromMeter = EnergymeterManager::instance().getMeterReadingForCP(id.value(), measurement);
    haveStatus = core.userGetStatus(id.value(), status) == stl::ErrorE::Ok;
    return fromMeter || haveStatus;
}

void Ocpp16ProductionEventsHandler::setConnectionStateCallback(std::function<void(bool)> hook)
{
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_connectionHook = std::move(hook);
}

void Ocpp16ProductionEventsHandler::setConnectorLookup(std::function<bool(unsigned int, cp::InternalId&)> lookup)
{
    std::lock_guard<std::mutex> lock(m_hookLock);
    m_connectorLookup = std::move(lookup);
}

void Ocpp16ProductionEventsHandler::pushCommand(OcppCommand command)
{
    std::lock_guard<std::mutex> lock(m_queueLock);
    m_commands.push_back(std::move(command));
}

std::vector<OcppCommand> Ocpp16ProductionEventsHandler::drainCommands()
{
    std::vector<OcppCommand> taken;
    std::lock_guard<std::mutex> lock(m_queueLock);
    taken.swap(m_commands);
    return taken;
}

void Ocpp16ProductionEventsHandler::notifyConnection(bool connected)
{
    std::function<void(bool)> hook;
    {
        std::lock_guard<std::mutex> lock(m_hookLock);
        hook = m_connectionHook;
    }
    if (hook) {
        hook(connected);
    }
}

bool Ocpp16ProductionEventsHandler::connectorKnown(unsigned int connectorId, cp::InternalId* id)
{
    std::function<bool(unsigned int, cp::InternalId&)> lookup;
    {
        std::lock_guard<std::mutex> lock(m_hookLock);
        lookup = m_connectorLookup;
    }
    cp::InternalId found;
    if (!lookup || !lookup(connectorId, found)) {
        return false;
    }
    if (id != nullptr) {
        *id = found;
    }
    return true;
}

void Ocpp16ProductionEventsHandler::connectionFailed(RegistrationStatus status)
{
    LOG_DEBUG("OCPP 1.6: Connection failed, status: {}", toString(status)); // the transport logs the outage
    notifyConnection(false);
}

void Ocpp16ProductionEventsHandler::connectionStateChanged(bool isConnected)
{
    if (isConnected) {
        LOG_INFO("OCPP 1.6: Connection state changed: connected");
    } else {
        LOG_WARN("OCPP 1.6: Connection state changed: disconnected");
    }
    notifyConnection(isConnected);
}

void Ocpp16ProductionEventsHandler::bootNotification(RegistrationStatus status, ocpp::types::DateTime const& datetime)
{
    LOG_DEBUG("OCPP 1.6: Boot notification: {} at {}", toString(status), datetime.str());
}

AvailabilityStatus Ocpp16ProductionEventsHandler::changeAvailabilityRequested(unsigned int connectorId,
                                                                              AvailabilityType availability)
{
    bool const inoperative = availability == AvailabilityType::Inoperative;
    LOG_DEBUG("OCPP 1.6: Change availability requested: connector={}, availability={}", connectorId,
              inoperative ? "Inoperative" : "Operative");
    if (connectorId != 0 && !connectorKnown(connectorId)) {
        return AvailabilityStatus::Rejected; // no charging point to make (un)available
    }
    unsigned int const connectors = m_config.ocppConfig().numberOfConnectors();
    unsigned int const first = connectorId == 0 ? 1 : connectorId;
    unsigned int const last = connectorId == 0 ? connectors : connectorId;
    {
        std::lock_guard<std::mutex> lock(m_availabilityLock);
        for (unsigned int k = first; k <= last; ++k) {
            if (inoperative) {
                m_inoperative.insert(k);
            } else {
                m_inoperative.erase(k);
            }
        }
    }
    if (inoperative) {
        // Out of operation for the core before the answer goes: an authorization that comes after
        // the Accepted is refused. What the point holds is withdrawn by the worker, which first
        // stops the transaction of every connector taken out of operation (connector 0: of each).
        for (unsigned int k = first; k <= last; ++k) {
            cp::InternalId id;
            if (connectorKnown(k, &id)) {
                (void)cp::GeneralCPManager::instance().takeOutOfOperation(id);
            }
            pushCommand({OcppCommand::RemoteStop, k, std::string()});
        }
    }
    pushCommand({OcppCommand::SetAvailability, connectorId, inoperative ? "inoperative" : "operative"});
    return AvailabilityStatus::Accepted;
}

bool Ocpp16ProductionEventsHandler::connectorInoperative(unsigned int connectorId)
{
    std::lock_guard<std::mutex> lock(m_availabilityLock);
    if (connectorId != 0) {
        return m_inoperative.count(connectorId) != 0;
    }
    unsigned int const connectors = m_config.ocppConfig().numberOfConnectors();
    return connectors > 0 && m_inoperative.size() >= connectors;
}

unsigned int Ocpp16ProductionEventsHandler::getTxStartStopMeterValue(unsigned int connectorId)
{
    return transactionMeterValue(connectorId, OcppSessionReadingE::Latest);
}

unsigned int Ocpp16ProductionEventsHandler::getTxStartMeterValue(unsigned int connectorId)
{
    return transactionMeterValue(connectorId, OcppSessionReadingE::Start);
}

unsigned int Ocpp16ProductionEventsHandler::transactionMeterValue(unsigned int connectorId, OcppSessionReadingE which)
{
    if (connectorId == 0) {
        return 0;
    }
    float energyWh = 0.0f;
    stl::Optional<cp::InternalId> const id = cp::GeneralCPManager::instance().findByConnectorId(connectorId);
    if (!id.hasValue() || !ocppSessionRegisterWh(id.value(), which, energyWh)) {
        stl::driver::energymeter::Measurement measurement;
        cp::general::GeneralStatus status;
        bool fromMeter = false;
        bool haveStatus = false;
        if (!resolveConnectorReading(connectorId, measurement, fromMeter, status, haveStatus)) {
            LOG_WARN("OCPP 1.6: No reading source for connector {}", connectorId);
            return 0;
        }
        energyWh = fromMeter ? measurement.totalEnergy : status.overall_energy.get();
    }
    return energyWh > 0.0f ? static_cast<unsigned int>(std::lround(energyWh)) : 0;
}

bool Ocpp16ProductionEventsHandler::getMeterValue(unsigned int connectorId,
                                                  std::pair<Measurand, ocpp::types::Optional<Phase>> const& measurand,
                                                  MeterValue& meterValue)
{
    if (connectorId == 0) {
        return false;
    }
    stl::driver::energymeter::Measurement measurement;
    cp::general::GeneralStatus status;
    bool fromMeter = false;
    bool haveStatus = false;
    if (!resolveConnectorReading(connectorId, measurement, fromMeter, status, haveStatus)) {
        return false;
    }
    std::size_t phase = 0;
    if (measurand.second.has_value()) {
        if (*measurand.second == Phase::L2) {
            phase = 1;
        } else if (*measurand.second == Phase::L3) {
            phase = 2;
        }
    }
    float const statusCurrents[3] = {status.current_l1.get(), status.current_l2.get(), status.current_l3.get()};
    float const statusVoltages[3] = {status.voltage_l1.get(), status.voltage_l2.get(), status.voltage_l3.get()};
    SampledValue sample;
    switch (measurand.first) {
    case Measurand::CurrentImport:
        sample.value = sixDecimals(fromMeter ? measurement.lines[phase].current : haveStatus ? statusCurrents[phase] : 0.0f);
        sample.unit = UnitOfMeasure::A;
        break;
    case Measurand::EnergyActiveImportRegister: {
        float energy = fromMeter ? measurement.totalEnergy : haveStatus ? status.overall_energy.get() : 0.0f;
        // A session's samples follow its own source, as its history row does.
        stl::Optional<cp::InternalId> const id = cp::GeneralCPManager::instance().findByConnectorId(connectorId);
        if (id.hasValue()) {
            (void)ocppSessionRegisterWh(id.value(), OcppSessionReadingE::Sample, energy);
        }
        sample.value = std::to_string(std::lround(energy));
        sample.unit = UnitOfMeasure::Wh;
        break;
    }
    case Measurand::PowerActiveImport:
        sample.value = sixDecimals(fromMeter ? measurement.totalPower : haveStatus ? status.active_power.get() : 0.0f);
        sample.unit = UnitOfMeasure::W;
        break;
    case Measurand::Voltage:
        sample.value = sixDecimals(fromMeter ? measurement.lines[phase].voltage : haveStatus ? statusVoltages[phase] : 0.0f);
        sample.unit = UnitOfMeasure::V;
        break;
    default: return false;
    }
    sample.context = ReadingContext::SamplePeriodic;
    sample.measurand = measurand.first;
    if (measurand.second.has_value()) {
        sample.phase = *measurand.second;
    }
    sample.location = Location::Outlet;
    meterValue.sampledValue.push_back(sample);
    meterValue.timestamp = ocpp::types::DateTime::now();
    return true;
}

bool Ocpp16ProductionEventsHandler::remoteStartTransactionRequested(unsigned int connectorId, std::string const& idTag)
{
    LOG_INFO("OCPP 1.6: Remote start requested: connector={}, idTag={}", connectorId, masked(idTag));
    if (connectorId != 0 && !connectorKnown(connectorId)) {
        LOG_WARN("OCPP 1.6: Remote start refused: no charging point on connector {}", connectorId);
        return false;
    }
    if (connectorInoperative(connectorId)) {
        LOG_WARN("OCPP 1.6: Remote start refused: connector {} is Inoperative", connectorId);
        return false;
    }
    pushCommand({OcppCommand::RemoteStart, connectorId, idTag});
    return true;
}

bool Ocpp16ProductionEventsHandler::remoteStopTransactionRequested(unsigned int connectorId)
{
    LOG_INFO("OCPP 1.6: Remote stop requested: connector={}", connectorId);
    pushCommand({OcppCommand::RemoteStop, connectorId, std::string()});
    return true;
}

void Ocpp16ProductionEventsHandler::transactionDeAuthorized(unsigned int connectorId)
{
    LOG_WARN("OCPP 1.6: Transaction deauthorized by CS: connector={}", connectorId);
    pushCommand({OcppCommand::TransactionDeAuth, connectorId, std::string()});
}

bool Ocpp16ProductionEventsHandler::resetRequested(ResetType resetType)
{
    bool const hard = resetType == ResetType::Hard;
    LOG_WARN("OCPP 1.6: Reset requested: {}", hard ? "Hard" : "Soft");
    // The root service's clean stop runs on the process entry's thread, after this answer left:
    // open transactions are stopped with the reset's reason, sessions finalised, the marker removed.
    bool const accepted = system::requestStationStop(hard ? system::StationStopReasonE::HardReset
                                                          : system::StationStopReasonE::SoftReset);
    if (!accepted) {
        LOG_WARN("OCPP 1.6: Reset refused — no station stop available in this process");
    }
    return accepted;
}

UnlockStatus Ocpp16ProductionEventsHandler::unlockConnectorRequested(unsigned int connectorId)
{
    LOG_DEBUG("OCPP 1.6: Unlock connector requested: connector={}", connectorId);
    return UnlockStatus::NotSupported; // the charging points have no unlock command
}

} // namespace qelt
