#pragma once
// DC charging points behind a Vector vSECC controller, held as configuration only: registered with
// the core and counted here, with nothing exchanged with any controller and no current consumer.
// A charging point's connector number is its position among them, from 1.
//
// Safe from several threads: the id list has a lock of its own, never held while the core is called
// (the core calls the factory with its main lock held at start-up).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qelt/cp/i_cp_factory.h"
#include "stl/mutex.h"

namespace qelt::cp {

class VectorVSECCFactory : public ICPFactory {
public:
    static constexpr std::size_t kMaxCount = 8;

    static VectorVSECCFactory& instance();
    ~VectorVSECCFactory() override = default;

    VendorE vendor() const override { return VendorE::Vector; }
    char const* vendorName() const override { return "vector"; }
    bool canCreate(nlohmann::json const& config) const override;
    CPCreationResult create(CPCreationContext const& context) override;
    stl::ErrorE remove(InternalId id, bool force) override;
    stl::ErrorE update(InternalId id, nlohmann::json const& changes, PrivilegesE privilege) override;
    CurrentConsumerBase* getConsumer(InternalId /*id*/) override { return nullptr; }
    bool exists(InternalId id) const override;
    std::size_t count() const override;
    std::size_t maxCount() const override { return kMaxCount; }

    // The 1-based position of the id among the Vector charging points; 0 when absent.
    uint32_t connectorOf(InternalId id) const;

private:
    VectorVSECCFactory() = default;

    mutable stl::Mutex m_lock{stl::String("VectorVSECCFactory")};
    std::size_t m_count = 0;
    std::size_t m_pending = 0; // creations under way, counted against the maximum
    std::vector<InternalId> m_ids; // in creation order
};

} // namespace qelt::cp
