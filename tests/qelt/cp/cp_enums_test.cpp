#include "qelt/cp/cp_enums.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/device/device_types.h"
#include "qelt/rfid/rfid_add_status.h"

namespace {

using namespace qelt::cp;

// One name table seen through its conversion function: the names in value order.
struct Table {
    char const* name;
    std::function<stl::String const&(uint32_t)> toText;
    std::vector<char const*> rows;
};

template <typename E>
std::function<stl::String const&(uint32_t)> through(stl::String const& (*convert)(E))
{
    return [convert](uint32_t value) -> stl::String const& { return convert(static_cast<E>(value)); };
}

std::vector<Table> const& tables()
{
    static std::vector<Table> const all = {
        {"currentFlow", through(&common::currentFlowToString), {"unknown", "ac", "dc"}},
        {"acConnectorType",
         through(&common::acConnectorTypeToString),
         {"unknown", "type1_or_j1772", "type2_or_mennekes", "gbt", "socket", "socket_with_lock", "chademo"}},
        {"dcConnectorType", through(&common::dcConnectorTypeToString), {"unknown", "chademo", "ccs1", "ccs2", "gbt"}},
        {"authorizedBy",
         through(&common::authorizedByToString),
         {"unknown", "not_charging", "rfid", "timer", "remote", "auto", "modbus_tcp", "mqtt", "ocpp"}},
        {"gridType", through(&common::gridTypeToString), {"unknown", "grid_tns", "grid_it", "grid_usa_it"}},
        {"evCommunication", through(&common::evCommunicationToString), {"unknown", "pwm_analog", "pwm_5perc_digital"}},
        {"vehicleState",
         through(&common::vehicleStateToString),
         {"unknown", "not_connected", "connected", "wants_to_charge", "needs_to_ventilate", "error"}},
        {"connectionState", through(&common::connectionStateToString), {"unknown", "offline", "online"}},
        {"feature",
         through(&common::featureToString),
         {"unknown", "current_measurement", "voltage_measurement", "energy_measurement", "socket_state",
          "temperature_measurement", "line_frequency_measurement"}},
        {"stopReason",
         through(&common::stopReasonToString),
         {"unknown", "deauthorized", "emergency_stop", "ev_disconnected", "hard_reset", "local", "other",
          "power_loss", "reboot", "remote", "soft_reset", "unlock_command", "energy_limit_reached",
          "session_energy_limit_reached"}},
        {"ac::chargingState",
         through(&ac::chargingStateToString),
         {"unknown", "not_charging", "charging_1f", "charging_3f", "charging_done"}},
        {"ac::socketState",
         through(&ac::socketStateToString),
         {"unknown", "trying_to_lock", "trying_to_unlock", "locked", "unlocked", "error"}},
        {"ac::chargingMode", through(&ac::chargingModeToString), {"unknown", "off", "1-phase", "3-phase"}},
        {"ac::currentMeasurementType", through(&ac::currentMeasurementTypeToString), {"unknown", "none", "basic"}},
        {"ac::outletType",
         through(&ac::outletTypeToString),
         {"unknown", "socket", "cable", "socket_with_lock", "cable_t2"}},
        {"ac::error",
         through(&ac::errorToString),
         {"unknown", "ok", "overvoltage", "overcurrent", "temperature_too_high", "unsupported_charging_mode",
          "relay_stuck_closed", "relay_could_not_close", "error_on_rcd", "error_on_pen_wires"}},
        {"ac::warning",
         through(&ac::warningToString),
         {"unknown", "none", "voltage_low_or_missing_phase", "charging_paused_by_dlm",
          "temperature_high_charging_slowed_down", "external_current_measurement_comm_error", "socket_lock_error",
          "relay_b_could_not_close", "initialization_underway", "receiving_data_from_another_channel",
          "other_problem_with_grid", "incomming_packet_error", "charging_current_below_minimum"}},
        {"dc::chargingMode", through(&dc::chargingModeToString), {"unknown", "off", "dc"}},
        {"dc::chargingState",
         through(&dc::chargingStateToString),
         {"unknown", "not_charging", "charging_dc", "charging_done"}},
        {"dc::outletType", through(&dc::outletTypeToString), {"unknown", "ccs2"}},
        {"device::model",
         through(&qelt::device::deviceModelToString),
         {"unknown", "Tarvo", "Pellin", "Dostra", "TarvoLink", "Mirel", "Kestrun", "TarvoMax", "Nomira",
          "TarvoFlux"}},
        {"device::pairingStatus",
         through(&qelt::device::pairingStatusToString),
         {"unknown", "not_in_progress", "in_progress"}},
        {"device::pairingResponse",
         through(&qelt::device::pairingResponseToString),
         {"unknown", "not_in_progress", "none", "success", "invalid_serial_number", "invalid_code", "invalid_request",
          "timeout"}},
        {"device::state",
         through(&qelt::device::deviceStateToString),
         {"unknown", "init", "operational", "out_of_order", "maintenance", "auth_not_possible", "deactivated"}},
        {"device::chargingStrategy",
         through(&qelt::device::chargingStrategyToString),
         {"unknown", "normal", "eco", "boost"}},
        {"device::chargingStrategySupport",
         through(&qelt::device::chargingStrategySupportToString),
         {"unknown", "no_energy_meter", "not_supported", "supported"}},
        {"device::phaseCount", through(&qelt::device::phaseCountToString), {"unknown", "1-phase", "unknown", "3-phase"}},
        {"rfid::addStatus",
         through(&qelt::rfid::rfidAddStatusToString),
         {"unknown", "not_in_progress", "in_progress", "successful", "unsuccessful"}},
    };
    return all;
}

// Every value of a table converts to its own row; the row index is the value.
TEST(CpEnumsTest, EveryValueNamesItsRow)
{
    for (Table const& table : tables()) {
        for (uint32_t value = 0; value < table.rows.size(); ++value) {
            EXPECT_STREQ(table.toText(value).c_str(), table.rows[value]) << table.name << " value " << value;
        }
    }
}

// A value past the last row, including a negative one cast in, falls back to row 0 "unknown".
TEST(CpEnumsTest, ValueOutsideTableIsUnknown)
{
    for (Table const& table : tables()) {
        uint32_t const outside[] = {static_cast<uint32_t>(table.rows.size()), 255u,
                                    static_cast<uint32_t>(-1)};
        for (uint32_t value : outside) {
            EXPECT_STREQ(table.toText(value).c_str(), "unknown") << table.name << " value " << value;
        }
    }
}

// The name is a reference into the table: the same object on every call, nothing allocated.
TEST(CpEnumsTest, NameIsTheSameTableRowEveryTime)
{
    EXPECT_EQ(&common::stopReasonToString(common::StopReasonE::Local),
              &common::stopReasonToString(common::StopReasonE::Local));
    EXPECT_EQ(&common::stopReasonToString(static_cast<common::StopReasonE>(14)),
              &common::stopReasonToString(common::StopReasonE::Unknown));
}

// Text to value finds every row of its table again, whatever the letter case.
TEST(CpEnumsTest, TextToValueRoundTripsEveryRowInAnyCase)
{
    auto upper = [](char const* text) {
        std::string s(text);
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 32);
            }
        }
        return s;
    };
    for (uint32_t value = 0; value <= 8; ++value) {
        auto const e = static_cast<common::AuthorizedByE>(value);
        stl::String const& name = common::authorizedByToString(e);
        EXPECT_EQ(common::stringToAuthorizedBy(name), e) << name.c_str();
        EXPECT_EQ(common::stringToAuthorizedBy(stl::String(upper(name.c_str()).c_str())), e) << name.c_str();
    }
    for (uint32_t value = 0; value <= 13; ++value) {
        auto const e = static_cast<common::StopReasonE>(value);
        stl::String const& name = common::stopReasonToString(e);
        EXPECT_EQ(common::stringToStopReason(name), e) << name.c_str();
        EXPECT_EQ(common::stringToStopReason(stl::String(upper(name.c_str()).c_str())), e) << name.c_str();
    }
    for (uint32_t value = 0; value <= 9; ++value) {
        auto const e = static_cast<qelt::device::DeviceModelE>(value);
        stl::String const& name = qelt::device::deviceModelToString(e);
        EXPECT_EQ(qelt::device::stringToDeviceModel(stl::String(upper(name.c_str()).c_str())), e) << name.c_str();
    }
    for (uint32_t value = 0; value <= 3; ++value) {
        auto const e = static_cast<qelt::device::ChargingStrategyE>(value);
        EXPECT_EQ(qelt::device::stringToChargingStrategy(qelt::device::chargingStrategyToString(e)), e);
    }
}

// Texts that name no row give 0; "modbus" is the older name of modbus_tcp.
TEST(CpEnumsTest, TextToValueSpecialCases)
{
    struct Case {
        char const* text;
        common::AuthorizedByE expected;
    };
    Case const authCases[] = {
        {"RFID", common::AuthorizedByE::RFID},   {"Modbus", common::AuthorizedByE::ModbusTCP},
        {"MODBUS", common::AuthorizedByE::ModbusTCP}, {"", common::AuthorizedByE::Unknown},
        {"rfid ", common::AuthorizedByE::Unknown}, {"modbus_tc", common::AuthorizedByE::Unknown},
        {"unknown", common::AuthorizedByE::Unknown},
    };
    for (Case const& c : authCases) {
        EXPECT_EQ(common::stringToAuthorizedBy(stl::String(c.text)), c.expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(common::stringToStopReason(stl::String("Session_Energy_Limit_REACHED")),
              common::StopReasonE::SessionEnergyLimitReached);
    EXPECT_EQ(common::stringToStopReason(stl::String("unknown")), common::StopReasonE::Unknown);
    EXPECT_EQ(common::stringToStopReason(stl::String("in_progress")), common::StopReasonE::Unknown);
    EXPECT_EQ(common::stringToStopReason(stl::String("")), common::StopReasonE::Unknown);
    // Cooperation (100) has no name; its text is not a strategy name either.
    EXPECT_EQ(qelt::device::stringToChargingStrategy(stl::String("cooperation")),
              qelt::device::ChargingStrategyE::Unknown);
    EXPECT_STREQ(qelt::device::chargingStrategyToString(qelt::device::ChargingStrategyE::Cooperation).c_str(),
                 "unknown");
    EXPECT_EQ(qelt::device::stringToDeviceModel(stl::String("")), qelt::device::DeviceModelE::Unknown);
}

// The vendor names of the back-end families, compared without regard to case.
TEST(CpEnumsTest, StringToVendor)
{
    struct Case {
        char const* text;
        VendorE expected;
    };
    Case const cases[] = {
        {"morvalex", VendorE::Morvalex}, {"Vector", VendorE::Vector}, {"SIMULATOR", VendorE::Simulator},
        {"", VendorE::Unknown},          {"unknown", VendorE::Unknown}, {"simulators", VendorE::Unknown},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(stringToVendor(stl::String(c.text)), c.expected) << '"' << c.text << '"';
    }
}

// Who ended a session: the station for its own stops, the vehicle for an unplug, otherwise by the source
// for user stops, nobody for the rest.
TEST(CpEnumsTest, StopActorByReasonAndSource)
{
    using common::AuthorizedByE;
    using common::StopReasonE;
    struct Case {
        StopReasonE reason;
        AuthorizedByE source;
        char const* expected;
    };
    Case const cases[] = {
        {StopReasonE::EmergencyStop, AuthorizedByE::RFID, "station"},
        {StopReasonE::HardReset, AuthorizedByE::Unknown, "station"},
        {StopReasonE::PowerLoss, AuthorizedByE::OCPP, "station"},
        {StopReasonE::Reboot, AuthorizedByE::Remote, "station"},
        {StopReasonE::SoftReset, AuthorizedByE::Timer, "station"},
        {StopReasonE::SessionEnergyLimitReached, AuthorizedByE::MQTT, "station"},
        {StopReasonE::EvDisconnected, AuthorizedByE::RFID, "ev"},
        {StopReasonE::Deauthorized, AuthorizedByE::Remote, "web_info"},
        {StopReasonE::Local, AuthorizedByE::RFID, "rfid"},
        {StopReasonE::Remote, AuthorizedByE::OCPP, "ocpp_csms"},
        {StopReasonE::Remote, AuthorizedByE::Timer, "station"},
        {StopReasonE::Deauthorized, AuthorizedByE::Auto, "station"},
        {StopReasonE::Remote, AuthorizedByE::ModbusTCP, ""},
        {StopReasonE::Local, AuthorizedByE::MQTT, ""},
        {StopReasonE::Deauthorized, AuthorizedByE::NotCharging, ""},
        {StopReasonE::Local, static_cast<AuthorizedByE>(9), ""},
        {StopReasonE::Unknown, AuthorizedByE::RFID, ""},
        {StopReasonE::Other, AuthorizedByE::RFID, ""},
        {StopReasonE::UnlockCommand, AuthorizedByE::RFID, ""},
        {StopReasonE::EnergyLimitReached, AuthorizedByE::RFID, ""},
        {static_cast<StopReasonE>(14), AuthorizedByE::RFID, ""},
    };
    for (Case const& c : cases) {
        EXPECT_STREQ(stopActorToString(c.reason, c.source).c_str(), c.expected)
            << "reason " << static_cast<int>(c.reason) << " source " << static_cast<int>(c.source);
    }
}

// The platform's text conversion of the device enumerations gives the same names as their tables.
TEST(CpEnumsTest, PlatformToStringOfDeviceEnums)
{
    EXPECT_STREQ(stl::string::toString(qelt::device::DeviceModelE::TarvoLink).c_str(), "TarvoLink");
    EXPECT_STREQ(stl::string::toString(static_cast<qelt::device::DeviceModelE>(10)).c_str(), "unknown");
    EXPECT_STREQ(stl::string::toString(qelt::device::StateE::AuthNotPossible).c_str(), "auth_not_possible");
    EXPECT_STREQ(stl::string::toString(static_cast<qelt::device::StateE>(7)).c_str(), "unknown");
}

} // namespace
