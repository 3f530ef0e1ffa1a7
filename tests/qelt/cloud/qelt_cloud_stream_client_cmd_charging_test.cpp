// The cloud's charging commands against simulated charging points on the real core: the source
// numbering, session overrides (and their withdrawal when the authorization is refused), the
// authorization without a named charging point, deauthorization, pause and resume, and every
// refusal with its reply.

#include "cloud_command_fixture.h"
#include "qelt/cp/manufacturer/simulator/simulated_cp.h"
#include "qelt/http/http_request.h"
#include "support/test_backend.h"

namespace {

using nlohmann::json;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using Source = qelt::cp::common::AuthorizedByE;
namespace sim = qelt::cp::simulator;

class CloudChargingCommands : public qelt::test::CloudStationCommandTest {
protected:
    static RegisteredCP record(InternalId id)
    {
        RegisteredCP copy;
        qelt::test::withRecord(id, [&copy](RegisteredCP& stored) { copy = stored; });
        return copy;
    }

    static void connectVehicle(InternalId id)
    {
        sim::SimAction action;
        action.type = static_cast<uint32_t>(sim::SimActionTypeE::ConnectVehicle);
        ASSERT_TRUE(sim::SimulatorManager::instance().applyAction(id, action));
        ASSERT_TRUE(qelt::test::waitUntil(
            [&] { return status(id).vehicle_state.get() != qelt::cp::common::VehicleStateE::NotConnected; },
            std::chrono::seconds(10)));
    }

    // Sends the command and expects the OK reply ({} with status 0).
    void expectOk(json const& request)
    {
        auto const answer = call(request);
        ASSERT_TRUE(answer) << request.dump();
        EXPECT_EQ(answer->status, 0u) << request.dump() << " " << answer->json.dump();
        EXPECT_EQ(answer->json, json::object()) << request.dump();
    }
};

// The cloud numbers sources as the controller board does; each lands as the core's own source.
TEST_F(CloudChargingCommands, AuthorizedByNumberingReachesTheCore)
{
    InternalId const cp = addSimulated();
    ASSERT_TRUE(cp.isValid());
    struct Case {
        json authorizedBy; // null: absent
        Source expected;
    };
    std::vector<Case> const cases = {
        {json(), Source::Remote},     {json(1), Source::NotCharging}, {json(2), Source::RFID},
        {json(3), Source::Remote},    {json(4), Source::Auto},        {json(5), Source::OCPP},
        {json(6), Source::Timer},     {json(7), Source::Remote},      {json(8), Source::Auto},
        {json(0), Source::Unknown},   {json(9), Source::Unknown},     {json(4294967295u), Source::Unknown},
    };
    for (Case const& c : cases) {
        json args = {{"token", "tok-" + c.authorizedBy.dump()}, {"internal_id", cp.value()}};
        if (!c.authorizedBy.is_null()) {
            args["authorized_by"] = c.authorizedBy;
        }
        expectOk({{"cmd", "authorize_charging_point"}, {"args", args}});
        qelt::cp::general::GeneralStatus const now = status(cp);
        EXPECT_TRUE(now.auth_pending.get()) << c.authorizedBy.dump();
        EXPECT_EQ(now.authorized_by.get(), c.expected) << c.authorizedBy.dump();
        EXPECT_EQ(std::string(now.token.get().c_str()), args["token"].get<std::string>());

        // A later pre-authorization replaces the waiting one.
    }

    // The cloud withdraws its own (remote) pre-authorization; the token is required but not used
    // when the charging point is named.
    expectOk({{"cmd", "authorize_charging_point"}, {"args", {{"token", "mine"}, {"internal_id", cp.value()}}}});
    expectOk({{"cmd", "deauthorize_charging_point"}, {"args", {{"token", "unused"}, {"internal_id", cp.value()}}}});
    EXPECT_FALSE(status(cp).auth_pending.get());
}

// Overrides with a named charging point land on it; the older price key only when the new one is
// not a number, and each deprecation warning once per process.
TEST_F(CloudChargingCommands, SessionOverridesOnNamedChargingPoint)
{
    InternalId const cp = addSimulated();
    expectOk({{"cmd", "authorize_charging_point"},
              {"args",
               {{"token", "T1"},
                {"internal_id", std::to_string(cp.value())},
                {"max_session_energy_wh", 5000},
                {"price_per_kwh", 0.3},
                {"fee_per_kwh", 0.5},
                {"fee_per_session", 1.5},
                {"currency", "EUR"},
                {"fee_occupancy_after_charging_done", 0.1},
                {"fee_occupancy_after_charging_done_sec", 600},
                {"fee_occupancy_after_session_start", 0.2},
                {"fee_occupancy_after_session_start_sec", -5}}}});
    RegisteredCP const stored = record(cp);
    EXPECT_EQ(stored.sessionEnergyCapWh, 5000u);
    EXPECT_EQ(status(cp).session_max_energy_wh.get(), 5000u);
    ASSERT_TRUE(stored.pricing.price_per_kwh.hasValue());
    EXPECT_FLOAT_EQ(*stored.pricing.price_per_kwh, 0.3f);
    EXPECT_FLOAT_EQ(*stored.pricing.fee_per_session, 1.5f);
    EXPECT_EQ(std::string(stored.pricing.currency->c_str()), "EUR");
    EXPECT_FLOAT_EQ(*stored.pricing.fee_occupancy_after_charging_done, 0.1f);
    EXPECT_EQ(*stored.pricing.fee_occupancy_after_charging_done_sec, 600u);
    EXPECT_FLOAT_EQ(*stored.pricing.fee_occupancy_after_session_start, 0.2f);
    EXPECT_FALSE(stored.pricing.fee_occupancy_after_session_start_sec.hasValue()) << "a negative number is skipped";

    expectOk({{"cmd", "deauthorize_charging_point"}, {"args", {{"token", "T1"}}}});
    expectOk({{"cmd", "authorize_charging_point"},
              {"args", {{"token", "T2"}, {"internal_id", cp.value()}, {"price_per_kwh", 0.3}, {"fee_per_kwh", 0.5}}}});
    EXPECT_EQ(log.count("Both 'price_per_kwh' and 'fee_per_kwh' present"), 1u);

    expectOk({{"cmd", "deauthorize_charging_point"}, {"args", {{"token", "T2"}}}});
    expectOk({{"cmd", "authorize_charging_point"},
              {"args", {{"token", "T3"}, {"internal_id", cp.value()}, {"price_per_kwh", "0.3"}, {"fee_per_kwh", 0.7}}}});
    EXPECT_FLOAT_EQ(*record(cp).pricing.price_per_kwh, 0.7f);
    EXPECT_EQ(log.count("'fee_per_kwh' is deprecated"), 1u);
}

// Overrides applied for an authorization that is then refused are taken back: they never reach the
// next session, and what the charging point held before stays.
TEST_F(CloudChargingCommands, RefusedAuthorizationTakesOverridesBack)
{
    InternalId const cp = addSimulated();
    RegisteredCP::SessionPricing earlier;
    earlier.currency = stl::String("CHF");
    ASSERT_EQ(core().applySessionOverrides(cp, stl::Optional<uint64_t>(7000), earlier), stl::ErrorE::Ok);
    ASSERT_EQ(core().setInoperative(cp, true), stl::ErrorE::Ok);

    auto const answer = call({{"cmd", "authorize_charging_point"},
                              {"args",
                               {{"token", "T1"},
                                {"internal_id", cp.value()},
                                {"max_session_energy_wh", 5000},
                                {"price_per_kwh", 0.3},
                                {"currency", "EUR"}}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 45u);
    EXPECT_EQ(answer->json, json({{"error", "Failed to authorize"},
                                  {"status", errorToStatusString(stl::ErrorE::DeviceNotReadyForOperation)}}));
    RegisteredCP const stored = record(cp);
    EXPECT_EQ(stored.sessionEnergyCapWh, 7000u);
    EXPECT_FALSE(stored.pricing.price_per_kwh.hasValue());
    ASSERT_TRUE(stored.pricing.currency.hasValue());
    EXPECT_EQ(std::string(stored.pricing.currency->c_str()), "CHF");
    EXPECT_FALSE(status(cp).auth_pending.get());
}

// Without a named charging point the core picks the waiting vehicle; the overrides follow it there,
// and "ignore_eco" is not passed on.
TEST_F(CloudChargingCommands, AuthorizationWithoutNamedChargingPoint)
{
    InternalId const idle = addSimulated("idle");
    InternalId const waiting = addSimulated("waiting");
    connectVehicle(waiting);
    expectOk({{"cmd", "authorize_charging_point"},
              {"args", {{"token", "T9"}, {"ignore_eco", true}, {"max_session_energy_wh", 5000}, {"price_per_kwh", 0.25}}}});
    ASSERT_TRUE(qelt::test::waitUntil([&] { return status(waiting).authorized.get(); }, std::chrono::seconds(10)));
    EXPECT_EQ(record(waiting).sessionEnergyCapWh, 5000u);
    EXPECT_FLOAT_EQ(*record(waiting).pricing.price_per_kwh, 0.25f);
    EXPECT_FALSE(sim::SimulatorManager::instance().getConsumerPtr(waiting)->ignoresEco());
    EXPECT_FALSE(status(idle).authorized.get());
    EXPECT_EQ(record(idle).sessionEnergyCapWh, RegisteredCP::kNoEnergyCapWh);

    // By token: the session ends.
    expectOk({{"cmd", "deauthorize_charging_point"}, {"args", {{"token", "T9"}}}});
    ASSERT_TRUE(qelt::test::waitUntil([&] { return !status(waiting).authorized.get(); }, std::chrono::seconds(10)));

    // With a named charging point "ignore_eco" reaches its consumer (a number counts when not 0).
    expectOk({{"cmd", "authorize_charging_point"}, {"args", {{"token", "T10"}, {"internal_id", waiting.value()}, {"ignore_eco", 1}}}});
    EXPECT_TRUE(sim::SimulatorManager::instance().getConsumerPtr(waiting)->ignoresEco());
}

// Pause and resume go to the vendor managers in turn; the first that holds the token answers.
TEST_F(CloudChargingCommands, PauseAndResumeReachTheBackEnd)
{
    addSimulated(); // its manager holds no token: it answers NotFound
    qelt::test::TestBackend backend(qelt::cp::VendorE::Vector);
    backend.install();
    ASSERT_TRUE(backend.createCP().isValid());

    expectOk({{"cmd", "pause_charging_point"}, {"args", {{"token", "SESSION-1"}}}});
    expectOk({{"cmd", "device.resume_charging_point"}, {"args", {{"token", "SESSION-1"}}}});
    using Kind = qelt::test::VendorCall::KindE;
    ASSERT_EQ(backend.calls(Kind::Pause).size(), 1u);
    EXPECT_EQ(std::string(backend.calls(Kind::Pause)[0].token.c_str()), "SESSION-1");
    ASSERT_EQ(backend.calls(Kind::Resume).size(), 1u);

    // Whatever the managers answer, the reply says no session holds the token.
    backend.setResult(Kind::Pause, stl::ErrorE::NotSupported);
    backend.setResult(Kind::Resume, stl::ErrorE::DeviceNotReadyForOperation);
    for (auto const& [cmd, error] : {std::pair<char const*, char const*>{"pause_charging_point", "Failed to pause charging"},
                                     {"resume_charging_point", "Failed to resume charging"}}) {
        auto const answer = call({{"cmd", cmd}, {"args", {{"token", "SESSION-1"}}}});
        ASSERT_TRUE(answer) << cmd;
        EXPECT_EQ(answer->status, 45u) << cmd;
        EXPECT_EQ(answer->json, json({{"error", error}, {"status", "resource_not_found"}})) << cmd;
    }
}

// Every refusal answers before anything changes.
TEST_F(CloudChargingCommands, RefusalsAndTheirReplies)
{
    InternalId const cp = addSimulated();
    struct Case {
        json request;
        uint32_t status;
        json answer;
    };
    std::string const missing = "Missing parameter ";
    std::vector<Case> const cases = {
        {{{"cmd", "authorize_charging_point"}}, 48, {{"error", missing + "authorize_charging_point/args"}}},
        {{{"cmd", "authorize_charging_point"}, {"args", {{"internal_id", cp.value()}}}},
         48,
         {{"error", missing + "authorize_charging_point/args.token"}}},
        {{{"cmd", "authorize_charging_point"}, {"args", "token"}}, 48, {{"error", missing + "authorize_charging_point/args.token"}}},
        {{{"cmd", "authorize_charging_point"}, {"args", {{"token", "T"}, {"internal_id", "12a"}}}},
         7,
         {{"error", "Invalid internal_id format"}}},
        {{{"cmd", "authorize_charging_point"}, {"args", {{"token", "T"}, {"internal_id", -1}}}},
         7,
         {{"error", "Invalid internal_id format"}}},
        {{{"cmd", "authorize_charging_point"}, {"args", {{"token", "T"}, {"internal_id", 987654}, {"price_per_kwh", 0.3}}}},
         35,
         {{"error", "Failed to apply session overrides"}, {"status", "resource_not_found"}}},
        {{{"cmd", "authorize_charging_point"}, {"args", {{"token", "T"}, {"internal_id", 987654}}}},
         45,
         {{"error", "Failed to authorize"}, {"status", "resource_not_found"}}},
        {{{"cmd", "authorize_charging_point"}, {"args", {{"token", 42}}}},
         7,
         {{"error", "Invalid arguments for authorize_charging_point"}}},
        {{{"cmd", "deauthorize_charging_point"}}, 48, {{"error", missing + "deauthorize_charging_point/args"}}},
        {{{"cmd", "deauthorize_charging_point"}, {"args", {{"internal_id", cp.value()}}}},
         48,
         {{"error", missing + "deauthorize_charging_point/args.token"}}},
        {{{"cmd", "deauthorize_charging_point"}, {"args", {{"token", "T"}, {"internal_id", 1.5}}}},
         7,
         {{"error", "Invalid internal_id format"}}},
        {{{"cmd", "deauthorize_charging_point"}, {"args", {{"token", "T"}, {"internal_id", 987654}}}},
         45,
         {{"error", "Failed to deauthorize"}, {"status", "resource_not_found"}}},
        {{{"cmd", "pause_charging_point"}}, 48, {{"error", missing + "pause_charging_point/args"}}},
        {{{"cmd", "pause_charging_point"}, {"args", json::object()}}, 48, {{"error", missing + "pause_charging_point/args.token"}}},
        {{{"cmd", "pause_charging_point"}, {"args", {{"token", "nobody"}}}},
         45,
         {{"error", "Failed to pause charging"}, {"status", "resource_not_found"}}},
        {{{"cmd", "resume_charging_point"}}, 48, {{"error", missing + "resume_charging_point/args"}}},
        {{{"cmd", "resume_charging_point"}, {"args", json::object()}}, 48, {{"error", missing + "resume_charging_point/args.token"}}},
    };
    for (Case const& c : cases) {
        auto const answer = call(c.request);
        ASSERT_TRUE(answer) << c.request.dump();
        EXPECT_EQ(answer->status, c.status) << c.request.dump();
        EXPECT_EQ(answer->json, c.answer) << c.request.dump();
    }
    EXPECT_FALSE(status(cp).auth_pending.get());
    EXPECT_FALSE(status(cp).authorized.get());
    EXPECT_FALSE(record(cp).pricing.price_per_kwh.hasValue());
}

} // namespace
