#include "qelt/cp/manufacturer/morvalex/evse/evse_status_decoder.h"

#include "log/formatters.h"
#include "log/logger.h"

namespace qelt {
namespace evseproto {

namespace {

using hardware::evse::EVSEErrorE;
using hardware::evse::EVSEWarningE;

float volts(EVSEFrame const& a, std::size_t offset) { return static_cast<float>(pktU16(a, offset)) * 0.25f; }
float tenths(EVSEFrame const& a, std::size_t offset) { return static_cast<float>(pktU16(a, offset)) * 0.1f; }
float hundredths(unsigned char raw) { return static_cast<float>(raw) * 0.01f; }
int32_t signedByte(unsigned char raw) { return static_cast<int32_t>(static_cast<int8_t>(raw)); }
float signedTenths(unsigned char raw) { return static_cast<float>(static_cast<int8_t>(raw)) * 0.1f; }

uint64_t pktU64(EVSEFrame const& a, std::size_t offset)
{
    return static_cast<uint64_t>(pktU32(a, offset)) | (static_cast<uint64_t>(pktU32(a, offset + 4)) << 32);
}

void decodeStates(EVSEFrame const& a, EVSEStatus& status, StatusSideEffects& effects)
{
    bool known = true;
    status.vehicleState.set(hardware::evse::vehicleStateFromRaw(a[8], &known));
    if (!known) {
        LOG_WARN("[EVSE] Unknown vehicle state byte: 0x{:02X}", a[8]);
    }
    effects.vehicleNotConnected = a[8] == 0;
    effects.vehicleWantsToCharge = a[8] == 2;

    status.chargingState.set(hardware::evse::chargingStateFromRaw(a[9], &known));
    if (!known) {
        LOG_WARN("[EVSE] Unknown charging state byte: 0x{:02X}", a[9]);
    }
}

void decodeWarnings(unsigned char bits, EVSEStatus& status)
{
    if (bits != 0) {
        status.warnings.markChanged();
        status.warnings.set(hardware::evse::warningsFromBits(bits));
    } else if (!status.warnings.get().empty()) {
        status.warnings.set(std::vector<EVSEWarningE>{});
        status.warnings.markChanged();
    }
}

void refillErrors(bool anySet, std::vector<EVSEErrorE> const& values, EVSEStatus& status)
{
    if (anySet) {
        status.errors.markChanged();
        status.errors.set(values);
    } else if (!status.errors.get().empty()) {
        status.errors.set(std::vector<EVSEErrorE>{});
        status.errors.markChanged();
    }
}

void traceVoltagesAndCurrents(uint32_t evseId, EVSEMeasurement const& m)
{
    LOG_TRACE("[EVSE] EVSE {} measured voltage: {{ {}x{}x{} }}", evseId, m.voltage[0], m.voltage[1], m.voltage[2]);
    LOG_TRACE("[EVSE] EVSE {} measured current: {{ {}x{}x{} }}", evseId, m.current[0], m.current[1], m.current[2]);
}

// Bytes 12..31, V2 and V3 alike.
void decodeV2Measurements(EVSEFrame const& a, uint32_t evseId, EVSEMeasurement& m)
{
    for (std::size_t i = 0; i < 3; ++i) {
        m.voltage[i] = volts(a, 12 + 2 * i);
        m.current[i] = tenths(a, 18 + 2 * i);
    }
    m.overallEnergy = pktU32(a, 28); // the session energy at 24 is not used
    traceVoltagesAndCurrents(evseId, m);
}

void decodeV3Extras(EVSEFrame const& a, EVSEStatus& status, EVSEMeasurement& m)
{
    status.socketState.set(hardware::evse::socketStateFromRaw(a[32]));
    m.evseTemperature = signedByte(a[33]);
    m.externalTemperature = signedByte(a[34]);
    m.emergencyStop = hardware::evse::emergencyStopFromRaw(a[35]);
    if (a[36] <= 6) {
        m.ppResistance = a[36];
    }
    for (std::size_t i = 0; i < 3; ++i) {
        m.powerFactor[i] = hundredths(a[37 + i]);
        m.frequency[i] = tenths(a, 40 + 2 * i);
        m.externalCurrent[i] = tenths(a, 51 + 2 * i);
    }
    m.lastRfid = pktU32(a, 46);
    m.rfidCount = a[50];
    m.cpPwm = a[57];
    m.cpHighVoltage = signedTenths(a[58]);
    m.cpLowVoltage = signedTenths(a[59]);
}

void decodeV4(EVSEFrame const& a, uint32_t evseId, EVSEStatus& status, EVSEMeasurement& m)
{
    // Warnings-2 adds to what the first warnings byte left.
    std::vector<EVSEWarningE> const extra = hardware::evse::warnings2FromBits(a[11]);
    if (!extra.empty()) {
        std::vector<EVSEWarningE> list = status.warnings.get();
        list.insert(list.end(), extra.begin(), extra.end());
        status.warnings.set(list);
    }
    refillErrors(a[13] != 0 || a[14] != 0, hardware::evse::errorsV4FromBits(a[13], a[14]), status);

    for (std::size_t i = 0; i < 3; ++i) {
        m.voltage[i] = volts(a, 16 + 2 * i);
        m.current[i] = tenths(a, 24 + 2 * i);
        m.frequency[i] = tenths(a, 38 + 2 * i);
        m.powerFactor[i] = hundredths(a[44 + i]);
        m.externalVoltage[i] = volts(a, 70 + 2 * i);
        m.externalCurrent[i] = tenths(a, 76 + 2 * i);
        m.externalPowerFactor[i] = hundredths(a[90 + i]);
    }
    m.neutralVoltage = volts(a, 22);
    m.sessionEnergy = pktU32(a, 30) / 10U; // 0.1 Wh units, remainder dropped
    m.overallEnergy = pktU32(a, 34);
    status.socketState.set(hardware::evse::socketStateFromRaw(a[47]));
    m.evseTemperature = signedByte(a[48]);
    m.externalTemperature = signedByte(a[49]);
    m.emergencyStop = hardware::evse::emergencyStopFromRaw(a[50]);
    if (a[51] <= 6) {
        m.ppResistance = a[51];
    }
    m.inputAdapter = a[52];
    m.rfidCount = a[53];
    m.lastRfid = pktU64(a, 54);
    m.externalImportSessionEnergy = pktU32(a, 62) / 10U;
    m.externalImportTotalEnergy = pktU32(a, 66);
    m.externalSessionEnergy = pktU32(a, 82) / 10U;
    m.externalTotalEnergy = pktU32(a, 86);
    m.cpPwm = a[93];
    m.cpHighVoltage = signedTenths(a[94]);
    m.cpLowVoltage = signedTenths(a[95]);

    LOG_DEBUG("[EVSE {}] V4 packet parsed: vehicle={}, charging={}, V=[{:.1f},{:.1f},{:.1f}], "
              "I=[{:.1f},{:.1f},{:.1f}], T={}°C",
              evseId, status.vehicleState.get(), status.chargingState.get(), m.voltage[0], m.voltage[1],
              m.voltage[2], m.current[0], m.current[1], m.current[2], m.evseTemperature);
}

} // namespace

stl::ErrorE decodeMainControlAnswer(EVSEFrame const& answer, ProtocolE protocol, uint32_t evseId, EVSEStatus& status,
                                    EVSEMeasurement& measurement, StatusSideEffects& effects)
{
    // Every offset below lies inside the protocol's answer size.
    if (answer.size() != mainControlAnswerSize(protocol)) {
        return stl::ErrorE::FormatError;
    }
    effects = StatusSideEffects{};
    decodeStates(answer, status, effects);
    decodeWarnings(answer[10], status);
    if (protocol == ProtocolE::V4) {
        decodeV4(answer, evseId, status, measurement);
        return stl::ErrorE::Ok;
    }
    refillErrors(answer[11] != 0, hardware::evse::errorsFromBits(answer[11]), status);
    decodeV2Measurements(answer, evseId, measurement);
    if (protocol == ProtocolE::V3) {
        decodeV3Extras(answer, status, measurement);
    }
    return stl::ErrorE::Ok;
}

} // namespace evseproto
} // namespace qelt
