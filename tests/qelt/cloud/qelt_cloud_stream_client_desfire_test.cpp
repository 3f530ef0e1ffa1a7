// The DESFire relay: the cloud's first command goes to the card through the TWN4 reader, the card's
// answer back to the cloud, and the cloud's verdict to the RFID manager, with exactly one verdict
// per card on every path.

#include <atomic>
#include <chrono>
#include <thread>

#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/qelt_device.h"
#include "qelt/rfid/rfid_manager_fixture.h"
#include "support/serial_pty.h"
#include "support/twn4_simulator.h"
#include "test_cloud_peer.h"
#include "wait_until.h"

namespace {

using qelt::CloudStreamClient;
using qelt::cp::InternalId;
using qelt::rfid::RFIDConfig;
using qelt::test::CloudCerts;
using qelt::test::TestCloud;
using stl::driver::rfid::ConnectionTypeE;
using stl::driver::rfid::ManufacturerE;
using stl::driver::rfid::ModelE;
using nlohmann::json;

class TestClient : public CloudStreamClient {
public:
    TestClient() { m_responseTimeoutMs = 3000; }
    ~TestClient() override { stop(); }
};

class CloudDesfire : public qelt::test::RFIDStation {
protected:
    void SetUp() override
    {
        std::string const reason = TestCloud::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        RFIDStation::SetUp();
        setDesfire(true);
        drain();
        ASSERT_TRUE(certs.ok());
        setenv("QELT_MACHINE_SERIAL", qelt::test::kStationSerial.c_str(), 1);
        qelt::DeviceManager::instance().infoLoad();
        port = cloud.start(certs.serverOptions());
        ASSERT_NE(port, 0);
        auto edit = qelt::ConfigManager::instance().edit("cloud_stream");
        *edit = certs.stationSection(port);
    }

    void startIdentified(TestClient& client, json const& desfireRules)
    {
        json rules = qelt::test::acceptingRules();
        rules["rfid_desfire_auth"] = desfireRules;
        ASSERT_TRUE(cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", rules}}));
        ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
        ASSERT_TRUE(qelt::test::waitUntil([&] {
            return client.phase() == CloudStreamClient::ConnectionPhaseE::KeepAliveOnly;
        }));
    }

    // The station's relay requests as the cloud received them.
    std::vector<json> relayRequests()
    {
        cloud.drain(std::chrono::milliseconds(100));
        std::vector<json> out;
        for (json const& e : cloud.all()) {
            if (e.value("event", "") == "message" && e.contains("json") && e.at("json").is_object() &&
                e.at("json").value("cmd", "") == "rfid_desfire_auth") {
                out.push_back(e.at("json").at("args"));
            }
        }
        return out;
    }

    qelt::test::LogCapture log{spdlog::level::debug};
    qelt::test::WireLogCapture wireLog;
    CloudCerts certs;
    TestCloud cloud;
    int port = 0;
};

// Without a TWN4 reader: the cloud's refusal, an answer without data or APDU, and a card exchange
// that cannot happen each reject the card once, and only the refusal spares the reader.
TEST_F(CloudDesfire, RefusalsWithoutReader)
{
    struct Case {
        json answer;
        char const* logged;
        bool exchangeTried;
    };
    std::vector<Case> const cases = {
        {{{"data", {{"status", "rejected"}, {"apdu", "9000"}}}}, "DESFire auth: VEK rejected card [", false},
        {{{"data", {{"apdu", "9060"}}}}, "DESFire auth: APDU exchange with card failed", true},
        {{{"other", 1}}, "DESFire auth: no data object in auth_first response", false},
        {{{"data", {{"apdu", 90}}}}, "DESFire auth: no APDU in VEK auth_first response", false},
    };
    json rules = json::array();
    for (Case const& c : cases) {
        rules.push_back({{"status", 0}, {"json", c.answer}});
    }
    TestClient client;
    startIdentified(client, rules);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string const uid = "04D1000" + std::to_string(i + 1);
        log.clear();
        ASSERT_TRUE(tap(("DF:" + uid).c_str()));
        ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has(cases[i].logged); })) << i;
        ASSERT_TRUE(qelt::test::waitUntil([&] {
            return client.workerState() == CloudStreamClient::WorkerStateE::Idle;
        }));
        // The refusal may follow the pending notice before the test reads either: both, in order.
        EXPECT_EQ(cardEvents(),
                  std::vector<json>({pendingJson(uid.c_str()), rejectedJson(uid.c_str(), "server_rejected")}))
            << i;
        EXPECT_EQ(log.has("No Elatec TWN4 reader available for APDU exchange"), cases[i].exchangeTried) << i;
        EXPECT_FALSE(log.has(uid)) << "a card UID is never logged in full";
    }
    std::vector<json> const sent = relayRequests();
    ASSERT_EQ(sent.size(), cases.size());
    EXPECT_EQ(sent[0], json({{"step", "auth_first"}, {"uid", "04D10001"}}));
}

// The whole relay with a TWN4 reader: the card answers the cloud's command (here the simulator's
// answer: the APDU reversed, then 90 00), the cloud sees that answer in upper-case hex, and its
// verdict authorizes the waiting car with the cap; odd verdict types count as absent.
TEST_F(CloudDesfire, ThreeStepsWithReader)
{
    qelt::test::HostRoot root;
    qelt::test::SerialPty pty;
    root.link("/dev/ttyUSB3", pty.slavePath());
    // The client's certificate paths are board paths too: they must stay reachable under the root.
    root.link(certs.dir(), certs.dir());
    qelt::test::TWN4Simulator device(pty);
    std::atomic<bool> ticking{true};
    struct Joiner {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Joiner()
        {
            flag.store(false);
            if (thread.joinable()) {
                thread.join();
            }
        }
    };
    std::thread ticker;
    Joiner const joiner{ticking, ticker};
    ticker = std::thread([&] {
        std::size_t last = 0;
        auto idleSince = std::chrono::steady_clock::now();
        while (ticking.load()) {
            std::size_t const now = device.commands().size();
            if (now != last || std::chrono::steady_clock::now() - idleSince > std::chrono::milliseconds(200)) {
                last = now;
                idleSince = std::chrono::steady_clock::now();
                clock.advance(stl::time::Millis(300));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    RFIDConfig twn4;
    twn4.manufacturer.set(ManufacturerE::Elatec);
    twn4.model.set(ModelE::TWN4);
    twn4.communication.set(ConnectionTypeE::Serial);
    twn4.enable.set(true);
    twn4.serial.set("/dev/ttyUSB3");
    qelt::rfid::RFIDManagerConfig config = manager().config();
    config.readers_config.push_back(twn4);
    config.desfire_enabled = true;
    manager().configure(config);
    struct Case {
        std::string apdu;
        std::string cardResponse;
        json verdict;
        bool accepted;
        uint64_t capWh;
    };
    uint64_t const none = qelt::cp::RegisteredCP::kNoEnergyCapWh;
    std::vector<Case> const cases = {
        {"906000", "006090" "9000", {{"authorized", "yes"}, {"max_session_energy_wh", 7000}}, false, none},
        {"9", "9000", {{"authorized", true}, {"max_session_energy_wh", -5}}, true, none},
        {"90aF", "AF90" "9000", {{"authorized", true}, {"max_session_energy_wh", 7000}, {"price_per_kwh", 0.25}, {"currency", "EUR"}},
         true, 7000},
    };
    json rules = json::array();
    for (Case const& c : cases) {
        rules.push_back({{"status", 0}, {"json", {{"data", {{"apdu", c.apdu}}}}}});
        rules.push_back({{"status", 0}, {"json", {{"data", c.verdict}}}});
    }
    TestClient client;
    startIdentified(client, rules);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // One car waiting at its own charging point, and a DESFire card in the TWN4's field.
        InternalId const a = addCP(static_cast<unsigned int>(i), static_cast<uint32_t>(i + 1));
        connectCar(a);
        cardEvents();
        std::string const uid = "04E2000" + std::to_string(i + 1);
        device.setCard(4, {0x04, 0xE2, 0x00, static_cast<uint8_t>(i + 1)});
        ASSERT_TRUE(qelt::test::waitUntil([&] {
            std::vector<json> const sent = relayRequests();
            return sent.size() == 2 * (i + 1) && client.workerState() == CloudStreamClient::WorkerStateE::Idle;
        })) << i << " " << [&] {
            std::string all;
            for (json const& e : cloud.all()) {
                if (e.value("event", "") == "answered" || e.value("event", "") == "message") {
                    all += e.dump() + "\n";
                }
            }
            return all;
        }();
        std::vector<json> const sent = relayRequests();
        EXPECT_EQ(sent[2 * i + 1], json({{"step", "auth_verify"}, {"uid", uid}, {"card_response", cases[i].cardResponse}})) << i;
        std::vector<json> const events = cardEvents();
        ASSERT_EQ(events.size(), 2u) << i;
        EXPECT_EQ(events[1], cases[i].accepted ? acceptedJson(uid.c_str(), {a}) : rejectedJson(uid.c_str(), "server_rejected"))
            << i;
        qelt::cp::RegisteredCP record;
        qelt::test::withRecord(a, [&record](qelt::cp::RegisteredCP& stored) { record = stored; });
        if (cases[i].accepted) {
            EXPECT_EQ(record.sessionEnergyCapWh, cases[i].capWh) << i;
        }
        device.setCard(4, {});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cardEvents();
        core().unregisterCP(a);
    }
    client.stop();
    manager().configure(qelt::rfid::RFIDManagerConfig()); // the reader's worker ends before the clock goes
}

} // namespace
