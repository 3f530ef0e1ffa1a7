#pragma once
// The charging-point factory of the EVSE controller-board family: reads a charging point's
// configuration entry into board settings and adds the board to the EVSE manager. No state of its
// own; every call goes to the EVSE manager.

#include "qelt/cp/i_cp_factory.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_records.h"

namespace qelt::cp {

class MorvalexEVSEFactory : public ICPFactory {
public:
    ~MorvalexEVSEFactory() override = default;

    VendorE vendor() const override { return VendorE::Morvalex; }
    char const* vendorName() const override { return "morvalex"; }
    bool canCreate(nlohmann::json const& config) const override;
    CPCreationResult create(CPCreationContext const& context) override;
    stl::ErrorE remove(InternalId id, bool force) override;
    stl::ErrorE update(InternalId id, nlohmann::json const& changes, PrivilegesE privilege) override;
    CurrentConsumerBase* getConsumer(InternalId id) override;
    bool exists(InternalId id) const override;
    std::size_t count() const override;
    std::size_t maxCount() const override;

    // The board settings of a configuration entry (every key optional). A number that is not a
    // whole number of 32 bits refuses the entry with InvalidArgument and a text naming its key.
    static stl::ErrorE settingsFromConfig(nlohmann::json const& config, uint32_t defaultChannelId,
                                          EVSEInternalSet& set, stl::String& error);
};

} // namespace qelt::cp
