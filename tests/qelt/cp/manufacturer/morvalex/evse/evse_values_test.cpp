#include "qelt/cp/manufacturer/morvalex/evse/evse_values.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/cp/manufacturer/morvalex/evse/evse_texts.h"

namespace {

using namespace hardware::evse;

std::vector<uint32_t> numbers(std::vector<EVSEWarningE> const& list)
{
    std::vector<uint32_t> out;
    for (auto v : list) {
        out.push_back(static_cast<uint32_t>(v));
    }
    return out;
}

std::vector<uint32_t> numbers(std::vector<EVSEErrorE> const& list)
{
    std::vector<uint32_t> out;
    for (auto v : list) {
        out.push_back(static_cast<uint32_t>(v));
    }
    return out;
}

// Charging-mode settings accept several spellings in any case; anything else (and null) is unknown.
TEST(EvseValues, ChargingModeTextsParseIgnoringCase)
{
    struct Case {
        char const* text;
        EVSEChargingModeE mode;
    } const cases[] = {
        {"off", EVSEChargingModeE::Off},          {"OFF", EVSEChargingModeE::Off},
        {"1-phase", EVSEChargingModeE::OnePhase}, {"1_PHASE", EVSEChargingModeE::OnePhase},
        {"1phase", EVSEChargingModeE::OnePhase},  {"1f", EVSEChargingModeE::OnePhase},
        {"3-phase", EVSEChargingModeE::ThreePhase}, {"3_phase", EVSEChargingModeE::ThreePhase},
        {"3Phase", EVSEChargingModeE::ThreePhase}, {"3F", EVSEChargingModeE::ThreePhase},
        {"three", EVSEChargingModeE::Unknown},    {"", EVSEChargingModeE::Unknown},
        {nullptr, EVSEChargingModeE::Unknown},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(evseChargingModeFromString(c.text), c.mode) << (c.text ? c.text : "(null)");
    }
}

// Outlet types: the four configuration names in any case, else unknown.
TEST(EvseValues, OutletTypeTextsParse)
{
    EXPECT_EQ(evseOutletTypeFromString("socket"), EVSEOutletTypeE::Socket);
    EXPECT_EQ(evseOutletTypeFromString("CABLE"), EVSEOutletTypeE::Cable);
    EXPECT_EQ(evseOutletTypeFromString("Socket_With_Lock"), EVSEOutletTypeE::SocketWithLock);
    EXPECT_EQ(evseOutletTypeFromString("cable_t2"), EVSEOutletTypeE::CableT2);
    EXPECT_EQ(evseOutletTypeFromString("plug"), EVSEOutletTypeE::Unknown);
    EXPECT_EQ(evseOutletTypeFromString(nullptr), EVSEOutletTypeE::Unknown);
}

// Board authorizations reach the core as its own sources: PnC is remote, Local is auto.
TEST(EvseValues, AuthorizedByMapsToCoreSources)
{
    using Core = qelt::cp::common::AuthorizedByE;
    struct Case {
        uint32_t board;
        char const* name;
        Core core;
    } const cases[] = {
        {0, "Unknown", Core::Unknown}, {1, "NotCharging", Core::NotCharging}, {2, "RFID", Core::RFID},
        {3, "Remote", Core::Remote},   {4, "Local", Core::Auto},              {5, "OCPP", Core::OCPP},
        {6, "Timer", Core::Timer},     {7, "PnC", Core::Remote},              {8, "Auto", Core::Auto},
        {9, "Invalid", Core::Unknown},
    };
    for (auto const& c : cases) {
        auto const value = static_cast<EVSEAuthorizedByE>(c.board);
        EXPECT_EQ(std::string(toString(value).c_str()), c.name) << c.board;
        EXPECT_EQ(toCoreAuthorizedBy(value), c.core) << c.board;
    }
}

// Raw vehicle and charging codes are shifted by one; unknown codes fall back to error / not charging.
TEST(EvseValues, RawStateCodesMapWithFallbacks)
{
    bool known = false;
    for (uint8_t raw = 0; raw <= 4; ++raw) {
        EXPECT_EQ(vehicleStateFromRaw(raw, &known), raw + 1U);
        EXPECT_TRUE(known);
    }
    EXPECT_EQ(vehicleStateFromRaw(5, &known), 5U);
    EXPECT_FALSE(known);
    EXPECT_EQ(vehicleStateFromRaw(0xFF, &known), 5U);
    EXPECT_FALSE(known);

    for (uint8_t raw = 0; raw <= 2; ++raw) {
        EXPECT_EQ(chargingStateFromRaw(raw, &known), raw + 1U);
        EXPECT_TRUE(known);
    }
    EXPECT_EQ(chargingStateFromRaw(3, &known), 1U);
    EXPECT_FALSE(known);

    EXPECT_EQ(socketStateFromRaw(5), EVSESocketStateE::Error);
    EXPECT_EQ(socketStateFromRaw(6), EVSESocketStateE::Unknown);
    EXPECT_EQ(emergencyStopFromRaw(1), 1U);
    EXPECT_EQ(emergencyStopFromRaw(2), 2U);
    EXPECT_EQ(emergencyStopFromRaw(3), 0U);
}

// Each status bit adds the value its text names, lowest bit first; the informational bits add
// nothing. Warnings-2 bit 2 ("Voltage not calibrated") reports voltage not calibrated (13), as its
// text says. The first V4 error byte gives overvoltage for both bits 4 and 5 (0x30 is [2, 2]); the
// V4 overcurrent is bit 0 of the second byte.
TEST(EvseValues, StatusBitsMapToValues)
{
    struct WarnCase {
        uint8_t bits;
        std::vector<uint32_t> first;  // warnings byte
        std::vector<uint32_t> second; // warnings-2 byte
    } const warnCases[] = {
        {0x00, {}, {}},
        {0x01, {7}, {2}},
        {0x02, {2}, {12}},
        {0x04, {3}, {13}},
        {0x08, {4}, {14}},
        {0x10, {5}, {15}},
        {0x20, {}, {}},
        {0x40, {6}, {}},
        {0x80, {9}, {}},
        {0x21, {7}, {2}},
        {0xFF, {7, 2, 3, 4, 5, 6, 9}, {2, 12, 13, 14, 15}},
    };
    for (auto const& c : warnCases) {
        EXPECT_EQ(numbers(warningsFromBits(c.bits)), c.first) << int(c.bits);
        EXPECT_EQ(numbers(warnings2FromBits(c.bits)), c.second) << int(c.bits);
    }

    EXPECT_EQ(numbers(errorsFromBits(0xFF)), (std::vector<uint32_t>{6, 7, 8, 9, 2, 3, 4, 5}));
    EXPECT_EQ(numbers(errorsFromBits(0x00)), std::vector<uint32_t>{});

    struct V4Case {
        uint8_t errors1, errors2;
        std::vector<uint32_t> values;
    } const v4Cases[] = {
        {0x00, 0x00, {}},
        {0x30, 0x00, {2, 2}},
        {0x20, 0x00, {2}},
        {0x80, 0x00, {}},
        {0x4F, 0x00, {6, 7, 8, 9, 4}},
        {0x00, 0x01, {3}},
        {0x00, 0xF0, {12, 11, 10, 5}},
        {0x00, 0x0E, {}},
        {0x01, 0x01, {6, 3}},
    };
    for (auto const& c : v4Cases) {
        EXPECT_EQ(numbers(errorsV4FromBits(c.errors1, c.errors2)), c.values) << int(c.errors1) << "/" << int(c.errors2);
    }
}

// Bit-field texts join the set bits' texts lowest first; nothing known set gives the "none" text.
TEST(EvseTexts, BitFieldTextsJoinSetBits)
{
    EXPECT_EQ(std::string(qelt::warningToString(0x21).c_str()),
              "Relay B (phase 2 and 3) could not close, Initialization underway (testing PE)");
    EXPECT_EQ(std::string(qelt::warningToString(0).c_str()), "No Warning");
    EXPECT_EQ(std::string(qelt::warnings2ToString(0xC0).c_str()), "None");
    EXPECT_EQ(std::string(qelt::errorToString(0).c_str()), "No Error");
    EXPECT_EQ(std::string(qelt::errorToString(0x30).c_str()), "Overvoltage, Overcurrent");
    EXPECT_EQ(std::string(qelt::errors2ToString(0x0E).c_str()), "None");
    EXPECT_EQ(std::string(qelt::errors2ToString(0x11).c_str()), "Overcurrent, Magnetic sensor error");
}

// Code tables name the board's codes; codes outside give "<Unknown>".
TEST(EvseTexts, CodeTablesNameRawCodes)
{
    struct Case {
        stl::String (*fn)(uint32_t);
        uint32_t code;
        char const* text;
    } const cases[] = {
        {qelt::cpPwmToString, 80, "80A signaled"},
        {qelt::cpPwmToString, 0, "0A signaled"},
        {qelt::cpPwmToString, 81, "Reserved (81)"},
        {qelt::cpPwmToString, 251, "Reserved (251)"},
        {qelt::cpPwmToString, 252, "5% PWM (ISO 15118)"},
        {qelt::cpPwmToString, 255, "Continuous 12V"},
        {qelt::gridTypeToString, 6, "TN-S - UK grid - NC relay"},
        {qelt::gridTypeToString, 7, "<Unknown>"},
        {qelt::gridTypeConfirmToString, 0, "Error/Unknown"},
        {qelt::whMeasurementToString, 15, "SDM630 ModBus"},
        {qelt::whMeasurementToString, 11, "<Unknown>"},
        {qelt::whMeasurementConfirmToString, 0, "Error/Unknown"},
        {qelt::whMeasurementConfirmToString, 10, "2000"},
        {qelt::evseTypeConfirmToString, 3, "EVSE without lock"},
        {qelt::chargingAuthorizedToString, 5, "Start 5% PWM for ISO"},
        {qelt::chargingAuthorizedToString, 6, "<Unknown>"},
        {qelt::chargingAuthorizedToString, 128, "<Unknown>"},
        {qelt::chargingAuthorizedToString, 134, "Start 5% PWM for ISO (priority)"},
        {qelt::chargingAuthorizedToString, 136, "Set continuous -12V (priority)"},
        {qelt::chargingAuthorizedToString, 137, "<Unknown>"},
        {qelt::ppResistanceToString, 0, "<220 ohm (64A) or cable type"},
        {qelt::inputAdapterToString, 0, "<220 ohm (64A)"},
        {qelt::inputAdapterToString, 6, ">1500 ohm (not connected)"},
        {qelt::inputAdapterToString, 7, "<Unknown>"},
        {qelt::emergencyStopToString, 2, "Released but blocked (replug needed)"},
        {qelt::stateOfEVToString, 5, "<Unknown>"},
        {qelt::defaultTypeOfChargingToString, 1, "Charge 1-phase"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(std::string(c.fn(c.code).c_str()), c.text) << c.code;
    }
}

} // namespace
