// Status hand-over from back-ends that keep a full status of their own, and the completed status
// copies that every reader asks for.

#include <algorithm>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "stl/time.h"

namespace qelt {
namespace cp {

namespace {

// A charging point whose back-end has not reached it for longer than this reads as offline [ms].
constexpr int64_t kContactTimeoutMs = 60000;

bool isChargingState(stl::String const& state)
{
    return state == "charging_1f" || state == "charging_3f" || state == "charging_dc";
}

// The measurement fields a paired energy meter supplies in place of the back-end.
struct MeterReadings {
    stl::Parameter<uint8_t> measurement_source;
    stl::Parameter<stl::Optional<InternalId>> measurement_source_energymeter_id;
    stl::Parameter<float> active_power;
    stl::Parameter<float> voltage_l1;
    stl::Parameter<float> voltage_l2;
    stl::Parameter<float> voltage_l3;
    stl::Parameter<float> current_l1;
    stl::Parameter<float> current_l2;
    stl::Parameter<float> current_l3;
    stl::Parameter<float> charging_current;
    stl::Parameter<float> charging_voltage;
    stl::Parameter<float> charging_power;
    stl::Parameter<float> overall_energy;

    explicit MeterReadings(general::GeneralStatus const& status)
        : measurement_source(status.measurement_source),
          measurement_source_energymeter_id(status.measurement_source_energymeter_id),
          active_power(status.active_power),
          voltage_l1(status.voltage_l1),
          voltage_l2(status.voltage_l2),
          voltage_l3(status.voltage_l3),
          current_l1(status.current_l1),
          current_l2(status.current_l2),
          current_l3(status.current_l3),
          charging_current(status.charging_current),
          charging_voltage(status.charging_voltage),
          charging_power(status.charging_power),
          overall_energy(status.overall_energy)
    {
    }

    void putBack(general::GeneralStatus& status) const
    {
        status.measurement_source.set(measurement_source);
        status.measurement_source_energymeter_id.set(measurement_source_energymeter_id);
        status.active_power.set(active_power);
        status.voltage_l1.set(voltage_l1);
        status.voltage_l2.set(voltage_l2);
        status.voltage_l3.set(voltage_l3);
        status.current_l1.set(current_l1);
        status.current_l2.set(current_l2);
        status.current_l3.set(current_l3);
        status.charging_current.set(charging_current);
        status.charging_voltage.set(charging_voltage);
        status.charging_power.set(charging_power);
        status.overall_energy.set(overall_energy);
    }
};

} // namespace

void GeneralCPManager::updateCPStatus(InternalId id, general::GeneralStatus const& incoming)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return;
    }
    general::GeneralStatus& status = record->status;
    bool const paired = record->config.paired_energymeter_internal_id.get().hasValue();

    bool const authorized = status.authorized.get();
    bool const authPending = status.auth_pending.get();
    common::AuthorizedByE const authorizedBy = status.authorized_by.get();
    stl::String const token = status.token.get();
    bool const wasChargingDone = status.charging_state.get() == "charging_done";
    common::AuthorizedByE const recordAuthorizedBy = record->authorizedBy;
    stl::Optional<MeterReadings> meter;
    if (paired) {
        meter.emplace(status);
    }

    status = incoming;

    // Authorization belongs to the manager; a back-end's status never changes it.
    status.authorized.set(authorized);
    status.auth_pending.set(authPending);
    status.authorized_by.set(authorizedBy);
    status.token.set(token);
    record->authorizedBy = recordAuthorizedBy;

    if (!record->config.enable.get()) {
        status.auth_pending.set(false);
        bool const idle =
            !record->sessionActive && !status.charging.get() && !isChargingState(status.charging_state.get());
        if (idle || record->config.stop_active_on_disable.get()) {
            status.authorized.set(false);
            status.authorized_by.set(common::AuthorizedByE::NotCharging);
            status.token.set(stl::String());
            record->authorizedBy = common::AuthorizedByE::NotCharging;
        }
    }

    if (meter.hasValue()) {
        auto const& meterId = meter->measurement_source_energymeter_id.get();
        LOG_INFO("[CP {} EVSE-internal metering, discarded because paired meter {} is active] P={:.1f}W "
                 "V={:.1f}/{:.1f}/{:.1f}V I={:.2f}/{:.2f}/{:.2f}A E={:.3f}Wh",
                 id.toString(), meterId.hasValue() ? meterId->toString() : stl::String("none"),
                 incoming.active_power.get(), incoming.voltage_l1.get(), incoming.voltage_l2.get(),
                 incoming.voltage_l3.get(), incoming.current_l1.get(), incoming.current_l2.get(),
                 incoming.current_l3.get(), incoming.overall_energy.get());
        meter->putBack(status);
    }

    if (wasChargingDone && status.vehicle_state.get() != common::VehicleStateE::NotConnected) {
        status.charging_state.set(stl::String("charging_done"));
    }
}

stl::ErrorE GeneralCPManager::userGetStatus(InternalId id, general::GeneralStatus& out)
{
    uint32_t connectorId = 0;
    float pricePerKwh = 0.0f;
    {
        MainLock lock(*this);
        RegisteredCP const* record = _find(id);
        if (record == nullptr) {
            return stl::ErrorE::NotFound;
        }
        out = record->status;
        out.session_max_energy_wh.set(record->sessionEnergyCapWh);
        out.internal_id.set(id);
        out.current_flow.set(record->currentFlow);
        out.fee.set(record->config.fee.get());
        out.connector_id.set(record->config.connector_id.get());
        connectorId = record->config.connector_id.get();
        pricePerKwh = record->config.price_per_kwh.get();

        out.charging_current.set(std::max({0.0f, out.current_l1.get(), out.current_l2.get(), out.current_l3.get()}));
        out.charging_voltage.set(std::max({0.0f, out.voltage_l1.get(), out.voltage_l2.get(), out.voltage_l3.get()}));
        out.charging_power.set(out.active_power.get());
        out.charging_power_max.set(static_cast<float>(record->info.charging_power_max.get()));

        if (record->lastContact != stl::time::TimeValue() &&
            out.connection_state.get() != common::ConnectionStateE::Offline &&
            stl::time::Millis(stl::time::getUpTime() - record->lastContact).value() > kContactTimeoutMs) {
            out.connection_state.set(common::ConnectionStateE::Offline);
        }

        if (out.connection_state.get() == common::ConnectionStateE::Offline) {
            out.charging_state.set(stl::String("unknown"));
            out.vehicle_state.set(common::VehicleStateE::Unknown);
        } else if (out.charging.get()) {
            char const* state = "charging_3f";
            if (record->currentFlow == common::CurrentFlowE::DC) {
                state = "charging_dc";
            } else if (record->config.phase_count.get() < 3) {
                state = "charging_1f";
            }
            out.charging_state.set(stl::String(state));
        } else if (!(out.charging_state.get() == "charging_done" &&
                     out.vehicle_state.get() != common::VehicleStateE::NotConnected)) {
            // A finished session stays "charging_done" until the vehicle leaves.
            out.charging_state.set(stl::String("not_charging"));
        }
    }
    // The tariff store has its own lock and is asked after the main lock is gone.
    pricing::OcppTariffStore& tariffs = pricing::OcppTariffStore::instance();
    pricing::OcppTariff tariff;
    if (tariffs.tariffActive(connectorId) && tariffs.tariffFor(connectorId, tariff)) {
        pricePerKwh = tariff.kwhPrice;
    }
    out.price_per_kwh.set(pricePerKwh);
    return stl::ErrorE::Ok;
}

} // namespace cp
} // namespace qelt
