// The energy-meter list over loopback sockets, on the real meter manager, the real device manager
// and the station's configuration file: reading, merging changes by id, adding (the main meter
// follows the device setting) and removing meters, and overlapping changes.
//
// Meters here have no driver that talks to anything (manufacturer "unknown") unless they are
// simulated ones.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "served_api.h"

namespace {

using nlohmann::json;
using qelt::cp::InternalId;
using qelt::test::bodyOf;
using qelt::test::CurlResponse;
using qelt::test::ServedApi;
namespace em = stl::driver::energymeter;

constexpr uint32_t kMeterId = 7007;
constexpr char kGeneral[] = R"({"status":"general_error"})";

class EnergymeterEndpoints : public ::testing::Test {
protected:
    void SetUp() override { api.start(); }
    void TearDown() override { qelt::EnergymeterManager::instance().stop(); }

    static qelt::EnergymeterManager& meters() { return qelt::EnergymeterManager::instance(); }

    // One meter with settings the API neither shows nor changes, linked to charging point 5 and
    // shown on LED zone 1.
    static void seedMeter()
    {
        qelt::EnergymeterSet meter;
        meter.internal_id.set(InternalId(kMeterId));
        InternalId::reserve(InternalId(kMeterId));
        meter.name.set(stl::String("grid"));
        meter.usage.set(em::UsageE::EvseMonitor);
        meter.charging_point_internal_id.set(stl::Optional<InternalId>(InternalId(5)));
        meter.led_zone_index.set(stl::Optional<unsigned int>(1u));
        meter.pause_charging_on_connection_loss.set(true);
        meter.circuit_breaker_buffer_a.set(5.5f);
        meter.rs485_id.set(12);
        ASSERT_EQ(meters().set({meter}), stl::ErrorE::Ok);
    }

    static qelt::EnergymeterGet meter(uint32_t id)
    {
        for (qelt::EnergymeterGet const& m : meters().get()) {
            if (m.internal_id.get().value() == id) {
                return m;
            }
        }
        ADD_FAILURE() << "no meter " << id;
        return {};
    }

    json list() const
    {
        CurlResponse const r = api.get("/energymeter/config");
        EXPECT_EQ(r.status, 200);
        return bodyOf(r).at("energymeter");
    }
    json shown(uint32_t id) const
    {
        for (json const& m : list()) {
            if (m.at("internal_id") == id) {
                return m;
            }
        }
        return json();
    }
    CurlResponse change(json const& element) const
    {
        return api.post("/energymeter/config", json{{"energymeter", json::array({element})}});
    }

    ServedApi api;
};

// The list shows every meter with its 25 keys; /user/ paths answer the same.
TEST_F(EnergymeterEndpoints, ListShowsEveryMeter)
{
    EXPECT_EQ(api.get("/energymeter/config").body, R"({"energymeter":[]})");
    seedMeter();
    json const m = shown(kMeterId);
    EXPECT_EQ(m.size(), 25u) << m;
    EXPECT_EQ(m.at("name"), "grid");
    EXPECT_EQ(m.at("charging_point_internal_id"), 5);
    EXPECT_EQ(m.at("led_zone_index"), 1);
    EXPECT_EQ(m.at("rs485_id"), 12);
    EXPECT_EQ(m.at("connection_state"), "offline");
    EXPECT_EQ(api.get("/user/energymeter/config").body, api.get("/energymeter/config").body);
}

// A change names its meter by id and touches only the keys it carries: the hidden settings stay;
// the LED zone follows null, a number and a text; "charging_point_internal_id" wins over
// "evse_id" when both are numbers and a null leaves the link; a refused type or an element that is
// no object changes nothing at all.
TEST_F(EnergymeterEndpoints, ChangeMergesIntoTheStoredMeter)
{
    seedMeter();
    CurlResponse r = change({{"internal_id", kMeterId}, {"name", "renamed"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"success"})");
    qelt::EnergymeterGet m = meter(kMeterId);
    EXPECT_EQ(m.name.get(), stl::String("renamed"));
    EXPECT_TRUE(m.pause_charging_on_connection_loss.get());
    EXPECT_FLOAT_EQ(m.circuit_breaker_buffer_a.get(), 5.5f);
    EXPECT_EQ(m.rs485_id.get(), 12u);
    EXPECT_EQ(m.led_zone_index.get().valueOr(99u), 1u);
    EXPECT_EQ(m.charging_point_internal_id.get().valueOr(InternalId()), InternalId(5));
    EXPECT_EQ(meters().get().size(), 1u);

    struct Zone {
        json value;
        json shown;
    };
    for (Zone const& z : {Zone{nullptr, nullptr}, Zone{2, 2}, Zone{"2", nullptr}}) {
        ASSERT_EQ(change({{"internal_id", kMeterId}, {"led_zone_index", z.value}}).status, 200);
        EXPECT_EQ(shown(kMeterId).at("led_zone_index"), z.shown) << z.value;
    }

    struct Link {
        json element;
        uint32_t linked;
    };
    Link const links[] = {
        {{{"evse_id", 9}}, 9},
        {{{"evse_id", 9}, {"charging_point_internal_id", 11}}, 11},
        {{{"evse_id", 12}, {"charging_point_internal_id", "13"}}, 12},
        {{{"charging_point_internal_id", nullptr}}, 12},
    };
    for (Link const& l : links) {
        json element = l.element;
        element["internal_id"] = kMeterId;
        ASSERT_EQ(change(element).status, 200) << element;
        EXPECT_EQ(shown(kMeterId).at("charging_point_internal_id"), l.linked) << element;
    }

    json const before = list();
    for (json const& body : {json{{"energymeter", {{{"internal_id", kMeterId}, {"name", 5}}}}},
                             json{{"energymeter", {{{"internal_id", kMeterId}, {"ip_port", "502"}}}}},
                             json{{"energymeter", json::array({{{"internal_id", kMeterId}, {"name", "x"}}, 3})}}}) {
        r = api.post("/energymeter/config", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, kGeneral) << body;
    }
    EXPECT_EQ(list(), before);
    // Without a list nothing changes, and the answer is a success.
    EXPECT_EQ(api.post("/energymeter/config", "{}").body, R"({"status":"success"})");
    EXPECT_EQ(list(), before);
}

// Elements that name no known meter add one: without an id (or with 0) the manager draws it; an
// unknown id is not taken over, since it may be another thing's, and a fresh one is drawn.
TEST_F(EnergymeterEndpoints, UnknownIdsAddMetersWithFreshIds)
{
    seedMeter();
    constexpr uint32_t kForeign = 424242;
    ASSERT_EQ(api.post("/energymeter/config",
                       json{{"energymeter", {{{"name", "a"}}, {{"internal_id", 0}, {"name", "b"}},
                                             {{"internal_id", kForeign}, {"name", "c"}}}}})
                  .status,
              200);
    json const all = list();
    ASSERT_EQ(all.size(), 4u) << all;
    std::vector<uint32_t> ids;
    for (json const& m : all) {
        ids.push_back(m.at("internal_id").get<uint32_t>());
        EXPECT_NE(m.at("internal_id"), 0);
        EXPECT_NE(m.at("internal_id"), kForeign);
    }
    EXPECT_EQ(all[3].at("name"), "c");
}

// An empty add makes an enabled, user-added grid meter with the default address and makes it the
// station's main meter; the meter that was main becomes a charging-point meter. An add for a
// charging point leaves the main meter as it is. Removing the main meter leaves none unless exactly
// one meter remains, which is then the main one.
TEST_F(EnergymeterEndpoints, AddAndRemoveFollowTheMainMeter)
{
    auto usageOf = [this](uint32_t id) { return shown(id).at("usage").get<std::string>(); };
    CurlResponse r = api.post("/energymeter/add", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    uint32_t const first = bodyOf(r).at("internal_id").get<uint32_t>();
    EXPECT_EQ(bodyOf(r).at("status"), "success");
    json const m = shown(first);
    EXPECT_EQ(m.at("usage"), "enet_monitor");
    EXPECT_EQ(m.at("communication"), "ip");
    EXPECT_EQ(m.at("ip"), "192.168.1.113");
    EXPECT_EQ(m.at("ip_port"), 502);
    EXPECT_EQ(m.at("enable"), true);
    EXPECT_EQ(m.at("user_added"), true);
    EXPECT_EQ(m.at("led_zone_index"), nullptr);
    auto mainId = [] { return qelt::DeviceManager::instance().deviceGet().config.main_energymeter_internal_id.get(); };
    EXPECT_EQ(mainId().valueOr(InternalId()), InternalId(first));

    r = api.post("/user/energymeter/add", R"({"internal_id":5,"ip":"10.0.0.1","ip_address":"10.0.0.2","rs485_id":3,"modbus_address":4})");
    ASSERT_EQ(r.status, 200) << r.body;
    uint32_t const second = bodyOf(r).at("internal_id").get<uint32_t>();
    EXPECT_NE(second, 5u);
    EXPECT_EQ(shown(second).at("ip"), "10.0.0.2");
    EXPECT_EQ(shown(second).at("rs485_id"), 4);
    EXPECT_EQ(usageOf(second), "enet_monitor");
    EXPECT_EQ(usageOf(first), "evse_monitor");
    EXPECT_EQ(mainId().valueOr(InternalId()), InternalId(second));

    r = api.post("/energymeter/add", R"({"usage":"evse_monitor","charging_point_internal_id":3,"name":7})");
    ASSERT_EQ(r.status, 200) << r.body;
    uint32_t const third = bodyOf(r).at("internal_id").get<uint32_t>();
    EXPECT_EQ(usageOf(third), "evse_monitor");
    EXPECT_EQ(shown(third).at("name"), "");
    EXPECT_EQ(shown(third).at("charging_point_internal_id"), 3);
    EXPECT_EQ(usageOf(second), "enet_monitor");
    r = api.post("/energymeter/add", R"({"ip_port":"502"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(list().size(), 3u);

    struct Refusal {
        char const* body;
        int status;
        char const* answer;
    };
    for (Refusal const& c : {Refusal{"{}", 400, R"({"status":"invalid_arguments"})"},
                             Refusal{R"({"internal_id":"7"})", 404, R"({"status":"resource_not_found"})"},
                             Refusal{R"({"internal_id":1})", 404, R"({"status":"resource_not_found"})"},
                             Refusal{"{oops", 400, kGeneral}}) {
        r = api.post("/energymeter/remove", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }

    r = api.post("/energymeter/remove", json{{"internal_id", second}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"success"})");
    ASSERT_EQ(list().size(), 2u);
    for (json const& left : list()) {
        EXPECT_EQ(left.at("usage"), "evse_monitor") << left;
    }
    // A new main meter, then the charging-point meters but one go: removing the main meter now
    // leaves exactly one meter, which becomes the main one.
    r = api.post("/energymeter/add", "{}");
    uint32_t const fourth = bodyOf(r).at("internal_id").get<uint32_t>();
    EXPECT_EQ(usageOf(fourth), "enet_monitor");
    ASSERT_EQ(api.post("/user/energymeter/remove", json{{"internal_id", third}}).status, 200);
    ASSERT_EQ(api.post("/energymeter/remove", json{{"internal_id", fourth}}).status, 200);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(usageOf(first), "enet_monitor");
}

} // namespace
