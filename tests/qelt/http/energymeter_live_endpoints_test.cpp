// The simulated-meter list, its scenario switch and the live measurement view over loopback
// sockets, on the real meter manager with the meter simulator. The test clock stands still, so a
// simulated meter keeps the reading it reported at its start.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/qelt_energymeter_manager.h"
#include "served_api.h"
#include "support/test_clock.h"

namespace {

using nlohmann::json;
using qelt::test::bodyOf;
using qelt::test::CurlResponse;
using qelt::test::ServedApi;

class EnergymeterLiveEndpoints : public ::testing::Test {
protected:
    void SetUp() override { api.start(); }
    void TearDown() override { qelt::EnergymeterManager::instance().stop(); }

    uint32_t add(char const* body) const
    {
        CurlResponse const r = api.post("/energymeter/add", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return bodyOf(r).value("internal_id", 0u);
    }

    json simulated() const
    {
        CurlResponse const r = api.get("/energymeter/simulator/list");
        EXPECT_EQ(r.status, 200);
        return bodyOf(r);
    }

    // The simulated meter's entry once it reports online.
    json onlineEntry(uint32_t id) const
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (json const& m : simulated()) {
                if (m.at("internal_id") == id && m.at("connection_state") == "online") {
                    return m;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "meter " << id << " never online";
        return json();
    }

    CurlResponse action(json const& body) const { return api.post("/energymeter/simulator/action", body); }

    qelt::test::TestClock clock;
    ServedApi api;
};

// Without meters both views are empty (the list a bare array).
TEST_F(EnergymeterLiveEndpoints, EmptyViews)
{
    EXPECT_EQ(api.get("/energymeter/simulator/list").body, "[]");
    EXPECT_EQ(api.get("/device/measurement").body, R"({"energymeter":[],"evse":[]})");
}

// The scenario switch: a simulated meter found by its id's exact decimal text takes any scenario
// name (an unknown one runs "normal"); other ids, texts that only read as the id, meters that are
// not simulated and missing or mistyped keys are refused.
TEST_F(EnergymeterLiveEndpoints, ScenarioSwitch)
{
    uint32_t const sim = add(R"({"manufacturer":"simulator","model":"simulator","communication":"simulator","usage":"evse_monitor","name":"home"})");
    uint32_t const plain = add(R"({"usage":"evse_monitor"})");
    json entry = onlineEntry(sim);
    EXPECT_EQ(entry.at("scenario"), "normal");
    EXPECT_EQ(entry.at("name"), "home");
    EXPECT_EQ(entry.at("phases").size(), 3u);
    EXPECT_EQ(simulated().size(), 1u);

    std::string const id = std::to_string(sim);
    CurlResponse r = action({{"internal_id", id}, {"scenario", "grid_overload"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(onlineEntry(sim).at("scenario"), "grid_overload");
    r = action({{"internal_id", id}, {"scenario", "no_such_scenario"}});
    EXPECT_EQ(r.body, R"({"success":true})");
    EXPECT_EQ(onlineEntry(sim).at("scenario"), "normal");

    constexpr char kNotFound[] = R"({"error":"Simulator energymeter not found","success":false})";
    constexpr char kMissing[] = R"({"error":"Missing internal_id or scenario","success":false})";
    struct Case {
        json body;
        int status;
        char const* answer; // null: the library's error text
    };
    Case const cases[] = {
        {{{"internal_id", "0" + id}, {"scenario", "normal"}}, 404, kNotFound},
        {{{"internal_id", " " + id}, {"scenario", "normal"}}, 404, kNotFound},
        {{{"internal_id", std::to_string(plain)}, {"scenario", "normal"}}, 404, kNotFound},
        {{{"internal_id", ""}, {"scenario", "normal"}}, 400, kMissing},
        {{{"internal_id", id}}, 400, kMissing},
        {{{"internal_id", sim}, {"scenario", "normal"}}, 400, nullptr},
        {json::array({1}), 400, nullptr},
    };
    for (Case const& c : cases) {
        r = action(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.answer != nullptr) {
            EXPECT_EQ(r.body, c.answer) << c.body;
        } else {
            json const answer = bodyOf(r);
            EXPECT_EQ(answer.at("success"), false);
            EXPECT_NE(answer.at("error").get<std::string>().find("type"), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(onlineEntry(sim).at("scenario"), "normal");
}

// The measurement view lists every meter, offline ones with their last reading; a meter's
// "total_active_power" is its imported energy counter [Wh] and "active_power" its power [W], the
// same values the simulator list shows as "total_energy" and "total_power".
TEST_F(EnergymeterLiveEndpoints, MeasurementCarriesEveryMetersReading)
{
    uint32_t const sim = add(R"({"manufacturer":"simulator","model":"simulator","communication":"simulator"})");
    uint32_t const plain = add(R"({"usage":"evse_monitor"})");
    json const entry = onlineEntry(sim);
    ASSERT_GT(entry.at("total_energy").get<double>(), 0.0) << entry;

    CurlResponse const r = api.get("/device/measurement");
    ASSERT_EQ(r.status, 200);
    json const view = bodyOf(r);
    EXPECT_EQ(view.at("evse"), json::array());
    ASSERT_EQ(view.at("energymeter").size(), 2u) << view;
    for (json const& m : view.at("energymeter")) {
        EXPECT_EQ(m.size(), 7u) << m;
        if (m.at("id") == sim) {
            EXPECT_EQ(m.at("total_active_power"), entry.at("total_energy"));
            EXPECT_EQ(m.at("active_power"), entry.at("total_power"));
            EXPECT_EQ(m.at("voltage")[0], entry.at("phases")[0].at("voltage"));
            EXPECT_EQ(m.at("line_frequency")[2], entry.at("phases")[2].at("frequency"));
            EXPECT_EQ(m.at("power_factor")[1], entry.at("phases")[1].at("power_factor"));
            EXPECT_EQ(m.at("current")[1], entry.at("phases")[1].at("current"));
        } else {
            EXPECT_EQ(m.at("id"), plain);
            EXPECT_EQ(m.at("total_active_power"), 0.0);
            EXPECT_EQ(m.at("voltage"), json::array({0.0, 0.0, 0.0}));
        }
    }
}

} // namespace
