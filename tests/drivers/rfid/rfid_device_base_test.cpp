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
