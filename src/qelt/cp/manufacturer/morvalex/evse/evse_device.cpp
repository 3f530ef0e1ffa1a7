#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/evse_comm_capture.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_frame_dump.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_status_decoder.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_energymeter_manager.h"
#include "stl/thread.h"
#include "stl/timer.h"

namespace qelt {

namespace {

using hardware::evse::EVSEChargingModeE;
using hardware::evse::EVSEFeatureE;
using hardware::evse::EVSEVStrReqE;

stl::Version const kV3Firmware{5, 0, 0};
stl::Version const kPhasesFirmware{7, 7, 0};
stl::Version const kCommunicationFirmware{7, 9, 5};
stl::Version const kPhotovoltaicFirmware{7, 23, 3};
stl::Version const kNewestTestedFirmware{9, 15, 4};

// 20 bytes per line, for the trace log.
std::string hexLines(unsigned char const* data, std::size_t length)
{
    std::string out;
    char digits[4];
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 0) {
            out += (i % 20 == 0) ? '\n' : ' ';
        }
        std::snprintf(digits, sizeof(digits), "%02x", data[i]);
        out += digits;
    }
    return out;
}

bool tracing()
{
    return logging::getLogger()->should_log(spdlog::level::trace);
}

std::string text(stl::String const& s)
{
    return std::string(s.c_str(), s.length());
}

} // namespace

EVSE::EVSEDevice::EVSEDevice(stl::driver::board::RS485& bus, stl::time::Millis pollInterval,
                             EVSEInternalConfig const& config)
    : RS485SlaveBase(bus, pollInterval), m_configInternal(config), m_lastEnergyUpdate(stl::time::getUpTime())
{
    LOG_DEBUG("[EVSE] EVSEDevice created");
}

EVSE::EVSEDevice::~EVSEDevice()
{
    // The worker may call this device's slots until it has detached it.
    if (attached() && bus() != nullptr) {
        bus()->detachSlave(this);
        for (int64_t waited = 0; attached() && bus()->running() && waited < kDetachWaitMs; waited += 10) {
            stl::thread::sleepFor(10);
        }
        // The worker clears the attached flag in the middle of its detach step and still touches
        // the slave afterwards (the rest of markDetached, onDetached), all under the slave-set
        // lock; taking that lock once waits for the step to end.
        (void)bus()->slaveCount();
    }
    // Current limiting holds consumers by address.
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    if (limits.consumerRegistered(*this)) {
        limits.unregisterConsumer(*this);
    }
}

uint32_t EVSE::EVSEDevice::calcCRC(unsigned char const* data, std::size_t length, bool wordSwap)
{
    return evseproto::calcCRC(data, length, wordSwap);
}

// ---- transport -------------------------------------------------------------------------------

bool EVSE::EVSEDevice::push(EVSEFrame const& frame)
{
    if (tracing()) {
        LOG_TRACE("[EVSE] Push packet dump for EVSE {}: {}", evseId(), hexLines(frame.data(), frame.size()));
    }
    if (bus()->isOpen()) {
        bus()->flush();
    }
    std::size_t const written = write(frame.data(), frame.size());
    if (written != frame.size()) {
        LOG_ERROR("[EVSE] EVSE {} data write error [{}] expected [{}]", evseId(), written, frame.size());
        return false;
    }
    if (bus()->expectsEcho()) {
        // The adapter hears its own transmission; read it back so it is not taken for the answer.
        stl::timer::Countdown timeout{stl::time::Millis(kEchoDrainTimeoutMs)};
        timeout.reset();
        std::size_t drained = 0;
        unsigned char scrap[64];
        while (drained < frame.size()) {
            std::size_t const waiting = available();
            if (waiting > 0) {
                std::size_t const ask = std::min({waiting, sizeof(scrap), frame.size() - drained});
                drained += read(scrap, ask);
                continue;
            }
            timeout.check();
            if (timeout.isExpired()) {
                LOG_WARN("[EVSE] EVSE {} echo drain timeout ({}/{})", evseId(), drained, frame.size());
                break;
            }
            stl::thread::sleepFor(kEchoStepMs);
        }
    }
    LOG_TRACE("[EVSE] EVSE {} push: {} bytes", evseId(), frame.size());
    cp::EvseCommCapture::instance().record(m_configInternal.internalId.get(), cp::EvseCommCapture::Dir::Tx,
                                           frame.data(), frame.size());
    return true;
}

bool EVSE::EVSEDevice::pull(EVSEFrame& frame, bool lastAttempt)
{
    return pull(frame, lastAttempt, kPullTimeoutMs);
}

bool EVSE::EVSEDevice::pull(EVSEFrame& frame, bool lastAttempt, int64_t timeoutMs)
{
    LOG_TRACE("[EVSE] EVSE {} pull..", evseId());
    frame.clear();
    frame.resize(evseproto::kMaxFrameSize);
    stl::timer::Countdown timeout{stl::time::Millis(timeoutMs)};
    timeout.reset();

    std::size_t got = 0;
    while (got < evseproto::kMinFrameSize) {
        std::size_t const waiting = available();
        if (waiting > 0) {
            got += read(frame.data() + got, std::min(waiting, evseproto::kMinFrameSize - got));
            if (got >= evseproto::kMinFrameSize) {
                break;
            }
        }
        timeout.check();
        if (timeout.isExpired()) {
            if (lastAttempt) {
                LOG_ERROR("[EVSE] EVSE {} header read timeout", evseId());
            } else {
                LOG_TRACE("[EVSE] EVSE {} header read timeout (will retry)", evseId());
            }
            frame.clear();
            return false;
        }
        stl::thread::sleepFor(kPullStepMs);
    }

    timeout.reset();
    std::size_t const length = pktU16(frame, 2);
    if (length < evseproto::kMinFrameSize || length > evseproto::kMaxFrameSize) {
        LOG_ERROR("[EVSE] EVSE {} invalid packet size in header: {}", evseId(), length);
        ++m_rejectedFrames;
        frame.clear();
        return false;
    }
    while (got < length) {
        std::size_t const ask = std::min(available(), length - got);
        if (ask > 0) {
            std::size_t const received = read(frame.data() + got, ask);
            if (received < ask) {
                LOG_ERROR("[EVSE] EVSE {} data read error [{}] expected [{}]", evseId(), received, ask);
                ++m_rejectedFrames;
                frame.clear();
                return false;
            }
            got += received;
            if (got >= length) {
                break;
            }
        }
        stl::thread::sleepFor(kPullStepMs);
        timeout.check();
        if (timeout.isExpired()) {
            LOG_ERROR("[EVSE] EVSE {} body read timeout (got {} of {} bytes)", evseId(), got, length);
            ++m_rejectedFrames;
            frame.clear();
            return false;
        }
    }

    frame.resize(got);
    if (tracing()) {
        LOG_TRACE("[EVSE] EVSE {} pull response: {}", evseId(), hexLines(frame.data(), frame.size()));
    }
    cp::EvseCommCapture::instance().record(m_configInternal.internalId.get(), cp::EvseCommCapture::Dir::Rx,
                                           frame.data(), frame.size());
    m_status.connectionState.set(static_cast<uint32_t>(hardware::evse::EVSEConnectionStateE::Online));
    return !frame.empty();
}

bool EVSE::EVSEDevice::transact(EVSEFrame& frame)
{
    EVSEFrame const request = frame;
    for (int attempt = 1; attempt <= kTransactAttempts; ++attempt) {
        frame = request;
        if (!push(frame)) {
            return false;
        }
        if (pull(frame, attempt == kTransactAttempts)) {
            if (attempt > 1) {
                LOG_INFO("[EVSE] EVSE {} recovered after {} attempts", evseId(), attempt);
            }
            return true;
        }
    }
    return false;
}

// ---- exchanges -------------------------------------------------------------------------------

stl::ErrorE EVSE::EVSEDevice::getString(EVSEVStrReqE code, stl::String& value)
{
    EVSEFrame frame = createVendorStringPacket(code);
    unsigned const number = static_cast<unsigned>(code);
    if (!push(frame)) {
        LOG_ERROR("[EVSE] getString push failed for request {}", number);
        return stl::ErrorE::BusError;
    }
    if (!pull(frame, true)) {
        LOG_ERROR("[EVSE] getString pull failed for request {}", number);
        return stl::ErrorE::BusError;
    }
    return processVendorStringString(frame, value);
}

stl::ErrorE EVSE::EVSEDevice::updateConfig()
{
    EVSEFrame frame = createConfigurationPacket();
    evseproto::dumpConfigurationRequest(frame);
    if (!push(frame)) {
        LOG_ERROR("[EVSE] EVSE {} config push failed", evseId());
        return stl::ErrorE::BusError;
    }
    if (!pull(frame, true)) {
        LOG_ERROR("[EVSE] EVSE {} config pull failed", evseId());
        return stl::ErrorE::BusError;
    }
    evseproto::dumpConfigurationResponse(frame);
    stl::ErrorE const result = processConfigurationPacketResponse(frame);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("[EVSE] EVSE {} config response processing failed: {}", evseId(), result);
    }
    return result;
}

stl::ErrorE EVSE::EVSEDevice::updateStatus()
{
    EVSEFrame frame = createMainControlPacket();
    evseproto::dumpControlRequest(frame);
    if (!transact(frame)) {
        LOG_ERROR("[EVSE] EVSE {} status exchange failed (after retries)", evseId());
        return stl::ErrorE::BusError;
    }
    evseproto::dumpStatusAnswer(frame);
    stl::ErrorE const result = processMainControlPacketResponse(frame);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("[EVSE] EVSE {} status response processing failed: {}", evseId(), result);
    }
    return result;
}

stl::ErrorE EVSE::EVSEDevice::readString(EVSEVStrReqE code, stl::String& value)
{
    value.clear();
    return getString(code, value);
}

stl::ErrorE EVSE::EVSEDevice::configureHardwarePreStep()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::configureHardware()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    stl::ErrorE result = stl::ErrorE::Ok;
    auto read = [&](EVSEVStrReqE code, stl::String& value) {
        result = readString(code, value);
        return result == stl::ErrorE::Ok;
    };

    stl::String fw, hw, rcd, grid, currentMeasurement, regulation, locking, plug, defaultAmps, maxCurrent, mode;
    stl::String phases, commMain, commSecondary, photovoltaic, manufacturer;

    LOG_DEBUG("[EVSE] Reading EVSE FW version .. ");
    if (!read(EVSEVStrReqE::FirmwareVersion, fw)) {
        return result;
    }
    setFirmwareVersion(fw);
    if (m_fwVersion > kNewestTestedFirmware) {
        LOG_WARN("[EVSE] Untested EVSE FW version {}", fw);
    }
    LOG_DEBUG("[EVSE] Reading EVSE HW version .. ");
    if (!read(EVSEVStrReqE::HardwareVersion, hw)) {
        return result;
    }
    m_hwVersionText = hw;
    LOG_DEBUG("[EVSE] Reading EVSE RCD .. ");
    if (!read(EVSEVStrReqE::RcdType, rcd)) {
        return result;
    }
    LOG_DEBUG("[EVSE] Reading EVSE grid type .. ");
    if (!read(EVSEVStrReqE::GridType, grid)) {
        return result;
    }
    m_info.gridType.set(stringToGridType(grid));

    LOG_DEBUG("[EVSE] Reading EVSE current measurement type .. ");
    if (!read(EVSEVStrReqE::CurrentMeasurementType, currentMeasurement)) {
        return result;
    }
    std::vector<EVSEFeatureE> features;
    if (stringToCurrentMeasurementType(currentMeasurement) == hardware::evse::EVSECurrentMeasurementTypeE::Basic) {
        m_info.basicCurrentMeasurement.set(true);
        features = {EVSEFeatureE::CurrentMeasurement, EVSEFeatureE::EnergyMeasurement};
    }
    features.insert(features.end(), {EVSEFeatureE::LineFrequencyMeasurement, EVSEFeatureE::SocketState,
                                     EVSEFeatureE::TemperatureMeasurement, EVSEFeatureE::VoltageMeasurement});
    m_info.features.markChanged();
    m_info.features.set(features);

    LOG_DEBUG("[EVSE] Reading EVSE external regulation type .. ");
    if (!read(EVSEVStrReqE::ExternalRegulation, regulation)) {
        return result;
    }
    LOG_DEBUG("[EVSE] Reading EVSE locking mechanism type .. ");
    if (!read(EVSEVStrReqE::LockingMechanism, locking)) {
        return result;
    }
    LOG_DEBUG("[EVSE] Reading EVSE plug type .. ");
    if (!read(EVSEVStrReqE::PlugType, plug)) {
        return result;
    }
    LOG_DEBUG("[EVSE] Reading EVSE default current .. ");
    if (!read(EVSEVStrReqE::DefaultCurrent, defaultAmps)) {
        return result;
    }

    LOG_DEBUG("[EVSE] Reading EVSE max current .. ");
    if (!read(EVSEVStrReqE::MaxCurrent, maxCurrent)) {
        return result;
    }
    uint32_t maxAmps = 0;
    for (uint32_t amps : {16U, 32U, 64U}) {
        std::string const n = std::to_string(amps);
        if (maxCurrent.ciCompare(("3x" + n).c_str()) == 0 || maxCurrent.ciCompare(("1x" + n).c_str()) == 0 ||
            maxCurrent.ciCompare(n.c_str()) == 0) {
            maxAmps = amps;
        }
    }
    if (maxAmps == 0) {
        return stl::ErrorE::FormatError;
    }
    m_info.maxCurrent.set(maxAmps);
    LOG_DEBUG("EVSE max current: {}", maxAmps);

    LOG_DEBUG("[EVSE] Reading EVSE mode .. ");
    if (!read(EVSEVStrReqE::EvseMode, mode)) {
        return result;
    }
    std::vector<EVSEChargingModeE> modes = {EVSEChargingModeE::Off};
    if (m_fwVersion >= kPhasesFirmware) {
        LOG_DEBUG("[EVSE] Reading EVSE phases .. ");
        if (!read(EVSEVStrReqE::Phases, phases)) {
            return result;
        }
        EVSEChargingModeE const phase = stringToPhase(phases);
        modes.push_back(phase);
        if (phase == EVSEChargingModeE::ThreePhase) {
            modes.push_back(EVSEChargingModeE::OnePhase);
        }
    } else {
        modes.push_back(EVSEChargingModeE::OnePhase);
        modes.push_back(EVSEChargingModeE::ThreePhase);
        LOG_DEBUG("[EVSE] Reading EVSE phases NOT SUPPORTED");
    }
    m_supportedModes.markChanged();
    m_supportedModes.set(modes);
    auto has = [&](EVSEChargingModeE m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
    m_info.phases.set(has(EVSEChargingModeE::ThreePhase) ? 3U : has(EVSEChargingModeE::OnePhase) ? 1U : 0U);

    if (m_fwVersion >= kCommunicationFirmware) {
        LOG_DEBUG("[EVSE] Reading EVSE type of communication U1 .. ");
        if (!read(EVSEVStrReqE::CommunicationU1, commSecondary)) {
            return result;
        }
        LOG_DEBUG("[EVSE] Reading EVSE type of communication U3 .. ");
        if (!read(EVSEVStrReqE::CommunicationU3, commMain)) {
            return result;
        }
    } else {
        LOG_DEBUG("[EVSE] Reading EVSE type of communication U1/U3 NOT SUPPORTED. Required version: {} current "
                  "version: {}",
                  kCommunicationFirmware.toString(), m_fwVersionText);
    }
    if (m_fwVersion >= kPhotovoltaicFirmware) {
        LOG_DEBUG("[EVSE] Reading EVSE photovoltaic mode .. ");
        if (!read(EVSEVStrReqE::PhotovoltaicMode, photovoltaic)) {
            return result;
        }
    } else {
        LOG_DEBUG("[EVSE] Reading EVSE photovoltaic mode NOT SUPPORTED ");
    }
    // The vendor text is informational; a board that refuses it is still usable.
    if (readString(EVSEVStrReqE::VendorModel, manufacturer) != stl::ErrorE::Ok) {
        manufacturer.clear();
    }

    nlohmann::json const doc = {
        {"fw_version", text(fw)},
        {"hw_version", text(hw)},
        {"manufacturer", text(manufacturer)},
        {"rcd_type", text(rcd)},
        {"grid_type", text(grid)},
        {"current_measurement", text(currentMeasurement)},
        {"external_regulation", text(regulation)},
        {"locking_mechanism", text(locking)},
        {"plug_type", text(plug)},
        {"evse_mode", text(mode)},
        {"phases", text(phases)},
        {"comm_main", text(commMain)},
        {"comm_secondary", text(commSecondary)},
        {"photovoltaic_mode", text(photovoltaic)},
        {"max_current", text(maxCurrent)},
        {"default_amps", text(defaultAmps)},
        {"supported_phases", m_info.phases.get()},
    };
    m_info.infoJson.set(stl::String(doc.dump().c_str()));

    LOG_INFO("[EVSE] EVSE {} hardware configured (FW: {}, HW: {}, maxCurrent: {}A)", evseId(), m_fwVersionText,
             m_hwVersionText, maxAmps);
    return updateConfig();
}

// ---- frames ----------------------------------------------------------------------------------

EVSEFrame EVSE::EVSEDevice::createConfigurationPacket()
{
    uint32_t const pulses = EnergymeterManager::instance().getPulsesPerKwh(m_configInternal.internalId.get());
    m_configInternal.pulsesPerKwh.set(pulses);
    LOG_INFO("[EVSE] pulsesPerKwh: {}", pulses);
    bool known = true;
    uint8_t const grid = evseproto::gridTypeCode(static_cast<uint32_t>(m_configInternal.gridType.get()), &known);
    if (!known) {
        LOG_WARN("[EVSE] Unknown grid type — using default");
    }
    uint8_t const energy = evseproto::energyMeasurementCode(pulses, &known);
    if (!known) {
        LOG_WARN("[EVSE] Unknown energy meter source — defaulting to internal");
    }
    uint8_t const evseType = static_cast<uint8_t>((evseproto::evseTypeCode(m_configInternal.outletType.get()) << 4) |
                                                  evseproto::evseTypeModifierBits(m_configInternal.evseTypeModifier));
    return evseproto::buildConfigurationRequest(evseId(), static_cast<uint8_t>(grid | energy), evseType);
}

EVSEFrame EVSE::EVSEDevice::createVendorStringPacket(EVSEVStrReqE code)
{
    m_lastVendorStringRequest = code;
    return evseproto::buildVendorStringRequest(evseId(), static_cast<uint16_t>(code));
}

EVSEFrame EVSE::EVSEDevice::createSetWhTotalPacket(unsigned whTotal)
{
    return evseproto::buildServiceRequest(evseId(), evseproto::ServiceCommandE::SetWhTotal, whTotal, 0);
}

EVSEFrame EVSE::EVSEDevice::createEvseInRangePacket(unsigned lowestId, unsigned highestId)
{
    return evseproto::buildServiceRequest(0, evseproto::ServiceCommandE::AddressRangeQuery, lowestId, highestId);
}

// ---- answers ---------------------------------------------------------------------------------

stl::ErrorE EVSE::EVSEDevice::checkPacketResponseHead(EVSEFrame const& answer, uint16_t expectedId,
                                                      std::size_t expectedSize, bool checkEvseId)
{
    stl::ErrorE const result =
        evseproto::checkPacketResponseHead(answer, expectedId, expectedSize, checkEvseId, evseId());
    if (result != stl::ErrorE::Ok) {
        ++m_rejectedFrames;
    }
    return result;
}

stl::ErrorE EVSE::EVSEDevice::processConfigurationPacketResponse(EVSEFrame const& answer)
{
    stl::ErrorE const result =
        checkPacketResponseHead(answer, evseproto::kConfigAnswerId, evseproto::kShortAnswerSize, true);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("[EVSE] Config packet HEAD check failed: {}", result);
    }
    return result;
}

stl::ErrorE EVSE::EVSEDevice::processVendorStringCommon(EVSEFrame const& answer)
{
    stl::ErrorE const head =
        checkPacketResponseHead(answer, evseproto::kVendorStringId, evseproto::kShortAnswerSize, true);
    if (head != stl::ErrorE::Ok) {
        return head;
    }
    return evseproto::processVendorStringCommon(answer, evseId());
}

stl::ErrorE EVSE::EVSEDevice::processVendorStringString(EVSEFrame const& answer, stl::String& value)
{
    stl::ErrorE const head =
        checkPacketResponseHead(answer, evseproto::kVendorStringId, evseproto::kShortAnswerSize, true);
    if (head != stl::ErrorE::Ok) {
        return head;
    }
    return evseproto::processVendorStringString(answer, evseId(), value);
}

stl::ErrorE EVSE::EVSEDevice::processMainControlPacketResponse(EVSEFrame const& answer)
{
    bool const legacy = legacyProtocol();
    evseproto::ProtocolE const protocol = evseproto::answerProtocol(answer, legacy);
    stl::ErrorE const head = checkPacketResponseHead(answer, evseproto::mainControlAnswerId(protocol),
                                                     evseproto::mainControlAnswerSize(protocol), true);
    if (head != stl::ErrorE::Ok) {
        return head;
    }
    if (!legacy && m_protocolLock == ProtocolLockE::None) {
        bool const v4 = protocol == evseproto::ProtocolE::V4;
        m_protocolLock = v4 ? ProtocolLockE::V4 : ProtocolLockE::V3;
        LOG_INFO("[EVSE] EVSE {} locked to Morvalex protocol {}", evseId(), v4 ? "V4" : "V3");
    }
    EVSEMeasurement measurement = m_measurement.get();
    evseproto::StatusSideEffects effects;
    stl::ErrorE const decoded =
        evseproto::decodeMainControlAnswer(answer, protocol, evseId(), m_status, measurement, effects);
    if (decoded != stl::ErrorE::Ok) {
        ++m_rejectedFrames;
        return decoded;
    }
    m_measurement.set(measurement);
    m_powerFactorsReported = protocol != evseproto::ProtocolE::V2;
    if (effects.vehicleNotConnected) {
        m_currentSufficient = true;
        m_pauseReported = false;
    }
    if (effects.vehicleWantsToCharge) {
        m_pauseReported = false;
    }
    return stl::ErrorE::Ok;
}

// ---- board texts -----------------------------------------------------------------------------

hardware::evse::EVSEGridTypeE EVSE::EVSEDevice::stringToGridType(stl::String const& value)
{
    using G = hardware::evse::EVSEGridTypeE;
    if (value == "TN-S") {
        return G::TNS;
    }
    if (value == "IT") {
        return G::IT;
    }
    if (value == "USA-IT") {
        return G::UsaIT;
    }
    if (value == "no-change") {
        return G::NoChange;
    }
    LOG_WARN("[EVSE] Unknown grid type string: '{}' — using default", value);
    return G::NoChange;
}

hardware::evse::EVSECurrentMeasurementTypeE EVSE::EVSEDevice::stringToCurrentMeasurementType(stl::String const& value)
{
    return value == "basic" ? hardware::evse::EVSECurrentMeasurementTypeE::Basic
                            : hardware::evse::EVSECurrentMeasurementTypeE::None;
}

EVSEChargingModeE EVSE::EVSEDevice::stringToPhase(stl::String const& value)
{
    if (value == "1-phase") {
        return EVSEChargingModeE::OnePhase;
    }
    if (value == "3-phase") {
        return EVSEChargingModeE::ThreePhase;
    }
    return EVSEChargingModeE::Unknown;
}

// ---- state -----------------------------------------------------------------------------------

void EVSE::EVSEDevice::setFirmwareVersion(stl::String const& value)
{
    m_fwVersionText = value;
    m_fwVersion = stl::Version(value);
}

bool EVSE::EVSEDevice::legacyProtocol() const
{
    return m_fwVersion < kV3Firmware;
}

EVSEGet EVSE::EVSEDevice::evseGet()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return EVSEGet{m_info, m_status, m_measurement};
}

std::vector<EVSEChargingModeE> EVSE::EVSEDevice::supportedChargingModes()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return m_supportedModes.get();
}

stl::String EVSE::EVSEDevice::firmwareVersion()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return m_fwVersionText;
}

stl::String EVSE::EVSEDevice::hardwareVersion()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return m_hwVersionText;
}

EVSE::EVSEDevice::ProtocolLockE EVSE::EVSEDevice::protocolLock()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return m_protocolLock;
}

uint32_t EVSE::EVSEDevice::rejectedFrameCount()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return m_rejectedFrames;
}

} // namespace qelt
