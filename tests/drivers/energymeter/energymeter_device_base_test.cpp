#include "drivers/energymeter/energymeter_device_base.h"

#include <gtest/gtest.h>

#include "drivers/energymeter/cg_em340.h"
#include "drivers/energymeter/eastron_sdm320c.h"
#include "drivers/energymeter/eastron_sdm630.h"
#include "drivers/energymeter/noark_ex9ems.h"
#include "log_capture.h"

namespace {

using qelt::test::LogCapture;
using namespace stl::driver::energymeter;

// Configuration texts parse case-insensitively; the connection type takes the aliases "rs485"
// and "modbus_rtu"; unknown text gives 0 with a warning, "unknown" gives 0 without one.
TEST(EnergymeterNamesTest, TextToValue)
{
    struct Case {
        char const* text;
        uint32_t value;
        bool warns;
    };
    Case const connection[] = {
        {"MODBUS_RTU_RS485", 2, false}, {"rs485", 2, false}, {"Modbus_RTU", 2, false}, {"RS485", 2, false},
        {"ip", 1, false},  {"Pulse_EVSE", 4, false}, {"simulator", 5, false}, {"modbus", 0, true},
        {"UNKNOWN", 0, false}, {"", 0, true},
    };
    for (Case const& c : connection) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_EQ(static_cast<uint32_t>(stringToEmConnectionType(c.text)), c.value);
        EXPECT_EQ(log.has("Invalid connection type \""), c.warns);
    }
    Case const model[] = {{"QELT_METER_2", 8, false}, {"3EM_63_G3", 4, false}, {"Sdm630", 2, false},
                          {"ex9ems", 6, false},       {"unknown", 0, false},   {"sdm", 0, true}};
    for (Case const& c : model) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_EQ(static_cast<uint32_t>(stringToEmModel(c.text)), c.value);
        EXPECT_EQ(log.has("Invalid model \""), c.warns);
    }
    Case const manufacturer[] = {{"Carlo_Gavazzi", 2, false}, {"NOARK", 5, false}, {"qelt_tech", 4, false},
                                 {"abb", 0, true}};
    for (Case const& c : manufacturer) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_EQ(static_cast<uint32_t>(stringToEmManufacturer(c.text)), c.value);
        EXPECT_EQ(log.has("Invalid manufacturer \""), c.warns);
    }
    Case const usage[] = {{"ENET_MONITOR", 2, false}, {"evse_monitor", 1, false}, {"grid", 0, true}, {"", 0, true}};
    for (Case const& c : usage) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_EQ(static_cast<uint32_t>(stringToEmUsage(c.text)), c.value);
        EXPECT_EQ(log.has("Invalid usage \""), c.warns);
    }
}

// Pulse mode and access mode fall back to "evse" and "network" with their own warnings.
TEST(EnergymeterNamesTest, PulseAndAccessModeDefaults)
{
    LogCapture log;
    EXPECT_EQ(stringToEmPulseMode("GPIO"), PulseModeE::GPIO);
    EXPECT_EQ(stringToEmPulseMode("Evse"), PulseModeE::EVSE);
    EXPECT_FALSE(log.has("Invalid"));
    EXPECT_EQ(stringToEmPulseMode(""), PulseModeE::EVSE);
    EXPECT_TRUE(log.hasMessage("Invalid pulse mode \"\", defaulting to evse"));
    EXPECT_EQ(stringToMeterAccessMode("HOST_PUBLISHED"), MeterAccessModeE::HostPublished);
    EXPECT_EQ(stringToMeterAccessMode("cloud"), MeterAccessModeE::Network);
    EXPECT_TRUE(log.hasMessage("Invalid meter access mode \"cloud\", defaulting to network"));
}

// Every value a text can parse to has a text again, so configuration input never reaches the
// asserting tables with a value outside them; the text of each value parses back to it.
TEST(EnergymeterNamesTest, ParsedValuesAlwaysHaveATextAndRoundTrip)
{
    char const* const inputs[] = {"", "x", "evse_monitor", "ENET_MONITOR", "gpio", "host_published", "??", "unknown"};
    for (char const* text : inputs) {
        SCOPED_TRACE(text);
        EXPECT_EQ(stringToEmUsage(emUsageToString(stringToEmUsage(text))), stringToEmUsage(text));
        EXPECT_EQ(stringToEmPulseMode(emPulseModeToString(stringToEmPulseMode(text))), stringToEmPulseMode(text));
        EXPECT_EQ(stringToMeterAccessMode(meterAccessModeToString(stringToMeterAccessMode(text))),
                  stringToMeterAccessMode(text));
    }
    for (uint32_t v = 0; v <= 9; ++v) {
        EXPECT_EQ(static_cast<uint32_t>(stringToEmModel(emModelToString(static_cast<ModelE>(v)))), v);
    }
    for (uint32_t v = 0; v <= 6; ++v) {
        EXPECT_EQ(static_cast<uint32_t>(stringToEmManufacturer(emManufacturerToString(static_cast<ManufacturerE>(v)))), v);
    }
    for (uint32_t v = 0; v <= 5; ++v) {
        EXPECT_EQ(static_cast<uint32_t>(stringToEmConnectionType(emConnectionTypeToString(static_cast<ConnectionTypeE>(v)))),
                  v);
    }
}

// Values outside the three open tables read "unknown" instead of reading past them.
TEST(EnergymeterNamesTest, OutOfRangeValuesOfTheOpenTables)
{
    EXPECT_EQ(emConnectionTypeToString(static_cast<ConnectionTypeE>(6)), "unknown");
    EXPECT_EQ(emManufacturerToString(static_cast<ManufacturerE>(99)), "unknown");
    EXPECT_EQ(emModelToString(static_cast<ModelE>(10)), "unknown");
    EXPECT_EQ(emModelToString(ModelE::Shelly3EM63G3), "3em_63_g3");
}

// The usage table asserts on a value outside it (the process ends).
TEST(EnergymeterNamesDeathTest, UsageOutOfRangeEndsTheProcess)
{
    EXPECT_EXIT(emUsageToString(static_cast<UsageE>(3)), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(emPulseModeToString(static_cast<PulseModeE>(2)), ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(meterAccessModeToString(static_cast<MeterAccessModeE>(2)), ::testing::ExitedWithCode(255),
                "");
}

// A fresh status record reads offline with its flag raised and a zero reading, flag clear.
TEST(EnergymeterStatusTest, FreshRecord)
{
    EnergymeterStatus status;
    EXPECT_EQ(status.connectionState.value(), ConnectionStateE::Offline);
    EXPECT_TRUE(status.connectionState.isChanged());
    EXPECT_EQ(status.measurement.value(), Measurement());
    EXPECT_FALSE(status.measurement.isChanged());
    Measurement m;
    m.lines[2].frequency = 50.0f;
    status.measurement.set(m);
    EXPECT_TRUE(status.measurement.isChanged());
}

// Pulse variants of all four models: online, Ok to start, no reports, no scenario.
TEST(EnergymeterPulseVariantTest, OnlineAndSilent)
{
    struct Counter {
        static void record(Measurement, ConnectionStateE, void* self) { ++*static_cast<int*>(self); }
    };
    EastronSDM630_PulseEVSE sdm630(UsageE::EvseMonitor);
    EastronSDM320C_PulseEVSE sdm320c(UsageE::EvseMonitor);
    CarloGavazziEM340_PulseEVSE em340(UsageE::EnetMonitor);
    NoarkEX9EMS_PulseEVSE ex9(UsageE::EvseMonitor);
    EnergymeterDeviceBase* all[] = {&sdm630, &sdm320c, &em340, &ex9};
    int reports = 0;
    for (EnergymeterDeviceBase* meter : all) {
        meter->setUserData(&reports);
        meter->setStatusCallback(&Counter::record);
        EXPECT_EQ(meter->configureHardwareCustom(), stl::ErrorE::Ok);
        meter->setScenario("grid_overload");
        EXPECT_EQ(meter->getScenario(), "none");
        EXPECT_FALSE(meter->isSimulator());
        EXPECT_EQ(meter->devicePulsesPerKwh(), 0u);
        EXPECT_EQ(meter->connectionState(), ConnectionStateE::Online);
        EXPECT_EQ(meter->connectionType(), ConnectionTypeE::PulseEVSE);
        meter->deinitHardwareCustom();
    }
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(ex9.model(), ModelE::EX9EMS);
    EXPECT_EQ(em340.manufacturer(), ManufacturerE::CarloGavazzi);
}

} // namespace
