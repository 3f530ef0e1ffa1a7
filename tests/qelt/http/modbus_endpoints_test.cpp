// The Modbus TCP routes against the real server: start and stop through the protocol registry,
// the register map's JSON shape, the Markdown document against its golden file, the query rules,
// and live values compared with what a real master (mbpoll) reads.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/http/modbus_register_export.h"
#include "qelt/modbus/modbus_registers.h"
#include "qelt/modbus/modbus_tcp_service.h"
#include "qelt/protocol/modbus_tcp_protocol_adapter.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "support/curl_client.h"
#include "support/shell_command.h"
#include "support/test_backend.h"
#include "support/wait_until.h"

namespace {

using nlohmann::json;
using qelt::modbus::ModbusTCPService;
using qelt::protocol::ProtocolProxyManager;

class ModbusEndpoints : public qelt::test::HttpEndpointTest {
protected:
    void SetUp() override
    {
        // The system picks the server's port, so tests side by side do not compete for 30502.
        ::setenv("QELT_MODBUS_PORT", "0", 1);
        HttpEndpointTest::SetUp();
        ProtocolProxyManager::instance().registerService(stl::makeUnique<qelt::protocol::ModbusTcpProtocolAdapter>());
    }
    void TearDown() override
    {
        ModbusTCPService::instance().stop();
        HttpEndpointTest::TearDown();
    }

    // The raw answer of a GET (body and content type).
    qelt::test::CurlResponse raw(std::string const& path)
    {
        return qelt::test::curl("GET", "http://127.0.0.1:" + std::to_string(port()) + path);
    }
    uint16_t port() const { return api.port(); }

    void startServer()
    {
        qelt::ConfigManager::instance().setSection("protocols", json{{"modbus_tcp", {{"enabled", true}}}});
        auto const r = post("/modbus/start", json::object());
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(r.json, (json{{"success", true}, {"message", "Modbus TCP service started"}}));
        ASSERT_TRUE(qelt::test::waitUntil([] { return ModbusTCPService::instance().listeningPort() != 0; }));
    }

    // mbpoll, one read of `count` input registers from zero-based `address`: the words by address.
    std::map<int, uint16_t> mbpoll(int address, int count)
    {
        std::string const command = "mbpoll -m tcp -a 1 -0 -1 -o 2 -t 3:hex -r " + std::to_string(address) + " -c " +
                                    std::to_string(count) + " -p " +
                                    std::to_string(ModbusTCPService::instance().listeningPort()) + " 127.0.0.1";
        qelt::test::ShellResult const result = qelt::test::runShell(command);
        EXPECT_EQ(result.status, 0) << result.text();
        std::map<int, uint16_t> words;
        std::regex const line(R"(^\[(\d+)\]:\s*0x([0-9A-Fa-f]+))");
        for (std::string const& text : result.lines) {
            std::smatch match;
            if (std::regex_search(text, match, line)) {
                words[std::stoi(match[1].str())] = static_cast<uint16_t>(std::stoul(match[2].str(), nullptr, 16));
            }
        }
        return words;
    }

    // mbpoll, one write of holding registers from zero-based `address` (function 16 for several).
    void mbpollWrite(int address, std::vector<std::string> const& words)
    {
        std::string command = "mbpoll -m tcp -a 1 -0 -1 -t 4:hex -r " + std::to_string(address) + " -p " +
                              std::to_string(ModbusTCPService::instance().listeningPort()) + " 127.0.0.1 --";
        for (std::string const& w : words) {
            command += " " + w;
        }
        qelt::test::ShellResult const result = qelt::test::runShell(command);
        EXPECT_EQ(result.status, 0) << result.text();
    }
};

// Start and stop go through the registry and are reported by the status route.
TEST_F(ModbusEndpoints, StartStopStatus)
{
    EXPECT_EQ(get("/modbus/status").json, (json{{"running", false}}));
    startServer();
    EXPECT_EQ(get("/modbus/status").json, (json{{"running", true}}));
    auto const stopped = post("/modbus/stop", json::object());
    EXPECT_EQ(stopped.json, (json{{"success", true}, {"message", "Modbus TCP service stopped"}}));
    EXPECT_EQ(get("/modbus/status").json, (json{{"running", false}}));
    // a stop with nothing running is no error
    EXPECT_EQ(post("/modbus/stop", json::object()).status, 200);
}

std::string golden()
{
    return qelt::test::readFile(std::string(QELT_SOURCE_DIR) + "/tests/qelt/http/golden/modbus_register_map.md");
}

// "md" and "markdown" (exact, case-sensitive) give the document; anything else JSON, whose live
// values need "values" exactly "1" and a running server.
TEST_F(ModbusEndpoints, FormatAndValuesRules)
{
    struct Case {
        char const* query;
        bool markdown;
    };
    Case const cases[] = {
        {"?format=md", true},       {"?format=markdown", true}, {"?format=MARKDOWN", false},
        {"", false},                {"?format=json", false},    {"?format=md&values=1", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.query);
        auto const r = raw(std::string("/protocols/modbus_tcp/registers") + c.query);
        EXPECT_EQ(r.status, 200);
        if (c.markdown) {
            EXPECT_EQ(r.headers.at("content-type"), "text/markdown; charset=utf-8");
            EXPECT_EQ(r.body, golden());
        } else {
            EXPECT_EQ(r.headers.at("content-type"), "application/json");
            // written with an indent of two
            EXPECT_EQ(r.body, json::parse(r.body).dump(2));
        }
    }
    // A stopped server gives no live values, whatever "values" says.
    json const stopped = json::parse(raw("/protocols/modbus_tcp/registers?values=1").body);
    EXPECT_FALSE(stopped.at("blocks").at("device").at("registers")[0].contains("raw"));

    startServer();
    for (char const* values : {"true", "0", "11"}) {
        SCOPED_TRACE(values);
        json const map = json::parse(raw(std::string("/protocols/modbus_tcp/registers?values=") + values).body);
        EXPECT_FALSE(map.at("blocks").at("device").at("registers")[0].contains("raw"));
    }
    json const live = json::parse(raw("/protocols/modbus_tcp/registers?values=1").body);
    EXPECT_TRUE(live.at("blocks").at("device").at("registers")[0].contains("raw"));
}

// The JSON form: the server, both tables in table order with their fields, and one connector per
// charging point in index order with its block base.
TEST_F(ModbusEndpoints, JsonShape)
{
    qelt::test::TestBackend backend;
    backend.install();
    qelt::cp::InternalId const a = backend.createCP(qelt::cp::common::CurrentFlowE::AC);
    qelt::cp::InternalId const b = backend.createCP(qelt::cp::common::CurrentFlowE::DC);
    ASSERT_TRUE(a.isValid() && b.isValid());

    json const map = json::parse(raw("/protocols/modbus_tcp/registers").body);
    EXPECT_EQ(map.at("server"),
              (json{{"ip", "0.0.0.0"}, {"port", 30502}, {"running", false}, {"enabled", false}, {"unit_id", 0}}));
    json const& device = map.at("blocks").at("device");
    EXPECT_EQ(device.at("base"), 4096);
    ASSERT_EQ(device.at("registers").size(), qelt::modbus::kDeviceRegisterCount);
    for (std::size_t i = 0; i < qelt::modbus::kDeviceRegisterCount; ++i) {
        qelt::modbus::RegisterDescriptor const& row = qelt::modbus::kDeviceRegisters[i];
        json const& entry = device.at("registers")[i];
        EXPECT_EQ(entry.at("name"), row.name);
        EXPECT_EQ(entry.at("address"), row.address);
        EXPECT_EQ(entry.at("width"), row.words);
        EXPECT_EQ(entry.at("kind"), row.kind == qelt::modbus::RegKind::Holding ? "holding" : "input");
        EXPECT_EQ(entry.at("writable"), row.writable != 0);
        EXPECT_EQ(entry.contains("enum_values"), row.enumText != nullptr);
    }
    EXPECT_EQ(device.at("registers")[6].at("enum_values"), "0=unknown,1=normal,2=eco,3=boost");
    json const& perConnector = map.at("blocks").at("per_connector");
    EXPECT_EQ(perConnector.at("base"), 8192);
    EXPECT_EQ(perConnector.at("segment_size"), 128);
    EXPECT_EQ(perConnector.at("registers").size(), qelt::modbus::kEvseRegisterCount);

    // Indexes follow ascending internal id.
    bool const aFirst = a.value() < b.value();
    json const expected = json::array({
        {{"index", 0}, {"internal_id", aFirst ? a.value() : b.value()}, {"current_flow", aFirst ? "ac" : "dc"},
         {"base_address", 8192}},
        {{"index", 1}, {"internal_id", aFirst ? b.value() : a.value()}, {"current_flow", aFirst ? "dc" : "ac"},
         {"base_address", 8320}},
    });
    EXPECT_EQ(map.at("connectors"), expected);

    // The document lists the same two blocks.
    std::string const md = raw("/protocols/modbus_tcp/registers?format=md").body;
    std::string const first = "| 0 | " + std::to_string(expected[0]["internal_id"].get<uint32_t>()) + " | " +
                              (aFirst ? "AC" : "DC") + " | 0x2000 |\n";
    std::string const second = "| 1 | " + std::to_string(expected[1]["internal_id"].get<uint32_t>()) + " | " +
                               (aFirst ? "DC" : "AC") + " | 0x2080 |\n";
    EXPECT_NE(md.find(first + second + "\n"), std::string::npos) << md;
}

// Live values are the words a real master reads, and "value" decodes them as the wire says:
// two words high first, as a signed integer for i32 and an IEEE 754 single for f32.
TEST_F(ModbusEndpoints, LiveValuesMatchAMaster)
{
    qelt::test::TestBackend backend;
    backend.install();
    ASSERT_TRUE(backend.createCP().isValid());
    startServer();
    // A master's visit makes the server mirror the live values.
    std::map<int, uint16_t> const deviceWords = mbpoll(0x1000, 4);
    ASSERT_EQ(deviceWords.size(), 4u);

    json const map = json::parse(raw("/protocols/modbus_tcp/registers?values=1").body);
    for (std::size_t i = 0; i < 3; ++i) {
        json const& entry = map.at("blocks").at("device").at("registers")[i];
        char expected[8];
        std::snprintf(expected, sizeof expected, "0x%04X", deviceWords.at(0x1000 + static_cast<int>(i)));
        EXPECT_EQ(entry.at("raw"), json::array({expected})) << entry.dump();
        EXPECT_EQ(entry.at("value"), deviceWords.at(0x1000 + static_cast<int>(i)));
    }
    json const& connector = map.at("connectors").at(0);
    ASSERT_EQ(connector.at("registers").size(), qelt::modbus::kEvseRegisterCount);
    std::map<int, uint16_t> const blockWords = mbpoll(0x2000, 44);
    for (std::size_t i = 0; i < qelt::modbus::kEvseRegisterCount; ++i) {
        qelt::modbus::RegisterDescriptor const& row = qelt::modbus::kEvseRegisters[i];
        json const& entry = connector.at("registers")[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(entry.at("address"), 0x2000 + row.address);
        if (row.kind != qelt::modbus::RegKind::Input) {
            continue;
        }
        std::vector<uint16_t> words;
        for (json const& text : entry.at("raw")) {
            words.push_back(static_cast<uint16_t>(std::stoul(text.get<std::string>().substr(2), nullptr, 16)));
        }
        ASSERT_EQ(words.size(), row.words);
        uint32_t const both = row.words == 2 ? (uint32_t(words[0]) << 16) | words[1] : words[0];
        switch (row.type) {
        case qelt::modbus::DataType::I32: EXPECT_EQ(entry.at("value"), static_cast<int32_t>(both)); break;
        case qelt::modbus::DataType::F32: {
            float expected = 0.0f;
            std::memcpy(&expected, &both, sizeof expected);
            EXPECT_FLOAT_EQ(entry.at("value").get<float>(), expected);
            break;
        }
        default: EXPECT_EQ(entry.at("value"), words[0]); break;
        }
        // Values that do not move between the two reads are what the master saw.
        if (std::string(row.name) == "internal_id" || std::string(row.name) == "current_flow") {
            EXPECT_EQ(words[0], blockWords.at(0x2000 + row.address));
        }
    }
}

// A register row as a register object: the unit and description as "" when the row has none,
// "enum_values" only when it has an enum text.
TEST(ModbusRegisterObject, KeysOfARow)
{
    using qelt::modbus::DataType;
    using qelt::modbus::RegKind;
    qelt::modbus::RegisterDescriptor const withEnum{900, 0x0003, 1, RegKind::Input, 0, DataType::EnumU16,
                                                    "current_flow", "", "AC or DC", "0=unknown,1=ac,2=dc"};
    EXPECT_EQ(qelt::http::modbusDescToJson(withEnum),
              json::parse(R"({"name":"current_flow","address":3,"width":1,"kind":"input","writable":false,
                  "data_type":"enum_u16","unit":"","description":"AC or DC","enum_values":"0=unknown,1=ac,2=dc"})"));
    qelt::modbus::RegisterDescriptor const bare{901, 0x1002, 2, RegKind::Holding, 1, DataType::F32,
                                                "limit", "W", nullptr, nullptr};
    EXPECT_EQ(qelt::http::modbusDescToJson(bare),
              json::parse(R"({"name":"limit","address":4098,"width":2,"kind":"holding","writable":true,
                  "data_type":"f32","unit":"W","description":""})"));
}

// The live value of a register is what the map holds there (written by a real master), decoded by
// the row's value type with the first word high: 0x3F80 0x0000 as f32 is 1.0, 0xFFFF 0xFFFE as
// i32 is -2. Without a register map, or at an address outside it, the entry gets neither "raw"
// nor "value"; a second word past the map counts as 0.
TEST_F(ModbusEndpoints, LiveValueOfARegister)
{
    using qelt::modbus::DataType;
    using qelt::modbus::RegKind;
    auto const row = [](DataType type, uint8_t words) {
        return qelt::modbus::RegisterDescriptor{950, 0, words, RegKind::Holding, 1, type, "probe", "", "", nullptr};
    };
    json entry = {{"name", "probe"}};
    qelt::http::modbusFillLiveValue(entry, row(DataType::F32, 2), 0x3000);
    EXPECT_EQ(entry, json({{"name", "probe"}})) << "a stopped server has no map";

    startServer();
    // No charging point: no block lies at 0x3000, so the server leaves these words alone.
    mbpollWrite(0x3000, {"0x3F80", "0x0000", "0xFFFF", "0xFFFE", "0x002A"});
    mbpollWrite(0x6FFF, {"0x0001"});
    struct Case {
        DataType type;
        uint8_t words;
        uint16_t address;
        json expected; // the keys added
    };
    Case const cases[] = {
        {DataType::F32, 2, 0x3000, {{"raw", {"0x3F80", "0x0000"}}, {"value", 1.0}}},
        {DataType::I32, 2, 0x3002, {{"raw", {"0xFFFF", "0xFFFE"}}, {"value", -2}}},
        {DataType::U16, 1, 0x3004, {{"raw", {"0x002A"}}, {"value", 42}}},
        {DataType::BoolU16, 1, 0x3004, {{"raw", {"0x002A"}}, {"value", 42}}},
        {static_cast<DataType>(9), 1, 0x3004, {{"raw", {"0x002A"}}, {"value", 42}}},
        {DataType::I32, 2, 0x6FFF, {{"raw", {"0x0001", "0x0000"}}, {"value", 65536}}},
        {DataType::U16, 1, 0x7000, json::object()},
    };
    for (Case const& c : cases) {
        json got = {{"name", "probe"}};
        qelt::http::modbusFillLiveValue(got, row(c.type, c.words), c.address);
        json expected = c.expected;
        expected["name"] = "probe";
        EXPECT_EQ(got, expected) << qelt::modbus::modbusDataTypeToString(c.type) << " at " << c.address;
    }
}

} // namespace
