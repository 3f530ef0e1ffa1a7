#pragma once
// How the core drives the charging points of one back-end family: authorize, stop, pause, resume.
//
// The core finds the manager of a charging point by asking every registered one ownsCP(). It never
// calls these operations while it holds its main lock or its listener lock: calls owed while an
// event is handled are collected and made after the locks are released, on the thread that
// delivered the event. Such a call may go back into the back-end that delivered the event, so a
// back-end delivers VehicleConnected and ChargingUpdate only while it holds no lock that its own
// authorize or deauthorize takes (for the board family: after releasing its device lock). An
// implementation may call the core again from these operations.
//
// The back-end's current-consumer lock is not its device lock (see ICPFactory): the core's main lock
// is held while it sets a consumer's requested power.
//
// A family that cannot do an operation answers NotFound or NotSupported.

#include "qelt/cp/cp_enums.h"
#include "qelt/cp/internal_id.h"
#include "stl/error.h"
#include "stl/string.h"

namespace qelt {
namespace cp {

class IVendorManager {
public:
    virtual ~IVendorManager() = default;

    virtual bool ownsCP(InternalId id) const = 0;
    // Lets the charging point charge for this token and source.
    virtual stl::ErrorE authorize(InternalId id, stl::String const& token, common::AuthorizedByE source) = 0;
    // Ends its authorization, and with it its session.
    virtual stl::ErrorE deauthorize(InternalId id) = 0;
    // Ends the authorization of whichever charging point of the family holds the token.
    virtual stl::ErrorE deauthorize(stl::String const& token) = 0;
    // Pauses / resumes the session held by the token.
    virtual stl::ErrorE pauseCharging(stl::String const& token) = 0;
    virtual stl::ErrorE resumeCharging(stl::String const& token) = 0;
};

} // namespace cp
} // namespace qelt
