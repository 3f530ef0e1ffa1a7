// POST /cp/remove over loopback sockets on the real factory registry, the simulator, the Vector
// back-end and the board family: which back-end a removal goes to, the refusals, and the
// configuration entry that goes only with a removal the back-end accepted.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "served_api.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using qelt::cp::InternalId;
using qelt::test::bodyOf;
using qelt::test::CurlResponse;
using qelt::test::LogCapture;
using qelt::test::ServedApi;
namespace sim = qelt::cp::simulator;
namespace common = qelt::cp::common;

constexpr char kBoard[] = "MorvalexEVSEFactory::remove - Removing EVSE ";
constexpr char kVector[] = "VectorVSECCFactory::remove - Removing Vector CP ";
constexpr char kSimulator[] = "SimulatorFactory::remove - Removing simulated CP ";

class CPRemoveEndpoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelt::cp::GeneralCPManager::instance().registerVendorManager(&sim::SimulatorVendorManager::instance());
        api.start();
    }
    void TearDown() override
    {
        api.stop();
        sim::SimulatorManager::instance().stop();
    }

    static InternalId addSimulated()
    {
        return sim::SimulatorManager::instance().addCP(common::CurrentFlowE::AC, stl::String("Sim"),
                                                       stl::String("cable"), stl::String("type2"),
                                                       stl::String("3-phase"), 0, 0.0f, 0.0f, InternalId(), false,
                                                       false);
    }

    static void setEntries(json const& entries)
    {
        auto section = qelt::ConfigManager::instance().editArray("charging_points");
        *section = entries;
        ASSERT_EQ(section.save(), stl::ErrorE::Ok);
    }
    static json entries() { return qelt::ConfigManager::instance().getSection("charging_points"); }

    ServedApi api;
};

// The back-end is the body's manufacturer when it names one (in any letter case), else the
// configuration entry's manufacturer, else its current flow ("dc" exactly: Vector, any other
// text: the board family), else the simulator when it holds the id, else the board family. A
// back-end that does not know the id refuses, and the configuration stays as it was.
TEST_F(CPRemoveEndpoint, BackEndResolution)
{
    InternalId const simulated = addSimulated();
    ASSERT_TRUE(simulated.isValid());
    json const configured = json::array({
        {{"internal_id", 501}, {"current_flow", "dc"}},
        {{"internal_id", 502}, {"current_flow", "DC"}},
        {{"internal_id", 503}, {"manufacturer", "vector"}, {"current_flow", "ac"}},
        {{"internal_id", 504}, {"manufacturer", "qelt_tech"}},
        {{"internal_id", "505"}, {"manufacturer", "vector"}},
        {{"internal_id", 506}},
    });
    setEntries(configured);
    struct Case {
        json body;
        char const* backEnd;
    };
    Case const cases[] = {
        {{{"internal_id", 900}, {"manufacturer", "VECTOR"}}, kVector},
        {{{"internal_id", 501}, {"manufacturer", "nonsense"}}, kVector},
        {{{"internal_id", 501}}, kVector},
        {{{"internal_id", 502}}, kBoard},
        {{{"internal_id", 503}}, kVector},
        {{{"internal_id", 503}, {"manufacturer", "Simulator"}}, kSimulator},
        {{{"internal_id", 504}}, kBoard},
        {{{"internal_id", 505}}, kBoard},
        {{{"internal_id", 506}}, kBoard},
        {{{"internal_id", 0}}, kBoard},
        {{{"internal_id", 507}, {"force", true}}, kBoard},
    };
    for (Case const& c : cases) {
        LogCapture log;
        CurlResponse const r = api.post("/cp/remove", c.body);
        uint32_t const id = c.body.at("internal_id").get<uint32_t>();
        EXPECT_TRUE(log.has(c.backEnd + std::to_string(id))) << c.body << "\n" << log.text();
        EXPECT_EQ(r.status, 500) << c.body;
        EXPECT_EQ(bodyOf(r), (json{{"error", "Failed to remove charging point"},
                                   {"status", "resource_not_found"},
                                   {"success", false}}))
            << c.body;
    }
    EXPECT_EQ(entries(), configured);

    // No entry names it, but the simulator holds it: the simulator removes it, and the other
    // entries stay.
    LogCapture log;
    CurlResponse const r = api.post("/cp/remove", json{{"internal_id", simulated.value()}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r), (json{{"internal_id", simulated.value()},
                               {"message", "Charging point removed successfully."},
                               {"success", true}}));
    EXPECT_TRUE(log.has(kSimulator + std::to_string(simulated.value())));
    EXPECT_TRUE(log.has("Charging point removed - internal_id: " + std::to_string(simulated.value())));
    EXPECT_FALSE(sim::SimulatorManager::instance().exists(simulated));
    EXPECT_EQ(entries(), configured);
}

// Bodies that name no id, or no id of the right type, are refused before any back-end is asked.
TEST_F(CPRemoveEndpoint, Refusals)
{
    constexpr char kMissing[] = R"({"error":"Missing internal_id","status":"invalid_arguments","success":false})";
    constexpr char kFormat[] = R"({"error":"Invalid internal_id format","status":"invalid_arguments","success":false})";
    struct Case {
        char const* body;
        int status;
        char const* answer; // null: the library's message with "general_error"
    };
    Case const cases[] = {
        {"{}", 400, kMissing},
        {"[1,2]", 400, kMissing},
        {R"({"internal_id":"5"})", 400, kFormat},
        {R"({"internal_id":5.5})", 400, kFormat},
        {R"({"internal_id":null})", 400, kFormat},
        {R"({"internal_id":-3})", 400, kFormat},
        {"", 500, nullptr},
        {R"({"internal_id":5,"force":"yes"})", 500, nullptr},
        {R"({"internal_id":5,"manufacturer":2})", 500, nullptr},
    };
    for (Case const& c : cases) {
        LogCapture log;
        CurlResponse const r = api.post("/cp/remove", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.answer != nullptr) {
            EXPECT_EQ(r.body, c.answer) << c.body;
        } else {
            json const answer = bodyOf(r);
            EXPECT_EQ(answer.at("status"), "general_error") << r.body;
            EXPECT_EQ(answer.at("success"), false);
            EXPECT_FALSE(answer.at("error").get<std::string>().empty());
        }
        EXPECT_FALSE(log.has("::remove - Removing")) << c.body;
    }
}

} // namespace
