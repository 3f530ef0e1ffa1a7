#pragma once
// A charging back-end for tests: a factory (qelt::cp::ICPFactory) and a vendor manager
// (qelt::cp::IVendorManager) in one object, which creates charging points with a real current
// consumer, records every vendor call, and sends any of the event codes to the core.
//
//     qelt::test::TestBackend backend;            // family "simulator"
//     backend.install();                           // factory registry + vendor manager
//     auto id = backend.createCP();                // through the factory registry
//     backend.send(qelt::cp::CPEventE::VehicleConnected, id);
//     backend.calls();                             // what the core asked of the back-end
//
// Every vendor call also checks, from a second thread, that the core's main lock and listener lock
// are free while it runs (VendorCall::coreLocksFree): the core must make vendor calls only after it
// released both. A hook can run inside a vendor call, e.g. to call the core again from there.
// Journal numbers (nextJournalNumber) order vendor calls and listener calls against each other.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_event.h"
#include "qelt/cp/cp_event_listener.h"
#include "qelt/cp/i_cp_factory.h"
#include "qelt/cp/i_vendor_manager.h"
#include "qelt/cp/registered_cp.h"
#include "qelt/qelt_led_zone.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "stl/error.h"
#include "stl/optional.h"
#include "stl/string.h"

namespace qelt::test {

// Process-wide ascending numbers shared by the back-end's and the listener's records.
uint64_t nextJournalNumber();

struct VendorCall {
    enum class KindE { Authorize, DeauthorizeById, DeauthorizeByToken, Pause, Resume };

    KindE kind = KindE::Authorize;
    cp::InternalId id;
    stl::String token;
    cp::common::AuthorizedByE source = cp::common::AuthorizedByE::NotCharging;
    uint64_t journal = 0;       // nextJournalNumber() when the call came in
    bool coreLocksFree = false; // the core's main and listener locks could be taken meanwhile
};

class TestBackend : public cp::ICPFactory, public cp::IVendorManager {
public:
    explicit TestBackend(cp::VendorE vendor = cp::VendorE::Simulator);
    ~TestBackend() override;

    // Registers the factory with CPFactoryRegistry and the vendor manager with the core.
    void install();

    // Creates one charging point through the factory registry ("manufacturer" = the family name,
    // `connectorId` and `ledZone` written into its settings when given); the new id, 0 on failure.
    cp::InternalId createCP(cp::common::CurrentFlowE flow = cp::common::CurrentFlowE::AC, uint32_t connectorId = 0,
                            stl::Optional<unsigned int> ledZone = stl::Optional<unsigned int>());

    // An event of `type` for `id`, stamped with the UTC time like a real producer.
    static cp::CPEventData event(cp::CPEventE type, cp::InternalId id);
    // Hands the event to the core on the calling thread.
    void send(cp::CPEventData const& event);
    void send(cp::CPEventE type, cp::InternalId id);

    // Calls made so far, in order; and forgetting them.
    std::vector<VendorCall> calls() const;
    std::vector<VendorCall> calls(VendorCall::KindE kind) const;
    void clearCalls();
    // Result of later vendor calls of that kind (Ok at first).
    void setResult(VendorCall::KindE kind, stl::ErrorE result);
    // Runs inside every later vendor call, after it was recorded, on the calling thread.
    void setHook(std::function<void(VendorCall const&)> hook);

    CurrentConsumerBase* consumer(cp::InternalId id);

    // ICPFactory
    cp::VendorE vendor() const override;
    char const* vendorName() const override;
    bool canCreate(nlohmann::json const& config) const override;
    cp::CPCreationResult create(cp::CPCreationContext const& context) override;
    stl::ErrorE remove(cp::InternalId id, bool force) override;
    stl::ErrorE update(cp::InternalId id, nlohmann::json const& changes, cp::PrivilegesE privilege) override;
    CurrentConsumerBase* getConsumer(cp::InternalId id) override;
    bool exists(cp::InternalId id) const override;
    std::size_t count() const override;
    std::size_t maxCount() const override;

    // IVendorManager
    bool ownsCP(cp::InternalId id) const override;
    stl::ErrorE authorize(cp::InternalId id, stl::String const& token, cp::common::AuthorizedByE source) override;
    stl::ErrorE deauthorize(cp::InternalId id) override;
    stl::ErrorE deauthorize(stl::String const& token) override;
    stl::ErrorE pauseCharging(stl::String const& token) override;
    stl::ErrorE resumeCharging(stl::String const& token) override;

private:
    stl::ErrorE _record(VendorCall call);

    cp::VendorE const m_vendor;
    mutable std::mutex m_mutex; // guards every member below
    std::map<cp::InternalId, std::unique_ptr<CurrentConsumerBase>> m_consumers;
    std::vector<VendorCall> m_calls;
    std::map<VendorCall::KindE, stl::ErrorE> m_results;
    std::function<void(VendorCall const&)> m_hook;
    // lock probes that had not finished when their call returned; waited for at destruction
    std::vector<std::future<void>> m_pendingProbes;
};

// The LED manager's zone list replaced by `count` zones (indices 0 .. count-1), all showing None.
void configureLedZones(std::size_t count);
// The zone's current selections; None for a zone that does not exist.
PersistentEffectE zoneEffect(std::size_t zone);
TemporaryEffectE zoneTemporaryEffect(std::size_t zone);

// Runs `change` on the charging point's record under the core's main lock, as a back-end writing
// into its record does; nothing for an unknown id.
void withRecord(cp::InternalId id, std::function<void(cp::RegisteredCP&)> const& change);
// A copy of the stored status, as it is before userGetStatus completes it.
cp::general::GeneralStatus storedStatus(cp::InternalId id);

// Records every event it is told of, with journal numbers.
class TestListener : public cp::CPEventListener {
public:
    struct Entry {
        cp::CPEventData event;
        uint64_t journal = 0;
    };

    void onCPEvent(cp::CPEventData const& event) override;
    std::vector<Entry> entries() const;
    std::vector<cp::CPEventE> types() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;
};

} // namespace qelt::test
