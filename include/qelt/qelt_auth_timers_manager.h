#pragma once
// The station's weekly authorization timers: an in-memory copy of the "auth_timers" table, changed
// only through the database, and the question whether a timer window is open now.
//
// All members are static. m_lock guards the list and the active flag; every operation takes it
// itself except _mayAuthorize, whose callers hold m_lock around the call (and never call enabled()
// while they hold it).

#include <vector>

#include "qelt/auth_timer.h"
#include "qelt/cp/internal_id.h"
#include "stl/error.h"
#include "stl/mutex.h"

namespace qelt {

class AuthTimerManager {
public:
    AuthTimerManager() = delete;

    // Replaces the list by the stored timers; the list stays as it was when the read fails.
    static stl::ErrorE loadTimerList();
    // Stores a copy of the timer under a new sync version and appends it; `newId` is its new id.
    static stl::ErrorE addAuthTimer(AuthTimer& timer, cp::InternalId& newId);
    // Stores a copy under a new sync version and replaces the list entry with the same id.
    static stl::ErrorE editAuthTimer(AuthTimer& timer);
    // Deletes the timer, records its deletion for the cloud and releases its id. ItemDoesNotExist,
    // with nothing deleted or recorded, when no timer of the list has the id.
    static stl::ErrorE deleteAuthTimer(cp::InternalId id);

    // True when at least one timer is enabled.
    static bool enabled();
    // Whether a timer window holds the current local time. `id` is the first active timer's id (in list
    // order), for every caller that finds one active; 0 when none is. Caller holds m_lock.
    static bool _mayAuthorize(cp::InternalId& id);

    // Info "Auth timers:" and one debug line per timer.
    static void printTimers();

    // A copy of the list, taken under m_lock.
    static std::vector<AuthTimer> timerListCopy();
    // The same, then lowers the change marks (id, schedule, enable, name) of the live timers in the
    // same hold, so a change lands either in this copy or in the next one.
    static std::vector<AuthTimer> timerListTakeChanges();

    static stl::Mutex m_lock;

private:
    static std::vector<AuthTimer> m_authTimerList; // database order as loaded, then order of addition
    static bool m_timerActiveFlag;                 // the last check found a window open
};

} // namespace qelt
