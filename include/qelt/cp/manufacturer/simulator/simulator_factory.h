#pragma once
// How the charging-point core creates, updates and removes simulated charging points.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "qelt/cp/i_cp_factory.h"

namespace qelt {
namespace cp {
namespace simulator {

class SimulatorFactory : public ICPFactory {
public:
    // The process-wide factory.
    static SimulatorFactory& instance();
    ~SimulatorFactory() override = default;

    VendorE vendor() const override;
    char const* vendorName() const override;
    // "manufacturer" "qelt_tech" or "QELT tech" and "model" "Simulator", each ignoring case.
    bool canCreate(nlohmann::json const& config) const override;
    // MaximumItemCountReached at the limit; InvalidConfig for an entry that does not read (see
    // readSimulatorCPConfig) or an id held by a simulated charging point in use; nothing is
    // created then.
    CPCreationResult create(CPCreationContext const& context) override;
    stl::ErrorE remove(InternalId id, bool force) override;
    // Forwards to the core; NotFound when the id is not a simulated charging point.
    stl::ErrorE update(InternalId id, nlohmann::json const& changes, PrivilegesE privilege) override;
    // Always null: a simulated charging point's consumer reaches the core through create().
    CurrentConsumerBase* getConsumer(InternalId id) override;
    bool exists(InternalId id) const override;
    std::size_t count() const override;
    std::size_t maxCount() const override;

private:
    SimulatorFactory() = default;
};

} // namespace simulator
} // namespace cp
} // namespace qelt
