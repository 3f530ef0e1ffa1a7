#pragma once
// A cloud client identified at the test cloud, for driving remote commands the way the operator's
// cloud sends them: each call is one request on a stream of its own, answered on that stream.
//
//     class MyCommands : public qelt::test::CloudCommandTest {};
//     TEST_F(MyCommands, X) { auto answer = call({{"cmd", "help"}}); answer->status; answer->json; }

#include <chrono>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "station_scratch.h"
#include "test_cloud_peer.h"
#include "wait_until.h"

namespace qelt::test {

class CloudCommandClient : public CloudStreamClient {
public:
    CloudCommandClient() { m_responseTimeoutMs = 5000; }
    using CloudStreamClient::pathAllowed;
    ws::CloudStreamWebSocket& transport() { return m_transport; }
    ~CloudCommandClient() override { stop(); }
};

struct CloudAnswer {
    uint32_t status = 0;
    nlohmann::json json; // null when the answer was not JSON
    uint64_t binaryLength = 0;
    uint32_t binaryCrc = 0; // CRC-32C of the binary part, while the cloud reports it
    uint32_t frames = 0;
    uint32_t flags = 0;     // of the first frame
    uint32_t streamId = 0;
};

class CloudCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string const reason = TestCloud::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        ASSERT_TRUE(certs.ok());
        station.initConfig();
        setenv("QELT_MACHINE_SERIAL", kStationSerial.c_str(), 1);
        DeviceManager::instance().infoLoad();
        port = cloud.start(certs.serverOptions());
        ASSERT_NE(port, 0);
        {
            auto edit = ConfigManager::instance().edit("cloud_stream");
            *edit = certs.stationSection(port);
        }
        nlohmann::json rules = acceptingRules();
        rules["device.update"] = {{{"status", 1}}};
        rules["device.incident"] = {{{"status", 1}}};
        ASSERT_TRUE(cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", rules}}));
    }

    // Starts the client and waits until it is identified.
    void connect()
    {
        ASSERT_TRUE(client.start(DeviceManager::instance()));
        ASSERT_TRUE(waitUntil([&] { return client.phase() != CloudStreamClient::ConnectionPhaseE::Disconnected &&
                                           client.phase() != CloudStreamClient::ConnectionPhaseE::Identifying; },
                              std::chrono::seconds(20)));
    }

    // Sends `request` as the cloud's request (with `binary` attached when given) and waits for the
    // station's answer on its stream; nothing when none came within `limit`.
    std::optional<CloudAnswer> call(nlohmann::json const& request, std::string const& binaryB64 = {},
                                    std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        uint32_t const streamId = 0x51000000u + ++m_nextStream;
        nlohmann::json send = {{"cmd", "send"}, {"streamId", streamId}, {"flags", 1}, {"json", request}};
        if (!binaryB64.empty()) {
            send["binaryB64"] = binaryB64;
        }
        if (!cloud.commandDone(send)) {
            return std::nullopt;
        }
        std::optional<nlohmann::json> const message = cloud.next(
            [streamId](nlohmann::json const& e) {
                return e.value("event", "") == "message" && e.value("streamId", 0u) == streamId;
            },
            limit);
        if (!message) {
            return std::nullopt;
        }
        CloudAnswer answer;
        answer.status = message->value("status", 0u);
        answer.json = message->contains("json") ? message->at("json") : nlohmann::json();
        answer.binaryLength = message->value("binaryLength", uint64_t{0});
        answer.binaryCrc = message->value("binaryCrc", 0u);
        answer.frames = message->value("frames", 0u);
        answer.flags = message->value("flags", 0u);
        answer.streamId = streamId;
        return answer;
    }

    LogCapture log{spdlog::level::debug};
    CloudCerts certs;
    ScratchStation station{false};
    TestCloud cloud;
    CloudCommandClient client;
    int port = 0;

private:
    uint32_t m_nextStream = 0;
};

// The same, connected, on a station whose managers the commands reach: the station database open
// and simulated charging points on the real charging-point core.
class CloudStationCommandTest : public CloudCommandTest {
protected:
    void SetUp() override
    {
        CloudCommandTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
        cp::simulator::SimulatorManager::seedThisThread(20261227);
        core().registerVendorManager(&cp::simulator::SimulatorVendorManager::instance());
        connect();
    }

    void TearDown() override
    {
        // No command may run while the charging points go away.
        client.stop();
        cp::simulator::SimulatorManager::instance().stop();
    }

    static cp::GeneralCPManager& core() { return cp::GeneralCPManager::instance(); }

    // A simulated AC charging point as a station user adds one (registered with the core, its
    // settings saved); the station's scenario does not drive it.
    static cp::InternalId addSimulated(char const* name = "Sim AC")
    {
        return cp::simulator::SimulatorManager::instance().addCP(
            cp::common::CurrentFlowE::AC, stl::String(name), stl::String("cable"), stl::String("type2"),
            stl::String("3-phase"), 0, 0.0f, 0.0f, cp::InternalId(), false, false);
    }

    // The status the station's API reports for the charging point.
    static cp::general::GeneralStatus status(cp::InternalId id)
    {
        cp::general::GeneralStatus out;
        EXPECT_EQ(core().userGetStatus(id, out), stl::ErrorE::Ok) << id.value();
        return out;
    }
};

} // namespace qelt::test
