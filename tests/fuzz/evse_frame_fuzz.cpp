// Fuzz target of the board answers. The input chooses an answer kind (main control V2, V3 or V4,
// configuration, vendor string, service) and one field to spoil (none in half of the inputs: CRC,
// packet id, length field, EVSE id, size), and fills the answer's payload; the target seals the frame
// with its CRC-32 (re-sealing after a spoiled id or length field, so the later checks are reached).
// A sealed answer must pass its head check and decode into values inside the board's ranges and
// bit tables; a spoiled one must be refused, and a refused answer changes nothing.
//
// Input: kind, spoil, own EVSE id (u32 LE), then the payload bytes (zero-padded).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/fuzz_input.h"
#include "log/logger.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_frame_dump.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_protocol.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_status_decoder.h"

namespace {

using namespace qelt;
using namespace qelt::evseproto;
using hardware::evse::EVSEErrorE;
using hardware::evse::EVSEWarningE;

enum class KindE { V2, V3, V4, Config, VendorString, Service, Count };
enum class SpoilE { None, Crc, PacketId, LengthField, EvseId, Size, Count };

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

uint16_t idOf(KindE kind)
{
    switch (kind) {
    case KindE::V2:
        return kMainV2Id;
    case KindE::V3:
        return kMainV3AnswerId;
    case KindE::V4:
        return kMainV4AnswerId;
    case KindE::Config:
        return kConfigAnswerId;
    case KindE::VendorString:
        return kVendorStringId;
    default:
        return kServiceAnswerId;
    }
}

std::size_t sizeOf(KindE kind)
{
    return kind == KindE::V3 ? kV3AnswerSize : kind == KindE::V4 ? kV4AnswerSize : kShortAnswerSize;
}

void putU16(EVSEFrame& frame, std::size_t offset, uint16_t value)
{
    frame[offset] = static_cast<unsigned char>(value & 0xFF);
    frame[offset + 1] = static_cast<unsigned char>(value >> 8);
}

void putU32(EVSEFrame& frame, std::size_t offset, uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i) {
        frame[offset + i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

void seal(EVSEFrame& frame)
{
    putU32(frame, frame.size() - kCrcSize, calcCRC(frame.data(), frame.size() - kCrcSize, true));
}

// Warning values of the warnings byte (bit 5 adds none) and of the V4 second warnings byte, but for
// its bit 2.
std::vector<EVSEWarningE> expectedWarnings(uint8_t first, uint8_t second, bool v4)
{
    static EVSEWarningE const kFirst[8] = {EVSEWarningE::RelayBCouldNotClose,
                                           EVSEWarningE::LowVoltageOrMissingPhase,
                                           EVSEWarningE::PausedByLoadManagement,
                                           EVSEWarningE::HighTemperature,
                                           EVSEWarningE::ExternalMeterCommunication,
                                           EVSEWarningE::Unknown,
                                           EVSEWarningE::SocketLockProblem,
                                           EVSEWarningE::OtherCommunicationChannel};
    // Bit 2 ("voltage not calibrated") is checked apart: see checkFlexible.
    static EVSEWarningE const kSecond[8] = {
        EVSEWarningE::LowVoltageOrMissingPhase, EVSEWarningE::PhaseNotConnected,
        EVSEWarningE::Unknown,                  EVSEWarningE::PausedByExternalLoadManagement,
        EVSEWarningE::PausedByPriorityCommand,  EVSEWarningE::Unknown,
        EVSEWarningE::Unknown,                  EVSEWarningE::Unknown};
    std::vector<EVSEWarningE> out;
    for (int bit = 0; bit < 8; ++bit) {
        if ((first >> bit & 1) != 0 && kFirst[bit] != EVSEWarningE::Unknown) {
            out.push_back(kFirst[bit]);
        }
        if (v4 && (second >> bit & 1) != 0 && kSecond[bit] != EVSEWarningE::Unknown) {
            out.push_back(kSecond[bit]);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Error values of the V2/V3 errors byte, or of the V4 error bytes but for bit 5 of byte 13 (see
// checkFlexible).
std::vector<EVSEErrorE> expectedErrors(uint8_t first, uint8_t second, bool v4)
{
    static EVSEErrorE const kV3[8] = {EVSEErrorE::RelayStuckClosed,   EVSEErrorE::RelayCouldNotClose,
                                      EVSEErrorE::ErrorOnRCD,         EVSEErrorE::ErrorOnPENWires,
                                      EVSEErrorE::Overvoltage,        EVSEErrorE::Overcurrent,
                                      EVSEErrorE::TemperatureTooHigh, EVSEErrorE::UnsupportedChargingMode};
    static EVSEErrorE const kV4First[8] = {EVSEErrorE::RelayStuckClosed, EVSEErrorE::RelayCouldNotClose,
                                           EVSEErrorE::ErrorOnRCD,       EVSEErrorE::ErrorOnPENWires,
                                           EVSEErrorE::Overvoltage,      EVSEErrorE::Unknown,
                                           EVSEErrorE::TemperatureTooHigh, EVSEErrorE::Unknown};
    static EVSEErrorE const kV4Second[8] = {EVSEErrorE::Overcurrent,         EVSEErrorE::Unknown,
                                            EVSEErrorE::Unknown,             EVSEErrorE::Unknown,
                                            EVSEErrorE::MagneticSensorError, EVSEErrorE::ShortedOutputPhases,
                                            EVSEErrorE::ShortedInputPhases,  EVSEErrorE::UnsupportedChargingMode};
    std::vector<EVSEErrorE> out;
    for (int bit = 0; bit < 8; ++bit) {
        EVSEErrorE const a = v4 ? kV4First[bit] : kV3[bit];
        if ((first >> bit & 1) != 0 && a != EVSEErrorE::Unknown) {
            out.push_back(a);
        }
        if (v4 && (second >> bit & 1) != 0 && kV4Second[bit] != EVSEErrorE::Unknown) {
            out.push_back(kV4Second[bit]);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

template <typename T>
std::vector<T> sorted(std::vector<T> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

// The decoded list is the expected one plus, for a set bit whose value the tables leave open
// between two readings, exactly one of `allowed`.
template <typename T>
void checkFlexible(std::vector<T> const& decoded, std::vector<T> const& expected, bool flexibleBitSet,
                   std::vector<T> const& allowed)
{
    std::vector<T> rest = sorted(decoded);
    for (T const& value : expected) {
        auto const it = std::find(rest.begin(), rest.end(), value);
        require(it != rest.end());
        rest.erase(it);
    }
    require(rest.size() == (flexibleBitSet ? 1u : 0u));
    for (T const& value : rest) {
        require(std::find(allowed.begin(), allowed.end(), value) != allowed.end());
    }
}

bool sameMeasurement(EVSEMeasurement const& a, EVSEMeasurement const& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameStatus(EVSEStatus const& a, EVSEStatus const& b)
{
    return a.vehicleState.get() == b.vehicleState.get() && a.chargingState.get() == b.chargingState.get() &&
           a.warnings.get() == b.warnings.get() && a.errors.get() == b.errors.get() &&
           a.socketState.get() == b.socketState.get();
}

// Sentinels that no decoded value can take, so a field the protocol does not carry shows untouched.
EVSEMeasurement sentinelMeasurement()
{
    EVSEMeasurement m;
    std::memset(&m, 0, sizeof m);
    m.evseTemperature = 1000;
    m.externalTemperature = 1000;
    m.ppResistance = 99;
    m.emergencyStop = 99;
    m.cpHighVoltage = 99.0f;
    m.neutralVoltage = -1.0f;
    return m;
}

void checkMainControl(EVSEFrame const& frame, KindE kind, ProtocolE protocol, uint32_t ownId)
{
    uint8_t const* a = frame.data();
    EVSEStatus status;
    status.warnings.set(std::vector<EVSEWarningE>{EVSEWarningE::Ok});
    status.errors.set(std::vector<EVSEErrorE>{EVSEErrorE::Ok});
    EVSEMeasurement measurement = sentinelMeasurement();
    StatusSideEffects effects;
    require(decodeMainControlAnswer(frame, protocol, ownId, status, measurement, effects) == stl::ErrorE::Ok);

    // States: raw 0 to 4 are 1 to 5, anything else 5; charging raw 0 to 2 are 1 to 3, else 1.
    require(status.vehicleState.get() == (a[8] <= 4 ? a[8] + 1u : 5u));
    require(status.chargingState.get() == (a[9] <= 2 ? a[9] + 1u : 1u));
    require(effects.vehicleNotConnected == (a[8] == 0) && effects.vehicleWantsToCharge == (a[8] == 2));

    bool const v4 = kind == KindE::V4;
    checkFlexible(status.warnings.get(), expectedWarnings(a[10], v4 ? a[11] : 0, v4), v4 && (a[11] & 0x04) != 0,
                  {EVSEWarningE::PausedByLoadManagement, EVSEWarningE::VoltageNotCalibrated});
    checkFlexible(status.errors.get(), v4 ? expectedErrors(a[13], a[14], true) : expectedErrors(a[11], 0, false),
                  v4 && (a[13] & 0x20) != 0, {EVSEErrorE::Overvoltage, EVSEErrorE::Overcurrent});

    EVSEMeasurement const& m = measurement;
    std::size_t const voltageAt = v4 ? 16 : 12;
    std::size_t const currentAt = v4 ? 24 : 18;
    for (std::size_t i = 0; i < 3; ++i) {
        // 0.25 V and 0.1 A steps of an unsigned 16-bit count.
        require(m.voltage[i] == static_cast<float>(pktU16(frame, voltageAt + 2 * i)) * 0.25f);
        require(m.voltage[i] >= 0.0f && m.voltage[i] <= 16383.75f);
        require(std::fabs(m.current[i] - static_cast<float>(pktU16(frame, currentAt + 2 * i)) / 10.0f) < 0.01f);
    }
    if (kind == KindE::V2) {
        // V2 carries neither temperatures, socket, proximity pilot nor emergency stop.
        require(m.evseTemperature == 1000 && m.ppResistance == 99 && m.emergencyStop == 99);
        require(status.socketState.get() == hardware::evse::EVSESocketStateE::Unknown);
        require(m.overallEnergy == pktU32(frame, 28));
        return;
    }
    std::size_t const base = v4 ? 47 : 32; // socket state, then both temperatures, stop, pilot
    require(static_cast<uint32_t>(status.socketState.get()) == (a[base] <= 5 ? a[base] : 0u));
    require(m.evseTemperature == static_cast<int8_t>(a[base + 1]));
    require(m.externalTemperature == static_cast<int8_t>(a[base + 2]));
    require(m.emergencyStop == ((a[base + 3] == 1 || a[base + 3] == 2) ? a[base + 3] : 0u));
    require(m.ppResistance == (a[base + 4] <= 6 ? a[base + 4] : 99u));
    for (std::size_t i = 0; i < 3; ++i) {
        require(m.powerFactor[i] >= 0.0f && m.powerFactor[i] <= 2.55f + 1e-4f);
        require(m.frequency[i] >= 0.0f && m.frequency[i] <= 6553.5f + 0.01f);
    }
    require(m.cpHighVoltage >= -12.8f - 1e-4f && m.cpHighVoltage <= 12.7f + 1e-4f);
    require(m.cpLowVoltage >= -12.8f - 1e-4f && m.cpLowVoltage <= 12.7f + 1e-4f);
    if (v4) {
        // 0.1 Wh units, the remainder dropped.
        require(m.sessionEnergy == pktU32(frame, 30) / 10u);
        require(m.overallEnergy == pktU32(frame, 34));
        require(m.neutralVoltage == static_cast<float>(pktU16(frame, 22)) * 0.25f);
    } else {
        require(m.neutralVoltage == -1.0f);
        require(m.overallEnergy == pktU32(frame, 28));
    }
}

// A frame of the wrong size for the protocol is refused and changes nothing.
void checkRefusedDecode(EVSEFrame const& frame, ProtocolE protocol, uint32_t ownId)
{
    if (frame.size() == mainControlAnswerSize(protocol)) {
        return;
    }
    EVSEStatus status;
    status.warnings.set(std::vector<EVSEWarningE>{EVSEWarningE::Ok});
    EVSEMeasurement measurement = sentinelMeasurement();
    StatusSideEffects effects;
    effects.vehicleWantsToCharge = true;
    EVSEStatus const statusBefore = status;
    EVSEMeasurement const measurementBefore = measurement;
    require(decodeMainControlAnswer(frame, protocol, ownId, status, measurement, effects) == stl::ErrorE::FormatError);
    require(sameStatus(status, statusBefore) && sameMeasurement(measurement, measurementBefore));
    require(effects.vehicleWantsToCharge && !effects.vehicleNotConnected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    // Trace level so the dumps format every field, but no sink: nothing is written.
    static bool const quiet = [] {
        logging::getLogger()->sinks().clear();
        logging::setLevel(spdlog::level::trace);
        return true;
    }();
    (void)quiet;

    qelt::fuzz::FuzzInput in(data, size);
    auto const kind = static_cast<KindE>(in.u8() % static_cast<uint8_t>(KindE::Count));
    uint8_t const spoilByte = in.u8();
    // Half of the inputs keep the frame sound.
    uint8_t const spoilKinds = static_cast<uint8_t>(SpoilE::Count) - 1;
    auto const spoil =
        (spoilByte & 1) == 0 ? SpoilE::None : static_cast<SpoilE>(1 + (spoilByte >> 1) % spoilKinds);
    uint32_t const ownId = in.u32le();
    std::size_t const frameSize = sizeOf(kind);
    uint16_t const packetId = idOf(kind);

    EVSEFrame frame = buildFrame(packetId, ownId, in.bytes(frameSize - kHeadSize - kCrcSize));
    uint32_t checkedId = ownId;
    switch (spoil) {
    case SpoilE::Crc:
        frame[frame.size() - 1 - (spoilByte >> 4) % kCrcSize] ^= static_cast<unsigned char>(1u << (spoilByte >> 5));
        break;
    case SpoilE::PacketId:
        frame[(spoilByte >> 4) & 1] ^= static_cast<unsigned char>(1u << (spoilByte >> 5));
        seal(frame);
        break;
    case SpoilE::LengthField:
        putU16(frame, 2, static_cast<uint16_t>(frameSize + 1 + (spoilByte >> 4)));
        seal(frame);
        break;
    case SpoilE::EvseId:
        checkedId = ownId ^ (1u + (spoilByte >> 4));
        break;
    case SpoilE::Size:
        frame.resize(frame.size() - 1 - (spoilByte >> 4) % 8);
        break;
    default:
        break;
    }

    stl::ErrorE const head = checkPacketResponseHead(frame, packetId, frameSize, true, checkedId);
    bool const sound = spoil == SpoilE::None;
    require((head == stl::ErrorE::Ok) == sound);
    if (spoil == SpoilE::EvseId) {
        require(head == stl::ErrorE::UnknownDeviceID);
    }

    switch (kind) {
    case KindE::V2:
    case KindE::V3:
    case KindE::V4: {
        bool const legacy = kind == KindE::V2;
        ProtocolE const protocol = answerProtocol(frame, legacy);
        if (sound) {
            // The protocol is chosen from the answer's shape (and the firmware for V2).
            ProtocolE const wanted =
                kind == KindE::V2 ? ProtocolE::V2 : kind == KindE::V3 ? ProtocolE::V3 : ProtocolE::V4;
            require(protocol == wanted);
            require(mainControlAnswerId(protocol) == packetId && mainControlAnswerSize(protocol) == frameSize);
            checkMainControl(frame, kind, protocol, ownId);
        }
        for (ProtocolE other : {ProtocolE::V2, ProtocolE::V3, ProtocolE::V4}) {
            checkRefusedDecode(frame, other, ownId);
        }
        dumpStatusAnswer(frame);
        break;
    }
    case KindE::Config:
        dumpConfigurationResponse(frame);
        break;
    case KindE::VendorString: {
        stl::String text("untouched");
        stl::ErrorE const result = processVendorStringString(frame, checkedId, text);
        if (!sound) {
            require(result != stl::ErrorE::Ok);
            break;
        }
        // Status byte 8: 1 the text, 0 rejected by the board, anything else a format error.
        uint8_t const code = frame[8];
        require(result == (code == 1 ? stl::ErrorE::Ok : code == 0 ? stl::ErrorE::BusError : stl::ErrorE::FormatError));
        if (result == stl::ErrorE::Ok) {
            std::size_t expectedLength = 0;
            for (std::size_t i = 9; i <= 31; ++i) {
                expectedLength += frame[i] != 0 ? 1 : 0;
            }
            require(text.length() == expectedLength);
            for (std::size_t i = 0; i < text.length(); ++i) {
                require(text.c_str()[i] != '\0');
            }
        }
        break;
    }
    case KindE::Service:
        // The service answer's length field is not looked at; everything else is.
        require(isServiceAnswer(frame) == (sound || spoil == SpoilE::LengthField || spoil == SpoilE::EvseId));
        break;
    default:
        break;
    }
    return 0;
}
