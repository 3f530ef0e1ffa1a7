#include "qelt/metrics/session_metric_sampler.h"
#include "qelt/metrics/spool_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qelt::metrics::MetricSample;
using qelt::metrics::SessionMetricSampler;
using qelt::metrics::SpoolFaultE;
using qelt::metrics::SpoolStepE;

std::string readFile(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(fs::path const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

stl::String text(fs::path const& path)
{
    return stl::String(path.string().c_str());
}

// Every spooled field set, no grid, no state of charge.
MetricSample sampleA()
{
    MetricSample s;
    s.t = 12;
    s.energy_wh = 1.5f;
    s.power_w = 3680.0f;
    s.strategy = 2;
    s.req_w = 3680.0f;
    s.avail_w = 4600.0f;
    s.v_l1 = 230.0f;
    s.v_l2 = 231.0f;
    s.v_l3 = 229.0f;
    s.a_l1 = 16.0f;
    s.a_l2 = 0.0f;
    s.a_l3 = 0.25f;
    s.t_in = 35.5f;
    s.t_amb = 21.25f;
    return s;
}

// With grid and state of charge, and fields that no spool line carries.
MetricSample sampleB()
{
    MetricSample s = sampleA();
    s.t = 13;
    s.energy_wh = 0.1f;
    s.has_grid = true;
    s.grid_w = -1500.5f;
    s.grid_wh = 123456.0f;
    s.has_soc = true;
    s.soc = 80.0f;
    s.grid_a_l1 = -6.5f;
    s.grid_v_l1 = 232.0f;
    s.vehicle_state = 3;
    s.charging_state = 2;
    s.cap_a = 32.0f;
    s.active_n = 2;
    s.has_grp = true;
    s.grp_limit_w = 22000.0f;
    return s;
}

MetricSample sampleAt(uint32_t t)
{
    MetricSample s = sampleA();
    s.t = t;
    s.power_w = float(t);
    return s;
}

std::vector<uint32_t> timesOf(std::vector<MetricSample> const& samples)
{
    std::vector<uint32_t> times;
    for (MetricSample const& s : samples) {
        times.push_back(s.t);
    }
    return times;
}

// The lines a spool holding `samples` has, written through the sampler's own append path.
std::string spoolTextOf(std::vector<uint32_t> const& times)
{
    std::string textOut;
    for (uint32_t t : times) {
        textOut += SessionMetricSampler::toJson(sampleAt(t)).dump() + "\n";
    }
    return textOut;
}

// A scratch working directory for each case, since spool names are relative to it.
class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qelt-spool-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_oldCwd = fs::current_path();
        fs::current_path(m_dir);
    }
    void TearDown() override
    {
        qelt::metrics::setSpoolFaultHook(nullptr);
        fs::current_path(m_oldCwd);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // A sampler whose session spools into `name` with the samples at these times.
    void fill(SessionMetricSampler& sampler, fs::path const& name, std::vector<uint32_t> const& times)
    {
        sampler.startSession(12, 0, text(name));
        for (uint32_t t : times) {
            ASSERT_TRUE(sampler.offerSample(sampleAt(t), t * 1000ull, true));
        }
    }

    fs::path m_dir;
    fs::path m_oldCwd;
};

// A spool line is the sample's object, compact, keys ascending, floats widened to double, "\n".
TEST_F(SpoolTest, AppendWritesOneCompactLinePerSample)
{
    SessionMetricSampler sampler;
    sampler.m_spoolPath = "s.jsonl";
    sampler.appendSpool(sampleA());
    sampler.appendSpool(sampleB());
    EXPECT_EQ(readFile("s.jsonl"),
              "{\"a1\":16.0,\"a2\":0.0,\"a3\":0.25,\"av\":4600.0,\"e\":1.5,\"p\":3680.0,\"rq\":3680.0,\"s\":2,"
              "\"t\":12,\"ta\":21.25,\"ti\":35.5,\"v1\":230.0,\"v2\":231.0,\"v3\":229.0}\n"
              "{\"a1\":16.0,\"a2\":0.0,\"a3\":0.25,\"av\":4600.0,\"e\":0.10000000149011612,\"gw\":-1500.5,"
              "\"gwh\":123456.0,\"p\":3680.0,\"rq\":3680.0,\"s\":2,\"soc\":80.0,\"t\":13,\"ta\":21.25,\"ti\":35.5,"
              "\"v1\":230.0,\"v2\":231.0,\"v3\":229.0}\n");
}

// A session spools into "metrics_spool_<row id>.jsonl", created empty at the start (an old file of
// that name is truncated), and every kept sample is appended and reads back the same.
TEST_F(SpoolTest, SessionSpoolReadsBackItsSamples)
{
    stl::String const path = SessionMetricSampler::spoolPathFor(42);
    EXPECT_STREQ(path.c_str(), "metrics_spool_42.jsonl");
    writeFile("metrics_spool_42.jsonl", "{\"t\":999}\n");

    SessionMetricSampler sampler;
    sampler.startSession(42, 1000000, path);
    EXPECT_TRUE(fs::exists("metrics_spool_42.jsonl"));
    EXPECT_EQ(fs::file_size("metrics_spool_42.jsonl"), 0u);

    ASSERT_TRUE(sampler.offerSample(sampleA(), 1012000, false));
    // Same power and strategy 1 s later: spooled only because dense sampling keeps every update.
    ASSERT_TRUE(sampler.offerSample(sampleB(), 1013000, true));
    ASSERT_EQ(sampler.m_samples.size(), 2u);
    EXPECT_EQ(readFile("metrics_spool_42.jsonl"), SessionMetricSampler::toJson(sampleA()).dump() + "\n" +
                                                      SessionMetricSampler::toJson(sampleB()).dump() + "\n");

    SessionMetricSampler restored;
    restored.loadSpool(path, 1000000);
    ASSERT_EQ(restored.m_samples.size(), sampler.m_samples.size());
    for (std::size_t i = 0; i < restored.m_samples.size(); ++i) {
        EXPECT_EQ(SessionMetricSampler::toJson(restored.m_samples[i]), SessionMetricSampler::toJson(sampler.m_samples[i]));
    }
}

// Reading a spool line back gives every spooled field and the two flags; the fields no line
// carries (grid currents and voltages, states, limits, group) come back as 0.
TEST_F(SpoolTest, LineRoundTripKeepsSpooledFieldsOnly)
{
    MetricSample const b = sampleB();
    MetricSample const r = SessionMetricSampler::fromJson(SessionMetricSampler::toJson(b));
    EXPECT_EQ(r.t, b.t);
    EXPECT_EQ(r.energy_wh, b.energy_wh);
    EXPECT_EQ(r.power_w, b.power_w);
    EXPECT_EQ(r.strategy, b.strategy);
    EXPECT_EQ(r.req_w, b.req_w);
    EXPECT_EQ(r.avail_w, b.avail_w);
    EXPECT_TRUE(r.has_grid);
    EXPECT_EQ(r.grid_w, b.grid_w);
    EXPECT_EQ(r.grid_wh, b.grid_wh);
    EXPECT_EQ(r.v_l1, b.v_l1);
    EXPECT_EQ(r.v_l2, b.v_l2);
    EXPECT_EQ(r.v_l3, b.v_l3);
    EXPECT_EQ(r.a_l1, b.a_l1);
    EXPECT_EQ(r.a_l2, b.a_l2);
    EXPECT_EQ(r.a_l3, b.a_l3);
    EXPECT_TRUE(r.has_soc);
    EXPECT_EQ(r.soc, b.soc);
    EXPECT_EQ(r.t_in, b.t_in);
    EXPECT_EQ(r.t_amb, b.t_amb);
    EXPECT_EQ(r.grid_a_l1, 0.0f);
    EXPECT_EQ(r.grid_v_l1, 0.0f);
    EXPECT_EQ(r.vehicle_state, 0);
    EXPECT_EQ(r.charging_state, 0);
    EXPECT_EQ(r.cap_a, 0.0f);
    EXPECT_EQ(r.active_n, 0);
    EXPECT_FALSE(r.has_grp);
    EXPECT_EQ(r.grp_limit_w, 0.0f);
}

// loadSpool skips empty lines, lines cut short, lines that are not objects and lines with a
// wrong-typed value; a line without "gw" has no grid values, one with "gw" but no "gwh" has grid
// energy 0; missing keys read as 0.
TEST_F(SpoolTest, LoadSkipsUnusableLines)
{
    writeFile("metrics_spool_5.jsonl",
              "{\"t\":1,\"p\":100.0,\"s\":1}\n"
              "\n"
              "[1,2,3]\n"
              "42\n"
              "\"text\"\n"
              "not json at all\n"
              "{\"t\":\"2\",\"p\":200.0}\n"
              "{\"t\":3,\"p\":\"x\"}\n"
              "{\"t\":4,\"s\":300}\n"
              "{\"t\":-5}\n"
              "{\"t\":4294967296}\n"
              "{\"t\":6,\"gw\":-250.0}\n"
              "{\"t\":7,\"gw\":10.0,\"gwh\":5.5,\"soc\":42.0}\n"
              "{\"t\":8,\"unknown\":\"ignored\"}\n"
              "{\"t\":9,\"p\":900.0,\"e\":9");
    SessionMetricSampler sampler;
    sampler.loadSpool("metrics_spool_5.jsonl", 0);
    ASSERT_EQ(timesOf(sampler.m_samples), (std::vector<uint32_t>{1, 6, 7, 8}));

    MetricSample const& first = sampler.m_samples[0];
    EXPECT_EQ(first.power_w, 100.0f);
    EXPECT_EQ(first.strategy, 1);
    EXPECT_EQ(first.energy_wh, 0.0f);
    EXPECT_FALSE(first.has_grid);
    EXPECT_FALSE(first.has_soc);

    EXPECT_TRUE(sampler.m_samples[1].has_grid);
    EXPECT_EQ(sampler.m_samples[1].grid_w, -250.0f);
    EXPECT_EQ(sampler.m_samples[1].grid_wh, 0.0f);

    EXPECT_TRUE(sampler.m_samples[2].has_grid);
    EXPECT_EQ(sampler.m_samples[2].grid_wh, 5.5f);
    EXPECT_TRUE(sampler.m_samples[2].has_soc);
    EXPECT_EQ(sampler.m_samples[2].soc, 42.0f);

    EXPECT_FALSE(sampler.m_samples[3].has_grid);
}

// A NaN is written as null; that line still loads (as NaN) rather than being thrown away.
TEST_F(SpoolTest, NanValueSurvivesTheSpool)
{
    SessionMetricSampler sampler;
    sampler.m_spoolPath = "nan.jsonl";
    MetricSample s = sampleA();
    s.t_in = std::nanf("");
    sampler.appendSpool(s);
    EXPECT_NE(readFile("nan.jsonl").find("\"ti\":null"), std::string::npos);

    SessionMetricSampler loaded;
    loaded.loadSpool("nan.jsonl", 0);
    ASSERT_EQ(loaded.m_samples.size(), 1u);
    EXPECT_TRUE(std::isnan(loaded.m_samples[0].t_in));
    EXPECT_EQ(loaded.m_samples[0].power_w, 3680.0f);
}

// Loading restores the last sample, taken at start + its t * 1000 (t 120: S + 120000 ms, and
// 120000 with start 0 as crash recovery passes), leaves the sampler inactive and the file as it was.
TEST_F(SpoolTest, LoadRestoresLastSampleTime)
{
    std::string const spool = "{\"t\":0,\"p\":10.0}\n{\"t\":60,\"p\":20.0}\n{\"t\":120,\"p\":30.0}\n";
    writeFile("metrics_spool_9.jsonl", spool);
    struct Case {
        uint64_t startMs;
        uint64_t lastMs;
    };
    for (Case const& c : {Case{1773043503000ull, 1773043623000ull}, Case{0, 120000}}) {
        SessionMetricSampler sampler;
        sampler.m_active = true;
        sampler.loadSpool("metrics_spool_9.jsonl", c.startMs);
        EXPECT_STREQ(sampler.m_spoolPath.c_str(), "metrics_spool_9.jsonl");
        EXPECT_EQ(sampler.m_startMs, c.startMs);
        EXPECT_EQ(sampler.m_samples.size(), 3u);
        EXPECT_TRUE(sampler.m_hasLastSample);
        EXPECT_EQ(sampler.m_lastSample.t, 120u);
        EXPECT_EQ(sampler.m_lastSample.power_w, 30.0f);
        EXPECT_EQ(sampler.m_lastSampleMs, c.lastMs);
        EXPECT_FALSE(sampler.m_active);
    }
    EXPECT_EQ(readFile("metrics_spool_9.jsonl"), spool);
}

// A missing spool or one without a usable line gives no samples and no last sample.
TEST_F(SpoolTest, LoadOfMissingOrEmptySpoolGivesNothing)
{
    writeFile("empty.jsonl", "");
    writeFile("junk.jsonl", "\n\n{broken\n");
    for (char const* name : {"missing.jsonl", "empty.jsonl", "junk.jsonl"}) {
        SCOPED_TRACE(name);
        SessionMetricSampler sampler;
        sampler.m_samples.push_back(sampleA());
        sampler.m_hasLastSample = true;
        sampler.m_active = true;
        sampler.loadSpool(name, 5000);
        EXPECT_TRUE(sampler.m_samples.empty());
        EXPECT_FALSE(sampler.m_hasLastSample);
        EXPECT_FALSE(sampler.m_active);
    }
    EXPECT_FALSE(fs::exists("missing.jsonl"));
}

// A restored session continues in the same spool: the rule resumes from the restored last sample.
TEST_F(SpoolTest, RestoredSessionAppendsToTheSameSpool)
{
    uint64_t const start = 1773043503000ull;
    writeFile("metrics_spool_3.jsonl", spoolTextOf({0, 60, 120}));
    SessionMetricSampler sampler;
    sampler.loadSpool("metrics_spool_3.jsonl", start);
    sampler.m_recordId = 3;
    sampler.m_active = true;

    MetricSample steady = sampleAt(130);
    steady.power_w = 120.0f; // the power of the restored last sample
    EXPECT_FALSE(sampler.offerSample(steady, start + 130000, false)); // 10 s after it
    steady.t = 150;
    EXPECT_TRUE(sampler.offerSample(steady, start + 150000, false)); // 30 s after it

    SessionMetricSampler reread;
    reread.loadSpool("metrics_spool_3.jsonl", start);
    EXPECT_EQ(timesOf(reread.m_samples), (std::vector<uint32_t>{0, 60, 120, 150}));
}

// An append after a line cut short by a crash starts on a line of its own, so it is not lost too.
TEST_F(SpoolTest, AppendAfterTornLineStaysReadable)
{
    writeFile("metrics_spool_4.jsonl", spoolTextOf({0}) + "{\"t\":10,\"p\":3");
    SessionMetricSampler sampler;
    sampler.loadSpool("metrics_spool_4.jsonl", 0);
    ASSERT_EQ(sampler.m_samples.size(), 1u);
    sampler.m_active = true;
    ASSERT_TRUE(sampler.offerSample(sampleAt(40), 40000, false));

    SessionMetricSampler reread;
    reread.loadSpool("metrics_spool_4.jsonl", 0);
    EXPECT_EQ(timesOf(reread.m_samples), (std::vector<uint32_t>{0, 40}));
}

// With an empty spool path samples stay in memory and no file is written.
TEST_F(SpoolTest, EmptySpoolPathWritesNoFile)
{
    SessionMetricSampler sampler;
    sampler.startSession(1, 0, stl::String());
    for (uint32_t t = 0; t < 10; ++t) {
        ASSERT_TRUE(sampler.offerSample(sampleAt(t), t * 1000ull, true));
    }
    sampler.m_maxSamplesDense = 5;
    ASSERT_TRUE(sampler.offerSample(sampleAt(10), 10000, true));
    EXPECT_EQ(timesOf(sampler.m_samples), (std::vector<uint32_t>{0, 1, 3, 5, 7, 9, 10}));
    sampler.removeSpool();
    EXPECT_TRUE(fs::is_empty(m_dir));
}

// A spool that cannot be written does not stop sampling: memory keeps every sample.
TEST_F(SpoolTest, UnwritableSpoolIsSkippedSilently)
{
    SessionMetricSampler sampler;
    sampler.startSession(1, 0, "no-such-dir/metrics_spool_1.jsonl");
    sampler.m_maxSamplesDense = 4;
    for (uint32_t t = 0; t < 6; ++t) {
        ASSERT_TRUE(sampler.offerSample(sampleAt(t), t * 1000ull, true));
    }
    // Thinned at the fifth sample (0,1,2,3,4 -> 0,1,3,4) and again at the sixth (-> 0,1,4,5).
    EXPECT_EQ(timesOf(sampler.m_samples), (std::vector<uint32_t>{0, 1, 4, 5}));
    EXPECT_FALSE(fs::exists("no-such-dir"));
}

// Thinning keeps the first sample, every odd position before the last, and the last:
// 10 -> 0,1,3,5,7,9; 11 -> 0,1,3,5,7,9,10; 2001 -> 1002 samples; up to 2 samples stay as they are.
TEST_F(SpoolTest, ThinKeepsFirstOddPositionsAndLast)
{
    auto thinned = [](uint32_t n) {
        SessionMetricSampler sampler;
        for (uint32_t t = 0; t < n; ++t) {
            sampler.m_samples.push_back(sampleAt(t));
        }
        sampler.thin();
        return timesOf(sampler.m_samples);
    };
    EXPECT_EQ(thinned(10), (std::vector<uint32_t>{0, 1, 3, 5, 7, 9}));
    EXPECT_EQ(thinned(11), (std::vector<uint32_t>{0, 1, 3, 5, 7, 9, 10}));
    EXPECT_EQ(thinned(3), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(thinned(4), (std::vector<uint32_t>{0, 1, 3}));
    EXPECT_EQ(thinned(2), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(thinned(1), (std::vector<uint32_t>{0}));
    EXPECT_EQ(thinned(0), (std::vector<uint32_t>{}));

    std::vector<uint32_t> expected{0};
    for (uint32_t i = 1; i <= 1999; i += 2) {
        expected.push_back(i);
    }
    expected.push_back(2000);
    std::vector<uint32_t> const big = thinned(2001);
    EXPECT_EQ(big.size(), 1002u);
    EXPECT_EQ(big, expected);
}

// Thinning rewrites the spool to exactly the kept samples and leaves no temporary file.
TEST_F(SpoolTest, ThinRewritesTheSpool)
{
    SessionMetricSampler sampler;
    fill(sampler, "metrics_spool_12.jsonl", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    sampler.thin();
    EXPECT_EQ(readFile("metrics_spool_12.jsonl"), spoolTextOf({0, 1, 3, 5, 7, 9}));
    EXPECT_FALSE(fs::exists("metrics_spool_12.jsonl.tmp"));
}

SpoolStepE g_faultStep = SpoolStepE::TempWrite;
SpoolFaultE g_fault = SpoolFaultE::None;

SpoolFaultE injectFault(SpoolStepE step)
{
    return step == g_faultStep ? g_fault : SpoolFaultE::None;
}

// A rewrite that fails or is cut off by a crash before the rename leaves the old spool whole; a
// failure cleans up its temporary file; after the rename the new spool stands.
TEST_F(SpoolTest, InterruptedThinningLeavesTheOldSpoolIntact)
{
    struct Case {
        char const* name;
        SpoolStepE step;
        SpoolFaultE fault;
        bool newSpool; // the rename happened
        bool tempLeft;
    };
    std::vector<Case> const cases = {
        {"fail_temp_write", SpoolStepE::TempWrite, SpoolFaultE::Fail, false, false},
        {"fail_temp_sync", SpoolStepE::TempSync, SpoolFaultE::Fail, false, false},
        {"fail_rename", SpoolStepE::Rename, SpoolFaultE::Fail, false, false},
        {"fail_dir_sync", SpoolStepE::DirectorySync, SpoolFaultE::Fail, true, false},
        {"crash_in_temp_write", SpoolStepE::TempWrite, SpoolFaultE::Crash, false, true},
        {"crash_before_sync", SpoolStepE::TempSync, SpoolFaultE::Crash, false, true},
        {"crash_before_rename", SpoolStepE::Rename, SpoolFaultE::Crash, false, true},
        {"crash_before_dir_sync", SpoolStepE::DirectorySync, SpoolFaultE::Crash, true, false},
    };
    std::vector<uint32_t> const all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<uint32_t> const thinnedTimes{0, 1, 3, 5, 7, 9, 10};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const name = std::string("metrics_spool_") + c.name + ".jsonl";
        SessionMetricSampler sampler;
        fill(sampler, name, all);
        std::string const before = readFile(name);
        ASSERT_EQ(before, spoolTextOf(all));

        g_faultStep = c.step;
        g_fault = c.fault;
        qelt::metrics::setSpoolFaultHook(&injectFault);
        sampler.thin();
        qelt::metrics::setSpoolFaultHook(nullptr);

        EXPECT_EQ(timesOf(sampler.m_samples), thinnedTimes);
        EXPECT_EQ(readFile(name), c.newSpool ? spoolTextOf(thinnedTimes) : before);
        EXPECT_EQ(fs::exists(name + ".tmp"), c.tempLeft);

        // What a restart finds: the whole old spool or the whole new one, never a mix.
        SessionMetricSampler restarted;
        restarted.loadSpool(text(name), 0);
        EXPECT_EQ(timesOf(restarted.m_samples), c.newSpool ? thinnedTimes : all);
    }
}

// A failed thinning rewrite loses no sample on disk: later appends go after the old, full spool.
TEST_F(SpoolTest, AppendsAfterFailedRewriteKeepEverySample)
{
    SessionMetricSampler sampler;
    fill(sampler, "metrics_spool_7.jsonl", {0, 1, 2, 3, 4});
    g_faultStep = SpoolStepE::Rename;
    g_fault = SpoolFaultE::Fail;
    qelt::metrics::setSpoolFaultHook(&injectFault);
    sampler.thin();
    qelt::metrics::setSpoolFaultHook(nullptr);
    ASSERT_TRUE(sampler.offerSample(sampleAt(5), 5000, true));

    EXPECT_EQ(timesOf(sampler.m_samples), (std::vector<uint32_t>{0, 1, 3, 4, 5}));
    SessionMetricSampler reread;
    reread.loadSpool("metrics_spool_7.jsonl", 0);
    EXPECT_EQ(timesOf(reread.m_samples), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

// A ".tmp" left by a crash is never read as the spool; the next rewrite replaces it and is renamed.
TEST_F(SpoolTest, StaleTempFileIsIgnoredAndReplaced)
{
    SessionMetricSampler sampler;
    fill(sampler, "metrics_spool_8.jsonl", {0, 1, 2, 3});
    writeFile("metrics_spool_8.jsonl.tmp", spoolTextOf({100, 101}) + "{\"t\":10");

    SessionMetricSampler restarted;
    restarted.loadSpool("metrics_spool_8.jsonl", 0);
    EXPECT_EQ(timesOf(restarted.m_samples), (std::vector<uint32_t>{0, 1, 2, 3}));

    sampler.thin();
    EXPECT_EQ(readFile("metrics_spool_8.jsonl"), spoolTextOf({0, 1, 3}));
    EXPECT_FALSE(fs::exists("metrics_spool_8.jsonl.tmp"));
}

// Building a blob leaves the spool in place; only removeSpool deletes it, with a stale ".tmp".
TEST_F(SpoolTest, SpoolIsRemovedOnlyWhenAsked)
{
    SessionMetricSampler sampler;
    fill(sampler, "metrics_spool_21.jsonl", {0, 1, 2});
    writeFile("metrics_spool_21.jsonl.tmp", "{\"t\":1");

    stl::String blob;
    ASSERT_EQ(sampler.buildBlob(qelt::metrics::BlobMeta{}, blob), stl::ErrorE::Ok);
    EXPECT_FALSE(blob.empty());
    EXPECT_EQ(readFile("metrics_spool_21.jsonl"), spoolTextOf({0, 1, 2}));

    sampler.endSession();
    EXPECT_TRUE(fs::exists("metrics_spool_21.jsonl"));

    sampler.removeSpool();
    EXPECT_FALSE(fs::exists("metrics_spool_21.jsonl"));
    EXPECT_FALSE(fs::exists("metrics_spool_21.jsonl.tmp"));
    // Removing again, or a path that never existed, is no error.
    sampler.removeSpool();
    SessionMetricSampler::removeSpoolFile("metrics_spool_99.jsonl");
    SessionMetricSampler::removeSpoolFile(stl::String());
    EXPECT_TRUE(fs::is_empty(m_dir));
}

// The syncs of a spool, each with the session time of the sample being offered [ms].
struct SyncStep {
    SpoolStepE step;
    uint64_t atMs;
    bool operator==(SyncStep const& other) const { return step == other.step && atMs == other.atMs; }
};
std::vector<SyncStep> g_syncs;
uint64_t g_nowMs = 0;

SpoolFaultE recordSync(SpoolStepE step)
{
    if (step == SpoolStepE::AppendSync || step == SpoolStepE::EntrySync) {
        g_syncs.push_back(SyncStep{step, g_nowMs});
    }
    return SpoolFaultE::None;
}

// A power cut takes back at most the last minute of a spool, as of the session's history row: the
// first line syncs with the spool's folder entry (a new file is otherwise lost whole), later lines
// once the last sync is a minute old, never more often, and the end of the session syncs what is
// left.
TEST_F(SpoolTest, SpoolSyncedWithinTheRowsWindow)
{
    qelt::metrics::setSpoolFaultHook(&recordSync);
    SessionMetricSampler sampler;
    sampler.startSession(21, 0, "metrics_spool_21.jsonl");
    for (uint32_t t = 0; t <= 330; t += 10) {
        g_nowMs = t * 1000ull;
        ASSERT_TRUE(sampler.offerSample(sampleAt(t), g_nowMs, true));
    }
    g_nowMs = 335000;
    sampler.endSession();
    qelt::metrics::setSpoolFaultHook(nullptr);

    std::vector<SyncStep> expected = {{SpoolStepE::AppendSync, 0}, {SpoolStepE::EntrySync, 0}};
    for (uint64_t minute = 1; minute <= 5; ++minute) {
        expected.push_back({SpoolStepE::AppendSync, minute * 60000});
    }
    expected.push_back({SpoolStepE::AppendSync, 335000}); // the lines of 310 s to 330 s
    ASSERT_EQ(g_syncs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(g_syncs[i] == expected[i]) << i << ": step " << static_cast<uint32_t>(g_syncs[i].step) << " at "
                                               << g_syncs[i].atMs;
    }
    std::vector<uint32_t> times;
    for (uint32_t t = 0; t <= 330; t += 10) {
        times.push_back(t);
    }
    EXPECT_EQ(readFile("metrics_spool_21.jsonl"), spoolTextOf(times));
}

} // namespace
