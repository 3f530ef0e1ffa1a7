// Vector vSECC charging points held as configuration only.

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/vector/vector_vendor_manager.h"
#include "qelt/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "station_scratch.h"

namespace {

using namespace qelt;
using cp::VectorVSECCFactory;
using cp::vector::vsecc::VectorVendorManager;
using nlohmann::json;

class VectorBackend : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }

    cp::InternalId create(json config = {{"manufacturer", "vector"}, {"name", "DC 1"}})
    {
        cp::CPCreationContext context;
        context.currentFlow = cp::common::CurrentFlowE::DC;
        context.config = config;
        cp::CPCreationResult const result = factory().create(context);
        EXPECT_EQ(result.code, stl::ErrorE::Ok);
        EXPECT_EQ(result.consumer, nullptr);
        return result.id;
    }

    static VectorVSECCFactory& factory() { return VectorVSECCFactory::instance(); }
    static VectorVendorManager& vendor() { return VectorVendorManager::instance(); }

    qelt::test::ScratchStation station;
};

// Entries are Vector's by manufacturer in any case, or without one by a DC current flow.
TEST_F(VectorBackend, RecognisesItsEntries)
{
    struct Case {
        json entry;
        bool ours;
    } const cases[] = {
        {{{"manufacturer", "Vector"}}, true},   {{{"manufacturer", "morvalex"}, {"current_flow", "dc"}}, false},
        {{{"current_flow", "DC"}}, true},       {{{"current_flow", "ac"}}, false},
        {json::object(), false},                {{{"manufacturer", ""}, {"current_flow", "dc"}}, true},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(factory().canCreate(c.entry), c.ours) << c.entry.dump();
    }
}

// A created charging point is registered with the core as DC with its settings; the ninth is
// refused.
TEST_F(VectorBackend, CreationRegistersAndStopsAtEight)
{
    cp::InternalId const first = create();
    cp::general::DeveloperConfig settings;
    ASSERT_EQ(cp::GeneralCPManager::instance().developerGetConfig(first, settings), stl::ErrorE::Ok);
    EXPECT_EQ(settings.name.get(), stl::String("DC 1"));
    EXPECT_EQ(settings.manufacturer.get(), stl::String("vector"));
    for (int i = 1; i < 8; ++i) {
        create();
    }
    EXPECT_EQ(factory().count(), 8u);
    cp::CPCreationContext context;
    qelt::test::LogCapture log;
    cp::CPCreationResult const ninth = factory().create(context);
    EXPECT_EQ(ninth.code, stl::ErrorE::MaximumItemCountReached);
    EXPECT_EQ(ninth.message, stl::String("Maximum Vector vSECC CP count reached"));
    EXPECT_TRUE(log.hasMessage("Cannot create Vector CP - maximum count reached (8)"));
    EXPECT_EQ(factory().count(), 8u);
    EXPECT_EQ(factory().getConsumer(first), nullptr);
}

// The control calls: nothing reaches a controller, so authorization is refused as not supported;
// connector numbers follow the position, so removing the first renumbers the others.
TEST_F(VectorBackend, ControlCallsAndConnectorNumbers)
{
    cp::InternalId const a = create();
    create();
    cp::InternalId const c = create();
    EXPECT_EQ(vendor().authorize(c, stl::String("T"), cp::common::AuthorizedByE::Remote), stl::ErrorE::NotSupported);
    EXPECT_EQ(vendor().authorize(cp::InternalId(999999), stl::String("T"), cp::common::AuthorizedByE::Remote),
              stl::ErrorE::NotFound);
    EXPECT_EQ(vendor().pauseCharging(stl::String("T")), stl::ErrorE::NotSupported);
    EXPECT_EQ(vendor().resumeCharging(stl::String("T")), stl::ErrorE::NotSupported);
    EXPECT_EQ(vendor().deauthorize(stl::String("T")), stl::ErrorE::NotFound);
    EXPECT_EQ(factory().connectorOf(c), 3u);

    ASSERT_EQ(factory().remove(a, false), stl::ErrorE::Ok);
    EXPECT_FALSE(vendor().ownsCP(a));
    EXPECT_EQ(factory().connectorOf(c), 2u);
    qelt::test::LogCapture log;
    EXPECT_EQ(vendor().deauthorize(c), stl::ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("[VectorVendorManager] Deauthorize requested for connector 2"));
    EXPECT_EQ(factory().remove(a, false), stl::ErrorE::NotFound);
    EXPECT_EQ(factory().update(a, json::object(), cp::PrivilegesE::User), stl::ErrorE::NotFound);
    EXPECT_EQ(factory().count(), 2u);
}

} // namespace
