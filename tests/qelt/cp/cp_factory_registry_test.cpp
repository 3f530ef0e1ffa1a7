#include "qelt/cp/cp_factory_registry.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/cp/i_vendor_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"

// Every case runs in a process of its own, so the process-wide registry starts empty in each.

namespace {

using namespace qelt::cp;
using nlohmann::json;

// A back-end family for the tests: accepts entries whose "kind" names it, remembers what it was
// asked, and creates charging points on its own consumer without registering them anywhere.
class TestFactory : public ICPFactory {
public:
    TestFactory(VendorE vendor, char const* name, std::vector<std::string>* askLog)
        : m_vendor(vendor), m_name(name), m_askLog(askLog)
    {
    }

    VendorE vendor() const override { return m_vendor; }
    char const* vendorName() const override { return m_name; }
    bool canCreate(json const& config) const override
    {
        if (m_askLog != nullptr) {
            m_askLog->push_back(m_name);
        }
        return config.is_object() && config.value("kind", std::string()) == m_name;
    }
    CPCreationResult create(CPCreationContext const& context) override
    {
        ++createCalls;
        lastContext = context;
        // The registry's lock is not held here: a factory may look at the registry while it creates.
        sawRegistryDuringCreate = CPFactoryRegistry::instance().getFactory(m_vendor) == this;
        CPCreationResult result;
        result.id = context.id.isValid() ? context.id : InternalId(4242);
        result.consumer = &consumer;
        return result;
    }
    stl::ErrorE remove(InternalId, bool) override { return stl::ErrorE::NotSupported; }
    stl::ErrorE update(InternalId, json const&, PrivilegesE) override { return stl::ErrorE::NotSupported; }
    qelt::CurrentConsumerBase* getConsumer(InternalId) override { return &consumer; }
    bool exists(InternalId) const override { return false; }
    std::size_t count() const override { return 0; }
    std::size_t maxCount() const override { return 16; }

    int createCalls = 0;
    CPCreationContext lastContext;
    bool sawRegistryDuringCreate = false;
    qelt::CurrentConsumerBase consumer;

private:
    VendorE m_vendor;
    char const* m_name;
    std::vector<std::string>* m_askLog;
};

class CPFactoryRegistryTest : public ::testing::Test {
protected:
    void registerAll()
    {
        // registration order differs from family order on purpose
        m_registry.registerFactory(&m_simulator);
        m_registry.registerFactory(&m_board);
        m_registry.registerFactory(&m_vector);
    }

    CPFactoryRegistry& m_registry = CPFactoryRegistry::instance();
    std::vector<std::string> m_asked;
    TestFactory m_board{VendorE::Morvalex, "morvalex", &m_asked};
    TestFactory m_vector{VendorE::Vector, "vector", &m_asked};
    TestFactory m_simulator{VendorE::Simulator, "simulator", &m_asked};
};

// Each family has at most one factory; the lookup by family finds it, unknown families find none.
TEST_F(CPFactoryRegistryTest, FactoriesAreKeptByFamily)
{
    EXPECT_EQ(m_registry.getFactory(VendorE::Morvalex), nullptr);
    registerAll();
    EXPECT_EQ(m_registry.factoryCount(), 3u);
    EXPECT_EQ(m_registry.getFactory(VendorE::Morvalex), &m_board);
    EXPECT_EQ(m_registry.getFactory(VendorE::Vector), &m_vector);
    EXPECT_EQ(m_registry.getFactory(VendorE::Simulator), &m_simulator);
    EXPECT_EQ(m_registry.getFactory(VendorE::Unknown), nullptr);
    EXPECT_EQ(m_registry.getFactory(static_cast<VendorE>(7)), nullptr);
}

// A second factory for a family is refused: the first stays; a null factory is not entered.
TEST_F(CPFactoryRegistryTest, SecondFactoryForAFamilyAndNullAreRefused)
{
    m_registry.registerFactory(nullptr);
    EXPECT_EQ(m_registry.factoryCount(), 0u);
    TestFactory another{VendorE::Vector, "vector", nullptr};
    m_registry.registerFactory(&m_vector);
    m_registry.registerFactory(&another);
    EXPECT_EQ(m_registry.factoryCount(), 1u);
    EXPECT_EQ(m_registry.getFactory(VendorE::Vector), &m_vector);
}

// A "manufacturer" naming a registered family picks its factory, compared without case, without
// asking any factory; the entry's other contents do not matter.
TEST_F(CPFactoryRegistryTest, ManufacturerPicksTheFamily)
{
    registerAll();
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"manufacturer": "Vector", "kind": "morvalex"})")), &m_vector);
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"manufacturer": "SIMULATOR"})")), &m_simulator);
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"manufacturer": "morvalex"})")), &m_board);
    EXPECT_TRUE(m_asked.empty());
}

// Without a usable "manufacturer" the factories are asked in family order (board, Vector,
// simulator) and the first that accepts the entry is the one.
TEST_F(CPFactoryRegistryTest, OtherwiseFactoriesAreAskedInFamilyOrder)
{
    registerAll();
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"kind": "simulator"})")), &m_simulator);
    EXPECT_EQ(m_asked, (std::vector<std::string>{"morvalex", "vector", "simulator"}));

    m_asked.clear();
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"manufacturer": "acme", "kind": "vector"})")), &m_vector);
    EXPECT_EQ(m_asked, (std::vector<std::string>{"morvalex", "vector"}));

    m_asked.clear();
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"manufacturer": "", "kind": "morvalex"})")), &m_board);
    EXPECT_EQ(m_asked, (std::vector<std::string>{"morvalex"}));

    m_asked.clear();
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"kind": "nobody"})")), nullptr);
    EXPECT_EQ(m_asked.size(), 3u);
}

// A "manufacturer" whose family has no factory falls back to asking the registered ones.
TEST_F(CPFactoryRegistryTest, ManufacturerWithoutFactoryFallsBackToAsking)
{
    m_registry.registerFactory(&m_board);
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"manufacturer": "simulator", "kind": "morvalex"})")), &m_board);
    EXPECT_EQ(m_asked, (std::vector<std::string>{"morvalex"}));
}

// A "manufacturer" that is not a string raises the JSON type error, and the registry stays usable.
TEST_F(CPFactoryRegistryTest, NonTextManufacturerThrowsAndReleasesTheLock)
{
    registerAll();
    EXPECT_THROW(m_registry.findFactory(json::parse(R"({"manufacturer": 3})")), json::type_error);
    // these take the lock again: they would never return if it were still held
    EXPECT_EQ(m_registry.getFactory(VendorE::Vector), &m_vector);
    EXPECT_EQ(m_registry.findFactory(json::parse(R"({"manufacturer": "vector"})")), &m_vector);
}

// An entry that no factory accepts creates nothing: NotFound with its reason, no identifier, no
// consumer.
TEST_F(CPFactoryRegistryTest, CreateWithoutFactoryIsNotFound)
{
    registerAll();
    CPCreationContext context;
    context.config = json::parse(R"({"kind": "nobody"})");
    CPCreationResult const result = m_registry.createCP(context);
    EXPECT_EQ(result.code, stl::ErrorE::NotFound);
    EXPECT_EQ(result.id, InternalId());
    EXPECT_EQ(result.consumer, nullptr);
    EXPECT_EQ(result.message, "No factory found for this configuration");
    EXPECT_EQ(m_board.createCalls + m_vector.createCalls + m_simulator.createCalls, 0);
}

// Creation goes to the fitting factory with the context as given, outside the registry's lock, and
// hands back the factory's result, consumer included.
TEST_F(CPFactoryRegistryTest, CreateGoesToTheFittingFactory)
{
    registerAll();
    CPCreationContext context;
    context.id = InternalId(777);
    context.currentFlow = common::CurrentFlowE::DC;
    context.config = json::parse(R"({"manufacturer": "vector", "name": "DC 1"})");
    context.defaultRs485ChannelId = 2;
    context.privilege = PrivilegesE::Developer;
    context.restoring = true;

    CPCreationResult const result = m_registry.createCP(context);
    EXPECT_EQ(result.code, stl::ErrorE::Ok);
    EXPECT_EQ(result.id, InternalId(777));
    EXPECT_EQ(result.consumer, &m_vector.consumer);
    EXPECT_TRUE(result.message.empty());
    ASSERT_EQ(m_vector.createCalls, 1);
    EXPECT_TRUE(m_vector.sawRegistryDuringCreate);
    EXPECT_EQ(m_vector.lastContext.config, context.config);
    EXPECT_EQ(m_vector.lastContext.currentFlow, common::CurrentFlowE::DC);
    EXPECT_EQ(m_vector.lastContext.defaultRs485ChannelId, 2u);
    EXPECT_EQ(m_vector.lastContext.privilege, PrivilegesE::Developer);
    EXPECT_TRUE(m_vector.lastContext.restoring);
    EXPECT_EQ(m_board.createCalls + m_simulator.createCalls, 0);
}

// The defaults of what a factory is given and returns.
TEST(CPCreationRecords, Defaults)
{
    CPCreationContext const context;
    EXPECT_EQ(context.id, InternalId());
    EXPECT_EQ(context.currentFlow, common::CurrentFlowE::AC);
    EXPECT_TRUE(context.config.is_null());
    EXPECT_EQ(context.defaultRs485ChannelId, 1u);
    EXPECT_EQ(context.privilege, PrivilegesE::User);
    EXPECT_FALSE(context.restoring);

    CPCreationResult const result;
    EXPECT_EQ(result.code, stl::ErrorE::Ok);
    EXPECT_EQ(result.id, InternalId());
    EXPECT_EQ(result.consumer, nullptr);
    EXPECT_TRUE(result.message.empty());
}

// The consumer handed out keeps what the core and current limiting store in it; a fresh one is
// enabled and demands nothing.
TEST(CurrentConsumer, KeepsItsValues)
{
    qelt::CurrentConsumerBase consumer;
    EXPECT_TRUE(consumer.isEnabled());
    EXPECT_FALSE(consumer.ignoresEco());
    EXPECT_EQ(consumer.getPriority(), 0u);
    EXPECT_FLOAT_EQ(consumer.getRequestedPower(), 0.0f);
    EXPECT_FLOAT_EQ(consumer.getAvailablePower(), 0.0f);

    consumer.setRequestedPower(11000.0f);
    consumer.setAvailablePower(7360.0f);
    consumer.setPriority(2);
    consumer.setIgnoreEco(true);
    consumer.setEnabled(false);
    EXPECT_FLOAT_EQ(consumer.getRequestedPower(), 11000.0f);
    EXPECT_FLOAT_EQ(consumer.getAvailablePower(), 7360.0f);
    EXPECT_EQ(consumer.getPriority(), 2u);
    EXPECT_TRUE(consumer.ignoresEco());
    EXPECT_FALSE(consumer.isEnabled());
}

// A vendor manager for the tests: records which operation was reached.
class TestVendorManager : public IVendorManager {
public:
    bool ownsCP(InternalId id) const override { return id == InternalId(5); }
    stl::ErrorE authorize(InternalId, stl::String const& token, common::AuthorizedByE source) override
    {
        calls.push_back(std::string("authorize ") + token.c_str() + " " +
                        common::authorizedByToString(source).c_str());
        return stl::ErrorE::Ok;
    }
    stl::ErrorE deauthorize(InternalId id) override
    {
        calls.push_back("deauthorize id " + std::string(id.toString().c_str()));
        return stl::ErrorE::Ok;
    }
    stl::ErrorE deauthorize(stl::String const& token) override
    {
        calls.push_back(std::string("deauthorize token ") + token.c_str());
        return stl::ErrorE::NotFound;
    }
    stl::ErrorE pauseCharging(stl::String const&) override { return stl::ErrorE::NotSupported; }
    stl::ErrorE resumeCharging(stl::String const&) override { return stl::ErrorE::NotSupported; }

    std::vector<std::string> calls;
};

// Deauthorizing by charging point and by token are distinct operations, chosen by the argument.
TEST(VendorManagerInterface, DeauthorizeByIdAndByTokenAreDistinct)
{
    TestVendorManager vendor;
    IVendorManager& manager = vendor;
    EXPECT_TRUE(manager.ownsCP(InternalId(5)));
    EXPECT_FALSE(manager.ownsCP(InternalId(6)));
    EXPECT_EQ(manager.deauthorize(InternalId(5)), stl::ErrorE::Ok);
    EXPECT_EQ(manager.deauthorize(stl::String("5")), stl::ErrorE::NotFound);
    EXPECT_EQ(manager.authorize(InternalId(5), "TAG", common::AuthorizedByE::RFID), stl::ErrorE::Ok);
    EXPECT_EQ(vendor.calls,
              (std::vector<std::string>{"deauthorize id 5", "deauthorize token 5", "authorize TAG rfid"}));
}

} // namespace
