// The RFID manager under several threads: readers delivering cards while the readers are replaced,
// a central system that holds its answer, learning and status queries, and the core used by other
// threads meanwhile (manager lock before the core's main lock).

#include <atomic>
#include <thread>
#include <vector>

#include "rfid_manager_fixture.h"

namespace {

using qelt::cp::InternalId;
using Result = qelt::protocol::IProtocolService::AuthorizeResultE;

class RFIDManagerConcurrencyTest : public qelt::test::RFIDStation {};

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
