#include "qelt/metrics/session_metric_sampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stl/time.h"
#include "test_clock.h"

namespace {

using qelt::metrics::MetricSample;
using qelt::metrics::SessionMetricSampler;

uint64_t utcNowMs()
{
    return static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
}

MetricSample sampleOf(float powerW, uint8_t strategy, uint32_t t = 0)
{
    MetricSample sample;
    sample.t = t;
    sample.power_w = powerW;
    sample.strategy = strategy;
    return sample;
}

// A session opened at the test clock's present, with its spool in memory only.
class SamplingRuleTest : public ::testing::Test {
protected:
    void SetUp() override { m_sampler.startSession(7, utcNowMs(), stl::String()); }

    qelt::test::TestClock m_clock;
    SessionMetricSampler m_sampler;
};

// A second charging update is a sample only on a strategy change, a power change of more than
// 200 W, 30 s or more since the last sample, or with dense sampling; a clock that did not move
// forward never makes the time rule fire.
TEST(SamplingRule, SecondUpdateIsKeptOnlyWhenItCarriesNews)
{
    struct Case {
        char const* name;
        int64_t afterSec; // clock step between the two updates [s], negative: the clock went back
        float powerW;     // the first update had 5000 W
        uint8_t strategy; // the first update had 1 (Normal)
        bool dense;
        bool kept;
    };
    std::vector<Case> const cases = {
        {"steady_5s", 5, 5100.0f, 1, false, false},
        {"steady_5s_dense", 5, 5100.0f, 1, true, true},
        {"same_time_dense", 0, 5000.0f, 1, true, true},
        {"step_250_up_1s", 1, 5250.0f, 1, false, true},
        {"step_250_down_1s", 1, 4750.0f, 1, false, true},
        {"exactly_200_up", 1, 5200.0f, 1, false, false},
        {"exactly_200_down", 1, 4800.0f, 1, false, false},
        {"just_over_200", 1, 5200.5f, 1, false, true},
        {"strategy_change_same_time", 0, 5000.0f, 2, false, true},
        {"strategy_change_1s", 1, 5000.0f, 3, false, true},
        {"steady_29s", 29, 5000.0f, 1, false, false},
        {"steady_30s", 30, 5000.0f, 1, false, true},
        {"steady_31s", 31, 5000.0f, 1, false, true},
        {"same_time", 0, 5000.0f, 1, false, false},
        {"clock_back_10s", -10, 5000.0f, 1, false, false},
        {"clock_back_but_power_step", -10, 5300.0f, 1, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qelt::test::TestClock clock;
        SessionMetricSampler sampler;
        sampler.startSession(1, utcNowMs(), stl::String());
        ASSERT_TRUE(sampler.offerSample(sampleOf(5000.0f, 1), utcNowMs(), false));

        clock.setUtc(stl::time::Sec(qelt::test::TestClock::kDefaultUtcSec + c.afterSec));
        bool const kept = sampler.offerSample(sampleOf(c.powerW, c.strategy), utcNowMs(), c.dense);

        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(sampler.m_samples.size(), c.kept ? 2u : 1u);
        EXPECT_EQ(sampler.m_dense, c.dense);
        EXPECT_FLOAT_EQ(sampler.m_lastSample.power_w, c.kept ? c.powerW : 5000.0f);
        uint64_t const secondMs = static_cast<uint64_t>((qelt::test::TestClock::kDefaultUtcSec + c.afterSec) * 1000);
        uint64_t const firstMs = static_cast<uint64_t>(qelt::test::TestClock::kDefaultUtcSec * 1000);
        EXPECT_EQ(sampler.m_lastSampleMs, c.kept ? secondMs : firstMs);
    }
}

// The first update of a session is always a sample.
TEST_F(SamplingRuleTest, FirstUpdateIsAlwaysKept)
{
    EXPECT_TRUE(m_sampler.offerSample(sampleOf(0.0f, 0)));
    EXPECT_TRUE(m_sampler.m_hasLastSample);
    EXPECT_EQ(m_sampler.m_lastSampleMs, utcNowMs());
}

// With steady power, updates every second give one sample per 30 s: at 0, 30, 60 and 90 s of 95 s.
TEST_F(SamplingRuleTest, SteadyPowerGivesOneSampleEvery30Seconds)
{
    uint64_t const startMs = utcNowMs();
    for (int second = 0; second <= 95; ++second) {
        m_sampler.offerSample(sampleOf(7000.0f + float(second % 3) * 50.0f, 1, m_sampler.secondsSinceStart(utcNowMs())));
        m_clock.advance(stl::time::Sec(1));
    }
    ASSERT_EQ(m_sampler.m_samples.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m_sampler.m_samples[i].t, 30 * i);
    }
    EXPECT_EQ(m_sampler.m_lastSampleMs, startMs + 90000);
}

// A sample kept for a power step restarts the 30 s gap from itself.
TEST_F(SamplingRuleTest, PowerStepRestartsTheGap)
{
    uint64_t const startMs = utcNowMs();
    std::vector<uint32_t> keptAt;
    for (uint32_t second = 0; second <= 45; ++second) {
        float const power = second >= 10 ? 3000.0f : 1000.0f; // a 2000 W step at 10 s
        if (m_sampler.offerSample(sampleOf(power, 1, second), startMs + second * 1000ull, false)) {
            keptAt.push_back(second);
        }
    }
    EXPECT_EQ(keptAt, (std::vector<uint32_t>{0, 10, 40}));
}

// The clock overload reads the UTC clock of the process and the station's dense setting (off).
TEST_F(SamplingRuleTest, ClockOverloadFollowsTheTestClock)
{
    ASSERT_TRUE(m_sampler.offerSample(sampleOf(1000.0f, 1)));
    m_clock.advance(stl::time::Sec(29));
    EXPECT_FALSE(m_sampler.offerSample(sampleOf(1000.0f, 1)));
    m_clock.advance(stl::time::Sec(1));
    EXPECT_TRUE(m_sampler.offerSample(sampleOf(1000.0f, 1)));
    EXPECT_FALSE(m_sampler.m_dense);
    EXPECT_EQ(m_sampler.m_lastSampleMs, m_sampler.m_startMs + 30000);
}

// A sampler without an open session samples nothing; after the session ends it samples nothing.
TEST(SamplingRule, InactiveSamplerKeepsNothing)
{
    qelt::test::TestClock clock;
    SessionMetricSampler sampler;
    EXPECT_FALSE(sampler.offerSample(sampleOf(1000.0f, 1), utcNowMs(), true));
    EXPECT_TRUE(sampler.m_samples.empty());

    sampler.startSession(3, utcNowMs(), stl::String());
    EXPECT_TRUE(sampler.offerSample(sampleOf(1000.0f, 1), utcNowMs(), false));
    sampler.endSession();
    EXPECT_FALSE(sampler.m_active);
    EXPECT_FALSE(sampler.m_hasLastSample);
    EXPECT_TRUE(sampler.m_samples.empty());
    EXPECT_FALSE(sampler.offerSample(sampleOf(1000.0f, 1), utcNowMs(), true));
}

// A new session forgets the previous one's samples and last sample, so its first update is kept.
TEST_F(SamplingRuleTest, StartSessionResetsState)
{
    ASSERT_TRUE(m_sampler.offerSample(sampleOf(1000.0f, 1), utcNowMs(), true));
    m_sampler.startSession(8, utcNowMs() + 5000, stl::String());
    EXPECT_EQ(m_sampler.m_recordId, 8u);
    EXPECT_EQ(m_sampler.m_startMs, utcNowMs() + 5000);
    EXPECT_TRUE(m_sampler.m_samples.empty());
    EXPECT_FALSE(m_sampler.m_hasLastSample);
    EXPECT_FALSE(m_sampler.m_dense);
    EXPECT_TRUE(m_sampler.m_active);
    EXPECT_TRUE(m_sampler.offerSample(sampleOf(1000.0f, 1), utcNowMs(), false));
}

// Sample time is whole seconds since the start, truncated; a time before the start is 0.
TEST_F(SamplingRuleTest, SecondsSinceStartTruncates)
{
    uint64_t const start = m_sampler.m_startMs;
    EXPECT_EQ(m_sampler.secondsSinceStart(start), 0u);
    EXPECT_EQ(m_sampler.secondsSinceStart(start + 999), 0u);
    EXPECT_EQ(m_sampler.secondsSinceStart(start + 1000), 1u);
    EXPECT_EQ(m_sampler.secondsSinceStart(start + 120999), 120u);
    EXPECT_EQ(m_sampler.secondsSinceStart(start - 5000), 0u);
}

// Thinning runs when a kept sample makes the count exceed 2000 (normal) or 10000 (dense):
// 2001 samples become 1002, 10001 become 5002.
TEST(SamplingRule, KeptSampleOverTheLimitThins)
{
    struct Case {
        bool dense;
        std::size_t limit;
    };
    for (Case const& c : {Case{false, 2000}, Case{true, 10000}}) {
        SCOPED_TRACE(c.dense ? "dense" : "normal");
        SessionMetricSampler sampler;
        sampler.startSession(1, 0, stl::String());
        uint64_t nowMs = 0;
        for (std::size_t i = 0; i < c.limit; ++i) {
            // Alternating strategies make every update news without dense sampling.
            ASSERT_TRUE(sampler.offerSample(sampleOf(1000.0f, uint8_t(1 + i % 2), uint32_t(i)), nowMs, c.dense));
            nowMs += 1000;
        }
        EXPECT_EQ(sampler.m_samples.size(), c.limit);
        ASSERT_TRUE(sampler.offerSample(sampleOf(1000.0f, uint8_t(1 + c.limit % 2), uint32_t(c.limit)), nowMs, c.dense));
        // n = limit + 1 is odd: first, the limit / 2 odd positions before the last, and the last.
        ASSERT_EQ(sampler.m_samples.size(), c.limit / 2 + 2);
        EXPECT_EQ(sampler.m_samples.front().t, 0u);
        EXPECT_EQ(sampler.m_samples[1].t, 1u);
        EXPECT_EQ(sampler.m_samples[2].t, 3u);
        EXPECT_EQ(sampler.m_samples[sampler.m_samples.size() - 2].t, c.limit - 1);
        EXPECT_EQ(sampler.m_samples.back().t, c.limit);
        EXPECT_EQ(sampler.m_lastSample.t, c.limit);
    }
}

// The dense limit applies only while dense sampling is on: 2001 dense samples are not thinned.
TEST(SamplingRule, DenseSamplingUsesTheDenseLimit)
{
    SessionMetricSampler sampler;
    sampler.startSession(1, 0, stl::String());
    for (uint32_t i = 0; i <= 2000; ++i) {
        sampler.offerSample(sampleOf(1000.0f, 1, i), i * 1000ull, true);
    }
    EXPECT_EQ(sampler.m_samples.size(), 2001u);
}

// Strategies 0 to 3 are recorded as they are; Cooperation (100) and anything from 4 up as Normal.
TEST(MetricSampleHelpers, StrategyAndChargingStateCodes)
{
    EXPECT_EQ(qelt::metrics::sampleStrategy(0), 0);
    EXPECT_EQ(qelt::metrics::sampleStrategy(2), 2);
    EXPECT_EQ(qelt::metrics::sampleStrategy(3), 3);
    EXPECT_EQ(qelt::metrics::sampleStrategy(4), 1);
    EXPECT_EQ(qelt::metrics::sampleStrategy(100), 1);
    EXPECT_EQ(qelt::metrics::chargingStateCode("charging_1f"), 1);
    EXPECT_EQ(qelt::metrics::chargingStateCode("charging_3f"), 2);
    EXPECT_EQ(qelt::metrics::chargingStateCode("charging_dc"), 3);
    EXPECT_EQ(qelt::metrics::chargingStateCode("not_charging"), 0);
    EXPECT_EQ(qelt::metrics::chargingStateCode("CHARGING_1F"), 0);
    EXPECT_EQ(qelt::metrics::chargingStateCode(""), 0);
}

} // namespace
