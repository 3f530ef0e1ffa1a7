#include "support/test_backend.h"

#include <atomic>
#include <chrono>
#include <string>

#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/time.h"

namespace qelt::test {

namespace {

std::atomic<uint64_t> g_journal{0};

// Never registered: removing it only takes the core's listener lock.
TestListener g_probeListener;

// How long a lock probe may wait before the lock counts as held by the vendor call's caller.
constexpr std::chrono::seconds kProbeDeadline{10};

} // namespace

uint64_t nextJournalNumber()
{
    return ++g_journal;
}

TestBackend::TestBackend(cp::VendorE vendor) : m_vendor(vendor) {}

TestBackend::~TestBackend()
{
    for (auto& probe : m_pendingProbes) {
        probe.wait();
    }
}

void TestBackend::install()
{
    cp::CPFactoryRegistry::instance().registerFactory(this);
    cp::GeneralCPManager::instance().registerVendorManager(this);
}

cp::InternalId TestBackend::createCP(cp::common::CurrentFlowE flow, uint32_t connectorId,
                                     stl::Optional<unsigned int> ledZone)
{
    cp::CPCreationContext context;
    context.currentFlow = flow;
    context.config = nlohmann::json{{"manufacturer", vendorName()},
                                    {"current_flow", flow == cp::common::CurrentFlowE::DC ? "dc" : "ac"}};
    if (connectorId != 0) {
        context.config["connector_id"] = connectorId;
    }
    cp::CPCreationResult const result = cp::CPFactoryRegistry::instance().createCP(context);
    if (result.code != stl::ErrorE::Ok) {
        return cp::InternalId();
    }
    // The settings a back-end applies from the entry after registering.
    cp::GeneralCPManager& manager = cp::GeneralCPManager::instance();
    cp::GeneralCPManager::MainLock lock(manager);
    cp::RegisteredCP* record = manager.findCPNoLock(result.id);
    if (record != nullptr) {
        record->config.manufacturer.set(stl::String(vendorName()));
        record->config.connector_id.set(connectorId);
        record->config.led_zone_index.set(ledZone);
        record->vendorConfig = context.config;
    }
    return result.id;
}

cp::CPEventData TestBackend::event(cp::CPEventE type, cp::InternalId id)
{
    cp::CPEventData data;
    data.type = type;
    data.id = id;
    data.timestamp = static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
    return data;
}

void TestBackend::send(cp::CPEventData const& data)
{
    cp::GeneralCPManager::instance().handleCPEvent(data);
}

void TestBackend::send(cp::CPEventE type, cp::InternalId id)
{
    send(event(type, id));
}

std::vector<VendorCall> TestBackend::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<VendorCall> TestBackend::calls(VendorCall::KindE kind) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<VendorCall> matching;
    for (VendorCall const& call : m_calls) {
        if (call.kind == kind) {
            matching.push_back(call);
        }
    }
    return matching;
}

void TestBackend::clearCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

void TestBackend::setResult(VendorCall::KindE kind, stl::ErrorE result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_results[kind] = result;
}

void TestBackend::setHook(std::function<void(VendorCall const&)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

CurrentConsumerBase* TestBackend::consumer(cp::InternalId id)
{
    return getConsumer(id);
}

cp::VendorE TestBackend::vendor() const
{
    return m_vendor;
}

char const* TestBackend::vendorName() const
{
    switch (m_vendor) {
    case cp::VendorE::Morvalex:
        return "morvalex";
    case cp::VendorE::Vector:
        return "vector";
    default:
        return "simulator";
    }
}

bool TestBackend::canCreate(nlohmann::json const& config) const
{
    auto const manufacturer = config.find("manufacturer");
    return manufacturer == config.end() ||
           (manufacturer->is_string() && manufacturer->get_ref<std::string const&>() == vendorName());
}

cp::CPCreationResult TestBackend::create(cp::CPCreationContext const& context)
{
    cp::CPCreationResult result;
    result.id = context.id.isValid() ? context.id : cp::InternalId::generate();
    CurrentConsumerBase* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& slot = m_consumers[result.id];
        if (!slot) {
            slot = std::make_unique<CurrentConsumerBase>();
        }
        consumer = slot.get();
    }
    result.consumer = consumer;
    if (!context.restoring) {
        result.code = cp::GeneralCPManager::instance().registerCP(result.id, context.currentFlow, consumer);
    }
    return result;
}

stl::ErrorE TestBackend::remove(cp::InternalId id, bool force)
{
    stl::ErrorE const result = cp::GeneralCPManager::instance().removeCP(id, force);
    if (result == stl::ErrorE::Ok) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_consumers.erase(id);
    }
    return result;
}

stl::ErrorE TestBackend::update(cp::InternalId, nlohmann::json const&, cp::PrivilegesE)
{
    return stl::ErrorE::NotSupported;
}

CurrentConsumerBase* TestBackend::getConsumer(cp::InternalId id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto const it = m_consumers.find(id);
    return it == m_consumers.end() ? nullptr : it->second.get();
}

bool TestBackend::exists(cp::InternalId id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_consumers.count(id) != 0;
}

std::size_t TestBackend::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_consumers.size();
}

std::size_t TestBackend::maxCount() const
{
    return 16;
}

bool TestBackend::ownsCP(cp::InternalId id) const
{
    return exists(id);
}

stl::ErrorE TestBackend::_record(VendorCall call)
{
    call.journal = nextJournalNumber();
    // Asked from another thread: a lock held by this call's caller would keep the probe waiting.
    auto probe = std::async(std::launch::async, [] {
        cp::GeneralCPManager& manager = cp::GeneralCPManager::instance();
        manager.getIds();
        manager.removeEventListener(&g_probeListener);
    });
    call.coreLocksFree = probe.wait_for(kProbeDeadline) == std::future_status::ready;

    std::function<void(VendorCall const&)> hook;
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!call.coreLocksFree) {
            m_pendingProbes.push_back(std::move(probe));
        }
        m_calls.push_back(call);
        auto const configured = m_results.find(call.kind);
        if (configured != m_results.end()) {
            result = configured->second;
        }
        hook = m_hook;
    }
    if (hook) {
        hook(call);
    }
    return result;
}

stl::ErrorE TestBackend::authorize(cp::InternalId id, stl::String const& token, cp::common::AuthorizedByE source)
{
    VendorCall call;
    call.kind = VendorCall::KindE::Authorize;
    call.id = id;
    call.token = token;
    call.source = source;
    return _record(call);
}

stl::ErrorE TestBackend::deauthorize(cp::InternalId id)
{
    VendorCall call;
    call.kind = VendorCall::KindE::DeauthorizeById;
    call.id = id;
    return _record(call);
}

stl::ErrorE TestBackend::deauthorize(stl::String const& token)
{
    VendorCall call;
    call.kind = VendorCall::KindE::DeauthorizeByToken;
    call.token = token;
    return _record(call);
}

stl::ErrorE TestBackend::pauseCharging(stl::String const& token)
{
    VendorCall call;
    call.kind = VendorCall::KindE::Pause;
    call.token = token;
    return _record(call);
}

stl::ErrorE TestBackend::resumeCharging(stl::String const& token)
{
    VendorCall call;
    call.kind = VendorCall::KindE::Resume;
    call.token = token;
    return _record(call);
}

void configureLedZones(std::size_t count)
{
    LEDStripConfigSet request;
    for (std::size_t zone = 0; zone < count; ++zone) {
        request.common.ledZones.emplace_back(static_cast<unsigned int>(zone * 10), 10u, static_cast<unsigned int>(zone));
    }
    LEDStripManager::instance().set(request);
}

PersistentEffectE zoneEffect(std::size_t zone)
{
    LEDStripConfigGet const snapshot = LEDStripManager::instance().get();
    return zone < snapshot.common.ledZones.size() ? snapshot.common.ledZones[zone].persistentEffect()
                                                  : PersistentEffectE::None;
}

TemporaryEffectE zoneTemporaryEffect(std::size_t zone)
{
    LEDStripConfigGet const snapshot = LEDStripManager::instance().get();
    return zone < snapshot.common.ledZones.size() ? snapshot.common.ledZones[zone].temporaryEffect()
                                                  : TemporaryEffectE::None;
}

void withRecord(cp::InternalId id, std::function<void(cp::RegisteredCP&)> const& change)
{
    cp::GeneralCPManager& manager = cp::GeneralCPManager::instance();
    cp::GeneralCPManager::MainLock lock(manager);
    cp::RegisteredCP* record = manager.findCPNoLock(id);
    if (record != nullptr) {
        change(*record);
    }
}

cp::general::GeneralStatus storedStatus(cp::InternalId id)
{
    cp::general::GeneralStatus status;
    withRecord(id, [&status](cp::RegisteredCP& record) { status = record.status; });
    return status;
}

void TestListener::onCPEvent(cp::CPEventData const& data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(Entry{data, nextJournalNumber()});
}

std::vector<TestListener::Entry> TestListener::entries() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

std::vector<cp::CPEventE> TestListener::types() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<cp::CPEventE> result;
    for (Entry const& entry : m_entries) {
        result.push_back(entry.event.type);
    }
    return result;
}

void TestListener::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

} // namespace qelt::test
