// The reader endpoints over real loopback sockets against the real RFID manager: the virtual
// reader's state and card scans, the reader list, and the firmware update of a TWN4 reader that
// sits on a pseudo-terminal with a simulated reader and boot loader on the far end.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/rfid/serial/elatec_firmware_updater.h"
#include "rfid_http_fixture.h"
#include "support/serial_pty.h"
#include "support/twn4_simulator.h"

namespace {

using nlohmann::json;
using qelt::cp::InternalId;
using stl::driver::rfid::ConnectionTypeE;
using stl::driver::rfid::ElatecFirmwareUpdater;
using stl::driver::rfid::ManufacturerE;
using stl::driver::rfid::ModelE;
using Bytes = std::vector<uint8_t>;

bool waitFor(std::function<bool()> const& done, int ms = 10000)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class RFIDReaderEndpoints : public qelt::test::RFIDHttpStation {
protected:
    Answer scan(json id, char const* uid) const
    {
        return post("/rfid/simulator/scan", {{"uid", uid}, {"reader_internal_id", id}});
    }
    Answer setState(json id, char const* state) const
    {
        return post("/rfid/simulator/state", {{"reader_internal_id", id}, {"state", state}});
    }

    // Appends a reader to the configuration; its new internal id.
    InternalId addReader(ManufacturerE manufacturer, ModelE model, ConnectionTypeE communication, bool enable,
                         std::string const& serial = "/dev/ttyS0")
    {
        qelt::rfid::RFIDManagerConfig config = manager().config();
        qelt::rfid::RFIDConfig reader;
        reader.manufacturer.set(manufacturer);
        reader.model.set(model);
        reader.communication.set(communication);
        reader.enable.set(enable);
        reader.serial.set(serial);
        config.readers_config.push_back(reader);
        manager().configure(config);
        return manager().config().readers_config.back().internal_id.get();
    }

    qelt::test::HostRoot root;
};

// A virtual reader takes a scan as soon as it exists; offline it refuses scans with 409 until it is
// set "online" again (exactly that word). The answer previews the card list's view of the card.
TEST_F(RFIDReaderEndpoints, VirtualReaderScanAndState)
{
    uint32_t const id = readerId.value();
    ASSERT_EQ(addCard({"04A1B2"}), stl::ErrorE::Ok);
    ASSERT_EQ(addCard({"04DEAD", false}), stl::ErrorE::Ok);

    Answer const accepted = scan(id, "04A1B2");
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, json({{"success", true}, {"card_result", "accepted"}}));
    clock.advance(stl::time::Millis(RFIDManager::kRepeatHoldMs + 500));
    EXPECT_EQ(scan(id, "04DEAD").body,
              json({{"success", true}, {"card_result", "rejected"}, {"card_reason", "deactivated"}}));
    EXPECT_EQ(scan(id, "04FFFF").body,
              json({{"success", true}, {"card_result", "rejected"}, {"card_reason", "not_found"}}));

    EXPECT_EQ(setState(id, "offline").body, json({{"success", true}}));
    Answer const refused = scan(id, "04A1B2");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, json({{"success", false}, {"error", "Reader is offline"}}));
    EXPECT_EQ(setState(id, "ONLINE").status, 200);
    EXPECT_EQ(scan(id, "04A1B2").status, 409);
    EXPECT_EQ(setState(id, "online").status, 200);
    clock.advance(stl::time::Millis(RFIDManager::kRepeatHoldMs + 500));
    EXPECT_EQ(scan(id, "04A1B2").status, 200);
}

// Requests that name no virtual reader, or name it badly, are refused before anything is read.
TEST_F(RFIDReaderEndpoints, VirtualReaderRefusals)
{
    struct Case {
        char const* name;
        char const* path;
        std::string body;
        int status;
        json answer;
    };
    json const notFound = {{"success", false}, {"error", "Virtual reader not found"}};
    json const badId = {{"success", false}, {"error", "Invalid reader_internal_id"}};
    json const invalid = {{"status", "invalid_arguments"}};
    uint32_t const unknown = readerId.value() + 1;
    Case const cases[] = {
        {"scan unknown id", "/rfid/simulator/scan", json({{"uid", "04"}, {"reader_internal_id", unknown}}).dump(),
         404, notFound},
        {"state unknown id", "/rfid/simulator/state",
         json({{"state", "online"}, {"reader_internal_id", unknown}}).dump(), 404, notFound},
        {"scan id as text", "/rfid/simulator/scan", json({{"uid", "04"}, {"reader_internal_id", "1"}}).dump(), 400,
         badId},
        {"state id as text", "/rfid/simulator/state", json({{"state", "online"}, {"reader_internal_id", "1"}}).dump(),
         400, badId},
        {"scan without uid", "/rfid/simulator/scan", json({{"reader_internal_id", unknown}}).dump(), 400, invalid},
        {"state without state", "/rfid/simulator/state", json({{"reader_internal_id", unknown}}).dump(), 400,
         invalid},
        {"scan not JSON", "/rfid/simulator/scan", "{\"uid\":", 400, {{"status", "general_error"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Answer const answer = call("POST", c.path, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.body, c.answer);
    }
}

// The list shows every configured reader in order: a virtual one as the station's own simulator, a
// reader without a live instance (disabled) as "unknown", an offline virtual reader as "offline".
TEST_F(RFIDReaderEndpoints, ReaderList)
{
    InternalId const disabled = addReader(ManufacturerE::Netronix, ModelE::D4R, ConnectionTypeE::RS485, false);
    InternalId const unknownMaker = addReader(ManufacturerE::Unknown, ModelE::Unknown, ConnectionTypeE::Unknown, false);
    InternalId const second = addVirtualReader();
    EXPECT_EQ(scan(second.value(), "04FFFF").status, 200); // a new virtual reader is online at once
    ASSERT_EQ(setState(second.value(), "offline").status, 200);

    Answer const listed = get("/rfid/reader/list");
    ASSERT_EQ(listed.status, 200);
    json const& readers = listed.body["readers"];
    ASSERT_EQ(readers.size(), 4u);
    EXPECT_EQ(readers[0]["internal_id"], readerId.value());
    EXPECT_EQ(readers[0]["manufacturer"], "QELT tech");
    EXPECT_EQ(readers[0]["model"], "Simulator");
    EXPECT_EQ(readers[0]["communication"], "virtual");
    EXPECT_EQ(readers[0]["connection_state"], "online");
    EXPECT_EQ(readers[0]["enable"], true);
    EXPECT_EQ(readers[1]["internal_id"], disabled.value());
    EXPECT_EQ(readers[1]["manufacturer"], "netronix");
    EXPECT_EQ(readers[1]["model"], "d4r");
    EXPECT_EQ(readers[1]["communication"], "rs485");
    EXPECT_EQ(readers[1]["connection_state"], "unknown");
    EXPECT_EQ(readers[1]["enable"], false);
    EXPECT_EQ(readers[2]["internal_id"], unknownMaker.value());
    EXPECT_EQ(readers[2]["manufacturer"], "unknown");
    EXPECT_EQ(readers[2]["model"], "unknown");
    EXPECT_EQ(readers[3]["internal_id"], second.value());
    EXPECT_EQ(readers[3]["connection_state"], "offline");
    for (json const& reader : readers) {
        EXPECT_EQ(reader.size(), 10u);
    }
}

class TWN4FlashEndpoint : public RFIDReaderEndpoints {
protected:
    void SetUp() override
    {
        RFIDReaderEndpoints::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        root.link("/dev/ttyACM0", pty.slavePath());
        device.setVersion("1.9.0");
        device.setVersionAfterFlash("2.0.0");
        twn4Id = addReader(ManufacturerE::Elatec, ModelE::TWN4, ConnectionTypeE::Serial, true, "/dev/ttyACM0");
        ASSERT_TRUE(waitFor([&] { return manager().twn4Reader(twn4Id) != nullptr; }));
        // The reader's poll interval and answer time-outs run on the test clock: it moves ten times
        // faster than real time, so the poller competes for the port and a lost answer times out.
        m_ticker = std::thread([this] {
            while (m_ticking) {
                clock.advance(stl::time::Millis(50));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void TearDown() override
    {
        m_ticking = false;
        if (m_ticker.joinable()) {
            m_ticker.join();
        }
        // The serial reader's worker reads the test clock: it ends before the clock goes.
        qelt::rfid::RFIDManagerConfig config = manager().config();
        config.readers_config.clear();
        manager().configure(config);
        RFIDReaderEndpoints::TearDown();
    }

    // The image in the local firmware folder and its SHA-256 in the settings; downloads go to a
    // loopback port where nothing listens.
    void provideImage(Bytes const& image, bool withSha = true)
    {
        std::filesystem::path const local(root.path(ElatecFirmwareUpdater::localImagePath().string()));
        std::filesystem::create_directories(local.parent_path());
        std::ofstream(local, std::ios::binary).write(reinterpret_cast<char const*>(image.data()),
                                                     static_cast<std::streamsize>(image.size()));
        json http = {{"ip", "127.0.0.1"}, {"port", 0}, {"rfid_firmware_server", "http://127.0.0.1:9"}};
        if (withSha) {
            http["rfid_firmware_sha256"] = ElatecFirmwareUpdater::sha256Hex(image);
        }
        qelt::ConfigManager::instance().setSection(stl::String("services"), {{"http", http}});
    }
    Answer flash(json id) const { return post("/rfid/reader/flash-firmware", {{"internal_id", id}}); }

    static Bytes image(std::size_t size)
    {
        Bytes out(size);
        for (std::size_t i = 0; i < size; ++i) {
            out[i] = static_cast<uint8_t>(i * 7 + 3);
        }
        return out;
    }
    // The index of the first command at or after `from` that starts with `prefix`, or the count.
    std::size_t find(std::vector<Bytes> const& commands, Bytes const& prefix, std::size_t from = 0) const
    {
        for (std::size_t i = from; i < commands.size(); ++i) {
            if (commands[i].size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), commands[i].begin())) {
                return i;
            }
        }
        return commands.size();
    }

    qelt::test::SerialPty pty;
    qelt::test::TWN4Simulator device{pty};
    InternalId twn4Id;

private:
    std::atomic<bool> m_ticking{true};
    std::thread m_ticker;
};

// The update writes the verified image in 256-byte blocks at their addresses, resets the reader and
// reads its version back. The reader's own polling stays off the port from the boot loader to the
// version read-back, while a card tapped on another reader during the update is authorized.
TEST_F(TWN4FlashEndpoint, FlashWhileOtherReadersAuthorize)
{
    Bytes const firmware = image(1000);
    provideImage(firmware);
    qelt::cp::InternalId const cp = addCP(1);
    connectCar(cp);
    ASSERT_EQ(addCard({"04A1B2"}), stl::ErrorE::Ok);
    drain();

    Answer answer;
    std::thread request([&] { answer = flash(twn4Id.value()); });
    ASSERT_TRUE(waitFor([&] { return device.inBootloader(); }));
    ASSERT_TRUE(reader()->simulateScan(stl::String("04A1B2")));
    bool const stillFlashing = device.inBootloader();
    request.join();

    EXPECT_TRUE(stillFlashing);
    auto const events = cardEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["event"], "rfid_card_accepted");

    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, json({{"success", true},
                                 {"message", "Firmware updated"},
                                 {"internal_id", twn4Id.value()},
                                 {"version", "2.0.0"}}));
    EXPECT_EQ(device.flashedImage(), firmware);
    EXPECT_EQ(device.blockAddresses(), (std::vector<uint32_t>{0, 256, 512, 768}));

    std::vector<Bytes> const commands = device.commands();
    std::size_t const boot = find(commands, {0x00, 0x01});
    std::size_t const reset = find(commands, {0x00, 0x00}, boot);
    std::size_t const version = find(commands, {0x00, 0x04}, reset);
    ASSERT_LT(version, commands.size());
    EXPECT_EQ(find(commands, {0x01, 0x00}, boot), find(commands, {0x01, 0x00}, version + 1))
        << "a card search came between the boot loader and the version read-back";
    EXPECT_LT(find(commands, {0x01, 0x00}, version), commands.size()) << "polling did not resume";
}

// A block the boot loader does not confirm ends the update there: no further block, no reset, and the
// answer names the step.
TEST_F(TWN4FlashEndpoint, FailedBlockStopsWithoutReset)
{
    provideImage(image(1000));
    device.dropBlockAt(512);
    Answer const answer = flash(twn4Id.value());
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body["success"], false);
    EXPECT_EQ(answer.body["step"], "flash");
    EXPECT_EQ(device.blockAddresses(), (std::vector<uint32_t>{0, 256}));
    std::vector<Bytes> const commands = device.commands();
    EXPECT_EQ(find(commands, {0x00, 0x00}, find(commands, {0x00, 0x01})), commands.size());
}

// After the reset another version answers: the update reports the version check as its failed step.
TEST_F(TWN4FlashEndpoint, VersionCheckAfterReset)
{
    provideImage(image(300));
    device.setVersionAfterFlash("1.9.1");
    Answer const answer = flash(twn4Id.value());
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body["step"], "version_check");
    EXPECT_EQ(device.flashedImage(), image(300));
}

// An image whose SHA-256 is not configured is never flashed; requests naming no TWN4 reader, or
// naming it badly, are refused.
TEST_F(TWN4FlashEndpoint, Refusals)
{
    provideImage(image(300), false);
    Answer const unverified = flash(twn4Id.value());
    EXPECT_EQ(unverified.status, 500);
    EXPECT_EQ(unverified.body["step"], "image");
    EXPECT_EQ(device.commandCount({0x00, 0x01}), 0u);
    EXPECT_TRUE(device.flashedImage().empty());

    json const notFound = {{"success", false}, {"status", "resource_not_found"}};
    EXPECT_EQ(flash(readerId.value()).body, notFound); // a virtual reader
    Answer const unknown = flash(twn4Id.value() + 1);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, notFound);
    Answer const text = flash(std::to_string(twn4Id.value()));
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(text.body, json({{"status", "invalid_arguments"}}));
    Answer const missing = post("/rfid/reader/flash-firmware", json::object());
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, json({{"status", "invalid_arguments"}, {"error", "Missing internal_id"}}));
}

} // namespace
