#include "drivers/rfid/rfid_device_base.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

using namespace stl::driver::rfid;

// Each reader identity value names its configuration text; values past the table give "unknown".
TEST(RfidDeviceBaseTest, IdentityNames)
{
    char const* const connections[] = {"unknown", "serial", "rs485", "virtual"};
    char const* const manufacturers[] = {"unknown", "netronix", "elatec", "virtual"};
    char const* const models[] = {"unknown", "d4r", "twn4", "nano_us", "virtual"};
    for (uint32_t v = 0; v < 4; ++v) {
        EXPECT_STREQ(rfidConnectionTypeToString(static_cast<ConnectionTypeE>(v)).c_str(), connections[v]);
        EXPECT_STREQ(rfidManufacturerToString(static_cast<ManufacturerE>(v)).c_str(), manufacturers[v]);
    }
    for (uint32_t v = 0; v < 5; ++v) {
        EXPECT_STREQ(rfidModelToString(static_cast<ModelE>(v)).c_str(), models[v]);
    }
    EXPECT_STREQ(rfidConnectionTypeToString(static_cast<ConnectionTypeE>(4)).c_str(), "unknown");
    EXPECT_STREQ(rfidManufacturerToString(static_cast<ManufacturerE>(4)).c_str(), "unknown");
    EXPECT_STREQ(rfidModelToString(static_cast<ModelE>(5)).c_str(), "unknown");
    EXPECT_STREQ(rfidModelToString(static_cast<ModelE>(0xFFFFFFFFu)).c_str(), "unknown");
}

} // namespace

#include <string>
#include <vector>

#include "drivers/rfid/virtual_rfid_reader.h"
#include "log_capture.h"

namespace {

using namespace stl::driver::rfid;

// Names parse ignoring case; unknown or empty text gives 0 with the warning, "unknown" without it.
TEST(RfidDeviceBaseTest, ParsesNames)
{
    qelt::test::LogCapture log(spdlog::level::warn);
    for (char const* text : {"ELATEC", "Elatec", "elatec"}) {
        EXPECT_EQ(stringToRFIDManufacturer(stl::String(text)), ManufacturerE::Elatec) << text;
    }
    EXPECT_EQ(stringToRFIDModel(stl::String("NANO_US")), ModelE::NanoUS);
    EXPECT_EQ(stringToRFIDConnectionType(stl::String("rs485")), ConnectionTypeE::RS485);
    EXPECT_TRUE(log.messages().empty());

    EXPECT_EQ(stringToRFIDManufacturer(stl::String("elatek")), ManufacturerE::Unknown);
    EXPECT_EQ(stringToRFIDManufacturer(stl::String("")), ManufacturerE::Unknown);
    EXPECT_EQ(stringToRFIDModel(stl::String("twn5")), ModelE::Unknown);
    EXPECT_EQ(stringToRFIDConnectionType(stl::String("usb")), ConnectionTypeE::Unknown);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Invalid manufacturer \"elatek\"", "Invalid manufacturer \"\"",
                                                        "Invalid model \"twn5\"", "Invalid connection type \"usb\""}));
    log.clear();
    EXPECT_EQ(stringToRFIDModel(stl::String("unknown")), ModelE::Unknown);
    EXPECT_TRUE(log.messages().empty());
}

struct Calls {
    std::vector<std::string> cards;
    std::vector<RFIDConnectionStateE> states;
    static void card(stl::String const& uid, void* user) { static_cast<Calls*>(user)->cards.emplace_back(uid.c_str()); }
    static void status(RFIDConnectionStateE state, void* user) { static_cast<Calls*>(user)->states.push_back(state); }
};

// The virtual reader: scans only while online, reports every state change once, and reports
// offline at deinit whatever it was before.
TEST(VirtualRFIDReaderTest, Lifecycle)
{
    VirtualRFIDReader reader;
    Calls calls;
    reader.cardReadCallback = &Calls::card;
    reader.statusCallback = &Calls::status;
    reader.callbackUser = &calls;
    EXPECT_EQ(reader.manufacturer, ManufacturerE::Virtual);
    EXPECT_EQ(reader.connectionState(), RFIDConnectionStateE::Offline);

    EXPECT_FALSE(reader.simulateScan(stl::String("04A1B2C3")));
    EXPECT_TRUE(calls.cards.empty());

    EXPECT_EQ(reader.configureHardwareCustom(), stl::ErrorE::Ok);
    EXPECT_TRUE(reader.simulateScan(stl::String("anything, unchanged")));
    EXPECT_EQ(calls.cards, (std::vector<std::string>{"anything, unchanged"}));

    qelt::test::LogCapture log(spdlog::level::info);
    reader.setSimulatedConnectionState(RFIDConnectionStateE::Online); // already online
    EXPECT_TRUE(log.messages().empty());
    reader.setSimulatedConnectionState(RFIDConnectionStateE::Offline);
    EXPECT_TRUE(log.hasMessage("[VirtualRFID] Connection state changed to Offline"));
    reader.deinitHardwareCustom();
    EXPECT_EQ(calls.states, (std::vector<RFIDConnectionStateE>{RFIDConnectionStateE::Online, RFIDConnectionStateE::Offline,
                                                               RFIDConnectionStateE::Offline}));
}

} // namespace
