// The station's Modbus TCP server as masters that nobody here wrote see it (mbpoll and Debian's
// pymodbus, on loopback): the encoding of the register map, the write actions through the real
// charging-point core and current limiting, several masters and a fast poller, a failed bind and the
// stop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/modbus/modbus_registers.h"
#include "qelt/modbus/modbus_tcp_service.h"
#include "qelt/protocol/modbus_tcp_protocol_adapter.h"
#include "qelt/qelt_device.h"
#include "support/log_capture.h"
#include "support/shell_command.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/wait_until.h"

namespace {

using qelt::CurrentLimitManager;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using qelt::cp::common::AuthorizedByE;
using qelt::modbus::ModbusTCPService;
using qelt::modbus::RegKind;
using qelt::test::VendorCall;

using qelt::test::runShell;
using qelt::test::ShellResult;
using qelt::test::waitUntil;

// A master on a plain socket, for frames no Modbus tool sends: answers are read with a deadline.
class RawMaster {
public:
    explicit RawMaster(uint16_t port) : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = m_socket >= 0 && ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawMaster()
    {
        if (m_socket >= 0) {
            ::close(m_socket);
        }
    }
    RawMaster(RawMaster const&) = delete;
    RawMaster& operator=(RawMaster const&) = delete;

    bool connected() const { return m_connected; }
    bool send(std::vector<uint8_t> const& bytes)
    {
        return ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // One answer frame (MBAP header and PDU); empty when none is whole by the deadline.
    std::vector<uint8_t> answer(std::chrono::milliseconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        std::vector<uint8_t> frame;
        std::size_t wanted = 7;
        while (frame.size() < wanted) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{m_socket, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return {};
            }
            uint8_t byte = 0;
            if (::recv(m_socket, &byte, 1, 0) != 1) {
                return {};
            }
            frame.push_back(byte);
            if (frame.size() == 7) {
                wanted = 6 + ((static_cast<std::size_t>(frame[4]) << 8) | frame[5]);
            }
        }
        return frame;
    }

private:
    int m_socket;
    bool m_connected = false;
};

// A request frame: MBAP header (transaction `tx`, protocol 0, length, unit 1), then the PDU.
std::vector<uint8_t> frame(uint16_t tx, std::vector<uint8_t> const& pdu)
{
    std::size_t const length = pdu.size() + 1;
    std::vector<uint8_t> bytes;
    bytes.reserve(7 + pdu.size());
    for (uint8_t byte : {static_cast<uint8_t>(tx >> 8), static_cast<uint8_t>(tx & 0xFF), uint8_t{0}, uint8_t{0},
                         static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF), uint8_t{1}}) {
        bytes.push_back(byte);
    }
    for (uint8_t byte : pdu) {
        bytes.push_back(byte);
    }
    return bytes;
}

// The exception answer the protocol gives a request of `function` in transaction `tx`.
std::vector<uint8_t> exceptionAnswer(uint16_t tx, uint8_t function, uint8_t code)
{
    return frame(tx, {static_cast<uint8_t>(function | 0x80), code});
}

// Far below the library's response time-out of 10 s, which a refused request must not wait for.
constexpr std::chrono::milliseconds kPromptAnswer{5000};

class ModbusServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        backend.install();
        ::setenv("QELT_MODBUS_PORT", "0", 1);
    }
    void TearDown() override { server().stop(); }

    static ModbusTCPService& server() { return ModbusTCPService::instance(); }
    static GeneralCPManager& core() { return GeneralCPManager::instance(); }

    void startServer()
    {
        ASSERT_TRUE(server().start());
        ASSERT_TRUE(waitUntil([] { return server().listeningPort() != 0; })) << server().lastError().c_str();
        port = server().listeningPort();
    }

    // pymodbus: one connection running the ops of tests/peers/modbus_master.py, a line each.
    std::vector<std::string> pymodbus(std::vector<std::string> const& ops)
    {
        std::string command = "/usr/bin/python3 " QELT_SOURCE_DIR "/tests/peers/modbus_master.py " + std::to_string(port);
        for (std::string const& op : ops) {
            command += " " + op;
        }
        ShellResult const result = runShell(command);
        EXPECT_EQ(result.status, 0) << result.text();
        return result.lines;
    }

    // mbpoll, one poll with zero-based addresses: the values by address.
    std::map<int, std::string> mbpoll(std::string const& args)
    {
        ShellResult const result = runShell("mbpoll -m tcp -a 1 -0 -1 -o 2 -p " + std::to_string(port) + " " + args +
                                          " 127.0.0.1");
        std::map<int, std::string> values;
        std::regex const line(R"(^\[(\d+)\]:\s*(\S+))");
        for (std::string const& text : result.lines) {
            std::smatch match;
            if (std::regex_search(text, match, line)) {
                values[std::stoi(match[1].str())] = match[2].str();
            }
        }
        EXPECT_EQ(result.status, 0) << result.text();
        return values;
    }
    int mbpollWrite(int address, int value)
    {
        ShellResult const result = runShell("mbpoll -m tcp -a 1 -0 -1 -o 2 -t 4 -r " + std::to_string(address) + " -p " +
                                          std::to_string(port) + " 127.0.0.1 " + std::to_string(value));
        return result.status;
    }

    // A charging point of the tests' back-end with a connector id.
    InternalId addPoint(uint32_t connectorId)
    {
        InternalId const id = backend.createCP(qelt::cp::common::CurrentFlowE::AC, connectorId);
        EXPECT_TRUE(id.isValid());
        return id;
    }

    // The input registers of block `block` from `offset`, as pymodbus reads them.
    std::string readInput(uint32_t address, int count)
    {
        std::vector<std::string> const lines =
            pymodbus({"input:" + std::to_string(address) + ":" + std::to_string(count)});
        return lines.empty() ? std::string() : lines[0];
    }
    // Waits until the register map shows `expected` at the input registers (the map follows the
    // station once per pass while a master is connected).
    bool waitInput(uint32_t address, int count, std::string const& expected)
    {
        return waitUntil([&] { return readInput(address, count) == expected; });
    }

    static uint16_t input(uint16_t address)
    {
        uint16_t value = 0;
        EXPECT_TRUE(server().readRegisterWord(RegKind::Input, address, value));
        return value;
    }
    static int32_t lastApplyResult()
    {
        return static_cast<int32_t>((static_cast<uint32_t>(input(0x1100)) << 16) | input(0x1101));
    }

    qelt::test::ScratchStation station;
    qelt::test::TestBackend backend;
    uint16_t port = 0;
};

// Two-register values are big-endian on the wire: 230.0 V as float, -1 as i32, a power truncated
// toward zero; blocks follow ascending internal ids; a read past the map is the exception
// "illegal data address" (2).
TEST_F(ModbusServer, EncodingSeenByBothMasters)
{
    std::vector<InternalId> ids = {addPoint(1), addPoint(2), addPoint(3)};
    qelt::test::withRecord(ids[0], [](RegisteredCP& record) {
        record.status.voltage_l1.set(230.0f);
        record.status.active_power.set(7399.9f);
    });
    qelt::test::withRecord(ids[1], [](RegisteredCP& record) { record.status.active_power.set(-1.0f); });
    std::sort(ids.begin(), ids.end());
    // 100 A on three phases of 230 V is 69 000 W: more than a register holds
    ASSERT_EQ(CurrentLimitManager::instance().setMainBreakerCurrent(100.0f), stl::ErrorE::Ok);
    ASSERT_EQ(CurrentLimitManager::instance().setChargerBreakerCurrent(100.0f), stl::ErrorE::Ok);
    CurrentLimitManager::instance().setPhaseCount(3);
    startServer();

    for (std::size_t i = 0; i < ids.size(); ++i) {
        uint32_t const block = 0x2000 + 0x80 * static_cast<uint32_t>(i);
        std::string const expected = "input " + std::to_string(ids[i].value() >> 16) + " " +
                                     std::to_string(ids[i].value() & 0xFFFF);
        EXPECT_EQ(readInput(block, 2), expected) << "block " << i;
    }
    // the point with 230 V and 7399.9 W, and the one with -1 W, wherever their blocks are
    auto blockOf = [&ids](InternalId id) {
        return 0x2000 + 0x80 * static_cast<uint32_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    };
    InternalId pointA;
    InternalId pointB;
    for (InternalId id : ids) {
        qelt::cp::general::GeneralStatus const status = qelt::test::storedStatus(id);
        if (status.voltage_l1.get() == 230.0f) {
            pointA = id;
        } else if (status.active_power.get() == -1.0f) {
            pointB = id;
        }
    }
    uint32_t const a = blockOf(pointA);
    uint32_t const b = blockOf(pointB);
    EXPECT_EQ(readInput(a + 0x0E, 2), "input 17254 0"); // 0x4366 0x0000
    EXPECT_EQ(readInput(a + 0x0C, 2), "input 0 7399");
    EXPECT_EQ(readInput(b + 0x0C, 2), "input 65535 65535");
    EXPECT_EQ(readInput(0x100A, 2), "input 0 3");
    EXPECT_EQ(readInput(0x1005, 1), "input 65535");
    EXPECT_EQ(readInput(0x6FFF, 2), "exception 2");

    std::map<int, std::string> const floats = mbpoll("-t 3:float -B -r " + std::to_string(a + 0x0E));
    ASSERT_EQ(floats.count(static_cast<int>(a + 0x0E)), 1u);
    EXPECT_EQ(std::stod(floats.at(static_cast<int>(a + 0x0E))), 230.0);
    std::map<int, std::string> const ints = mbpoll("-t 3:int -B -c 1 -r " + std::to_string(b + 0x0C));
    ASSERT_EQ(ints.count(static_cast<int>(b + 0x0C)), 1u);
    EXPECT_EQ(ints.at(static_cast<int>(b + 0x0C)), "-1");
    std::map<int, std::string> const power = mbpoll("-t 3:int -B -c 1 -r " + std::to_string(a + 0x0C));
    EXPECT_EQ(power.at(static_cast<int>(a + 0x0C)), "7399");
    ShellResult const past = runShell("mbpoll -m tcp -a 1 -0 -1 -o 2 -t 3 -r 28671 -c 2 -p " + std::to_string(port) +
                                    " 127.0.0.1");
    EXPECT_NE(past.text().find("Illegal data address"), std::string::npos) << past.text();
}

// 160 blocks fit below 0x7000: the 161st charging point is not published.
TEST_F(ModbusServer, HundredSixtyFirstPointHasNoBlock)
{
    for (uint32_t i = 0; i < 161; ++i) {
        ASSERT_EQ(core().registerCP(InternalId(5000 + i), qelt::cp::common::CurrentFlowE::AC, nullptr),
                  stl::ErrorE::Ok);
    }
    startServer();
    EXPECT_EQ(readInput(0x100A, 2), "input 0 161");
    // the 160th point (id 5159) in the last block, whose end is the end of the map
    EXPECT_EQ(readInput(0x2000 + 0x80 * 159, 2), "input 0 5159");
    EXPECT_EQ(readInput(0x6FFE, 2), "input 0 0");
    EXPECT_EQ(readInput(0x7000, 2), "exception 2");
    for (uint16_t address = 0x2000; address < 0x7000; address = static_cast<uint16_t>(address + 0x80)) {
        EXPECT_NE(input(static_cast<uint16_t>(address + 1)), 5160u & 0xFFFF) << address;
    }
}

// authorize_flag of block 1 authorizes the point with the second-lowest id through the back-end,
// source Modbus, with a "modbus-" token; the flag reads 0 again and the result 1 (Ok).
TEST_F(ModbusServer, AuthorizeFlagAuthorizesTheBlocksPoint)
{
    std::vector<InternalId> ids = {addPoint(1), addPoint(2), addPoint(3)};
    std::sort(ids.begin(), ids.end());
    startServer();
    backend.clearCalls();

    EXPECT_EQ(pymodbus({"write:8321:1", "holding:8321:1"}), (std::vector<std::string>{"write ok", "holding 0"}));
    std::vector<VendorCall> const calls = backend.calls(VendorCall::KindE::Authorize);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, ids[1]);
    EXPECT_EQ(calls[0].source, AuthorizedByE::ModbusTCP);
    EXPECT_TRUE(std::regex_match(std::string(calls[0].token.c_str()), std::regex("modbus-[0-9a-f]{16}")))
        << calls[0].token.c_str();
    EXPECT_EQ(readInput(0x1100, 2), "input 0 1");
    EXPECT_TRUE(qelt::test::storedStatus(ids[1]).authorized.get());
    // the block shows it at the next refresh: authorized, by modbus (6)
    EXPECT_TRUE(waitInput(0x2080 + 0x08, 2, "input 1 6"));
}

// The command registers by connector id: an unknown connector gives NotFound (35) and the register
// is back at 0; a session that RFID authorized is not ended by Modbus (RequestDenied, 45), neither
// by connector id nor by the block's flag.
TEST_F(ModbusServer, CommandResultsOfTheCore)
{
    InternalId const id = addPoint(1);
    startServer();

    EXPECT_EQ(pymodbus({"write:4112:3", "holding:4112:1", "input:4352:2"}),
              (std::vector<std::string>{"write ok", "holding 0", "input 0 35"}));

    ASSERT_EQ(core().authorize(id, stl::String("04AABBCC"), AuthorizedByE::RFID), stl::ErrorE::Ok);
    EXPECT_EQ(pymodbus({"write:4113:1", "input:4352:2"}), (std::vector<std::string>{"write ok", "input 0 45"}));
    EXPECT_EQ(pymodbus({"write:8194:1", "holding:8194:1", "input:4352:2"}),
              (std::vector<std::string>{"write ok", "holding 0", "input 0 45"}));
    EXPECT_TRUE(qelt::test::storedStatus(id).authorized.get());
    EXPECT_EQ(qelt::test::storedStatus(id).authorized_by.get(), AuthorizedByE::RFID);

    // authorized by connector id through the device block, then ended by its own source
    ASSERT_EQ(core().deauthorize(id, AuthorizedByE::RFID), stl::ErrorE::Ok);
    EXPECT_EQ(pymodbus({"write:4112:1", "input:4352:2"}), (std::vector<std::string>{"write ok", "input 0 1"}));
    EXPECT_EQ(qelt::test::storedStatus(id).authorized_by.get(), AuthorizedByE::ModbusTCP);
    EXPECT_EQ(pymodbus({"write:4113:1", "input:4352:2"}), (std::vector<std::string>{"write ok", "input 0 1"}));
    EXPECT_FALSE(qelt::test::storedStatus(id).authorized.get());
}

// The external power limit: a written value becomes the limit and reads back; writing the value the
// register shows acts again; 65535 releases the cap (read back as 65535, no cap applies); 0 is a cap
// of 0 W, not a release.
TEST_F(ModbusServer, ExternalLimitWriteReadBackAndRelease)
{
    addPoint(1);
    startServer();
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    // before any write there is no cap
    EXPECT_EQ(readInput(0x1100, 2), "input 0 0");
    EXPECT_EQ(pymodbus({"holding:4098:1"}), std::vector<std::string>{"holding 65535"});

    EXPECT_EQ(pymodbus({"write:4098:5000"}), std::vector<std::string>{"write ok"});
    ASSERT_TRUE(limits.getExternalPowerLimitW().hasValue());
    EXPECT_EQ(*limits.getExternalPowerLimitW(), 5000.0f);
    EXPECT_TRUE(waitUntil([this] { return pymodbus({"holding:4098:1"}) == std::vector<std::string>{"holding 5000"}; }));

    // a failed command leaves 35; the same limit written again is handled (result 1 again)
    EXPECT_EQ(pymodbus({"write:4112:9", "input:4352:2"}), (std::vector<std::string>{"write ok", "input 0 35"}));
    EXPECT_EQ(pymodbus({"write:4098:5000", "input:4352:2"}), (std::vector<std::string>{"write ok", "input 0 1"}));

    EXPECT_EQ(pymodbus({"write:4098:65535"}), std::vector<std::string>{"write ok"});
    EXPECT_FALSE(limits.getExternalPowerLimitW().hasValue());
    EXPECT_TRUE(waitUntil([this] { return pymodbus({"holding:4098:1"}) == std::vector<std::string>{"holding 65535"}; }));

    EXPECT_EQ(mbpollWrite(4098, 0), 0);
    ASSERT_TRUE(limits.getExternalPowerLimitW().hasValue());
    EXPECT_EQ(*limits.getExternalPowerLimitW(), 0.0f);
    EXPECT_TRUE(waitUntil([this] { return pymodbus({"holding:4098:1"}) == std::vector<std::string>{"holding 0"}; }));

    // several registers in one request (function code 16) reach the limit too
    EXPECT_EQ(pymodbus({"writes:4098:7000,0", "input:4352:2"}), (std::vector<std::string>{"writes ok", "input 0 1"}));
    EXPECT_EQ(*limits.getExternalPowerLimitW(), 7000.0f);
}

// The station applying its settings again (any settings write, an added meter) keeps a master's
// external limit: the smaller of the master's limit and the station's own power cap is in force.
TEST_F(ModbusServer, MasterLimitKeptWhenSettingsApplyAgain)
{
    addPoint(1);
    qelt::DeviceManager& device = qelt::DeviceManager::instance();
    ASSERT_EQ(device.configLoad(), stl::ErrorE::Ok);
    auto const cap = [&device](uint32_t powerW) {
        return device.deviceUpdate([powerW](qelt::DeviceConfig& s) { s.charging_power_user_max_w.set(powerW); }, false);
    };
    ASSERT_EQ(cap(7360), stl::ErrorE::Ok);
    startServer();
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    ASSERT_TRUE(limits.getExternalPowerLimitW().hasValue());
    EXPECT_EQ(*limits.getExternalPowerLimitW(), 7360.0f);

    EXPECT_EQ(pymodbus({"write:4098:1000"}), std::vector<std::string>{"write ok"});
    ASSERT_EQ(device.deviceUpdate([](qelt::DeviceConfig& s) { s.custom_name.set(stl::String("Bay 2")); }, false),
              stl::ErrorE::Ok);
    ASSERT_TRUE(limits.getExternalPowerLimitW().hasValue());
    EXPECT_EQ(*limits.getExternalPowerLimitW(), 1000.0f);
    EXPECT_NEAR(limits.statusSnapshot().limits.m_externILimit,
                limits.powerModel().powerToCurrent(1000.0f), 0.01f);
    EXPECT_TRUE(waitUntil([this] { return pymodbus({"holding:4098:1"}) == std::vector<std::string>{"holding 1000"}; }));

    // a master limit above the station's cap leaves the cap in force, and so does its release
    EXPECT_EQ(pymodbus({"write:4098:9000"}), std::vector<std::string>{"write ok"});
    EXPECT_EQ(*limits.getExternalPowerLimitW(), 7360.0f);
    ASSERT_EQ(cap(5000), stl::ErrorE::Ok);
    EXPECT_EQ(*limits.getExternalPowerLimitW(), 5000.0f);
    EXPECT_EQ(pymodbus({"write:4098:65535"}), std::vector<std::string>{"write ok"});
    ASSERT_TRUE(limits.getExternalPowerLimitW().hasValue());
    EXPECT_EQ(*limits.getExternalPowerLimitW(), 5000.0f);
    // no cap of the station's own (0 W) and no master limit: none at all
    ASSERT_EQ(cap(0), stl::ErrorE::Ok);
    EXPECT_FALSE(limits.getExternalPowerLimitW().hasValue());
}

// Requests the server refuses are answered at once with the protocol's exception, and the master
// that sent one is served again at once: the device identification many masters ask for on connect
// (43/14), a mask write (22; it would change a command register behind the actions' back), coils (the map has none),
// a read of 126 registers, writes whose byte count or length does not match the count, a
// combined write and read past the map, and function codes of 0x80 and above.
TEST_F(ModbusServer, RefusedRequestsAnsweredAtOnce)
{
    InternalId const id = addPoint(1);
    startServer();
    struct Case {
        char const* what;
        std::vector<uint8_t> pdu;
        uint8_t code;
    };
    std::vector<Case> const cases = {
        {"device identification", {0x2B, 0x0E, 0x01, 0x00}, 1},
        {"mask write of authorize_flag", {0x16, 0x20, 0x01, 0x00, 0x00, 0x00, 0x01}, 1},
        {"read coils, of which the map has none", {0x01, 0x00, 0x00, 0x00, 0x01}, 2},
        {"read of 126 registers", {0x03, 0x10, 0x00, 0x00, 0x7E}, 3},
        {"write of 1 register with 4 bytes", {0x10, 0x10, 0x02, 0x00, 0x01, 0x04, 0x03, 0xE8, 0x00, 0x00}, 3},
        {"write of 2 registers with 2 bytes", {0x10, 0x10, 0x02, 0x00, 0x02, 0x02, 0x03, 0xE8}, 3},
        {"single write with a trailing byte", {0x06, 0x20, 0x01, 0x00, 0x01, 0x00}, 3},
        {"write and read past the map", {0x17, 0x6F, 0xFF, 0x00, 0x02, 0x10, 0x02, 0x00, 0x01, 0x02, 0x00, 0x01}, 2},
        // a function code with its high bit set is no function: its own exception reply keeps it
        {"function 0x80", {0x80, 0x00, 0x00, 0x00, 0x01}, 1},
        {"function 0x81", {0x81}, 1},
        {"function 0x83 (an exception reply sent as a request)", {0x83, 0x02}, 1},
        {"function 0xFF", {0xFF, 0x10, 0x00}, 1},
    };
    RawMaster master(port);
    ASSERT_TRUE(master.connected());
    uint16_t tx = 1;
    for (Case const& c : cases) {
        ++tx;
        ASSERT_TRUE(master.send(frame(tx, c.pdu))) << c.what;
        EXPECT_EQ(master.answer(kPromptAnswer), exceptionAnswer(tx, c.pdu[0], c.code)) << c.what;
        // served again at once: the number of registered points (input registers 0x100A..0x100B)
        ++tx;
        ASSERT_TRUE(master.send(frame(tx, {0x04, 0x10, 0x0A, 0x00, 0x02}))) << c.what;
        EXPECT_EQ(master.answer(kPromptAnswer), frame(tx, {0x04, 0x04, 0x00, 0x00, 0x00, 0x01})) << c.what;
    }
    // nothing acted on the refused writes
    uint16_t word = 1;
    EXPECT_TRUE(server().readRegisterWord(RegKind::Holding, 0x2001, word));
    EXPECT_EQ(word, 0u);
    EXPECT_FALSE(qelt::test::storedStatus(id).authorized.get());
    EXPECT_FALSE(CurrentLimitManager::instance().getExternalPowerLimitW().hasValue());
}

// A master that sends half a frame, or a refused request, holds up no other master; its frame is
// served once it is whole. A stop right after a refused request ends the worker, it is not left
// behind.
TEST_F(ModbusServer, OneMasterNeverStallsAnother)
{
    addPoint(1);
    startServer();
    RawMaster slow(port);
    RawMaster other(port);
    ASSERT_TRUE(slow.connected());
    ASSERT_TRUE(other.connected());
    std::vector<uint8_t> const read = frame(7, {0x04, 0x10, 0x0A, 0x00, 0x02});
    std::vector<uint8_t> const answer = frame(7, {0x04, 0x04, 0x00, 0x00, 0x00, 0x01});
    ASSERT_TRUE(slow.send(std::vector<uint8_t>(read.begin(), read.begin() + 4)));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(other.send(read));
        EXPECT_EQ(other.answer(kPromptAnswer), answer) << i;
    }
    ASSERT_TRUE(slow.send(std::vector<uint8_t>(read.begin() + 4, read.end())));
    EXPECT_EQ(slow.answer(kPromptAnswer), answer);

    qelt::test::LogCapture log;
    ASSERT_TRUE(slow.send(frame(8, {0x2B, 0x0E, 0x01, 0x00})));
    auto const before = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.send(read));
    EXPECT_EQ(other.answer(kPromptAnswer), answer);
    EXPECT_LT(std::chrono::steady_clock::now() - before, kPromptAnswer);
    server().stop();
    EXPECT_FALSE(server().running());
    EXPECT_FALSE(log.has("did not stop"));
    EXPECT_TRUE(log.has("Modbus TCP stopped"));
}

// A second master is served while the first stays connected, and a master polling at 50 requests
// a second with a 1 s time-out gets every answer.
TEST_F(ModbusServer, SeveralMastersAndAFastPoller)
{
    addPoint(1);
    startServer();
    std::string const base = "/usr/bin/python3 " QELT_SOURCE_DIR "/tests/peers/modbus_master.py " + std::to_string(port);
    qelt::test::LogCapture log;
    std::future<ShellResult> idle =
        std::async(std::launch::async, [&base] { return runShell(base + " input:4106:2 hold:6 input:4106:2"); });
    ASSERT_TRUE(waitUntil([&log] { return log.has("Modbus master connection accepted"); }));

    std::future<ShellResult> poller =
        std::async(std::launch::async, [&base] { return runShell(base + " poll:8192:46:50:3"); });
    std::map<int, std::string> const count = mbpoll("-t 3:int -B -c 1 -r 4106");
    EXPECT_EQ(count.at(4106), "1");

    ShellResult const polled = poller.get();
    ASSERT_EQ(polled.lines.size(), 1u) << polled.text();
    std::istringstream fields(polled.lines[0]);
    std::string word;
    int sent = 0;
    int answered = 0;
    int failed = 0;
    fields >> word >> sent >> answered >> failed;
    EXPECT_EQ(word, "poll");
    EXPECT_GE(sent, 100);
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(failed, 0);
    ShellResult const held = idle.get();
    EXPECT_EQ(held.lines, (std::vector<std::string>{"input 0 1", "hold", "input 0 1"})) << held.text();
}

// A port that is taken: the worker ends, running() turns false and the adapter's status carries the
// reason; the register reader answers nothing before a first start and nothing past the map.
TEST_F(ModbusServer, BindFailureReportedByTheAdapter)
{
    uint16_t word = 0;
    EXPECT_FALSE(server().readRegisterWord(RegKind::Input, 0x1000, word));

    int const taken = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    ::setenv("QELT_MODBUS_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);

    qelt::protocol::ModbusTcpProtocolAdapter adapter;
    EXPECT_TRUE(adapter.start());
    ASSERT_TRUE(waitUntil([&adapter] { return !adapter.running(); }));
    nlohmann::json const status = adapter.statusJson();
    EXPECT_EQ(status.at("running"), false);
    EXPECT_EQ(status.at("connection_status"), "Disconnected");
    EXPECT_EQ(status.at("last_error"), "Failed to bind Modbus TCP listener");
    EXPECT_EQ(std::string(adapter.lastError().c_str()), "Failed to bind Modbus TCP listener");
    EXPECT_TRUE(server().readRegisterWord(RegKind::Input, 0x6FFF, word));
    EXPECT_FALSE(server().readRegisterWord(RegKind::Input, 0x7000, word));

    // once the port is free a new start listens and clears the reason
    ::close(taken);
    EXPECT_TRUE(adapter.start());
    ASSERT_TRUE(waitUntil([] { return server().listeningPort() != 0; }));
    EXPECT_TRUE(adapter.running());
    EXPECT_EQ(adapter.connectionStatus(), qelt::protocol::ProtocolConnectionStatusE::Connected);
    EXPECT_FALSE(adapter.statusJson().contains("last_error"));
}

// A stop with a master connected and idle ends the worker within about a pass: it is joined, not
// left behind after the stop's 5 s wait.
TEST_F(ModbusServer, StopWithAMasterConnected)
{
    startServer();
    std::string const base = "/usr/bin/python3 " QELT_SOURCE_DIR "/tests/peers/modbus_master.py " + std::to_string(port);
    std::future<ShellResult> idle = std::async(std::launch::async, [&base] { return runShell(base + " hold:3"); });
    qelt::test::LogCapture log;
    ASSERT_TRUE(waitUntil([&log] { return log.has("Modbus master connection accepted"); }));
    auto const before = std::chrono::steady_clock::now();
    server().stop();
    auto const took = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(server().running());
    EXPECT_FALSE(log.has("did not stop"));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(log.has("Modbus TCP stopped"));
    idle.get();
}

} // namespace
