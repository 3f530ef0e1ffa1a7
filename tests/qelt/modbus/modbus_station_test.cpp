// The Modbus TCP server and the MQTT command client in the real station process: the root service
// registers both with the protocol registry and the boot walk starts them when enabled; mbpoll reads
// the simulated charging point, a command published on a real broker reaches the core, the status
// report shows both connected, and the station stops cleanly.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/mosquitto_broker.h"
#include "support/shell_command.h"
#include "support/simulated_point_config.h"
#include "support/station_process.h"

namespace {

using qelt::test::StationProcess;

int modbusPort(std::string const& out)
{
    std::smatch match;
    static std::regex const line("Modbus TCP listens on 0\\.0\\.0\\.0:([0-9]+)[^0-9]");
    return std::regex_search(out, match, line) ? std::stoi(match[1]) : 0;
}

std::string run(std::string const& command)
{
    return qelt::test::runShell(command).text();
}

// Both services enabled in the configuration: the station serves the map and takes commands.
TEST(ProtocolStation, ModbusAndMqttStartedByTheStation)
{
    qelt::test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    nlohmann::json const config = {
        {"version", "1.0"},
        {"protocols",
         {{"modbus_tcp", {{"enabled", true}}},
          {"mqtt",
           {{"enabled", true}, {"broker_address", "127.0.0.1"}, {"port", broker.port()}, {"topic", "station/cmd"}}}}},
        {"charging_points", {qelt::test::simulatedAcPoint(false)}}};
    StationProcess station({"--config", "./config.json"},
                           [&config](std::filesystem::path const& workDir, std::filesystem::path const&) {
                               std::ofstream(workDir / "config.json") << config.dump(4);
                           });
    ASSERT_TRUE(station.waitForOut("Modbus TCP listens on 0.0.0.0:")) << station.out() << station.err();
    int port = modbusPort(station.out());
    auto const deadline = std::chrono::steady_clock::now() + qelt::test::kStationWaitLimit;
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
        station.waitForOut("\n[never logged]", std::chrono::seconds(1));
        port = modbusPort(station.out());
    }
    ASSERT_GT(port, 0) << station.out();

    // connector_count and the internal id of the one block: 100001 = 0x0001 0x86A1
    std::string const mb = "mbpoll -m tcp -a 1 -0 -1 -o 2 -p " + std::to_string(port) + " ";
    std::string const count = run(mb + "-t 3:int -B -r 4106 127.0.0.1");
    EXPECT_NE(count.find("[4106]: \t1"), std::string::npos) << count;
    std::string const id = run(mb + "-t 3:int -B -r 8192 127.0.0.1");
    EXPECT_NE(id.find("[8192]: \t100001"), std::string::npos) << id;

    ASSERT_TRUE(station.waitForOut("[MQTT] Subscribed to 'station/cmd'")) << station.out();
    ASSERT_TRUE(broker.publish("station/cmd", R"({"cmd":"authorize","token":"STATION-TOKEN-77","internal_id":100001})"));
    EXPECT_TRUE(station.waitForOut("MQTT: authorize session with token")) << station.out();

    EXPECT_TRUE(station.waitForOut("  Protocol [modbus_tcp]: RUNNING (Connected)", std::chrono::seconds(40)))
        << station.out();
    EXPECT_TRUE(station.waitForOut("  Protocol [mqtt]: RUNNING (Connected)", std::chrono::seconds(40))) << station.out();
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
    std::string const plain = std::regex_replace(station.out(), std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_NE(plain.find("Modbus TCP stopped"), std::string::npos) << plain;
    EXPECT_NE(plain.find("MQTT protocol service stopped"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("STATION-TOKEN-77"), std::string::npos);
    EXPECT_EQ(plain.find("[erro]"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("[crit]"), std::string::npos) << plain;
}

} // namespace
