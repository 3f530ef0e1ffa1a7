#pragma once
// How the charging-point core authorizes and deauthorizes simulated charging points: each call
// becomes a simulator action.

#include "qelt/cp/i_vendor_manager.h"

namespace qelt {
namespace cp {
namespace simulator {

class SimulatorVendorManager : public IVendorManager {
public:
    static SimulatorVendorManager& instance();
    ~SimulatorVendorManager() override = default;

    bool ownsCP(InternalId id) const override;
    stl::ErrorE authorize(InternalId id, stl::String const& token, common::AuthorizedByE source) override;
    stl::ErrorE deauthorize(InternalId id) override;
    // The operations by token: NotFound, whatever the simulated charging points hold.
    stl::ErrorE deauthorize(stl::String const& token) override;
    stl::ErrorE pauseCharging(stl::String const& token) override;
    stl::ErrorE resumeCharging(stl::String const& token) override;

private:
    SimulatorVendorManager() = default;
};

} // namespace simulator
} // namespace cp
} // namespace qelt
