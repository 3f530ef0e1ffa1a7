// The election is ticked by its owner's worker while peers' messages arrive on the receiving thread
// and status documents are read by HTTP threads; its callbacks run outside its lock and may call
// back into it.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qelt/coordination/election/master_election_state_machine.h"

namespace {

using namespace qelt::coordination;

TEST(MasterElectionConcurrency, TickMessagesAndStatusFromSeveralThreads)
{
    std::atomic<int64_t> nowMs{1000000};
    MasterElectionStateMachine election([&] { return nowMs.load(); }, MasterElectionStateMachine::NumberSource());
    std::atomic<int> sent{0};
    election.initialize("SN1");
    election.setBroadcastCallback([&](ElectionBroadcastMessage const&) {
        (void)election.isMaster();
        ++sent;
    });
    election.setElectionCompleteCallback([&](bool) { (void)election.getMasterStationId(); });
    election.startElection();

    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) {
            nowMs += 500;
            election.tick();
        }
        stop = true;
    });
    std::thread receiver([&] {
        uint64_t n = 1;
        while (!stop) {
            ElectionBroadcastMessage m;
            m.station_id = ("SN" + std::to_string(2 + n % 5)).c_str();
            m.selection_number = n++ * 7919;
            m.is_master = (n % 11) == 0;
            election.handleElectionBroadcast(m);
            ElectionConflictMessage c;
            c.conflicting_station_ids = {"SN1", "SN2"};
            c.new_regeneration_index = static_cast<uint32_t>(n % 4);
            if (n % 13 == 0) {
                election.handleElectionConflict(c);
            }
        }
    });
    std::thread reader([&] {
        while (!stop) {
            nlohmann::json const status = election.getStatus();
            EXPECT_TRUE(status.contains("state"));
        }
    });
    worker.join();
    receiver.join();
    reader.join();
    EXPECT_GT(sent.load(), 0);
}

} // namespace
