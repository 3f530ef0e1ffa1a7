// POST "/coordination/start" on a scratch station served on loopback: it makes the station's one
// sync session manager, keeps it in the HTTP service and hands it to the coordination service.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "qelt/http/http_endpoint_fixture.h"
#include "qelt/http/qelt_http_service.h"

namespace {

using nlohmann::json;
using qelt::coordination::StationCoordinationService;
using qelt::coordination::SyncSessionManager;

class SyncSessionStart : public qelt::test::HttpEndpointTest {
protected:
    void TearDown() override
    {
        StationCoordinationService::instance().stop();
        HttpEndpointTest::TearDown();
    }
};

// The first start makes the manager; later starts (after a stop) reuse it.
TEST_F(SyncSessionStart, StartMakesTheManagerOnce)
{
    EXPECT_EQ(qelt::http::QELTHTTPService::instance().findSyncSessionManager(), nullptr);
    EXPECT_EQ(StationCoordinationService::instance().syncSessionManager(), nullptr);

    auto const first = post("/coordination/start", json::object());
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.json.value("success", false), true) << first.body;
    SyncSessionManager* const made = qelt::http::QELTHTTPService::instance().findSyncSessionManager();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(StationCoordinationService::instance().syncSessionManager(), made);

    auto const again = post("/coordination/start", json::object());
    EXPECT_EQ(again.json.value("message", ""), "Coordination service already running") << again.body;
    ASSERT_EQ(post("/coordination/stop", json::object()).status, 200);
    auto const restarted = post("/coordination/start", json::object());
    EXPECT_EQ(restarted.json.value("success", false), true) << restarted.body;
    EXPECT_EQ(qelt::http::QELTHTTPService::instance().findSyncSessionManager(), made);
    EXPECT_EQ(StationCoordinationService::instance().syncSessionManager(), made);
}

// The root service starts coordination at process start; a start over the API while it runs
// answers as before and still makes the manager (else sessions would need a stop first).
TEST_F(SyncSessionStart, StartWhileRunningStillMakesTheManager)
{
    ASSERT_TRUE(StationCoordinationService::instance().start());
    ASSERT_TRUE(StationCoordinationService::instance().running());
    auto const r = post("/coordination/start", json::object());
    EXPECT_EQ(r.json, (json{{"success", true}, {"message", "Coordination service already running"}, {"running", true}}));
    SyncSessionManager* const made = qelt::http::QELTHTTPService::instance().findSyncSessionManager();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(StationCoordinationService::instance().syncSessionManager(), made);
    post("/coordination/start", json::object());
    EXPECT_EQ(qelt::http::QELTHTTPService::instance().findSyncSessionManager(), made);
}

} // namespace
