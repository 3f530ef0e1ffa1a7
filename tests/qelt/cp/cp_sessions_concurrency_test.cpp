// Lock order of the session path: charging updates write the history row and the spool under the
// core's main lock (main lock before the database lock), while the websocket publisher refreshes the
// last-session values (main lock, then database) and the cloud reads history batches (database lock
// alone). Run under ThreadSanitizer this guards the order and the data the threads share.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_database.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"

namespace {

using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::test::TestBackend;

// Updates, last-session refreshes, status copies and history reads run side by side without a
// deadlock, and every update reaches the row.
TEST(CPSessionsConcurrency, UpdatesRefreshesAndHistoryReadsInterleave)
{
    qelt::test::ScratchStation station;
    TestBackend backend;
    backend.install();
    std::vector<InternalId> ids;
    for (uint32_t connector = 1; connector <= 3; ++connector) {
        ids.push_back(backend.createCP(qelt::cp::common::CurrentFlowE::AC, connector));
        backend.send(CPEventE::VehicleConnected, ids.back());
        CPEventData started = TestBackend::event(CPEventE::ChargingStarted, ids.back());
        started.session.token = "tok";
        backend.send(started);
    }
    constexpr int kUpdates = 200;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (InternalId const id : ids) {
        threads.emplace_back([&backend, id] {
            for (int i = 1; i <= kUpdates; ++i) {
                CPEventData update = TestBackend::event(CPEventE::ChargingUpdate, id);
                update.session.energy = static_cast<float>(i);
                update.session.activePower = static_cast<float>(1000 + (i % 2) * 500);
                backend.send(update);
            }
        });
    }
    threads.emplace_back([&done] {
        qelt::cp::general::GeneralStatus status;
        while (!done.load()) {
            GeneralCPManager::instance().refreshLastSessionsFromDb();
            for (InternalId const id : GeneralCPManager::instance().getIds()) {
                GeneralCPManager::instance().userGetStatus(id, status);
            }
        }
    });
    threads.emplace_back([&done] {
        while (!done.load()) {
            nlohmann::json batch;
            qelt::QELTDatabase::instance().getOldestUnsentChargingRecords(batch);
        }
    });
    for (std::size_t i = 0; i < ids.size(); ++i) {
        threads[i].join();
    }
    done.store(true);
    for (std::size_t i = ids.size(); i < threads.size(); ++i) {
        threads[i].join();
    }
    for (InternalId const id : ids) {
        qelt::test::Rows const rows = qelt::test::ScratchStation::rows(
            "SELECT stop_energy FROM charging_reports WHERE evse_internal_id = '" + std::to_string(id.value()) + "'");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_FLOAT_EQ(std::stof(rows[0][0]), static_cast<float>(kUpdates));
    }
}

} // namespace
