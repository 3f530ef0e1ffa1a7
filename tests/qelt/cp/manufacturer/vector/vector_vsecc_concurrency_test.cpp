// The Vector factory under creations and removals from several threads.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "station_scratch.h"

namespace {

using namespace qelt;
using cp::VectorVSECCFactory;

// Creations racing for the last places never exceed the maximum: of 16 concurrent creations
// exactly 8 succeed, and every created id is counted once.
TEST(VectorFactoryConcurrency, ConcurrentCreationsStopAtTheMaximum)
{
    qelt::test::ScratchStation station;
    station.initConfig();
    std::atomic<int> created{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            cp::CPCreationContext context;
            context.config = {{"manufacturer", "vector"}};
            cp::CPCreationResult const result = VectorVSECCFactory::instance().create(context);
            (result.code == stl::ErrorE::Ok ? created : refused)++;
            (void)VectorVSECCFactory::instance().exists(result.id);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(created.load(), 8);
    EXPECT_EQ(refused.load(), 8);
    EXPECT_EQ(VectorVSECCFactory::instance().count(), 8u);
    std::vector<cp::InternalId> const ids = cp::GeneralCPManager::instance().getIds();
    ASSERT_EQ(ids.size(), 8u);
    std::vector<std::thread> removers;
    for (cp::InternalId id : ids) {
        removers.emplace_back([id] { EXPECT_EQ(VectorVSECCFactory::instance().remove(id, true), stl::ErrorE::Ok); });
    }
    for (auto& t : removers) {
        t.join();
    }
    EXPECT_EQ(VectorVSECCFactory::instance().count(), 0u);
}

} // namespace
