#pragma once
// How the core authorizes, stops, pauses and resumes the boards of the EVSE controller-board
// family: each call becomes a call of the EVSE manager.

#include "qelt/cp/i_vendor_manager.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_values.h"

namespace qelt::cp {

class MorvalexVendorManager : public IVendorManager {
public:
    static MorvalexVendorManager& instance();
    ~MorvalexVendorManager() override = default;

    bool ownsCP(InternalId id) const override;
    stl::ErrorE authorize(InternalId id, stl::String const& token, common::AuthorizedByE source) override;
    stl::ErrorE deauthorize(InternalId id) override;
    stl::ErrorE deauthorize(stl::String const& token) override;
    stl::ErrorE pauseCharging(stl::String const& token) override;
    stl::ErrorE resumeCharging(stl::String const& token) override;

    // The board's name for the core's authorization source.
    static hardware::evse::EVSEAuthorizedByE toBoardSource(common::AuthorizedByE source);
};

} // namespace qelt::cp
