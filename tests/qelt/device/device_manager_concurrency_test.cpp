// The device manager under threads: versions drawn while other managers' locks are held, settings
// changes of different fields that must not lose each other, and the readers beside them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_manager_fixture.h"
#include "qelt/auth_timer.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "support/station_scratch.h"

namespace {

using qelt::DeviceConfig;
using qelt::DeviceManager;
using qelt::test::ScratchStation;

// Versions drawn from several threads, some holding the timer list's lock (as a timer change does)
// or the logger, are all different, and the counter ends at their number.
TEST(DeviceManagerConcurrencyTest, VersionsUniqueUnderOtherLocks)
{
    ScratchStation station;
    station.initConfig();
    constexpr int kPerThread = 300;
    std::vector<std::vector<uint64_t>> drawn(4);
    std::vector<std::thread> threads;
    // plain callers
    threads.emplace_back([&drawn] {
        for (int i = 0; i < kPerThread; ++i) {
            drawn[0].push_back(qelt::nextSyncVersion());
        }
    });
    // a caller that holds another manager's lock while it draws
    threads.emplace_back([&drawn] {
        for (int i = 0; i < kPerThread; ++i) {
            stl::LockGuard<stl::Mutex> lock(qelt::AuthTimerManager::m_lock);
            drawn[1].push_back(qelt::nextSyncVersion());
        }
    });
    // deletions draw too and write the table after the lock
    threads.emplace_back([&drawn] {
        for (int i = 0; i < kPerThread / 10; ++i) {
            qelt::addRfidCardTombstone(qelt::cp::InternalId(static_cast<uint32_t>(i + 1)));
        }
        for (qelt::TombstoneRecord const& record : DeviceManager::instance().rfidCardTombstones().list) {
            drawn[2].push_back(record.sync_version);
        }
    });
    // readers of the same records and of the lock order timer list → device manager
    threads.emplace_back([] {
        for (int i = 0; i < kPerThread; ++i) {
            (void)DeviceManager::instance().autoAuthorize();
            (void)DeviceManager::instance().deviceGet();
            (void)DeviceManager::instance().tombstoneHighWaterMark();
            if (i % 10 == 0) {
                // a settings save beside the draws must not write back an older mark
                (void)DeviceManager::instance().configSave();
            }
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::set<uint64_t> all;
    std::size_t count = 0;
    for (auto const& list : drawn) {
        count += list.size();
        all.insert(list.begin(), list.end());
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end())); // each thread sees them rise
    }
    EXPECT_EQ(all.size(), count);
    EXPECT_EQ(DeviceManager::instance().syncVersion(), count);
    EXPECT_GE(qelt::test::deviceSectionOnDisk(station).at("sync_version").get<uint64_t>(), count);
}

// Two threads changing different fields through the locked read-modify-write lose nothing: both
// last values are in memory and in the file.
TEST(DeviceManagerConcurrencyTest, ConcurrentChangesKeepEachOther)
{
    ScratchStation station;
    station.initConfig();
    constexpr uint32_t kChanges = 40;
    std::thread names([] {
        for (uint32_t i = 1; i <= kChanges; ++i) {
            std::string const name = "Bay " + std::to_string(i);
            DeviceManager::instance().deviceUpdate([&name](DeviceConfig& s) { s.custom_name.set(stl::String(name.c_str())); },
                                                   true);
        }
    });
    std::thread delays([] {
        for (uint32_t i = 1; i <= kChanges; ++i) {
            DeviceManager::instance().deviceUpdate([i](DeviceConfig& s) { s.ocpp_connection_loss_deauth_delay_sec.set(i); },
                                                   true);
        }
    });
    std::thread reader([] {
        for (uint32_t i = 0; i < kChanges; ++i) {
            DeviceManager::instance().checkTemporaryDeactivation();
            (void)DeviceManager::instance().deviceGetUpdate();
        }
    });
    names.join();
    delays.join();
    reader.join();
    qelt::DeviceGet const now = DeviceManager::instance().deviceGet();
    EXPECT_EQ(std::string(now.config.custom_name.get().c_str()), "Bay " + std::to_string(kChanges));
    EXPECT_EQ(now.config.ocpp_connection_loss_deauth_delay_sec.get(), kChanges);
    nlohmann::json const device = qelt::test::deviceSectionOnDisk(station);
    EXPECT_EQ(device.at("custom_name"), "Bay " + std::to_string(kChanges));
    EXPECT_EQ(device.at("ocpp_connection_loss_deauth_delay_sec"), kChanges);
}

} // namespace
