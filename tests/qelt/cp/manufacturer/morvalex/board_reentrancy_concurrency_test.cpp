// The core calling the board again from inside the board's own events, and the board's records
// and authorization used from other threads while the bus worker polls it.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_station.h"

namespace {

using namespace qelt;
using cp::CPEventE;
using qelt::test::BoardStation;

class BoardReentrancy : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_id = s.create({{"evse_id", 1}, {"charging_mode", "3-phase"}, {"charging_power_max", 11000}});
        ASSERT_TRUE(m_id.isValid());
        s.bringUp(m_id);
    }

    bool authorized() const { return BoardStation::device(m_id)->evseGet().status.authorized.get(); }

    BoardStation s;
    cp::InternalId m_id;
};

// A vehicle arriving at a pre-authorized charging point: the core answers VehicleConnected with an
// authorize of the same board on the bus worker's thread, which must find the device lock free.
TEST_F(BoardReentrancy, DeferredAuthorizeOnPreAuthorizedConnect)
{
    ASSERT_EQ(BoardStation::core().authorizeSession(stl::String("PRE-1"), cp::common::AuthorizedByE::Remote,
                                                    stl::Optional<cp::InternalId>(), false, nullptr),
              stl::ErrorE::Ok);
    EXPECT_FALSE(authorized());
    s.board(1, 1, 0);
    s.step();
    EXPECT_TRUE(authorized());
    EXPECT_EQ(BoardStation::device(m_id)->evseGet().status.token.get(), stl::String("PRE-1"));
    s.step();
    EXPECT_EQ(s.lastControl().second, 3); // charging enabled on three phases
}

// A session that reaches its energy cap: the core answers the ChargingUpdate with a deauthorize of
// the same board on the worker's thread; charging is disabled at the next request.
TEST_F(BoardReentrancy, DeferredDeauthorizeAtTheEnergyCap)
{
    s.board(1, 1, 0);
    s.step();
    ASSERT_EQ(BoardStation::core().authorizeSession(stl::String("CAP-1"), cp::common::AuthorizedByE::Remote, m_id,
                                                    false, nullptr),
              stl::ErrorE::Ok);
    ASSERT_EQ(BoardStation::core().applySessionOverrides(m_id, stl::Optional<uint64_t>(50),
                                                         cp::RegisteredCP::SessionPricing{}),
              stl::ErrorE::Ok);
    s.board(1, 2, 2);
    for (int i = 0; i < 6 && authorized(); ++i) {
        s.sim.update(1, [](BoardStation::Sim::Board& b) { b.status.totalEnergy += 20; });
        s.step();
    }
    EXPECT_FALSE(authorized());
    s.step();
    EXPECT_EQ(s.lastControl(), std::make_pair(0, 1));
}

// Records, settings and authorization calls from other threads while the worker polls: no
// deadlock, no race.
TEST_F(BoardReentrancy, RecordsAndControlFromOtherThreadsWhilePolling)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        while (!stop) {
            (void)BoardStation::device(m_id)->evseGet();
            (void)BoardStation::boards().getSupportedPhases(m_id);
            cp::general::GeneralStatus status;
            (void)BoardStation::core().userGetStatus(m_id, status);
        }
    });
    threads.emplace_back([&] {
        uint32_t priority = 0;
        while (!stop) {
            (void)BoardStation::boards().updateEvse(m_id, {{"priority", priority++ % 3}}, cp::PrivilegesE::User);
        }
    });
    threads.emplace_back([&] {
        auto& vendor = cp::MorvalexVendorManager::instance();
        while (!stop) {
            (void)vendor.authorize(m_id, stl::String("T-2"), cp::common::AuthorizedByE::OCPP);
            (void)vendor.pauseCharging(stl::String("T-2"));
            (void)vendor.resumeCharging(stl::String("T-2"));
            (void)vendor.deauthorize(m_id);
        }
    });
    threads.emplace_back([&] {
        float limit = 4000.0f;
        while (!stop) {
            (void)CurrentLimitManager::instance().setUserPowerLimit(limit);
            limit = limit > 10000.0f ? 4000.0f : limit + 500.0f;
        }
    });
    s.board(1, 2, 2);
    for (int i = 0; i < 20; ++i) {
        s.sim.update(1, [](BoardStation::Sim::Board& b) {
            b.status.totalEnergy += 5;
            b.status.vehicle = b.status.vehicle == 2 ? 1 : 2;
        });
        s.step();
    }
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    (void)BoardStation::core().authorizeSession(stl::String("T-3"), cp::common::AuthorizedByE::Remote, m_id, false,
                                                nullptr);
    s.board(1, 0, 0);
    s.step();
    EXPECT_FALSE(authorized());
}

} // namespace

namespace {

// Removes the board from another thread while the worker is still inside the board's poll,
// between delivering VehicleConnected and making the authorize the core owes for it.
class RemoveDuringPoll : public qelt::cp::CPEventListener {
public:
    explicit RemoveDuringPoll(qelt::cp::InternalId id) : m_id(id) {}
    void onCPEvent(qelt::cp::CPEventData const& event) override
    {
        if (event.type != qelt::cp::CPEventE::VehicleConnected || m_remover.joinable()) {
            return;
        }
        m_remover = std::thread([this] {
            auto const start = std::chrono::steady_clock::now();
            result = qelt::EVSEManager::instance().removeEvse(m_id);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the removal is under way
    }
    void join()
    {
        if (m_remover.joinable()) {
            m_remover.join();
        }
    }
    stl::ErrorE result = stl::ErrorE::UnknownError;
    double seconds = 0.0;

private:
    qelt::cp::InternalId m_id;
    std::thread m_remover;
};

// A removal that overlaps the worker's poll of the same board waits for that poll to end without
// holding the manager's lock the poll needs: it finishes promptly and the board is gone.
TEST_F(BoardReentrancy, RemovalDuringThePollOfTheSameBoard)
{
    ASSERT_EQ(BoardStation::core().authorizeSession(stl::String("PRE-2"), cp::common::AuthorizedByE::Remote,
                                                    stl::Optional<cp::InternalId>(), false, nullptr),
              stl::ErrorE::Ok);
    RemoveDuringPoll remover(m_id);
    BoardStation::core().addEventListener(&remover);
    s.board(1, 1, 0);
    s.step();
    remover.join();
    BoardStation::core().removeEventListener(&remover);
    EXPECT_EQ(remover.result, stl::ErrorE::Ok);
    EXPECT_LT(remover.seconds, 3.0);
    EXPECT_EQ(BoardStation::boards().count(), 0u);
    EXPECT_TRUE(BoardStation::core().getIds().empty());
}

} // namespace
