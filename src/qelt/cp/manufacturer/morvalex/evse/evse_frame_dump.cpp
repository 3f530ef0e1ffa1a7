#include "qelt/cp/manufacturer/morvalex/evse/evse_frame_dump.h"

#include <cstdio>
#include <string>

#include "log/logger.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_texts.h"

namespace qelt {
namespace evseproto {

namespace {

bool tracing()
{
    return logging::getLogger()->should_log(spdlog::level::trace);
}

std::string hex(EVSEFrame const& f, std::size_t offset, std::size_t count)
{
    std::string out;
    char digits[4];
    for (std::size_t i = offset; i < offset + count && i < f.size(); ++i) {
        std::snprintf(digits, sizeof(digits), "%02X ", f[i]);
        out += digits;
    }
    return out;
}

std::string hex2(unsigned value)
{
    char digits[8];
    std::snprintf(digits, sizeof(digits), "0x%02X", value & 0xFF);
    return digits;
}

// "[8]  " style offset column.
std::string at(std::size_t offset)
{
    std::string text = "[" + std::to_string(offset) + "]";
    text.resize(text.size() < 5 ? 5 : text.size() + 1, ' ');
    return text;
}

void headLines(std::string& out, EVSEFrame const& f)
{
    out += at(0) + hex(f, 0, 2) + " - Packet Id\n";
    out += at(2) + hex(f, 2, 2) + " - Packet length - " + std::to_string(pktU16(f, 2)) + "\n";
    out += at(4) + hex(f, 4, 4) + " - EVSE Id - " + std::to_string(pktU32(f, 4)) + "\n";
}

void crcLine(std::string& out, EVSEFrame const& f)
{
    if (f.size() >= kCrcSize) {
        out += at(f.size() - kCrcSize) + hex(f, f.size() - kCrcSize, kCrcSize) + " - CRC - " +
               std::to_string(pktU32(f, f.size() - kCrcSize)) + "\n";
    }
}

std::string s(stl::String const& text)
{
    return std::string(text.c_str(), text.length());
}

std::string fixed(float value, int decimals)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.*f", decimals, static_cast<double>(value));
    return text;
}

std::string u16s(EVSEFrame const& f, std::size_t offset, float scale, int decimals, char const* unit)
{
    std::string out;
    for (std::size_t i = 0; i < 3; ++i) {
        out += (i ? " / " : "") + fixed(pktU16(f, offset + 2 * i) * scale, decimals) + unit;
    }
    return out;
}

std::string u16sOdd(EVSEFrame const& f, std::size_t offset)
{
    return u16s(f, offset, 0.1f, 1, " A");
}

std::string bytes3(EVSEFrame const& f, std::size_t offset)
{
    std::string out;
    for (std::size_t i = 0; i < 3; ++i) {
        out += (i ? " / " : "") + fixed(f[offset + i] * 0.01f, 2);
    }
    return out;
}

void statesLines(std::string& out, EVSEFrame const& f)
{
    out += "│ [8]  State of EV: " + hex2(f[8]) + " " + s(stateOfEVToString(f[8])) + "\n";
    out += "│ [9]  State of charging: " + hex2(f[9]) + " " + s(stateOfChargingToString(f[9])) + "\n";
    out += "│ [10] Warnings: " + hex2(f[10]) + " " + s(warningToString(f[10])) + "\n";
}

void cpLines(std::string& out, EVSEFrame const& f, std::size_t offset)
{
    out += "│ [" + std::to_string(offset) + "] CP PWM: " + hex2(f[offset]) + " " + s(cpPwmToString(f[offset])) + "\n";
    out += "│ [" + std::to_string(offset + 1) + "] CP high: " +
           fixed(static_cast<int8_t>(f[offset + 1]) * 0.1f, 1) + " V\n";
    out += "│ [" + std::to_string(offset + 2) + "] CP low: " + fixed(static_cast<int8_t>(f[offset + 2]) * 0.1f, 1) +
           " V\n";
}

void dumpV2(std::string& out, EVSEFrame const& f)
{
    out += "┌─ RESPONSE V2 (0x55DD, 36B) EVSE " + std::to_string(pktU32(f, 4)) + "\n";
    statesLines(out, f);
    out += "│ [11] Errors: " + hex2(f[11]) + " " + s(errorToString(f[11])) + "\n";
    out += "│ [12] Voltage: " + u16s(f, 12, 0.25f, 2, " V") + "\n";
    out += "│ [18] Current: " + u16s(f, 18, 0.1f, 1, " A") + "\n";
    out += "│ [24] Session energy: " + std::to_string(pktU32(f, 24)) + " Wh\n";
    out += "│ [28] Total energy: " + std::to_string(pktU32(f, 28)) + " Wh\n";
}

void dumpV3(std::string& out, EVSEFrame const& f)
{
    out += "┌─ RESPONSE V3 (0x54DC, 64B) EVSE " + std::to_string(pktU32(f, 4)) + "\n";
    statesLines(out, f);
    out += "│ [11] Errors: " + hex2(f[11]) + " " + s(errorToString(f[11])) + "\n";
    out += "│ [12] Voltage: " + u16s(f, 12, 0.25f, 2, " V") + "\n";
    out += "│ [18] Current: " + u16s(f, 18, 0.1f, 1, " A") + "\n";
    out += "│ [24] Session energy: " + std::to_string(pktU32(f, 24)) + " Wh\n";
    out += "│ [28] Total energy: " + std::to_string(pktU32(f, 28)) + " Wh\n";
    out += "│ [32] Socket: " + hex2(f[32]) + " " + s(socketStateToString(f[32])) + "\n";
    out += "│ [33] EVSE temperature: " + std::to_string(static_cast<int8_t>(f[33])) + " °C\n";
    out += "│ [34] External temperature: " + std::to_string(static_cast<int8_t>(f[34])) + " °C\n";
    out += "│ [35] Emergency stop: " + hex2(f[35]) + " " + s(emergencyStopToString(f[35])) + "\n";
    out += "│ [36] PP resistance: " + hex2(f[36]) + " " + s(ppResistanceToString(f[36])) + "\n";
    out += "│ [37] Power factor: " + bytes3(f, 37) + "\n";
    out += "│ [40] Frequency: " + u16s(f, 40, 0.1f, 1, " Hz") + "\n";
    out += "│ [46] Last RFID: " + std::to_string(pktU32(f, 46)) + "\n";
    out += "│ [50] RFID count: " + std::to_string(f[50]) + "\n";
    out += "│ [51] External current: " + u16sOdd(f, 51) + "\n";
    cpLines(out, f, 57);
}

void dumpV4(std::string& out, EVSEFrame const& f)
{
    out += "┌─ RESPONSE V4 (0x53DC, 128B) EVSE " + std::to_string(pktU32(f, 4)) + "\n";
    statesLines(out, f);
    out += "│ [11] Warnings 2: " + hex2(f[11]) + " " + s(warnings2ToString(f[11])) + "\n";
    out += "│ [13] Errors 1: " + hex2(f[13]) + " " + s(errorToString(f[13])) + "\n";
    out += "│ [14] Errors 2: " + hex2(f[14]) + " " + s(errors2ToString(f[14])) + "\n";
    out += "│ [16] Voltage: " + u16s(f, 16, 0.25f, 2, " V") + ", N " + fixed(pktU16(f, 22) * 0.25f, 2) + " V\n";
    out += "│ [24] Current: " + u16s(f, 24, 0.1f, 1, " A") + "\n";
    out += "│ [30] Session energy: " + fixed(pktU32(f, 30) * 0.1f, 1) + " Wh\n";
    out += "│ [34] Total energy: " + std::to_string(pktU32(f, 34)) + " Wh\n";
    out += "│ [38] Frequency: " + u16s(f, 38, 0.1f, 1, " Hz") + "\n";
    out += "│ [44] Power factor: " + bytes3(f, 44) + "\n";
    out += "│ [47] Socket: " + hex2(f[47]) + " " + s(socketStateToString(f[47])) + "\n";
    out += "│ [48] EVSE temperature: " + std::to_string(static_cast<int8_t>(f[48])) + " °C\n";
    out += "│ [49] External temperature: " + std::to_string(static_cast<int8_t>(f[49])) + " °C\n";
    out += "│ [50] Emergency stop: " + hex2(f[50]) + " " + s(emergencyStopToString(f[50])) + "\n";
    out += "│ [51] PP resistance: " + hex2(f[51]) + " " + s(ppResistanceToString(f[51])) + "\n";
    out += "│ [52] Input adapter: " + hex2(f[52]) + " " + s(inputAdapterToString(f[52])) + "\n";
    out += "│ [53] RFID count: " + std::to_string(f[53]) + "\n";
    out += "│ [54] Last RFID: " +
           std::to_string(static_cast<uint64_t>(pktU32(f, 54)) | (static_cast<uint64_t>(pktU32(f, 58)) << 32)) + "\n";
    out += "│ [62] Ext. import session: " + fixed(pktU32(f, 62) * 0.1f, 1) + " Wh, [66] total " +
           std::to_string(pktU32(f, 66)) + " Wh\n";
    out += "│ [70] Ext. voltage: " + u16s(f, 70, 0.25f, 2, " V") + "\n";
    out += "│ [76] Ext. current: " + u16s(f, 76, 0.1f, 1, " A") + "\n";
    out += "│ [82] Ext. session: " + fixed(pktU32(f, 82) * 0.1f, 1) + " Wh, [86] total " +
           std::to_string(pktU32(f, 86)) + " Wh\n";
    out += "│ [90] Ext. power factor: " + bytes3(f, 90) + "\n";
    cpLines(out, f, 93);
}

} // namespace

void dumpConfigurationRequest(EVSEFrame const& f)
{
    if (!tracing() || f.size() < kShortRequestSize) {
        return;
    }
    std::string out = "Configuration Packet Request\n";
    headLines(out, f);
    out += at(8) + hex(f, 8, 1) + " - GRID Type - " + std::to_string(f[8] >> 4) + " " + s(gridTypeToString(f[8] >> 4)) +
           " - Wh measurement - " + std::to_string(f[8] & 0x0F) + " " + s(whMeasurementToString(f[8] & 0x0F)) + "\n";
    out += at(9) + hex(f, 9, 1) + " - EVSE type - " + std::to_string(f[9] >> 4) + " " + s(evseTypeToString(f[9] >> 4)) +
           "\n";
    crcLine(out, f);
    LOG_TRACE("{}", out);
}

void dumpConfigurationResponse(EVSEFrame const& f)
{
    if (f.size() != kShortAnswerSize) {
        LOG_ERROR("Invalid packet length of {} 36 expected!", f.size());
        return;
    }
    if (!tracing()) {
        return;
    }
    std::string out = "Configuration Packet Response\n";
    headLines(out, f);
    out += at(8) + hex(f, 8, 1) + " - GRID confirmation - " + s(gridTypeConfirmToString(f[8])) + "\n";
    out += at(9) + hex(f, 9, 1) + " - Wh measurement confirmation - " + s(whMeasurementConfirmToString(f[9])) + "\n";
    out += at(10) + hex(f, 10, 1) + " - EVSE type confirmation - " + s(evseTypeConfirmToString(f[10])) + "\n";
    crcLine(out, f);
    LOG_TRACE("{}", out);
}

void dumpControlRequest(EVSEFrame const& f)
{
    if (!tracing() || f.size() < kShortRequestSize) {
        return;
    }
    std::string out = "Control Packet Request\n";
    headLines(out, f);
    out += at(8) + hex(f, 8, 1) + " - Charging Authorized - " + s(chargingAuthorizedToString(f[8])) + "\n";
    out += at(9) + hex(f, 9, 1) + " - Allowed Charging Current - " + std::to_string(f[9]) + "\n";
    out += at(10) + hex(f, 10, 1) + " - External Relay - " + s(externalRelayToString(f[10])) + "\n";
    out += at(11) + hex(f, 11, 1) + " - Default Type of Charging - (" + s(defaultTypeOfChargingToString(f[11] >> 7)) +
           ") - Default Max Current - " + std::to_string(f[11] & 0x7F) + "\n";
    crcLine(out, f);
    LOG_TRACE("{}", out);
}

void dumpStatusAnswer(EVSEFrame const& f)
{
    if (f.size() < 3) {
        LOG_ERROR("Invalid response packet size {}", f.size());
        return;
    }
    std::string out;
    if (f[1] == 0xDD) {
        if (f.size() != kShortAnswerSize) {
            LOG_ERROR("Invalid V2 response: {}B (expected 36)", f.size());
            return;
        }
        if (tracing()) {
            dumpV2(out, f);
        }
    } else if (isV4Shape(f)) {
        if (tracing()) {
            dumpV4(out, f);
        }
    } else if (f.size() >= kV3AnswerSize) {
        if (tracing()) {
            dumpV3(out, f);
        }
    } else {
        LOG_ERROR("Unknown response: header=0x{:02X}{:02X} size={}", f[0], f[1], f.size());
        return;
    }
    if (!out.empty()) {
        crcLine(out, f);
        out += "└─";
        LOG_TRACE("{}", out);
    }
}

} // namespace evseproto
} // namespace qelt
