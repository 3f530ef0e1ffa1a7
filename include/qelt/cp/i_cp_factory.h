#pragma once
// How a family of charging back-ends creates, updates and removes its charging points.
//
// One factory per family (board family, Vector, simulator), each a process-wide object that lives as
// long as the process; CPFactoryRegistry finds the one for a configuration entry.
//
// Current consumers: the consumer a factory hands out (CPCreationResult::consumer, getConsumer) stays
// owned by the back-end. Its lock must be the consumer's own, never the back-end's device lock: the
// core sets the requested power while it holds its main lock, and redistribution takes every
// consumer's lock under the current-limit manager's lock, while a back-end holds its device lock when
// it delivers events to the core (device lock before main lock). A consumer guarded by the device lock
// deadlocks the back-end against redistribution.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_enums.h"
#include "qelt/cp/internal_id.h"
#include "qelt/cp/privileges.h"
#include "stl/error.h"
#include "stl/string.h"

namespace qelt {

class CurrentConsumerBase;

namespace cp {

// What a factory is given to create one charging point.
struct CPCreationContext {
    // identifier to create the charging point under; 0 lets the factory draw one
    InternalId id;
    common::CurrentFlowE currentFlow = common::CurrentFlowE::AC;
    // the charging point's configuration entry
    nlohmann::json config;
    // RS485 channel when the entry names none
    uint32_t defaultRs485ChannelId = 1;
    PrivilegesE privilege = PrivilegesE::User;
    // Start-up restores the charging point from the configuration while it holds the core's main lock:
    // the factory then builds only its back-end side and returns identifier and consumer, and must
    // not call any locking operation of the core (registerCP included). Otherwise the factory
    // registers the new charging point with the core itself.
    bool restoring = false;
};

// What create() returns.
struct CPCreationResult {
    stl::ErrorE code = stl::ErrorE::Ok;
    InternalId id;
    // the charging point as current limiting sees it; not owned, null for back-ends without one
    CurrentConsumerBase* consumer = nullptr;
    stl::String message; // reason of a failure
};

class ICPFactory {
public:
    virtual ~ICPFactory() = default;

    virtual VendorE vendor() const = 0;
    // "morvalex", "vector", "simulator"
    virtual char const* vendorName() const = 0;
    // Whether the entry describes a charging point of this family. Called with the factory registry's
    // lock held: must not call back into the registry.
    virtual bool canCreate(nlohmann::json const& config) const = 0;
    virtual CPCreationResult create(CPCreationContext const& context) = 0;
    // Deletes a charging point of this family; `force` also deletes one with an open session where
    // the family supports that.
    virtual stl::ErrorE remove(InternalId id, bool force) = 0;
    // Applies a settings change to the family's own record of the charging point.
    virtual stl::ErrorE update(InternalId id, nlohmann::json const& changes, PrivilegesE privilege) = 0;
    // null when the charging point is not of this family
    virtual CurrentConsumerBase* getConsumer(InternalId id) = 0;
    virtual bool exists(InternalId id) const = 0;
    virtual std::size_t count() const = 0;
    // how many charging points this family can hold
    virtual std::size_t maxCount() const = 0;
};

} // namespace cp
} // namespace qelt
