// The entry of every test program, run by hand with several cases selected: it starts itself once
// per case and sums up. A skipped case is listed apart and never counted as passed; a case whose
// test peer is missing is skipped by hand and fails where the peers are required (the README's
// test command, CI). This program runs itself as that child, with the sample cases below.

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "stl/system.h"
#include "support/peer_requirement.h"

namespace {

// Set by the cases below for the program they start: only then do the sample cases act.
constexpr char kSampleMarker[] = "QELT_TEST_MAIN_SAMPLES";

bool sampleRun()
{
    return std::getenv(kSampleMarker) != nullptr;
}

TEST(TestMainSample, Passes)
{
    SUCCEED();
}

TEST(TestMainSample, Skips)
{
    if (sampleRun()) {
        GTEST_SKIP() << "a sample skip";
    }
}

TEST(TestMainSample, MissesItsPeer)
{
    if (sampleRun()) {
        QELT_MISSING_PEER("tests/peers/node_modules is missing (sample)");
    }
}

struct SelfRun {
    int exitCode = -1;
    std::string out;
};

// This program by hand with `filter`, in an environment that has the sample marker and `env`.
SelfRun runSelf(std::string const& filter, std::string const& env)
{
    // A fresh environment for the peers' switches, whatever the one of this run holds.
    std::string const command = "env -u CI -u QELT_REQUIRE_PEERS -u QELT_TEST_CASE_IN_PROCESS -u GTEST_FILTER " +
        std::string(kSampleMarker) + "=1 " + env + " /proc/" + std::to_string(::getpid()) +
        "/exe --gtest_filter='" + filter + "' 2>&1";
    SelfRun run;
    std::string err;
    int32_t code = -1;
    stl::system::executeWithOutput(command, 60000, run.out, err, code);
    run.exitCode = code;
    return run;
}

// Two cases by hand, one passing and one skipped: one passed, one skipped and named, status 0.
TEST(TestMain, SkippedCaseIsNotCountedAsPassed)
{
    SelfRun const run = runSelf("TestMainSample.Passes:TestMainSample.Skips", "");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test.\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[  SKIPPED ] 1 test, listed below:\n[  SKIPPED ] TestMainSample.Skips\n"),
              std::string::npos)
        << run.out;
}

// A missing peer skips its case by hand and fails it where peers are required.
TEST(TestMain, MissingPeerFailsWhereRequired)
{
    struct Case {
        char const* env;
        int exitCode;
        char const* summary;
    };
    Case const cases[] = {
        {"", 0, "[  SKIPPED ] TestMainSample.MissesItsPeer\n"},
        {"QELT_REQUIRE_PEERS=1", 1, "[  FAILED  ] TestMainSample.MissesItsPeer"},
        {"CI=true", 1, "[  FAILED  ] TestMainSample.MissesItsPeer"},
    };
    for (Case const& c : cases) {
        SelfRun const run = runSelf("TestMainSample.Passes:TestMainSample.MissesItsPeer", c.env);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.env << "\n" << run.out;
        EXPECT_NE(run.out.find(c.summary), std::string::npos) << c.env << "\n" << run.out;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test.\n"), std::string::npos) << c.env << "\n" << run.out;
    }
}

} // namespace
