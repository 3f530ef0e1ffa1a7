// The RFID manager's start, its "rfid" section and the readers it builds from it.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "qelt/qelt_device.h"
#include "rfid_manager_fixture.h"
#include "support/serial_pty.h"
#include "support/twn4_simulator.h"

namespace {

using qelt::cp::InternalId;
using qelt::rfid::RFIDConfig;
using qelt::rfid::RFIDManagerConfig;
using stl::driver::rfid::ConnectionTypeE;
using stl::driver::rfid::ManufacturerE;
using stl::driver::rfid::ModelE;
using stl::driver::rfid::RFIDConnectionStateE;

class RFIDManagerTest : public qelt::test::RFIDStation {
protected:
    static RFIDConfig entry(ManufacturerE manufacturer, ModelE model, ConnectionTypeE communication, bool enable = true)
    {
        RFIDConfig config;
        config.manufacturer.set(manufacturer);
        config.model.set(model);
        config.communication.set(communication);
        config.enable.set(enable);
        return config;
    }
    static RFIDConfig virtualEntry(bool enable = true)
    {
        return entry(ManufacturerE::Virtual, ModelE::Virtual, ConnectionTypeE::Virtual, enable);
    }
};

// An empty "rfid" section is filled with the defaults at start; a second start is refused and
// creates no readers.
TEST_F(RFIDManagerTest, StartOnceWithDefaults)
{
    nlohmann::json const saved = qelt::ConfigManager::instance().getSection(stl::String("rfid"));
    EXPECT_EQ(saved["desfire_app_id"], "F53901");
    EXPECT_EQ(saved["rfid_authorization_enabled"], true);

    qelt::test::LogCapture log;
    EXPECT_FALSE(manager().start());
    EXPECT_TRUE(log.has("RFIDManager is already running"));
    EXPECT_EQ(manager().status().status_list.size(), 1u);
}

// A disabled entry gets no reader: the status lists the enabled one only, and only its id finds a
// virtual reader.
TEST_F(RFIDManagerTest, DisabledEntriesHaveNoReader)
{
    RFIDManagerConfig config;
    config.readers_config = {virtualEntry(false), virtualEntry(true)};
    manager().configure(config);
    auto const entries = manager().config().readers_config;
    ASSERT_EQ(entries.size(), 2u);
    InternalId const a = entries[0].internal_id.get();
    InternalId const b = entries[1].internal_id.get();

    auto const status = manager().status();
    ASSERT_EQ(status.status_list.size(), 1u);
    EXPECT_EQ(status.status_list[0].internal_id.get(), b);
    EXPECT_EQ(status.status_list[0].connection_state.get(), RFIDConnectionStateE::Online);
    EXPECT_EQ(manager().setReaderSimulatedState(b, RFIDConnectionStateE::Offline), stl::ErrorE::Ok);
    EXPECT_EQ(manager().status().status_list[0].connection_state.get(), RFIDConnectionStateE::Offline);
    EXPECT_EQ(manager().setReaderSimulatedState(a, RFIDConnectionStateE::Offline), stl::ErrorE::NotFound);
}

// Entries the station cannot build are logged and left out; the others are still built, and the
// configuration keeps every entry. A Netronix reader needs the RS485 service.
TEST_F(RFIDManagerTest, UnbuildableEntriesAreLeftOut)
{
    qelt::test::LogCapture log;
    RFIDConfig netronix = entry(ManufacturerE::Netronix, ModelE::D4R, ConnectionTypeE::RS485);
    netronix.rs485_channel_id.set(3);
    RFIDManagerConfig config;
    config.readers_config = {
        netronix,
        entry(ManufacturerE::Netronix, ModelE::D4R, ConnectionTypeE::Serial),
        entry(ManufacturerE::Elatec, ModelE::D4R, ConnectionTypeE::Serial),
        entry(ManufacturerE::Unknown, ModelE::Unknown, ConnectionTypeE::Unknown),
        virtualEntry(),
    };
    manager().configure(config);
    EXPECT_TRUE(log.has("RS485 service not available for Netronix RFID reader"));
    EXPECT_TRUE(log.has("Unsupported Netronix connection type: 1"));
    EXPECT_TRUE(log.has("Unsupported Elatec RFID model: 1"));
    EXPECT_TRUE(log.has("Unsupported RFID manufacturer: 0"));
    EXPECT_EQ(log.count("Failed to create RFID reader for config"), 4u);
    auto const status = manager().status();
    ASSERT_EQ(status.status_list.size(), 1u);
    EXPECT_EQ(status.status_list[0].internal_id.get(), manager().config().readers_config[4].internal_id.get());
    EXPECT_EQ(manager().config().readers_config.size(), 5u);
}

// Identity and sync versions: a new entry gets an id and a sync version, both saved; an unchanged
// entry keeps its sync version, a changed one gets a new one; a removed one leaves a deletion marker.
TEST_F(RFIDManagerTest, IdsSyncVersionsAndDeletionMarkers)
{
    RFIDManagerConfig config;
    config.readers_config = {virtualEntry(), virtualEntry(), virtualEntry()};
    manager().configure(config);
    auto const first = manager().config().readers_config;
    ASSERT_EQ(first.size(), 3u);
    for (RFIDConfig const& e : first) {
        EXPECT_TRUE(e.internal_id.get().isValid());
        EXPECT_GT(e.sync_version.get(), 0u);
    }
    nlohmann::json const saved = qelt::ConfigManager::instance().getSection(stl::String("rfid"));
    ASSERT_EQ(saved["readers_config"].size(), 3u);
    EXPECT_EQ(saved["readers_config"][1]["internal_id"], first[1].internal_id.get().value());
    EXPECT_EQ(saved["readers_config"][1]["sync_version"], first[1].sync_version.get());
    auto const onDisk = nlohmann::json::parse(qelt::test::readFile(station.path("config.json")));
    EXPECT_EQ(onDisk["rfid"]["readers_config"][2]["internal_id"], first[2].internal_id.get().value());

    size_t const markers = qelt::DeviceManager::instance().rfidCardReaderTombstones().list.size();
    RFIDManagerConfig next;
    RFIDConfig changed = first[1];
    changed.speaker_volume.set(40);
    next.readers_config = {first[0], changed};
    manager().configure(next);
    auto const second = manager().config().readers_config;
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].sync_version.get(), first[0].sync_version.get());
    EXPECT_GT(second[1].sync_version.get(), first[2].sync_version.get());
    auto const list = qelt::DeviceManager::instance().rfidCardReaderTombstones().list;
    ASSERT_EQ(list.size(), markers + 1);
    EXPECT_EQ(list.back().internal_id, first[2].internal_id.get());
}

// Reconfiguring replaces the readers: a reader looked up before stays usable by its holder but is
// offline and delivers nothing; the new one delivers.
TEST_F(RFIDManagerTest, ReconfigureReplacesReaders)
{
    auto const old = reader();
    ASSERT_NE(old, nullptr);
    manager().configure(manager().config());
    EXPECT_EQ(old->connectionState(), RFIDConnectionStateE::Offline);
    EXPECT_FALSE(old->simulateScan(stl::String("04AAAA01")));
    auto const fresh = reader();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    EXPECT_TRUE(fresh->simulateScan(stl::String("04AAAA01")));
}

// Bounded generously: the reader's reads follow one another over a pty, and a loaded machine
// (or a sanitizer build) may take seconds for the few this test waits for.
bool waitFor(std::function<bool()> const& done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A TWN4 reader on a serial line: created with its volume capped at 100; a card held in its field is
// one tap; a DESFire card goes to the cloud queue, and the cloud's APDUs reach the card through it.
TEST_F(RFIDManagerTest, Twn4ReaderEndToEnd)
{
    qelt::test::HostRoot root;
    qelt::test::SerialPty pty;
    root.link("/dev/ttyUSB3", pty.slavePath());
    qelt::test::TWN4Simulator device(pty);
    // The reader's worker waits 300 ms of the station clock between reads: the clock moves on by that
    // once the reader was asked again (or after 200 ms real time without a question), so a card in
    // the field is read every 300 ms of the station clock, however slowly the machine runs.
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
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

    ASSERT_EQ(addCard({"1A2B3C4D"}), stl::ErrorE::Ok);
    InternalId const cp = addCP(0);
    connectCar(cp);
    RFIDConfig twn4 = entry(ManufacturerE::Elatec, ModelE::TWN4, ConnectionTypeE::Serial);
    twn4.serial.set("/dev/ttyUSB3");
    twn4.speaker_volume.set(250);
    RFIDManagerConfig config = manager().config();
    config.readers_config = {twn4};
    config.desfire_enabled = true;
    manager().configure(config);
    EXPECT_EQ(device.beeperVolume(), 100);
    cardEvents();

    device.setCard(0x80, {0x1a, 0x2b, 0x3c, 0x4d});
    EXPECT_TRUE(waitFor([&] { return qelt::test::storedStatus(cp).authorized.get(); }));
    std::size_t const reads = device.commands().size();
    EXPECT_TRUE(waitFor([&] { return device.commands().size() > reads + 4; })); // still in the field
    device.setCard(0x80, {});
    EXPECT_EQ(cardEvents(), (std::vector<nlohmann::json>{pendingJson("1A2B3C4D"), acceptedJson("1A2B3C4D", {cp})}));
    EXPECT_TRUE(qelt::test::storedStatus(cp).authorized.get());

    device.setCard(4, {0x04, 0xD5, 0xE6});
    qelt::rfid::RFIDManager::PendingVerification entry;
    EXPECT_TRUE(waitFor([&] { return manager().getPendingServerVerification(entry); }));
    EXPECT_EQ(entry.uid, "04D5E6");
    std::vector<uint8_t> response;
    EXPECT_TRUE(manager().exchangeAPDU({0x90, 0x60, 0x00}, response));
    EXPECT_EQ(response, (std::vector<uint8_t>{0x00, 0x60, 0x90, 0x90, 0x00}));

    ticking.store(false);
    ticker.join();
    manager().configure(RFIDManagerConfig()); // the reader's worker ends before the clock goes
}

} // namespace
