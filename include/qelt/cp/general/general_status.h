#pragma once
// The live status of one charging point.
//
// The registry keeps one per charging point and every reader takes a completed copy of it; the copy's
// JSON form is the status document of the HTTP API, the other readers (websocket push, Modbus TCP,
// cloud document, OCPP) read its fields directly. Fields are named by their JSON keys; those marked
// "not in the document" are never written by serialize(). No lock of its own: the registry's lock
// guards the stored record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_enums.h"
#include "qelt/cp/internal_id.h"
#include "stl/optional.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace cp {
namespace general {

// One point of the power history of the open session.
struct PowerSample {
    int64_t timestamp = 0;       // [UTC ms]
    uint32_t charging_power = 0; // [W]

    nlohmann::json serialize() const;
    friend bool operator==(PowerSample const& a, PowerSample const& b)
    {
        return a.timestamp == b.timestamp && a.charging_power == b.charging_power;
    }
    friend bool operator!=(PowerSample const& a, PowerSample const& b) { return !(a == b); }
};

// Where the live measurements come from.
enum class MeasurementSourceE : uint8_t {
    EvseInternal = 0, // the charging hardware's own metering
    Energymeter = 1   // a paired energy meter
};

class GeneralStatus {
public:
    // Newest samples kept in charging_power_series.
    static constexpr std::size_t kPowerSeriesMaxSamples = 3600;
    // session_max_energy_wh without a cap [Wh]
    static constexpr uint64_t kNoEnergyCapWh = 4294967295u;

    GeneralStatus() = default;
    // Copies keep every value with its changed flag, the lists included; moves leave the source's
    // lists empty.
    GeneralStatus(GeneralStatus const&) = default;
    GeneralStatus(GeneralStatus&&) = default;
    GeneralStatus& operator=(GeneralStatus const&) = default;
    GeneralStatus& operator=(GeneralStatus&&) = default;

    // The status document, with the derived keys "last_session_charging_time",
    // "last_session_connected_time", "tariff" and "running_cost" (the last two from the OCPP tariff
    // store, taking its lock).
    nlohmann::json serialize() const;

    // Appends to charging_power_series, dropping the oldest samples beyond kPowerSeriesMaxSamples.
    void appendPowerSample(PowerSample const& sample);

    stl::Parameter<common::CurrentFlowE> current_flow{common::CurrentFlowE::AC};
    // "unknown", "not_charging", "charging_1f", "charging_3f", "charging_dc", "paused", "charging_done"
    stl::Parameter<stl::String> charging_state{stl::String("unknown")};
    stl::Parameter<common::ConnectionStateE> connection_state{common::ConnectionStateE::Offline};
    stl::Parameter<common::VehicleStateE> vehicle_state{common::VehicleStateE::NotConnected};
    stl::Parameter<bool> charging{false}; // energy is flowing
    stl::Parameter<bool> authorized{false};
    // a pre-authorization waits for a vehicle
    stl::Parameter<bool> auth_pending{false};
    stl::Parameter<common::AuthorizedByE> authorized_by{common::AuthorizedByE::NotCharging};
    stl::Parameter<stl::String> token; // authorization token of the session
    stl::Parameter<int64_t> session_start{0};    // [UTC ms]
    stl::Parameter<int64_t> session_duration{0}; // [s]
    stl::Parameter<float> session_energy{0.0f};  // [Wh]
    stl::Parameter<uint64_t> session_max_energy_wh{kNoEnergyCapWh}; // [Wh]
    stl::Parameter<int64_t> last_session_start{0};    // [UTC ms]
    stl::Parameter<int64_t> last_session_end{0};      // [UTC ms]
    stl::Parameter<int64_t> last_session_duration{0}; // [s]
    stl::Parameter<float> last_session_energy{0.0f};  // [Wh]
    stl::Parameter<float> active_power{0.0f};         // total [W]
    stl::Parameter<float> voltage_l1{0.0f};           // [V]
    stl::Parameter<float> voltage_l2{0.0f};           // [V]
    stl::Parameter<float> voltage_l3{0.0f};           // [V]
    stl::Parameter<float> current_l1{0.0f};           // [A]
    stl::Parameter<float> current_l2{0.0f};           // [A]
    stl::Parameter<float> current_l3{0.0f};           // [A]
    // a MeasurementSourceE value; other values are written as "unknown"
    stl::Parameter<uint8_t> measurement_source{0};
    // the paired meter that supplied the readings
    stl::Parameter<stl::Optional<InternalId>> measurement_source_energymeter_id;
    stl::Parameter<float> charging_current{0.0f};   // largest phase current [A]
    stl::Parameter<float> charging_voltage{0.0f};   // largest phase voltage [V]
    stl::Parameter<float> charging_power{0.0f};     // [W]
    stl::Parameter<float> charging_power_max{0.0f}; // [W]; not in the document
    stl::Parameter<float> temperature_inner{0.0f};  // charging electronics [degC]; not in the document
    stl::Parameter<float> temperature_ambient{0.0f}; // external sensor [degC]; not in the document
    stl::Parameter<float> battery_soc{0.0f};         // [%]
    // mains frequency L1..L3 [Hz]; not in the document
    stl::Parameter<std::array<float, 3>> input_frequency_hz;
    // frequency at the charging output L1..L3 [Hz]; not in the document
    stl::Parameter<std::array<float, 3>> charging_frequency_hz;
    stl::Parameter<float> overall_energy{0.0f}; // lifetime meter reading [Wh]
    // history rows of the open and of the last session; not in the document
    stl::Parameter<stl::Optional<InternalId>> current_history_record_internal_id;
    stl::Parameter<stl::Optional<InternalId>> previous_history_record_internal_id;
    stl::Parameter<float> requested_power{0.0f}; // [W]
    stl::Parameter<float> available_power{0.0f}; // granted by current limiting [W]
    std::vector<stl::String> warnings;           // names of ac::WarningE
    std::vector<stl::String> errors;             // names of ac::ErrorE
    stl::Parameter<bool> out_of_service{false};
    stl::Parameter<stl::String> fault_reason;
    stl::Parameter<float> price_per_kwh{0.0f};
    stl::Parameter<float> fee{0.0f};
    stl::Parameter<float> occupancy_fee{0.0f};
    stl::Parameter<uint32_t> occupancy_fee_threshold{0};
    stl::Parameter<InternalId> internal_id;
    // key of the OCPP tariff store
    stl::Parameter<uint32_t> connector_id{0};
    // power history of the open session, oldest first; not in the document
    std::vector<PowerSample> charging_power_series;
};

} // namespace general
} // namespace cp
} // namespace qelt
