#pragma once
// The entries of the station cloud document's sections, shared by the full and the delta form.
// Each function encodes one copy that the caller took; none takes a lock of its own except where
// noted.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/auth_timer.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/general_info.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/qelt_device_info.h"
#include "qelt/qelt_energymeter_config.h"
#include "qelt/rfid/rfid_card_data.h"

namespace qelt::device::cloud_wire {

// UTC seconds of a stored [UTC ms] time, the fraction cut off.
int64_t utcSeconds(int64_t utcMs);

// The three-item "charging_strategy_support" array ("normal", "eco", "boost").
nlohmann::json strategySupport(DeviceGet const& snapshot);

// The charging point's "status" object; `currentFlow` is its current-flow setting text.
nlohmann::json evseStatus(stl::String const& currentFlow, cp::general::GeneralStatus const& status);
// "evse"."config" of the full form; `vendor` is the back-end's record held by the core.
nlohmann::json evseConfig(cp::general::DeveloperConfig const& settings, cp::general::GeneralStatus const& status,
                          nlohmann::json const& vendor);
// "evse"."info" of the full form.
nlohmann::json evseInfo(stl::String const& currentFlow, cp::general::GeneralInfo const& info);

// A timer's "config" of the full form.
nlohmann::json timerConfig(AuthTimer const& timer);
// A card's entry of the full form.
nlohmann::json cardFull(rfid::RFIDCardData const& card);
// A meter's "config" of the full form (every key).
nlohmann::json meterConfig(EnergymeterConfig const& meter);
// "status"."last_measurement" and "status"."connection_status" values.
nlohmann::json meterMeasurement(stl::driver::energymeter::Measurement const& measurement);
char const* meterConnection(stl::driver::energymeter::ConnectionStateE state);

// The "led" object: the common LED settings as stored in the configuration section "led".
// Reads the section (the configuration manager's lock): not to be called with it held.
nlohmann::json led(uint64_t syncVersion);

// Lays the newer delta over an older one that did not reach the cloud: objects merge key by key,
// the entries of "timers", "rfid_cards" and "energymeters" by their "internal_id", and every
// other value of the newer delta replaces the older one.
void mergeDelta(nlohmann::json& older, nlohmann::json const& newer);

} // namespace qelt::device::cloud_wire
