#pragma once
// The process-wide table of charging-point factories by back-end family.
//
// The registry does not own the factories; they live as long as the process, so the pointers it
// returns stay valid after its lock is released. Every operation holds the registry's lock for its
// whole run, including the calls to a factory's vendor(), vendorName() and canCreate(), but not
// create().

#include <cstddef>
#include <map>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_enums.h"
#include "qelt/cp/i_cp_factory.h"
#include "stl/mutex.h"

namespace qelt {
namespace cp {

class CPFactoryRegistry {
public:
    // Created on first use, destroyed after main returns.
    static CPFactoryRegistry& instance();

    CPFactoryRegistry(CPFactoryRegistry const&) = delete;
    CPFactoryRegistry& operator=(CPFactoryRegistry const&) = delete;

    // Enters a factory under its family. A null factory, or a second one for a family, is refused
    // with a warning; the first registered stays.
    void registerFactory(ICPFactory* factory);
    // null for a family without a factory
    ICPFactory* getFactory(VendorE vendor) const;
    // The factory of the entry's "manufacturer" when that names a registered family; otherwise the
    // first factory, in ascending family order, that accepts the entry; null when none does. A
    // "manufacturer" that is not a string throws the JSON library's type error.
    ICPFactory* findFactory(nlohmann::json const& config) const;
    // Creates through the factory that fits the context's entry; NotFound without one.
    CPCreationResult createCP(CPCreationContext const& context);
    std::size_t factoryCount() const;

private:
    CPFactoryRegistry() = default;

    mutable stl::Mutex m_mutex{stl::String("CPFactoryRegistry")};
    std::map<VendorE, ICPFactory*> m_factories; // not owned
};

} // namespace cp
} // namespace qelt
