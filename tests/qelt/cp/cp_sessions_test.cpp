// Charging sessions on a real station database and real spool files: opening with price snapshot,
// history row and spool, accounting per strategy, metric samples, the energy cap, and closing with
// stop reason, blob and spool removal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/session_accountant.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/metrics/session_metric_sampler.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_led_strip_manager.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::PersistentEffectE;
using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using qelt::cp::SessionAccountant;
using qelt::device::ChargingStrategyE;
using qelt::test::TestBackend;
using qelt::test::VendorCall;
namespace common = qelt::cp::common;

constexpr char kCard[] = "04A1B2C3";

class CPSessionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelt::test::configureLedZones(2);
        backend.install();
        id = backend.createCP(common::CurrentFlowE::AC, 1, 0u);
        ASSERT_TRUE(id.isValid());
    }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    static RegisteredCP record(InternalId cp)
    {
        RegisteredCP copy;
        qelt::test::withRecord(cp, [&copy](RegisteredCP& stored) { copy = stored; });
        return copy;
    }

    void start(float startEnergy, InternalId cp = InternalId())
    {
        CPEventData started = TestBackend::event(CPEventE::ChargingStarted, cp.isValid() ? cp : id);
        started.session.token = kCard;
        started.session.authorizedBy = common::AuthorizedByE::RFID;
        started.session.startEnergy = startEnergy;
        backend.send(started);
    }

    void update(float energy, float powerW, InternalId cp = InternalId())
    {
        CPEventData event = TestBackend::event(CPEventE::ChargingUpdate, cp.isValid() ? cp : id);
        event.session.energy = energy;
        event.session.activePower = powerW;
        event.session.voltage = {{230.0f, 0.0f, 0.0f}};
        event.session.current = {{powerW / 230.0f, 0.0f, 0.0f}};
        backend.send(event);
    }

    void stop(float energy, common::StopReasonE reason)
    {
        CPEventData event = TestBackend::event(CPEventE::ChargingStopped, id);
        event.session.energy = energy;
        event.session.stopReason = reason;
        backend.send(event);
    }

    void advance(int seconds) { clock.advance(stl::time::Sec(seconds)); }

    static std::string column(uint64_t row, std::string const& name)
    {
        qelt::test::Rows const rows =
            qelt::test::ScratchStation::rows("SELECT " + name + " FROM charging_reports WHERE id = " + std::to_string(row));
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }

    static std::string spool(uint64_t row)
    {
        return std::string(qelt::metrics::SessionMetricSampler::spoolPathFor(row).c_str());
    }

    qelt::test::TestClock clock;
    qelt::test::ScratchStation station;
    TestBackend backend;
    InternalId id;
};

// The road of one card session: connect, card authorization, start, updates, the same card stops it,
// unplug; the row, the spool, the blob and the LED follow every step.
TEST_F(CPSessionsTest, CardSessionRunsEndToEnd)
{
    qelt::test::withRecord(id, [](RegisteredCP& r) {
        r.config.price_per_kwh.set(0.3f);
        r.config.fee.set(1.5f);
        r.config.fee_currency.set(stl::String("EUR"));
    });
    backend.send(CPEventE::VehicleConnected, id);
    ASSERT_EQ(manager().authorizeSession(kCard, common::AuthorizedByE::RFID, stl::Optional<InternalId>(), false, nullptr),
              stl::ErrorE::Ok);
    ASSERT_EQ(backend.calls(VendorCall::KindE::Authorize).size(), 1u);

    int64_t const startMs = stl::time::getUTCTimestamp().value();
    start(1000.0f);
    RegisteredCP opened = record(id);
    ASSERT_TRUE(opened.sessionActive);
    uint64_t const row = opened.historyRecordId;
    ASSERT_NE(row, 0u);
    EXPECT_EQ(column(row, "stop_reason"), "in_progress");
    EXPECT_EQ(column(row, "rfid_uid"), kCard);
    EXPECT_FLOAT_EQ(std::stof(column(row, "price_per_kwh")), 0.3f);
    EXPECT_FLOAT_EQ(std::stof(column(row, "fee_per_session")), 1.5f);
    EXPECT_EQ(spool(row), "metrics_spool_" + std::to_string(row) + ".jsonl");
    EXPECT_TRUE(qelt::test::fileExists(station.path(spool(row))));
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::Charging);

    // 200 W / 30 s rule: first kept; +5 s and 50 W apart dropped; 36 s after the last kept sample
    // kept; 300 W above the last kept one a second later kept.
    advance(1);
    update(1100.0f, 7000.0f);
    advance(5);
    update(1110.0f, 7050.0f);
    advance(31);
    update(1150.0f, 7000.0f);
    advance(1);
    update(1200.0f, 7300.0f);
    EXPECT_EQ(qelt::test::lineCount(station.path(spool(row))), 3u);

    // The user strategy is Boost until one is chosen: all energy and time go to the boost slot.
    EXPECT_FLOAT_EQ(std::stof(column(row, "stop_energy")), 1200.0f);
    EXPECT_FLOAT_EQ(std::stof(column(row, "boost_energy")), 200.0f);
    EXPECT_EQ(column(row, "boost_time"), "38");
    EXPECT_EQ(column(row, "stop_reason"), "in_progress");
    EXPECT_FLOAT_EQ(qelt::test::storedStatus(id).session_energy.get(), 200.0f);

    ASSERT_EQ(manager().deauthorize(id, common::AuthorizedByE::RFID), stl::ErrorE::Ok);
    EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 1u);
    advance(2);
    stop(1210.0f, common::StopReasonE::Deauthorized);

    EXPECT_EQ(column(row, "stop_reason"), "local");
    EXPECT_EQ(column(row, "metrics_format"), "cjson-gz-b64");
    EXPECT_EQ(column(row, "metrics_sample_count"), "3");
    EXPECT_FALSE(qelt::test::fileExists(station.path(spool(row))));
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::ChargingDone);
    EXPECT_EQ(qelt::test::storedStatus(id).charging_state.get(), "charging_done");

    nlohmann::json const document =
        nlohmann::json::parse(qelt::test::decodeBlobWithShellTools(column(row, "metrics_blob")));
    EXPECT_EQ(document["n"], 3);
    EXPECT_EQ(document["t0_ms"], startMs);
    EXPECT_EQ(document["cols"]["t"], (nlohmann::json{1, 37, 38}));

    backend.send(CPEventE::VehicleDisconnected, id);
    EXPECT_EQ(qelt::test::storedStatus(id).vehicle_state.get(), common::VehicleStateE::NotConnected);
    EXPECT_FALSE(record(id).sessionActive);
}

// A drop in the readings adds nothing and becomes the new base; each step lands in its strategy's slot.
TEST(SessionAccountantTest, AccountsPositiveStepsPerStrategy)
{
    SessionAccountant accountant;
    accountant.start(1000.0f, 0);
    accountant.onSample(1200.0f, ChargingStrategyE::Eco, 60000);
    accountant.onSample(1150.0f, ChargingStrategyE::Boost, 90000);
    accountant.onSample(1400.0f, ChargingStrategyE::Cooperation, 100000);
    EXPECT_FLOAT_EQ(accountant.totalEnergy, 450.0f);
    EXPECT_FLOAT_EQ(accountant.ecoEnergy, 200.0f);
    EXPECT_EQ(accountant.ecoTime, 60000u);
    EXPECT_FLOAT_EQ(accountant.boostEnergy, 0.0f);
    EXPECT_EQ(accountant.boostTime, 30000u);
    EXPECT_FLOAT_EQ(accountant.normalEnergy, 250.0f);
    EXPECT_EQ(accountant.normalTime, 10000u);
    // Time running backwards adds no time.
    accountant.onSample(1500.0f, ChargingStrategyE::Normal, 50000);
    EXPECT_EQ(accountant.normalTime, 10000u);
}

// A stop reading below the start reading records start + accumulated energy.
TEST_F(CPSessionsTest, BadStopReadingIsReplaced)
{
    start(5000.0f);
    update(6200.0f, 7000.0f);
    uint64_t const row = record(id).historyRecordId;
    stop(0.0f, common::StopReasonE::EvDisconnected);
    EXPECT_FLOAT_EQ(std::stof(column(row, "stop_energy")), 6200.0f);
    EXPECT_EQ(column(row, "stop_reason"), "ev_disconnected");
}

// A sample carries current limiting's smallest current limit and its nominal voltage as they are when
// it is taken.
TEST_F(CPSessionsTest, SamplesCarryCurrentLimitCapAndNominalVoltage)
{
    qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
    ASSERT_EQ(limits.setMainBreakerCurrent(40.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setChargerBreakerCurrent(32.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setOcppCurrentLimit(20.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setNominalVoltage(240.0f), stl::ErrorE::Ok);
    start(0.0f);
    update(100.0f, 4000.0f);
    ASSERT_EQ(limits.setOcppCurrentLimit(qelt::kNoCurrentLimitA), stl::ErrorE::Ok);
    advance(31);
    update(200.0f, 4000.0f);
    std::vector<qelt::metrics::MetricSample> const samples = record(id).metrics.m_samples;
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].cap_a, 20.0f);
    EXPECT_EQ(samples[1].cap_a, 32.0f);
    EXPECT_EQ(samples[0].nom_v, 240.0f);
}

// A second start while a session is open closes the open one first: row finalised, blob stored,
// spool gone; the new session has its own row and spool.
TEST_F(CPSessionsTest, SecondStartClosesOpenSession)
{
    start(1000.0f);
    uint64_t const first = record(id).historyRecordId;
    update(1100.0f, 7000.0f);
    advance(10);
    start(1100.0f);
    uint64_t const second = record(id).historyRecordId;
    ASSERT_NE(second, first);
    EXPECT_NE(column(first, "stop_reason"), "in_progress");
    EXPECT_EQ(column(first, "metrics_format"), "cjson-gz-b64");
    EXPECT_FALSE(qelt::test::fileExists(station.path(spool(first))));
    EXPECT_EQ(column(second, "stop_reason"), "in_progress");
    EXPECT_TRUE(qelt::test::fileExists(station.path(spool(second))));
}

// Without a history row the spool still gets a name no other session shares.
TEST_F(CPSessionsTest, RowlessSessionsGetDistinctSpools)
{
    InternalId const other = backend.createCP(common::CurrentFlowE::AC, 2, 1u);
    qelt::test::ScratchStation::closeDatabase();
    start(1000.0f);
    start(1000.0f, other);
    RegisteredCP const a = record(id);
    RegisteredCP const b = record(other);
    EXPECT_EQ(a.historyRecordId, 0u);
    EXPECT_EQ(b.historyRecordId, 0u);
    EXPECT_NE(std::string(a.metrics.m_spoolPath.c_str()), "metrics_spool_0.jsonl");
    EXPECT_NE(std::string(a.metrics.m_spoolPath.c_str()), std::string(b.metrics.m_spoolPath.c_str()));
    // A spool without a row has nothing to be stored in: the close removes it.
    update(1100.0f, 7000.0f);
    stop(1100.0f, common::StopReasonE::EvDisconnected);
    EXPECT_FALSE(qelt::test::fileExists(station.path(a.metrics.m_spoolPath.c_str())));
}

// The energy cap stops the session with reason session_energy_limit_reached; while the session
// keeps charging over the cap (the stop was refused) every update asks again.
TEST_F(CPSessionsTest, EnergyCapAsksStopUntilSessionEnds)
{
    // The cap lives from the vehicle's arrival: set after it connected.
    backend.send(CPEventE::VehicleConnected, id);
    ASSERT_EQ(manager().applySessionOverrides(id, stl::Optional<uint64_t>(1000u), RegisteredCP::SessionPricing()),
              stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorize(id, kCard, common::AuthorizedByE::RFID), stl::ErrorE::Ok);
    start(0.0f);
    uint64_t const row = record(id).historyRecordId;
    backend.setResult(VendorCall::KindE::DeauthorizeById, stl::ErrorE::ExternalDeviceError);
    update(999.0f, 7000.0f);
    EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 0u);
    update(1000.0f, 7000.0f);
    EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 1u);
    EXPECT_FALSE(qelt::test::storedStatus(id).authorized.get());
    update(1010.0f, 7000.0f);
    update(1020.0f, 7000.0f);
    EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 3u);
    stop(1030.0f, common::StopReasonE::Deauthorized);
    EXPECT_EQ(column(row, "stop_reason"), "session_energy_limit_reached");
    EXPECT_EQ(column(row, "stop_actor"), "station");
    update(1040.0f, 0.0f);
    EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 3u);
}

// The station's stop closes every open session with reason soft_reset, actor station.
TEST_F(CPSessionsTest, ShutdownFinalisesWithSoftReset)
{
    start(1000.0f);
    update(1500.0f, 7000.0f);
    uint64_t const row = record(id).historyRecordId;
    manager().finalizeAllActiveSessions();
    EXPECT_EQ(column(row, "stop_reason"), "soft_reset");
    EXPECT_EQ(column(row, "stop_actor"), "station");
    EXPECT_FLOAT_EQ(std::stof(column(row, "stop_energy")), 1500.0f);
    EXPECT_FALSE(record(id).sessionActive);
}

// Closing without a stop reason (allowed by the event contract, and what removal or re-creation of a
// charging point does) still finalises the row, as "other": only a crash leaves "in_progress", so the
// next start neither restores the session nor lets a later transaction id land on its row.
TEST_F(CPSessionsTest, CloseWithoutReasonFinalisesTheRow)
{
    start(1000.0f);
    uint64_t const stopped = record(id).historyRecordId;
    update(1200.0f, 7000.0f);
    stop(1250.0f, common::StopReasonE::Unknown);
    EXPECT_EQ(column(stopped, "stop_reason"), "other");
    EXPECT_FALSE(record(id).sessionActive);

    start(1250.0f);
    uint64_t const ended = record(id).historyRecordId;
    manager().endChargingSession(id);
    EXPECT_EQ(column(ended, "stop_reason"), "other");

    std::vector<qelt::HistoryRecord> open;
    ASSERT_EQ(qelt::QELTDatabase::instance().getUnfinalisedSessions(open), stl::ErrorE::Ok);
    EXPECT_TRUE(open.empty());
    ASSERT_EQ(qelt::QELTDatabase::instance().updateLastChargingTransactionId(stl::String(id.toString()),
                                                                             stl::String("4711")),
              stl::ErrorE::Ok);
    EXPECT_EQ(column(stopped, "transaction_id"), "");
    EXPECT_EQ(column(ended, "transaction_id"), "");
}

// Outside numbers reach unsigned fields saturated: a negative free parking time from the central
// system is no free time (not 2^32 - 600 s), a power beyond 2^32 W is the largest value, a negative one 0.
TEST_F(CPSessionsTest, OutsideNumbersSaturate)
{
    qelt::pricing::OcppTariffStore& tariffs = qelt::pricing::OcppTariffStore::instance();
    tariffs.setCustomDisplayCostAndPrice(true);
    ASSERT_TRUE(tariffs.setTariffFromJson(0, stl::String(R"({"kwhPrice": 0.3, "parkingPriceFree": -10})")));
    start(1000.0f);
    uint64_t const row = record(id).historyRecordId;
    EXPECT_EQ(column(row, "fee_occupancy_after_charging_done_sec"), "0");
    tariffs.setCustomDisplayCostAndPrice(false);

    update(1100.0f, 6.0e9f);
    update(1200.0f, -50.0f);
    update(1300.0f, 1.0e30f);
    std::vector<uint32_t> powers;
    for (auto const& sample : record(id).status.charging_power_series) {
        powers.push_back(sample.charging_power);
    }
    EXPECT_EQ(powers, (std::vector<uint32_t>{4294967295u, 0u, 4294967295u}));
}

// A price override replaces the configured price in the row's snapshot.
TEST_F(CPSessionsTest, OverridesEnterTheSnapshot)
{
    qelt::test::withRecord(id, [](RegisteredCP& r) { r.config.price_per_kwh.set(0.3f); });
    RegisteredCP::SessionPricing overrides;
    overrides.price_per_kwh = 0.45f;
    overrides.currency = stl::String("CHF");
    ASSERT_EQ(manager().applySessionOverrides(id, stl::Optional<uint64_t>(), overrides), stl::ErrorE::Ok);
    EXPECT_EQ(manager().applySessionOverrides(InternalId(1), stl::Optional<uint64_t>(), overrides),
              stl::ErrorE::NotFound);
    start(0.0f);
    uint64_t const row = record(id).historyRecordId;
    EXPECT_FLOAT_EQ(std::stof(column(row, "price_per_kwh")), 0.45f);
    EXPECT_EQ(column(row, "fee_currency"), "CHF");
}

} // namespace
