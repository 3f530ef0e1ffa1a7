#pragma once
// The core's control calls for Vector vSECC charging points. Nothing reaches a controller, so an
// authorization is refused as not supported rather than reported done.

#include "qelt/cp/i_vendor_manager.h"

namespace qelt::cp::vector::vsecc {

class VectorVendorManager : public IVendorManager {
public:
    static VectorVendorManager& instance();
    ~VectorVendorManager() override = default;

    bool ownsCP(InternalId id) const override;
    stl::ErrorE authorize(InternalId id, stl::String const& token, common::AuthorizedByE source) override;
    stl::ErrorE deauthorize(InternalId id) override;
    stl::ErrorE deauthorize(stl::String const& token) override;
    stl::ErrorE pauseCharging(stl::String const& token) override;
    stl::ErrorE resumeCharging(stl::String const& token) override;

private:
    uint32_t findConnectorId(InternalId id) const;
};

} // namespace qelt::cp::vector::vsecc
