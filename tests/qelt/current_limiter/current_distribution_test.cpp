// Sharing an available current among the current consumers: the 6 A minimum, full requests or equal
// shares, the order of precedence and each consumer's own phase count.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "current_limiter_fixture.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limiter_boost.h"
#include "qelt/current_limiter/current_limiter_common.h"
#include "qelt/current_limiter/current_limiter_eco.h"
#include "support/log_capture.h"

namespace {

using qelt::CurrentConsumerBase;
using qelt::cp::PowerModel;

constexpr float kV = 230.0f;
constexpr float kEps = 1e-3f;

// One phase at 230 V: 1 A is 230 W.
PowerModel const kSinglePhase = PowerModel::nominal(kV, 1);
PowerModel const kThreePhase = PowerModel::nominal(kV, 3);

std::vector<CurrentConsumerBase*> pointers(std::vector<std::unique_ptr<CurrentConsumerBase>> const& owned)
{
    std::vector<CurrentConsumerBase*> list;
    for (auto const& consumer : owned) {
        list.push_back(consumer.get());
    }
    return list;
}

struct FillCase {
    char const* rule;
    float availableA;
    std::vector<float> requestsA;
    std::vector<float> grantedA;
    float handedOutA;
};

// At most one consumer per 6 A is served, each with its full request or an equal share of what the
// satisfied ones left; the rest get nothing.
TEST(WaterFillTest, Table)
{
    FillCase const cases[] = {
        {"5.9 A serves nobody", 5.9f, {10, 10}, {0, 0}, 0},
        {"exactly 6 A serves one", 6.0f, {10, 10}, {6, 0}, 6},
        {"12 A for three large requests: the first two, 6 A each", 12.0f, {32, 32, 32}, {6, 6, 0}, 12},
        {"20 A for 4 A and 32 A: the full 4 A and the remaining 16 A", 20.0f, {4, 32}, {4, 16}, 20},
        {"20 A for two 4 A requests: 12 A stay unused", 20.0f, {4, 4}, {4, 4}, 8},
        {"shares grow as small requests are satisfied", 30.0f, {2, 3, 40, 40}, {2, 3, 12.5f, 12.5f}, 30},
        {"a request equal to the share is satisfied", 18.0f, {6, 6, 6}, {6, 6, 6}, 18},
        {"nothing available", 0.0f, {16}, {0}, 0},
        {"a negative current serves nobody", -3.0f, {16}, {0}, 0},
        {"no demanders", 32.0f, {}, {}, 0},
    };
    for (FillCase const& c : cases) {
        auto owned = qelt::test::makeConsumers(c.requestsA.size());
        for (std::size_t i = 0; i < owned.size(); ++i) {
            owned[i]->setRequestedPower(c.requestsA[i] * kV);
            owned[i]->setAvailablePower(999.0f); // stale grant from an earlier distribution
        }
        float const handedOut = qelt::waterFill(pointers(owned), c.availableA, kSinglePhase);
        EXPECT_NEAR(handedOut, c.handedOutA, kEps) << c.rule;
        for (std::size_t i = 0; i < owned.size(); ++i) {
            EXPECT_NEAR(owned[i]->getAvailablePower(), c.grantedA[i] * kV, 0.01f) << c.rule << ", consumer " << i;
        }
    }
}

// A single-phase point on a three-phase installation draws its whole request on one phase: 7360 W is
// 32 A there, not 10.7 A, and its grant is converted back with one phase.
TEST(WaterFillTest, EachConsumerUsesItsOwnPhaseCount)
{
    auto owned = qelt::test::makeConsumers(2);
    owned[0]->setPhaseCount(1);
    owned[0]->setRequestedPower(7360.0f); // 32 A on one phase
    owned[1]->setPhaseCount(3);
    owned[1]->setRequestedPower(22080.0f); // 32 A on each of three phases
    float const handedOut = qelt::waterFill(pointers(owned), 20.0f, kThreePhase);
    EXPECT_NEAR(handedOut, 20.0f, kEps);
    EXPECT_NEAR(owned[0]->getAvailablePower(), 10.0f * kV, 0.01f);      // 10 A on one phase
    EXPECT_NEAR(owned[1]->getAvailablePower(), 10.0f * 3 * kV, 0.01f);  // 10 A on three phases

    // A three-phase point on a single-phase installation draws everything on the one phase: 11040 W is
    // 48 A there, so 32 A available cap it at 7360 W.
    auto more = qelt::test::makeConsumers(1);
    more[0]->setPhaseCount(3);
    more[0]->setRequestedPower(3 * 16.0f * kV);
    qelt::waterFill(pointers(more), 32.0f, kSinglePhase);
    EXPECT_NEAR(more[0]->getAvailablePower(), 32.0f * kV, 0.01f);
}

// Random consumers and currents: the grants never add up to more than the available current, every
// served consumer gets its full request or at least 6 A, the unserved come last in precedence, and the
// result does not depend on where the consumers live in memory.
TEST(WaterFillTest, PropertiesOverRandomInputs)
{
    std::mt19937 random(20260315u);
    std::uniform_int_distribution<int> countOf(0, 12);
    std::uniform_real_distribution<float> requestOf(0.5f, 40.0f);
    std::uniform_real_distribution<float> availableOf(0.0f, 120.0f);
    std::uniform_int_distribution<int> phasesOf(0, 3);
    std::uniform_int_distribution<int> priorityOf(0, 3);
    for (int trial = 0; trial < 500; ++trial) {
        std::size_t const n = static_cast<std::size_t>(countOf(random));
        float const available = availableOf(random);
        std::vector<float> requests(n);
        std::vector<uint32_t> phases(n);
        std::vector<uint32_t> priorities(n);
        for (std::size_t i = 0; i < n; ++i) {
            phases[i] = static_cast<uint32_t>(phasesOf(random));
            requests[i] = requestOf(random);
            priorities[i] = static_cast<uint32_t>(priorityOf(random));
        }
        // Two populations with the same settings, built in opposite order so their addresses differ.
        std::map<uint32_t, float> grants[2];
        for (int run = 0; run < 2; ++run) {
            qelt::CurrentLimiterPrivateVars privateVars;
            privateVars.m_phaseCount = 3;
            qelt::CurrentLimiterSharedVars sharedVars;
            qelt::CurrentLimiterBoost limiter(privateVars, sharedVars);
            std::vector<std::unique_ptr<CurrentConsumerBase>> owned(n);
            for (std::size_t k = 0; k < n; ++k) {
                std::size_t const i = run == 0 ? k : n - 1 - k;
                owned[i] = std::make_unique<CurrentConsumerBase>();
                owned[i]->setConnectorId(static_cast<uint32_t>(i + 1));
                owned[i]->setPriority(priorities[i]);
                owned[i]->setPhaseCount(phases[i]);
                uint32_t const own = phases[i] == 0 ? 3 : phases[i];
                owned[i]->setRequestedPower(requests[i] * kV * static_cast<float>(own));
                sharedVars.m_consumers.insert(owned[i].get());
            }
            sharedVars.m_availableCurrent = available;
            limiter.distributeAvailableCurrent();

            float sum = 0.0f;
            std::vector<bool> served(n);
            for (std::size_t i = 0; i < n; ++i) {
                uint32_t const own = phases[i] == 0 ? 3 : phases[i];
                float const grantA = owned[i]->getAvailablePower() / (kV * static_cast<float>(own));
                grants[run][static_cast<uint32_t>(i + 1)] = grantA;
                sum += grantA;
                served[i] = grantA > 0.0f;
                if (served[i]) {
                    EXPECT_TRUE(grantA >= 6.0f - kEps || std::fabs(grantA - requests[i]) < kEps)
                        << "trial " << trial << ": " << grantA << " A for a request of " << requests[i];
                    EXPECT_LE(grantA, requests[i] + kEps);
                }
            }
            EXPECT_LE(sum, available + kEps) << "trial " << trial;
            // Nobody is served while someone of higher precedence is not.
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    bool const precedes = priorities[i] < priorities[j] || (priorities[i] == priorities[j] && i < j);
                    if (precedes && served[j]) {
                        EXPECT_TRUE(served[i]) << "trial " << trial;
                    }
                }
            }
        }
        EXPECT_EQ(grants[0], grants[1]) << "trial " << trial;
    }
}

// Smaller priority values come first; among equal priorities the connector number decides, and
// consumers without one come after the numbered ones.
TEST(DistributionTest, PrecedenceIsPriorityThenConnector)
{
    auto owned = qelt::test::makeConsumers(4);
    owned[0]->setPriority(1);
    owned[0]->setConnectorId(1);
    owned[1]->setPriority(0);
    owned[1]->setConnectorId(0);
    owned[2]->setPriority(0);
    owned[2]->setConnectorId(3);
    owned[3]->setPriority(0);
    owned[3]->setConnectorId(2);
    std::vector<CurrentConsumerBase*> list = pointers(owned);
    qelt::sortByPrecedence(list);
    std::vector<CurrentConsumerBase*> const expected{owned[3].get(), owned[2].get(), owned[1].get(), owned[0].get()};
    EXPECT_EQ(list, expected);
}

// Consumers that demand nothing get 0 W and are not counted; the others share among themselves.
TEST(DistributionTest, ZeroOrNegativeRequestsAreNoDemand)
{
    qelt::CurrentLimiterPrivateVars privateVars;
    privateVars.m_phaseCount = 1;
    qelt::CurrentLimiterSharedVars sharedVars;
    qelt::CurrentLimiterBoost limiter(privateVars, sharedVars);
    auto owned = qelt::test::makeConsumers(3);
    owned[0]->setRequestedPower(0.0f);
    owned[1]->setRequestedPower(-500.0f);
    owned[2]->setRequestedPower(32 * kV);
    for (auto& consumer : owned) {
        consumer->setAvailablePower(1000.0f);
        sharedVars.m_consumers.insert(consumer.get());
    }
    qelt::test::LogCapture log(spdlog::level::debug);
    sharedVars.m_availableCurrent = 12.0f;
    limiter.distributeAvailableCurrent();
    EXPECT_EQ(owned[0]->getAvailablePower(), 0.0f);
    EXPECT_EQ(owned[1]->getAvailablePower(), 0.0f);
    EXPECT_NEAR(owned[2]->getAvailablePower(), 12 * kV, 0.01f);
    EXPECT_TRUE(log.hasMessage("Distributing 12A among 1 demander(s) (3 registered)"));
}

// Eco-ignoring consumers are filled from the maximum allowed current first; the others share what is
// left of it, never more than the Eco current.
TEST(DistributionTest, EcoBypass)
{
    struct Case {
        char const* rule;
        float maxA;
        float ecoA;
        float bypassGrantA;
        float otherGrantA;
    };
    Case const cases[] = {
        {"the other gets the Eco current", 32.0f, 8.0f, 16.0f, 8.0f},
        {"the other gets what the maximum leaves", 20.0f, 10.0f, 16.0f, 0.0f}, // 4 A left: below 6 A
        {"left over above the Eco current", 40.0f, 7.0f, 16.0f, 7.0f},
        {"a negative Eco current counts as 0", 32.0f, -5.0f, 16.0f, 0.0f},
    };
    for (Case const& c : cases) {
        auto owned = qelt::test::makeConsumers(2);
        owned[0]->setIgnoreEco(true);
        owned[0]->setRequestedPower(16 * kV);
        owned[1]->setRequestedPower(32 * kV);
        qelt::distributeEcoBypass(pointers(owned), c.maxA, c.ecoA, kSinglePhase);
        EXPECT_NEAR(owned[0]->getAvailablePower(), c.bypassGrantA * kV, 0.01f) << c.rule;
        EXPECT_NEAR(owned[1]->getAvailablePower(), c.otherGrantA * kV, 0.01f) << c.rule;
    }

    // Through an Eco limiter's distribution: the bypass applies only when someone ignores Eco.
    qelt::CurrentLimiterPrivateVars privateVars;
    privateVars.m_phaseCount = 1;
    privateVars.m_mainCBIMax = 40.0f;
    privateVars.m_chrgCBIMax = 32.0f;
    qelt::CurrentLimiterSharedVars sharedVars;
    qelt::CurrentLimiterEco eco(privateVars, sharedVars);
    auto owned = qelt::test::makeConsumers(2);
    owned[0]->setRequestedPower(16 * kV);
    owned[1]->setRequestedPower(16 * kV);
    for (auto& consumer : owned) {
        sharedVars.m_consumers.insert(consumer.get());
    }
    sharedVars.m_availableCurrent = 6.0f;
    eco.distributeAvailableCurrent();
    float const plain = owned[0]->getAvailablePower() + owned[1]->getAvailablePower();
    EXPECT_NEAR(plain, 6 * kV, 0.01f);
    owned[1]->setIgnoreEco(true);
    eco.distributeAvailableCurrent();
    EXPECT_NEAR(owned[1]->getAvailablePower(), 16 * kV, 0.01f);
    EXPECT_NEAR(owned[0]->getAvailablePower(), 6 * kV, 0.01f);
}

// The maximum allowed current is the smallest of both breakers and the user, external and OCPP limits;
// the connector limit is not part of it. The grid-following strategies keep 3 A below the main breaker.
TEST(DistributionTest, MaximumAllowedCurrentAndMainBreakerBuffer)
{
    qelt::CurrentLimiterPrivateVars privateVars;
    qelt::CurrentLimiterSharedVars sharedVars;
    qelt::CurrentLimiterBoost limiter(privateVars, sharedVars);
    EXPECT_EQ(limiter.getMaxAllowedCurrent(), qelt::kNoCurrentLimitA); // all limits "none"
    privateVars.m_mainCBIMax = 63.0f;
    privateVars.m_chrgCBIMax = 32.0f;
    privateVars.m_userILimit = 25.0f;
    privateVars.m_externILimit = 20.0f;
    privateVars.m_ocppILimit = 10.0f;
    privateVars.m_connectorILimit = 6.0f;
    EXPECT_EQ(limiter.getMaxAllowedCurrent(), 10.0f);
    privateVars.m_ocppILimit = qelt::kNoCurrentLimitA;
    EXPECT_EQ(limiter.getMaxAllowedCurrent(), 20.0f);

    EXPECT_EQ(limiter._getMainCBIMax(), 60.0f);
    privateVars.m_mainCBIMax = 3.0f;
    EXPECT_EQ(limiter._getMainCBIMax(), 0.0f);
    privateVars.m_mainCBIMax = 2.5f;
    EXPECT_EQ(limiter._getMainCBIMax(), 0.0f);
}

// A requested power that is not a number must never reach the distribution.
TEST(ConsumerTest, NonFiniteRequestIsStoredAsNoDemand)
{
    CurrentConsumerBase consumer;
    qelt::test::LogCapture log;
    consumer.setRequestedPower(std::nanf(""));
    EXPECT_EQ(consumer.getRequestedPower(), 0.0f);
    consumer.setRequestedPower(INFINITY);
    EXPECT_EQ(consumer.getRequestedPower(), 0.0f);
    EXPECT_EQ(log.count("refused"), 2u);
    consumer.setPhaseCount(7);
    EXPECT_EQ(consumer.getPhaseCount(), 3u);
}

} // namespace
