#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qelt/rfid/rfid_card_load_status.h"
#include "qelt/rfid/rfid_config.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/rfid/rfid_status.h"
#include "test_clock.h"

namespace {

using nlohmann::json;
using namespace qelt::rfid;
using qelt::cp::InternalId;
using stl::driver::rfid::ConnectionTypeE;
using stl::driver::rfid::ManufacturerE;
using stl::driver::rfid::ModelE;
using stl::driver::rfid::RFIDConnectionStateE;

// A reader's JSON: identity as names, numbers unsigned, "serial" as text; read back unchanged,
// a disabled reader staying disabled.
TEST(RFIDConfigTest, SerializeAndReadBack)
{
    RFIDConfig reader;
    EXPECT_TRUE(reader.enable.get());
    EXPECT_EQ(reader.speaker_volume.get(), 100u);
    EXPECT_EQ(reader.rs485_channel_id.get(), 1u);
    EXPECT_EQ(reader.serial.get(), "/dev/ttyS0");
    reader.manufacturer.set(ManufacturerE::Elatec);
    reader.model.set(ModelE::TWN4);
    reader.communication.set(ConnectionTypeE::Serial);
    reader.enable.set(false);
    reader.serial.set(std::string("/dev/ttyACM0"));
    reader.internal_id.set(InternalId(7));
    reader.sync_version.set(42);
    json const out = reader.serialize();
    EXPECT_EQ(out, (json{{"manufacturer", "elatec"}, {"model", "twn4"}, {"communication", "serial"}, {"enable", false},
                         {"speaker_volume", 100u}, {"rs485_id", 0u}, {"rs485_channel_id", 1u},
                         {"serial", "/dev/ttyACM0"}, {"internal_id", 7u}, {"sync_version", 42u}}));
    RFIDConfig back;
    ASSERT_EQ(back.deserialize(json::parse(out.dump())), stl::ErrorE::Ok);
    EXPECT_TRUE(back == reader);
    EXPECT_FALSE(back.enable.get());
}

// Every reader key is optional and a value of another type is ignored; the id also reads as text.
TEST(RFIDConfigTest, LenientReading)
{
    qelt::test::LogCapture log(spdlog::level::warn);
    RFIDConfig reader;
    EXPECT_EQ(reader.deserialize(json::array()), stl::ErrorE::ParserError);
    ASSERT_EQ(reader.deserialize(json{{"manufacturer", "NETRONIX"}, {"model", "nano"}, {"enable", 0},
                                      {"speaker_volume", -5}, {"rs485_id", 3}, {"serial", 5}, {"internal_id", "123"}}),
              stl::ErrorE::Ok);
    EXPECT_EQ(reader.manufacturer.get(), ManufacturerE::Netronix);
    EXPECT_EQ(reader.model.get(), ModelE::Unknown);
    EXPECT_TRUE(log.hasMessage("Invalid model \"nano\""));
    EXPECT_TRUE(reader.enable.get());
    EXPECT_EQ(reader.speaker_volume.get(), 100u);
    EXPECT_EQ(reader.rs485_id.get(), 3u);
    EXPECT_EQ(reader.serial.get(), "/dev/ttyS0");
    EXPECT_EQ(reader.internal_id.get(), InternalId(123));
    reader.deserialize(json{{"internal_id", "12a"}});
    EXPECT_EQ(reader.internal_id.get(), InternalId(123));
}

// The "rfid" section: a failing reader element ends the reading, keeping the readers before it;
// the key number keeps its low 8 bits.
TEST(RFIDManagerConfigTest, Section)
{
    RFIDManagerConfig config;
    EXPECT_EQ(config.serialize(), (json{{"rfid_authorization_enabled", true}, {"desfire_enabled", false},
                                        {"readers_config", json::array()}, {"desfire_app_id", "F53901"},
                                        {"desfire_key_number", 0}}));
    qelt::test::LogCapture log(spdlog::level::err);
    EXPECT_EQ(config.deserialize(json{{"readers_config", json::array({json{{"rs485_id", 1}}, "bad", json::object()})},
                                      {"desfire_enabled", true}}),
              stl::ErrorE::ParserError);
    EXPECT_TRUE(log.hasMessage("Invalid RFID reader config data"));
    ASSERT_EQ(config.readers_config.size(), 1u);
    EXPECT_EQ(config.readers_config[0].rs485_id.get(), 1u);
    EXPECT_FALSE(config.desfire_enabled);

    ASSERT_EQ(config.deserialize(json{{"desfire_key_number", 257}, {"desfire_app_id", "A1B2C3"},
                                      {"rfid_authorization_enabled", false}}),
              stl::ErrorE::Ok);
    EXPECT_EQ(config.desfire_key_number, 1);
    EXPECT_EQ(config.desfire_app_id, "A1B2C3");
    EXPECT_FALSE(config.rfid_authorization_enabled);
    EXPECT_EQ(config.readers_config.size(), 1u); // no "readers_config": the list stays

    EXPECT_EQ(config.deserialize(json("x")), stl::ErrorE::ParserError);
    EXPECT_TRUE(log.hasMessage("Invalid RFIDManagerConfig data"));
}

// Reader status records carry the state's number.
TEST(RFIDStatusTest, Json)
{
    RFIDManagerStatus status;
    RFIDStatus reader;
    reader.internal_id.set(InternalId(3));
    status.status_list.push_back(reader);
    reader.connection_state.set(RFIDConnectionStateE::Online);
    status.status_list.push_back(reader);
    EXPECT_EQ(status.serialize(),
              (json{{"rfid_authorization_enabled", true},
                    {"rfid_status_list", json::array({json{{"internal_id", 3u}, {"connection_state", 1u}},
                                                      json{{"internal_id", 3u}, {"connection_state", 2u}}})}}));
}

// Learning status: the UID shows only after a successful read; the remaining time is whole seconds
// of a running countdown.
TEST(RFIDCardLoadStatusTest, Json)
{
    qelt::test::TestClock clock;
    stl::timer::Countdown countdown{stl::time::Sec(20)};
    countdown.reset();
    clock.advance(stl::time::Millis(5500));
    RFIDCardLoadStatus status(countdown);
    status.uid = "04A1B2C3";
    status.status = RFIDCardLoadStatusE::InProgress;
    EXPECT_EQ(status.serialize(), (json{{"status", "in_progress"}, {"uid", ""}, {"remaining_time_sec", 14}}));
    status.status = RFIDCardLoadStatusE::Successful;
    EXPECT_EQ(status.serialize()["uid"], "04A1B2C3");
    clock.advance(stl::time::Sec(15));
    status.status = RFIDCardLoadStatusE::Timeout;
    EXPECT_EQ(status.serialize(), (json{{"status", "timeout"}, {"uid", ""}, {"remaining_time_sec", 0}}));
    char const* const names[] = {"none", "in_progress", "successful", "failed", "timeout", "canceled", "unknown"};
    for (uint32_t v = 0; v < 7; ++v) {
        EXPECT_EQ(rfidCardLoadStatusToString(static_cast<RFIDCardLoadStatusE>(v)), names[v]);
    }
}

// Every RFID event is id 100, appended (never replacing another), serializable; each has its JSON form and a clone
// that serializes the same.
TEST(RFIDEventsTest, Forms)
{
    RFIDCardPendingEvent pending;
    pending.uid = "04A1";
    RFIDCardAcceptedEvent accepted;
    accepted.uid = "04A1";
    RFIDCardAcceptedEvent acceptedNone;
    acceptedNone.uid = "04A2";
    accepted.cp_internal_ids = {InternalId(2), InternalId(1)};
    RFIDCardRejectedEvent rejected(stl::String("04A3"), stl::String("expired"), {});
    RFIDReaderStatusEvent status;
    status.reader.set(InternalId(5));
    status.connection_state = RFIDConnectionStateE::Online;
    RFIDReaderStatusEvent offline;
    RFIDCardAddedEvent added;
    RFIDCardRemovedEvent removed;
    RFIDCardDeletedEvent deleted;
    deleted.uid = "04A4";

    struct Case {
        RFIDEventBase const* event;
        json form;
    };
    Case const cases[] = {
        {&pending, {{"event", "rfid_card_pending"}, {"uid", "04A1"}}},
        {&accepted, {{"event", "rfid_card_accepted"}, {"uid", "04A1"}, {"cp_internal_ids", {2, 1}}}},
        {&acceptedNone, {{"event", "rfid_card_accepted"}, {"uid", "04A2"}, {"cp_internal_ids", json::array()}}},
        {&rejected, {{"event", "rfid_card_rejected"}, {"uid", "04A3"}, {"reason", "expired"}, {"cp_internal_ids", json::array()}}},
        {&status, {{"event", "rfid_reader_status"}, {"reader_internal_id", 5}, {"connection_state", "online"}}},
        {&offline, {{"event", "rfid_reader_status"}, {"reader_internal_id", 0}, {"connection_state", "offline"}}},
        {&added, {{"event", "rfid_event"}, {"rfid_event_type", 1}}},
        {&removed, {{"event", "rfid_event"}, {"rfid_event_type", 3}}},
        {&deleted, {{"event", "rfid_event"}, {"rfid_event_type", 4}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.form.dump());
        EXPECT_EQ(json::parse(c.event->serialize()), c.form);
        EXPECT_EQ(c.event->eventId(), 100u);
        EXPECT_EQ(c.event->coalesceMode(), stl::event::kCoalesceAppend);
        EXPECT_FALSE(c.event->isPersistent());
        EXPECT_TRUE(c.event->isSerializable());
        auto const copy = c.event->clone();
        EXPECT_EQ(static_cast<RFIDEventBase const&>(*copy).serialize(), c.event->serialize());
    }
    EXPECT_EQ(pending.type(), RFIDEventTypeE::CardPending);
    EXPECT_EQ(rejected.type(), RFIDEventTypeE::CardRejected);
}

} // namespace
