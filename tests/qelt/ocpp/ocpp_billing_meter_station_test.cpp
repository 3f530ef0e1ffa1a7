// A board point billed by a paired Modbus RTU meter, on the real station process against the test
// central system: the meter goes silent in the middle of a session and comes back, while the
// board's own counter runs far below the meter's. The transaction's energy register follows the
// session's history row, whatever the meter does: it never falls, never takes the gap between the
// two counters, and its last value minus its first is the row's energy.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/energymeter/meter_peers.h"
#include "support/central_system.h"
#include "support/evse_board_sim.h"
#include "support/serial_pty.h"
#include "support/station_api.h"
#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qelt::test::CentralSystem;
using qelt::test::EvseBoardSim;
using qelt::test::StationApi;
using qelt::test::StationProcess;

constexpr uint32_t kPoint = 200001;
constexpr uint32_t kMeter = 300001;
constexpr int kMeterSlave = 7;
constexpr uint32_t kBoardStartWh = 261700;  // the board's own counter at the start
constexpr float kMeterStartKwh = 1234.5f;   // the billing meter's, far above it
constexpr float kMeterStepKwh = 0.125f;     // a second of charging on the meter (exact in binary)
constexpr uint32_t kBoardStepWh = 10;       // the same second on the board

struct Case {
    char const* name;
    char const* version;  // "protocols"."ocpp"."version"
    char const* protocol; // the central system's subprotocol
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

Case const kCases[] = {
    {"Ocpp16", "1.6", "ocpp1.6"},
    {"Ocpp201", "2.0.1", "ocpp2.0.1"},
};

// The SDM630's input registers: 230 V and 16 A on three phases, and its import counter [kWh].
void loadMeter(metertest::ModbusSlave& meter, float totalKwh)
{
    for (int phase = 0; phase < 3; ++phase) {
        meter.setInputFloat(0x00 + 2 * phase, 230.0f);
        meter.setInputFloat(0x06 + 2 * phase, 16.0f);
        meter.setInputFloat(0x1E + 2 * phase, 1.0f);
    }
    meter.setInputFloat(0x46, 50.0f);
    meter.setInputFloat(0x34, 11040.0f);
    meter.setInputFloat(0x48, totalKwh);
}

// The last status the central system got for connector (EVSE) 1.
std::string lastStatus(CentralSystem::Log const& log)
{
    CentralSystem::Log const sent = CentralSystem::calls(log, "StatusNotification");
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        json const& payload = (*it)["message"][3];
        if (payload.value("connectorId", 0) == 1 || payload.value("evseId", 0) == 1) {
            return payload.contains("status") ? payload.value("status", "") : payload.value("connectorStatus", "");
        }
    }
    return {};
}

bool hasCall(CentralSystem::Log const& log, char const* action, char const* eventType = nullptr)
{
    for (json const& call : CentralSystem::calls(log, action)) {
        if (eventType == nullptr || call["message"][3].value("eventType", "") == eventType) {
            return true;
        }
    }
    return false;
}

// The Energy.Active.Import.Register values of the sampled values in `meterValue` [Wh].
void registers(json const& meterValue, std::vector<int64_t>& out)
{
    for (json const& value : meterValue) {
        for (json const& sample : value.value("sampledValue", json::array())) {
            if (sample.value("measurand", "Energy.Active.Import.Register") != "Energy.Active.Import.Register") {
                continue;
            }
            json const& v = sample["value"];
            out.push_back(std::llround(v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>()));
        }
    }
}

// The register as the central system saw it over the transaction, in order: the start, every
// sample, the stop.
std::vector<int64_t> transactionRegister(CentralSystem::Log const& log, bool v16)
{
    std::vector<int64_t> out;
    if (v16) {
        for (json const& call : CentralSystem::calls(log, "StartTransaction")) {
            out.push_back(call["message"][3]["meterStart"].get<int64_t>());
        }
        for (json const& call : CentralSystem::calls(log, "MeterValues")) {
            json const& payload = call["message"][3];
            if (payload.contains("transactionId")) {
                registers(payload["meterValue"], out);
            }
        }
        for (json const& call : CentralSystem::calls(log, "StopTransaction")) {
            out.push_back(call["message"][3]["meterStop"].get<int64_t>());
        }
        return out;
    }
    for (json const& call : CentralSystem::calls(log, "TransactionEvent")) {
        registers(call["message"][3].value("meterValue", json::array()), out);
    }
    return out;
}

// The point's "overall_energy" in a status route's answer: the first object that carries the
// point's "internal_id" and that key; negative when there is none.
double overallEnergyOf(json const& node)
{
    if (node.is_object() && node.value("internal_id", 0u) == kPoint && node.contains("overall_energy") &&
        node["overall_energy"].is_number()) {
        return node["overall_energy"].get<double>();
    }
    if (node.is_structured()) {
        for (json const& child : node) {
            double const found = overallEnergyOf(child);
            if (found >= 0.0) {
                return found;
            }
        }
    }
    return -1.0;
}

// Start and stop reading of the newest history row [Wh], read from the station's database file.
bool historyRow(fs::path const& database, double& start, double& stop)
{
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* query = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT start_energy, stop_energy FROM charging_reports ORDER BY id DESC LIMIT 1",
                               -1, &query, nullptr) == SQLITE_OK &&
            sqlite3_step(query) == SQLITE_ROW) {
            start = sqlite3_column_double(query, 0);
            stop = sqlite3_column_double(query, 1);
            found = true;
        }
        sqlite3_finalize(query);
    }
    sqlite3_close(db);
    return found;
}

class OcppBillingMeterStation : public ::testing::TestWithParam<Case> {};

// RemoteStart on the board point, a few seconds of charging, the meter silent until the station
// has it offline and for 7 s more (the board's counter goes on), back for a few seconds, unplug.
TEST_P(OcppBillingMeterStation, RegisterFollowsTheSessionsHistoryRow)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    Case const c = GetParam();
    bool const v16 = std::string(c.version) == "1.6";
    CentralSystem cs;
    CentralSystem::Options options;
    options.protocol = c.protocol;
    ASSERT_TRUE(cs.start(options));

    EvseBoardSim board;
    board.update(1, [](EvseBoardSim::Board& b) {
        b.status.totalEnergy = kBoardStartWh;
        for (auto& current : b.status.current) {
            current = 160; // 16.0 A
        }
    });
    qelt::test::SerialPty meterLine;
    metertest::ModbusSlave meter(meterLine, kMeterSlave);
    float meterKwh = kMeterStartKwh;
    loadMeter(meter, meterKwh);

    std::string const url = cs.url();
    StationProcess station({"--config", "config.json", "--db", "database"}, [&](fs::path const& work, fs::path const& host) {
        fs::create_directories(host / "dev");
        fs::create_symlink(board.path(), host / "dev" / "ttyUSB0");
        fs::create_symlink(meterLine.slavePath(), host / "dev" / "ttyUSB1");
        if (!v16) {
            fs::create_directories(work / "schemas" / "ocpp20");
            fs::copy_file(std::string(QELT_SOURCE_DIR) + "/tests/peers/node_modules/ocpp-rpc/lib/schemas/ocpp2_0_1.json",
                          work / "schemas" / "ocpp20" / "ocpp2_0_1.json");
        }
        json const config = {
            {"version", "1.0"},
            {"rs485",
             {{"channels",
               {{{"channel_id", 1}, {"serial_port", "/dev/ttyUSB0"}, {"baud_rate", 115200}},
                {{"channel_id", 2}, {"serial_port", "/dev/ttyUSB1"}, {"baud_rate", 9600}}}}}},
            {"charging_points",
             {{{"internal_id", kPoint},
               {"manufacturer", "morvalex"},
               {"name", "Board 1"},
               {"evse_id", 1},
               {"rs485_channel_id", 1},
               {"connector_id", 1},
               {"charging_mode", "3-phase"},
               {"charging_power_max", 11000}}}},
            {"energymeters",
             {{{"internal_id", kMeter},
               {"manufacturer", "eastron"},
               {"model", "sdm630"},
               {"communication", "modbus_rtu_rs485"},
               {"usage", "evse_monitor"},
               {"enable", true},
               {"rs485_channel_id", 2},
               {"rs485_id", kMeterSlave},
               {"charging_point_internal_id", kPoint}}}},
            {"protocols",
             {{"ocpp", {{"enabled", true}, {"version", c.version}, {"server_url", url}, {"station_id", "BILL1"}}}}}};
        std::ofstream(work / "config.json") << config.dump(2);
    });
    StationApi api(station);
    ASSERT_GT(api.port(), 0) << station.out();
    // The first status reaches the central system once it has the boot answer (under 1.6 once the
    // board's link is up as well).
    ASSERT_TRUE(cs.waitFor([v16](CentralSystem::Log const& log) { return !v16 ? !lastStatus(log).empty() : lastStatus(log) == "Available"; },
                           std::chrono::milliseconds(40000)))
        << api.plainOut();
    if (v16) {
        ASSERT_EQ(cs.call("ChangeConfiguration", {{"key", "MeterValueSampleInterval"}, {"value", "1"}})["result"],
                  json({{"status", "Accepted"}}));
    }

    auto meterState = [&api] {
        json const list = json::parse(api.get("/energymeter/config").body, nullptr, false);
        if (list.is_object() && list.contains("energymeter")) {
            for (json const& m : list["energymeter"]) {
                if (m.value("internal_id", 0u) == kMeter) {
                    return m.value("connection_state", "");
                }
            }
        }
        return std::string();
    };
    auto waitMeter = [&](char const* state) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (meterState() != state && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return meterState() == state;
    };
    // Seconds of charging: both counters move; the silent meter's counter moves on too. The point's
    // lifetime reading, as the status route shows it, is sampled every second.
    std::vector<int64_t> lifetime;
    auto charge = [&](int seconds) {
        for (int i = 0; i < seconds; ++i) {
            meterKwh += kMeterStepKwh;
            meter.setInputFloat(0x48, meterKwh);
            board.update(1, [](EvseBoardSim::Board& b) { b.status.totalEnergy += kBoardStepWh; });
            std::this_thread::sleep_for(std::chrono::seconds(1));
            json const status =
                json::parse(api.post("/general/cp/status", {{"internal_id", kPoint}}).body, nullptr, false);
            lifetime.push_back(std::llround(overallEnergyOf(status)));
        }
    };
    ASSERT_TRUE(waitMeter("online")) << api.plainOut();

    board.update(1, [](EvseBoardSim::Board& b) { b.status.vehicle = 1; });
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) {
        std::string const status = lastStatus(log);
        return status == "Preparing" || status == "Occupied";
    })) << api.plainOut();
    json const start = v16 ? cs.call("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "BILL-1"}})
                           : cs.call("RequestStartTransaction", {{"evseId", 1},
                                                                 {"remoteStartId", 1},
                                                                 {"idToken", {{"idToken", "BILL-1"}, {"type", "ISO14443"}}}});
    ASSERT_EQ(start["result"]["status"], "Accepted") << start;
    board.update(1, [](EvseBoardSim::Board& b) {
        b.status.vehicle = 2;
        b.status.charging = 2;
    });
    ASSERT_TRUE(cs.waitFor([v16](CentralSystem::Log const& log) {
        return v16 ? hasCall(log, "StartTransaction") : hasCall(log, "TransactionEvent", "Started");
    }, std::chrono::milliseconds(20000))) << api.plainOut();

    charge(3);
    meter.muteAll(true);
    ASSERT_TRUE(waitMeter("offline")) << api.plainOut();
    charge(7);
    meter.unmuteAll();
    ASSERT_TRUE(waitMeter("online")) << api.plainOut();
    charge(3);

    board.update(1, [](EvseBoardSim::Board& b) {
        b.status.vehicle = 0;
        b.status.charging = 0;
    });
    ASSERT_TRUE(cs.waitFor([v16](CentralSystem::Log const& log) {
        return v16 ? hasCall(log, "StopTransaction") : hasCall(log, "TransactionEvent", "Ended");
    }, std::chrono::milliseconds(20000))) << api.plainOut();

    double rowStart = 0.0;
    double rowStop = 0.0;
    ASSERT_TRUE(historyRow(station.workDir() / "database", rowStart, rowStop)) << api.plainOut();
    std::vector<int64_t> const reg = transactionRegister(cs.log(), v16);
    ASSERT_GE(reg.size(), 3u) << api.plainOut();
    // The session is the meter's from its start (its counter, not the board's far below).
    EXPECT_EQ(reg.front(), std::llround(rowStart));
    EXPECT_GE(rowStart, kMeterStartKwh * 1000.0);
    EXPECT_GT(rowStop, rowStart);
    // Billed energy equals the recorded energy.
    EXPECT_EQ(reg.back() - reg.front(), std::llround(rowStop - rowStart)) << ::testing::PrintToString(reg);
    // The register never falls, and never leaves the session's own readings.
    EXPECT_TRUE(std::is_sorted(reg.begin(), reg.end())) << ::testing::PrintToString(reg);
    EXPECT_LE(*std::max_element(reg.begin(), reg.end()), std::llround(rowStop)) << ::testing::PrintToString(reg);
    // The point's lifetime reading is the meter's throughout, never the board's counter far below.
    EXPECT_TRUE(std::is_sorted(lifetime.begin(), lifetime.end())) << ::testing::PrintToString(lifetime);
    EXPECT_GE(*std::min_element(lifetime.begin(), lifetime.end()), std::llround(kMeterStartKwh * 1000.0))
        << ::testing::PrintToString(lifetime);
    EXPECT_TRUE(CentralSystem::events(cs.log(), "strictValidationFailure").empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, OcppBillingMeterStation, ::testing::ValuesIn(kCases),
                         [](::testing::TestParamInfo<Case> const& info) { return std::string(info.param.name); });

} // namespace
