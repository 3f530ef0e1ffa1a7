#pragma once
// A charging point as current limiting sees it: what it wants, what it was granted, its priority and
// two flags.
//
// Owned by its back-end; the current-limit manager holds it by reference and never deletes it.
//
// Locking: the consumer has its own lock, held for one read or one write only, and it is NOT the
// back-end's device lock. Redistribution takes consumer locks while it holds the current-limit
// manager's lock, and the core sets the requested power while it holds its main lock; a back-end
// that guarded its consumer with its device lock (which it holds while it delivers events to the
// core) would deadlock against either. A setter that redistributes releases the consumer's lock
// before it takes the manager's.

#include <cstdint>

#include "stl/mutex.h"

namespace qelt {

class CurrentConsumerBase {
public:
    CurrentConsumerBase();
    virtual ~CurrentConsumerBase();

    CurrentConsumerBase(CurrentConsumerBase const&) = delete;
    CurrentConsumerBase& operator=(CurrentConsumerBase const&) = delete;

    uint32_t getPriority() const;
    // What the back-end requests, or 0 while paused [W].
    float getRequestedPower() const;
    float getAvailablePower() const; // [W]
    bool isEnabled() const;
    bool ignoresEco() const;
    // Connector number; orders consumers of equal priority, so their order never changes between
    // distributions. 0 = none (ordered after numbered ones of the same priority).
    uint32_t getConnectorId() const;
    // Phases this charging point draws on (1 to 3); 0 = as many as the installation has.
    uint32_t getPhaseCount() const;
    // This charging point's own current cap (an OCPP connector-level charging profile); the
    // distribution grants it no more per phase. kNoCurrentLimitA: none [A].
    float getMaxCurrent() const;
    // The charging point's own power limit (its settings' limit and maximum): the distribution
    // grants it no more, whatever its back-end requests. kNoPowerLimitW: none [W].
    float getMaxPower() const;
    bool isPaused() const;

    // Store the value; nothing else happens.
    void setAvailablePower(float powerW);
    void setEnabled(bool enabled);
    // Store the value; it takes effect with the next distribution. A phase count above 3 is stored as 3.
    void setConnectorId(uint32_t connectorId);
    void setPhaseCount(uint32_t phaseCount);

    // Store the value, release the consumer's lock, then ask the current-limit manager to
    // redistribute (on every call, also when the value did not change). A requested power that is not a
    // finite number is stored as 0 with a warning.
    void setPriority(uint32_t priority);
    void setRequestedPower(float powerW);
    void setIgnoreEco(bool ignoreEco);
    // Set by the charging-point core while a pause claim is held: the consumer then demands nothing,
    // whatever its back-end requests meanwhile, and is granted nothing. The back-end's request is
    // kept and holds again once the pause ends. Like the power cap, it takes effect with the next
    // distribution (the core's request that follows it starts one).
    void setPaused(bool paused);
    // A negative or non-finite cap is stored as none.
    void setMaxCurrent(float currentA);
    // Store the value; it takes effect with the next distribution. A negative or non-finite cap
    // is stored as none.
    void setMaxPower(float powerW);

    static constexpr float kNoPowerLimitW = 1.0e9f;

private:
    mutable stl::Mutex m_lock{stl::String("CurrentConsumer")};
    uint32_t m_priority = 0;          // smaller values are served first
    float m_requestedPowerW = 0.0f;   // 0 or less: demands nothing [W]
    float m_availablePowerW = 0.0f;   // granted by the last distribution [W]
    bool m_enabled = true;            // may charge at all; read by the back-ends, not by distribution
    // under Eco, served from the full maximum allowed current rather than the surplus
    bool m_ignoreEco = false;
    bool m_paused = false; // a pause claim of the core is held: demands nothing
    uint32_t m_connectorId = 0;
    uint32_t m_phaseCount = 0;
    float m_maxCurrentA = 100000.0f; // kNoCurrentLimitA [A]
    float m_maxPowerW = kNoPowerLimitW; // [W]
};

} // namespace qelt
