#include "qelt/coordination/group_limit/group_meter_view.h"

#include <algorithm>
#include <cmath>

#include "qelt/current_limiter/current_limiter_managed.h"
#include "qelt/qelt_energymeter_manager.h"

namespace qelt::coordination {

std::vector<GroupMeterView> groupMeterViews(EnergymeterManager const& meters)
{
    namespace em = stl::driver::energymeter;
    std::vector<GroupMeterView> out;
    for (EnergymeterGet const& meter : meters.get()) {
        if (meter.group_meter_id.get() == 0) {
            continue;
        }
        GroupMeterView view;
        view.groupMeterId = meter.group_meter_id.get();
        view.parentGroupMeterId = meter.parent_group_meter_id.get();
        view.name = meter.name.get();
        if (meter.charging_point_internal_id.get().hasValue()) {
            view.hasChargingPoint = true;
            view.chargingPointId = meter.charging_point_internal_id.get().value().value();
        }
        view.breakerA = meter.circuit_breaker_current_max_a.get();
        view.bufferA = meter.circuit_breaker_buffer_a.get();
        view.phases = meter.phase_count.get() != 0 ? meter.phase_count.get() : meter.info.phase_count.get();
        view.hostPublished = meter.access_mode.get() == em::MeterAccessModeE::HostPublished;
        view.hostStationSerial = meter.host_station_serial.get();
        view.online = meter.status.connectionState.get() == em::ConnectionStateE::Online;
        if (view.online) {
            em::Measurement const measurement = meter.status.measurement.get();
            view.worstPhaseA = worstPhaseSignedCurrent(measurement, view.phases);
            uint32_t const shown = std::min<uint32_t>(view.phases, 3);
            for (uint32_t phase = 0; phase < shown; ++phase) {
                em::LineMeasurement const& line = measurement.lines[phase];
                float const magnitude = std::fabs(line.current);
                view.phaseCurrentA.push_back(line.powerFactor < 0.0f ? -magnitude : magnitude);
                view.phaseVoltageV.push_back(line.voltage);
            }
        }
        out.push_back(view);
    }
    return out;
}

} // namespace qelt::coordination
