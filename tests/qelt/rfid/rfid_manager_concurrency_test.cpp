// The RFID manager under several threads: readers delivering cards while the readers are replaced,
// a central system that holds its answer, learning and status queries, and the core used by other
// threads meanwhile (manager lock before the core's main lock).

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "rfid_manager_fixture.h"
#include "support/log_capture.h"
#include "support/serial_pty.h"
#include "support/twn4_simulator.h"

namespace {

using qelt::cp::InternalId;
using Result = qelt::protocol::IProtocolService::AuthorizeResultE;

class RFIDManagerConcurrencyTest : public qelt::test::RFIDStation {};

// The TWN4 reader's worker reads every 300 ms of the station clock: the clock moves on by that once
// the reader was asked again, or after 200 ms real time without a question.
class ReadClock {
public:
    ReadClock(qelt::test::TestClock& clock, qelt::test::TWN4Simulator& device)
        : m_thread([this, &clock, &device] {
              std::size_t last = 0;
              auto idleSince = std::chrono::steady_clock::now();
              while (m_ticking.load()) {
                  std::size_t const now = device.commands().size();
                  if (now != last || std::chrono::steady_clock::now() - idleSince > std::chrono::milliseconds(200)) {
                      last = now;
                      idleSince = std::chrono::steady_clock::now();
                      clock.advance(stl::time::Millis(300));
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~ReadClock()
    {
        m_ticking.store(false);
        m_thread.join();
    }

private:
    std::atomic<bool> m_ticking{true};
    std::thread m_thread;
};

bool waitFor(std::function<bool()> const& done, int seconds = 10)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A card delivery waiting for the central system while configure() replaces every reader: the
// delivery ends with its events once the answer comes, and the old reader is offline afterwards.
TEST_F(RFIDManagerConcurrencyTest, ReconfigureDuringADelivery)
{
    registerOcpp().setAnswer(Result::Accepted);
    ocpp.hold();
    auto const held = reader();
    ASSERT_NE(held, nullptr);
    std::thread delivery([&] { held->simulateScan(stl::String("04C0C001")); });
    ASSERT_TRUE(ocpp.waitForWaiting(1));

    qelt::rfid::RFIDManagerConfig config = manager().config();
    config.readers_config.front().internal_id.set(InternalId()); // a new reader in its place
    manager().configure(config);
    EXPECT_EQ(held->connectionState(), stl::driver::rfid::RFIDConnectionStateE::Offline);

    ocpp.release();
    delivery.join();
    auto const seen = cardEvents();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["event"], "rfid_card_accepted");
}

// A TWN4 reader whose worker delivers a card that waits for the central system is replaced: its
// worker cannot be stopped meanwhile, so the reader lives on under that worker until the delivery
// has ended with its events and the worker has left.
TEST_F(RFIDManagerConcurrencyTest, ReplaceTwn4DuringADelivery)
{
    qelt::test::LogCapture log(spdlog::level::info);
    qelt::test::HostRoot root;
    qelt::test::SerialPty pty;
    root.link("/dev/ttyUSB3", pty.slavePath());
    qelt::test::TWN4Simulator device(pty);
    ReadClock ticker(clock, device);

    registerOcpp().setAnswer(Result::Accepted);
    ocpp.hold();
    qelt::rfid::RFIDConfig twn4;
    twn4.manufacturer.set(stl::driver::rfid::ManufacturerE::Elatec);
    twn4.model.set(stl::driver::rfid::ModelE::TWN4);
    twn4.communication.set(stl::driver::rfid::ConnectionTypeE::Serial);
    twn4.serial.set("/dev/ttyUSB3");
    qelt::rfid::RFIDManagerConfig config = manager().config();
    config.readers_config = {twn4};
    manager().configure(config);
    cardEvents();

    device.setCard(0x80, {0x04, 0xC0, 0xC0, 0x02});
    ASSERT_TRUE(ocpp.waitForWaiting(1));
    device.setCard(0x80, {});
    config = manager().config();
    config.readers_config.front().internal_id.set(InternalId()); // a new reader on the same port
    manager().configure(config);
    ASSERT_TRUE(ocpp.waitForWaiting(1)); // configure() returned while the delivery still waits

    ocpp.release();
    std::vector<nlohmann::json> seen;
    EXPECT_TRUE(waitFor([&] {
        for (nlohmann::json const& e : cardEvents()) {
            seen.push_back(e);
        }
        return seen.size() >= 2;
    }));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], pendingJson("04C0C002"));
    EXPECT_EQ(seen[1]["event"], "rfid_card_accepted");
    EXPECT_TRUE(waitFor([&] { return log.has("Thread \"RFIDSerialBase\" stopped."); }));
    EXPECT_EQ(manager().status().status_list.size(), 1u);

    manager().configure(qelt::rfid::RFIDManagerConfig()); // the new reader's worker ends before the clock goes
}

// Readers tapping cards (known and unknown, some with a running session) on several threads while
// another thread reconfigures, one polls status and learning, and one works the core directly.
TEST_F(RFIDManagerConcurrencyTest, TapsReconfigurationAndQueries)
{
    registerOcpp().setAnswer(Result::Accepted);
    ASSERT_EQ(addCard({"04K00001"}), stl::ErrorE::Ok);
    ASSERT_EQ(addCard({"04K00002"}), stl::ErrorE::Ok);
    addVirtualReader();
    InternalId const a = addCP(0, 1);
    InternalId const b = addCP(1, 2);
    connectCar(a);

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    char const* const uids[] = {"04K00001", "04K00002", "04U00003", "V:E0U00004", "DF:04U00005"};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            int n = t;
            while (!done.load()) {
                auto const entries = manager().config().readers_config;
                if (entries.empty()) {
                    continue;
                }
                auto const r = manager().virtualReader(entries[n % entries.size()].internal_id.get());
                if (r != nullptr) {
                    r->simulateScan(stl::String(uids[n % 5]));
                }
                ++n;
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            clock.advance(stl::time::Millis(700));
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            manager().status();
            manager().cardLoadStatus().serialize();
            qelt::rfid::RFIDManager::PendingVerification entry;
            if (manager().getPendingServerVerification(entry)) {
                manager().handleServerVerificationResult(entry.uid, true, stl::Optional<unsigned long>(),
                                                         qelt::cp::RegisteredCP::SessionPricing());
            }
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            connectCar(b);
            core().deauthorize(a, qelt::cp::common::AuthorizedByE::Unknown);
            backend.send(qelt::cp::CPEventE::VehicleDisconnected, b);
            core().getCPsWithToken(stl::String("04K00001"), qelt::cp::common::AuthorizedByE::RFID);
        }
    });

    for (int round = 0; round < 20; ++round) {
        qelt::rfid::RFIDManagerConfig config = manager().config();
        config.desfire_enabled = (round % 2) == 0;
        if (round % 3 == 0) {
            config.readers_config.back().internal_id.set(InternalId());
        }
        manager().configure(config);
        if (round % 4 == 0) {
            manager().cardLoadStart();
        } else {
            manager().cardLoadStop();
        }
    }
    done.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(manager().status().status_list.size(), 2u);
    // Every delivery left the in-flight list: a new tap of an unknown card asks again.
    std::size_t const asked = ocpp.questions().size();
    manager().cardLoadStop();
    ASSERT_TRUE(tap("04U00009"));
    EXPECT_EQ(ocpp.questions().size(), asked + 1);
}

} // namespace
