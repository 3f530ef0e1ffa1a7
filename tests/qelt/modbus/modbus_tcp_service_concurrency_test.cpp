// The Modbus TCP server's lock against its readers and the core: the worker refreshes the map and
// applies writes while another thread reads registers (as the HTTP API does) and a third changes
// authorizations and limits directly. Order: the server lock before the core's and the
// current-limit manager's locks; nothing takes them the other way round.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/modbus/modbus_tcp_service.h"
#include "support/shell_command.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/wait_until.h"

namespace {

using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::common::AuthorizedByE;
using qelt::modbus::ModbusTCPService;
using qelt::modbus::RegKind;

// Masters writing commands and the limit, a register reader and direct core calls at once: every
// request is answered and the map stays readable.
TEST(ModbusServerConcurrency, MastersReadersAndCoreAtOnce)
{
    qelt::test::ScratchStation station;
    station.initConfig();
    qelt::test::TestBackend backend;
    backend.install();
    std::vector<InternalId> ids;
    for (uint32_t connector = 1; connector <= 3; ++connector) {
        ids.push_back(backend.createCP(qelt::cp::common::CurrentFlowE::AC, connector));
    }
    ::setenv("QELT_MODBUS_PORT", "0", 1);
    ModbusTCPService& server = ModbusTCPService::instance();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(qelt::test::waitUntil([&server] { return server.listeningPort() != 0; }));

    std::atomic<bool> done{false};
    std::thread reader([&] {
        uint16_t word = 0;
        while (!done.load()) {
            for (uint16_t address : {uint16_t(0x1100), uint16_t(0x2008), uint16_t(0x2088)}) {
                server.readRegisterWord(RegKind::Input, address, word);
            }
            server.readRegisterWord(RegKind::Holding, 0x1002, word);
        }
    });
    std::thread direct([&] {
        GeneralCPManager& core = GeneralCPManager::instance();
        for (int i = 0; !done.load(); ++i) {
            InternalId const id = ids[static_cast<std::size_t>(i) % ids.size()];
            core.authorize(id, stl::String("04AABBCC"), AuthorizedByE::RFID);
            core.deauthorize(id, AuthorizedByE::RFID);
            qelt::CurrentLimitManager::instance().setExternalPowerLimit(static_cast<float>(1000 + i % 100), true);
        }
    });
    std::string const master = "/usr/bin/python3 " QELT_SOURCE_DIR "/tests/peers/modbus_master.py " +
                               std::to_string(server.listeningPort());
    std::vector<std::thread> masters;
    std::vector<qelt::test::ShellResult> results(2);
    for (std::size_t m = 0; m < results.size(); ++m) {
        masters.emplace_back([&, m] {
            std::string ops;
            for (int i = 0; i < 20; ++i) {
                ops += " write:8193:1 write:8321:1 write:8322:1 write:4098:" + std::to_string(2000 + i) +
                       " input:8192:46 input:4352:2";
            }
            results[m] = qelt::test::runShell(master + ops);
        });
    }
    for (std::thread& thread : masters) {
        thread.join();
    }
    done.store(true);
    reader.join();
    direct.join();
    server.stop();
    for (qelt::test::ShellResult const& result : results) {
        EXPECT_EQ(result.status, 0) << result.text();
        EXPECT_EQ(result.lines.size(), 120u) << result.text();
    }
    EXPECT_FALSE(server.running());
}

} // namespace
