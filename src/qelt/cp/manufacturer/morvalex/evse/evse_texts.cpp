#include "qelt/cp/manufacturer/morvalex/evse/evse_texts.h"

#include <cstddef>

namespace qelt {

namespace {

char const kUnknown[] = "<Unknown>";

template <std::size_t N>
stl::String pick(char const* const (&names)[N], uint32_t code)
{
    return code < N && names[code] != nullptr ? stl::String(names[code]) : stl::String(kUnknown);
}

template <std::size_t N>
stl::String joinBits(char const* const (&names)[N], uint8_t bits, char const* none)
{
    stl::String out;
    for (std::size_t bit = 0; bit < N && bit < 8; ++bit) {
        if ((bits & (1U << bit)) == 0 || names[bit] == nullptr) {
            continue;
        }
        if (!out.empty()) {
            out += ", ";
        }
        out += names[bit];
    }
    return out.empty() ? stl::String(none) : out;
}

char const* const kWhMeasurement[] = {"No Change", "Internal Data", "10",   "100",     "200",
                                      "400",       "500",           "800",  "1000",    "1600",
                                      "2000",      nullptr,         nullptr, nullptr,  nullptr,
                                      "SDM630 ModBus"};
char const* const kPpResistance[] = {"<220 ohm (64A) or cable type", "220 ohm (32A)",  "470 ohm (25A)",
                                     "680 ohm (20A)",                "1000 ohm (16A)", "1500 ohm (13A)",
                                     ">1500 ohm (not connected)"};

} // namespace

stl::String gridTypeToString(uint32_t code)
{
    static char const* const names[] = {"No Change",    "TN-S", "IT", "DEPRECATED", "IGNORE GRID",
                                        "TN-S - UK grid - NO relay", "TN-S - UK grid - NC relay"};
    return pick(names, code);
}

stl::String gridTypeConfirmToString(uint32_t code)
{
    static char const* const names[] = {"Error/Unknown", "TN-S", "IT", "USA-IT"};
    return pick(names, code);
}

stl::String whMeasurementToString(uint32_t code)
{
    return pick(kWhMeasurement, code);
}

stl::String whMeasurementConfirmToString(uint32_t code)
{
    return code == 0 ? stl::String("Error/Unknown") : pick(kWhMeasurement, code);
}

stl::String evseTypeToString(uint32_t code)
{
    static char const* const names[] = {"No Change", "EVSE with cable (no socket)", "EVSE with lock",
                                        "EVSE without lock"};
    return pick(names, code);
}

stl::String evseTypeConfirmToString(uint32_t code)
{
    return code == 0 ? stl::String("Error/Unknown") : evseTypeToString(code);
}

stl::String chargingAuthorizedToString(uint32_t code)
{
    static char const* const plain[] = {"Keep current state",     "Charging not enabled",
                                        "Charge 1-phase enabled", "Charge 3-phase enabled",
                                        "Restart EVSE",           "Start 5% PWM for ISO"};
    static char const* const priority[] = {nullptr,
                                           "Charging not enabled (priority)",
                                           "Charge 1-phase enabled (priority)",
                                           "Charge 3-phase enabled (priority)",
                                           "Restart EVSE (priority)",
                                           "Start 5% PWM for ISO (priority)",
                                           "Start 5% PWM for ISO (priority)",
                                           "Set continuous 0V (priority)",
                                           "Set continuous -12V (priority)"};
    if (code >= 128) {
        return pick(priority, code - 128);
    }
    return pick(plain, code);
}

stl::String externalRelayToString(uint32_t code)
{
    static char const* const names[] = {"No Change", "Remove Voltage From Relay", "Put Voltage To Relay"};
    return pick(names, code);
}

stl::String defaultTypeOfChargingToString(uint32_t bit)
{
    static char const* const names[] = {"Charge 3-phase", "Charge 1-phase"};
    return pick(names, bit);
}

stl::String stateOfEVToString(uint32_t code)
{
    static char const* const names[] = {"EV Not Connected", "EV Connected", "EV Wants to Charge",
                                        "EV Needs to Ventilate", "Error state"};
    return pick(names, code);
}

stl::String stateOfChargingToString(uint32_t code)
{
    static char const* const names[] = {"Not Charging", "Charging 1-phase", "Charging 3-phase"};
    return pick(names, code);
}

stl::String socketStateToString(uint32_t code)
{
    static char const* const names[] = {"Unknown", "Trying to lock", "Trying to unlock", "Locked", "Unlocked",
                                        "Error"};
    return pick(names, code);
}

stl::String ppResistanceToString(uint32_t code)
{
    return pick(kPpResistance, code);
}

stl::String inputAdapterToString(uint32_t code)
{
    return code == 0 ? stl::String("<220 ohm (64A)") : pick(kPpResistance, code);
}

stl::String emergencyStopToString(uint32_t code)
{
    static char const* const names[] = {"Not pressed", "Pressed", "Released but blocked (replug needed)"};
    return pick(names, code);
}

stl::String cpPwmToString(uint32_t code)
{
    switch (code) {
    case 252: return "5% PWM (ISO 15118)";
    case 253: return "Continuous -12V";
    case 254: return "Continuous 0V";
    case 255: return "Continuous 12V";
    default: break;
    }
    if (code <= 80) {
        return stl::string::toString(code) + "A signaled";
    }
    if (code <= 251) {
        return stl::String("Reserved (") + stl::string::toString(code) + ")";
    }
    return kUnknown;
}

stl::String warningToString(uint8_t bits)
{
    static char const* const names[] = {"Relay B (phase 2 and 3) could not close",
                                        "Low voltage or missing phase (doesn't work in US/JP device)",
                                        "Charging paused by DLM",
                                        "Charging slows down due to",
                                        "Error in communication with external current measurement",
                                        "Initialization underway (testing PE)",
                                        "Problem on socket's pin lock",
                                        "Receiving data from another communication channel"};
    return joinBits(names, bits, "No Warning");
}

stl::String warnings2ToString(uint8_t bits)
{
    static char const* const names[] = {"Low voltage",           "Phase not connected",
                                        "Voltage not calibrated", "Paused by external DLM",
                                        "Paused by priority command", "Paused by regular comm"};
    return joinBits(names, bits, "None");
}

stl::String errorToString(uint8_t bits)
{
    static char const* const names[] = {"Relay stuck closed",
                                        "Relay could not close",
                                        "Error on RCD",
                                        "Error on PE/N wires",
                                        "Overvoltage",
                                        "Overcurrent",
                                        "Temperature too high (80 deg+)",
                                        "Unsupported charging mode and shorted input phases"};
    return joinBits(names, bits, "No Error");
}

stl::String errors2ToString(uint8_t bits)
{
    static char const* const names[] = {"Overcurrent",           nullptr,
                                        nullptr,                 nullptr,
                                        "Magnetic sensor error", "Shorted output phases",
                                        "Shorted input phases",  "Unsupported mode (CP error)"};
    return joinBits(names, bits, "None");
}

} // namespace qelt
