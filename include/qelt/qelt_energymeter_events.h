#pragma once
// Events of the energy-meter manager's event source: one meter's report (id 50) and the end of a
// rebuild of the meter list (id 51).

#include <cstdint>
#include <string>

#include "qelt/qelt_energymeter_config.h"
#include "stl/event/event_base.h"
#include "stl/memory.h"

namespace qelt {

// A meter's report with the snapshot taken after it. A queued event 50 that a receiver has not taken
// yet is replaced by the next one, whichever meter it came from.
class EnergymeterStatusEvent : public stl::event::SerializableEventBase {
public:
    static constexpr uint32_t kEventId = 50;

    explicit EnergymeterStatusEvent(EnergymeterGet snapshot)
        : stl::event::SerializableEventBase(kEventId, stl::event::kCoalesceReplace, stl::event::kTransient),
          m_snapshot(std::move(snapshot))
    {
    }

    stl::UniquePtr<stl::event::EventBase> clone() const override
    {
        return stl::UniquePtr<stl::event::EventBase>(new EnergymeterStatusEvent(*this));
    }
    // Clients get the meter status from the meter manager's own snapshots, not from this event.
    std::string serialize() const override { return "null"; }

    EnergymeterGet const& snapshot() const { return m_snapshot; }

private:
    EnergymeterStatusEvent(EnergymeterStatusEvent const&) = default;

    EnergymeterGet m_snapshot;
};

// Sent after every rebuild of the meter list: whether the station has an enabled grid meter.
class EnergymeterENetEvent : public stl::event::EventBase {
public:
    static constexpr uint32_t kEventId = 51;

    explicit EnergymeterENetEvent(bool gridMeterPresent)
        : stl::event::EventBase(kEventId, stl::event::kCoalesceReplace, stl::event::kTransient),
          m_gridMeterPresent(gridMeterPresent)
    {
    }

    stl::UniquePtr<stl::event::EventBase> clone() const override
    {
        return stl::UniquePtr<stl::event::EventBase>(new EnergymeterENetEvent(*this));
    }

    bool gridMeterPresent() const { return m_gridMeterPresent; }

private:
    EnergymeterENetEvent(EnergymeterENetEvent const&) = default;

    bool m_gridMeterPresent;
};

} // namespace qelt
