// Transactions made while the central system is away survive a SIGKILL of the process and reach
// the central system exactly once, in order, with the ids it gave.
//
// The station runs in a child process: this test program started again with only the driver
// case selected and a script of steps in QELT_OCPP16_DRIVER. The child reports each finished
// step as a JSON line in a progress file.

#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ocpp/chargepoint/transaction_store.h"
#include "ocpp16_test_support.h"

extern char** environ;

using namespace ocpp16test;
using qelt::test::CentralSystem;

namespace {

char const* const kDriverEnv = "QELT_OCPP16_DRIVER";

void appendLine(std::string const& path, nlohmann::json const& line)
{
    std::ofstream out(path, std::ios::app);
    out << line.dump() << "\n";
}

std::vector<nlohmann::json> readLines(std::string const& path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_discarded()) {
            lines.push_back(j);
        }
    }
    return lines;
}

MeterValue energyReading(unsigned int wh)
{
    MeterValue mv;
    mv.timestamp = ocpp::types::DateTime::now();
    SampledValue v;
    v.value = std::to_string(wh);
    v.measurand = Measurand::EnergyActiveImportRegister;
    v.unit = UnitOfMeasure::Wh;
    v.context = ReadingContext::SamplePeriodic;
    mv.sampledValue.push_back(v);
    return mv;
}

// The station side: runs the steps of the script, then waits to be killed.
void runDriver(nlohmann::json const& script)
{
    std::string const progress = script["progress"];
    std::string const db = script["db"];
    TestConfig config(script["url"], db);
    RecordingHandler handler;
    auto cp = ocpp::chargepoint::IChargePoint::create(config, config, handler);
    ASSERT_NE(cp, nullptr);
    ASSERT_TRUE(cp->start());
    for (auto const& step : script["steps"]) {
        std::string const op = step["op"];
        nlohmann::json done = {{"op", op}};
        unsigned int const connector = step.value("connector", 0u);
        if (step.contains("energy")) {
            handler.setEnergy(connector, step["energy"].get<unsigned int>());
        }
        if (op == "start") {
            int id = 0;
            done["status"] = toString(cp->startTransaction(connector, step["idTag"], id));
            done["id"] = id;
        } else if (op == "meter") {
            done["ok"] = cp->sendMeterValues(connector, {energyReading(step["energy"].get<unsigned int>())});
        } else if (op == "stop") {
            done["ok"] = cp->stopTransaction(connector, step["idTag"], Reason::Local);
        } else if (op == "resume") {
            int id = 0;
            std::string idTag;
            done["found"] = cp->getActiveTransaction(connector, id, idTag);
            done["id"] = id;
            done["idTag"] = idTag;
        } else if (op == "drained") {
            // A second connection to the stack's database sees what the stack committed.
            ocpp::chargepoint::TransactionStore view;
            ASSERT_EQ(view.open(db), stl::ErrorE::Ok);
            while (view.queueSize() > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (op == "waitFile") {
            while (access(step["path"].get<std::string>().c_str(), F_OK) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (op == "session") {
            while (handler.events("connectionStateChanged").empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else if (op == "mark") {
            done["name"] = step["name"];
        }
        appendLine(progress, done);
    }
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

class Ocpp16Offline : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELT_REQUIRE_CENTRAL_SYSTEM();
        m_dir = makeScratchDir();
        ASSERT_FALSE(m_dir.empty());
        m_progress = m_dir + "/progress.jsonl";
    }
    void TearDown() override
    {
        killChild();
        removeScratchDir(m_dir);
    }

    void spawnChild(nlohmann::json steps)
    {
        nlohmann::json const script = {
            {"url", m_cs.url()}, {"db", m_dir + "/ocpp/ocpp16.db"}, {"progress", m_progress}, {"steps", steps}};
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind(std::string(kDriverEnv) + "=", 0) != 0) {
                env.push_back(*e);
            }
        }
        env.push_back(std::string(kDriverEnv) + "=" + script.dump());
        std::vector<char*> envp;
        for (auto& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe";
        std::string filter = "--gtest_filter=Ocpp16ChildDriver.Run";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        ASSERT_EQ(posix_spawn(&m_child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    }

    void killChild()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            int status = 0;
            waitpid(m_child, &status, 0);
            m_child = -1;
        }
    }

    // Waits until the child reported a "mark" step named `name`.
    bool waitMark(std::string const& name)
    {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            for (auto const& line : readLines(m_progress)) {
                if (line["op"] == "mark" && line["name"] == name) {
                    return true;
                }
            }
            int status = 0;
            if (m_child > 0 && waitpid(m_child, &status, WNOHANG) == m_child) {
                m_child = -1;
                ADD_FAILURE() << "the station process ended before \"" << name << "\" (status " << status << ")";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Transaction messages at the central system, in arrival order, with the id each one carries
    // (a StartTransaction: the id its answer gave) and its register: "S:tag:id:meterStart",
    // "M:id:value", "P:id:meterStop".
    static std::vector<std::string> transactionSequence(Log const& log)
    {
        std::vector<std::string> sequence;
        for (auto const& entry : log) {
            if (entry.value("dir", "") != "in" || !entry["message"].is_array() || entry["message"][0] != 2) {
                continue;
            }
            std::string const action = entry["message"][2];
            auto const& payload = entry["message"][3];
            if (action == "StartTransaction") {
                auto const answer = CentralSystem::answerTo(log, entry["message"][1], "out");
                EXPECT_FALSE(answer.is_null());
                int const id = answer.is_null() ? 0 : answer["message"][2]["transactionId"].get<int>();
                sequence.push_back("S:" + payload["idTag"].get<std::string>() + ":" + std::to_string(id) + ":" +
                                   std::to_string(payload["meterStart"].get<int>()));
            } else if (action == "MeterValues") {
                sequence.push_back("M:" + std::to_string(payload["transactionId"].get<int>()) + ":" +
                                   payload["meterValue"][0]["sampledValue"][0]["value"].get<std::string>());
            } else if (action == "StopTransaction") {
                sequence.push_back("P:" + std::to_string(payload["transactionId"].get<int>()) + ":" +
                                   std::to_string(payload["meterStop"].get<int>()));
            }
        }
        return sequence;
    }

    std::string m_dir;
    std::string m_progress;
    CentralSystem m_cs;
    pid_t m_child = -1;
};

} // namespace

// The child side of the offline tests; skipped when run on its own.
TEST(Ocpp16ChildDriver, Run)
{
    char const* script = std::getenv(kDriverEnv);
    if (script == nullptr) {
        GTEST_SKIP() << "runs only as the station process of the OCPP 1.6 offline tests";
    }
    runDriver(nlohmann::json::parse(script));
}

// One transaction is delivered while the central system is up (and must not come again after a
// restart); with the central system away a second is started, the process is killed with
// SIGKILL, started again, takes the open transaction over, stops it and makes a third; when the
// central system is back every StartTransaction, MeterValues and StopTransaction arrives exactly
// once, in the order they were made, and the later messages carry the id the central system
// gave to their StartTransaction.
TEST_F(Ocpp16Offline, TransactionsSurviveKillAndArriveOnce)
{
    CentralSystem::Options options;
    options.scenario = {{"transactionIdStart", 500}};
    ASSERT_TRUE(m_cs.start(options));
    std::string const away = m_dir + "/cs-away";

    spawnChild({{{"op", "session"}},
                {{"op", "start"}, {"connector", 1}, {"idTag", "TAG1"}, {"energy", 1000}},
                {{"op", "meter"}, {"connector", 1}, {"energy", 1500}},
                {{"op", "stop"}, {"connector", 1}, {"idTag", "TAG1"}, {"energy", 2000}},
                {{"op", "drained"}},
                {{"op", "mark"}, {"name", "online-done"}},
                {{"op", "waitFile"}, {"path", away}},
                {{"op", "start"}, {"connector", 2}, {"idTag", "TAG2"}, {"energy", 5000}},
                {{"op", "meter"}, {"connector", 2}, {"energy", 5500}},
                {{"op", "mark"}, {"name", "killed-here"}}});
    ASSERT_TRUE(waitMark("online-done"));
    ASSERT_TRUE(m_cs.goAway());
    appendLine(away, nlohmann::json::object());
    ASSERT_TRUE(waitMark("killed-here"));
    killChild();

    spawnChild({{{"op", "resume"}, {"connector", 2}},
                {{"op", "meter"}, {"connector", 2}, {"energy", 6000}},
                {{"op", "stop"}, {"connector", 2}, {"idTag", "TAG2"}, {"energy", 6500}},
                {{"op", "start"}, {"connector", 1}, {"idTag", "TAG3"}, {"energy", 2000}},
                {{"op", "meter"}, {"connector", 1}, {"energy", 2100}},
                {{"op", "stop"}, {"connector", 1}, {"idTag", "TAG3"}, {"energy", 2200}},
                {{"op", "mark"}, {"name", "offline-done"}},
                {{"op", "drained"}},
                {{"op", "mark"}, {"name", "all-sent"}}});
    ASSERT_TRUE(waitMark("offline-done"));
    ASSERT_TRUE(m_cs.comeBack());
    // Once the stack's queue is empty nothing more can be sent, so the log below is complete.
    ASSERT_TRUE(waitMark("all-sent"));
    killChild();

    // The taken-over transaction was the open one, under its provisional id.
    auto const progress = readLines(m_progress);
    nlohmann::json resume;
    std::vector<nlohmann::json> starts;
    for (auto const& line : progress) {
        if (line["op"] == "resume") {
            resume = line;
        }
        if (line["op"] == "start") {
            starts.push_back(line);
        }
    }
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0]["id"], 500); // online: the central system's id at once
    EXPECT_LT(starts[1]["id"].get<int>(), 0);
    EXPECT_LT(starts[2]["id"].get<int>(), 0);
    EXPECT_EQ(resume["found"], true);
    EXPECT_EQ(resume["id"], starts[1]["id"]);
    EXPECT_EQ(resume["idTag"], "TAG2");

    Log const log = m_cs.log();
    std::vector<std::string> const sequence = transactionSequence(log);
    EXPECT_EQ(sequence, (std::vector<std::string>{"S:TAG1:500:1000", "M:500:1500", "P:500:2000", "S:TAG2:501:5000",
                                                  "M:501:5500", "M:501:6000", "P:501:6500", "S:TAG3:502:2000",
                                                  "M:502:2100", "P:502:2200"}));
    EXPECT_TRUE(CentralSystem::events(log, "strictValidationFailure").empty());
}

// The energy register of a transaction never goes backwards for the central system: after a kill
// the point's counter starts again near 0, yet the transaction's values go on from the 5500 Wh
// already reported (40 Wh more gives 5540); a reading of 0 at the stop (the meter already gone)
// still stops at the highest register reported. A new transaction starts from its own reading.
// Within one run a reading below the register (its source silent for a while) holds the register,
// and once the reading is back above it the register follows the reading again, gaining no gap.
TEST_F(Ocpp16Offline, RegisterNeverGoesBackWithinATransaction)
{
    CentralSystem::Options options;
    options.scenario = {{"transactionIdStart", 700}};
    ASSERT_TRUE(m_cs.start(options));
    spawnChild({{{"op", "session"}},
                {{"op", "start"}, {"connector", 1}, {"idTag", "TAG1"}, {"energy", 5000}},
                {{"op", "meter"}, {"connector", 1}, {"energy", 5500}},
                {{"op", "drained"}},
                {{"op", "mark"}, {"name", "killed-here"}}});
    ASSERT_TRUE(waitMark("killed-here"));
    killChild();

    spawnChild({{{"op", "session"}},
                {{"op", "resume"}, {"connector", 1}},
                {{"op", "meter"}, {"connector", 1}, {"energy", 40}},
                {{"op", "stop"}, {"connector", 1}, {"idTag", "TAG1"}, {"energy", 90}},
                {{"op", "start"}, {"connector", 2}, {"idTag", "TAG2"}, {"energy", 100}},
                {{"op", "meter"}, {"connector", 2}, {"energy", 180}},
                {{"op", "stop"}, {"connector", 2}, {"idTag", "TAG2"}, {"energy", 0}},
                {{"op", "start"}, {"connector", 1}, {"idTag", "TAG3"}, {"energy", 1000}},
                {{"op", "meter"}, {"connector", 1}, {"energy", 1100}},
                {{"op", "meter"}, {"connector", 1}, {"energy", 200}},
                {{"op", "meter"}, {"connector", 1}, {"energy", 1150}},
                {{"op", "stop"}, {"connector", 1}, {"idTag", "TAG3"}, {"energy", 1160}},
                {{"op", "drained"}},
                {{"op", "mark"}, {"name", "all-sent"}}});
    ASSERT_TRUE(waitMark("all-sent"));
    killChild();
    EXPECT_EQ(transactionSequence(m_cs.log()),
              (std::vector<std::string>{"S:TAG1:700:5000", "M:700:5500", "M:700:5540", "P:700:5590",
                                        "S:TAG2:701:100", "M:701:180", "P:701:180", "S:TAG3:702:1000",
                                        "M:702:1100", "M:702:1100", "M:702:1150", "P:702:1160"}));
    EXPECT_TRUE(CentralSystem::events(m_cs.log(), "strictValidationFailure").empty());
}
