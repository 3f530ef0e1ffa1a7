#include "qelt/cp/manufacturer/morvalex/evse/evse_status_decoder.h"

#include <vector>

#include <gtest/gtest.h>

#include "evse_board_sim.h"
#include "log_capture.h"

namespace {

using namespace qelt;
using namespace qelt::evseproto;
using hardware::evse::EVSEErrorE;
using hardware::evse::EVSESocketStateE;
using hardware::evse::EVSEWarningE;
using Sim = qelt::test::EvseBoardSim;

class StatusDecoder : public ::testing::Test {
protected:
    stl::ErrorE decode(char letter, Sim::Status const& s)
    {
        ProtocolE const p = letter == 'S' ? ProtocolE::V4 : letter == 'T' ? ProtocolE::V3 : ProtocolE::V2;
        return decodeMainControlAnswer(Sim::statusAnswer(letter, 7, s), p, 7, m_status, m_measurement, m_effects);
    }

    static std::vector<uint32_t> values(std::vector<EVSEWarningE> const& list)
    {
        std::vector<uint32_t> out;
        for (auto v : list) {
            out.push_back(static_cast<uint32_t>(v));
        }
        return out;
    }
    static std::vector<uint32_t> values(std::vector<EVSEErrorE> const& list)
    {
        std::vector<uint32_t> out;
        for (auto v : list) {
            out.push_back(static_cast<uint32_t>(v));
        }
        return out;
    }

    EVSEStatus m_status;
    EVSEMeasurement m_measurement;
    StatusSideEffects m_effects;
};

// V2 carries states, warnings, errors, three voltages (0.25 V) and currents (0.1 A) and the total
// energy; everything V3 adds keeps its start value.
TEST_F(StatusDecoder, V2FieldsAndNothingElse)
{
    Sim::Status s;
    s.vehicle = 2;
    s.charging = 2;
    s.voltage[0] = 921; // 230.25 V
    s.voltage[1] = 924;
    s.voltage[2] = 0;
    s.current[0] = 160; // 16.0 A
    s.current[1] = 161;
    s.current[2] = 5;
    s.sessionEnergy = 999;
    s.totalEnergy = 123456;
    s.socket = 3;
    s.evseTemperature = 40;
    s.frequency[0] = 499;
    ASSERT_EQ(decode('U', s), stl::ErrorE::Ok);
    EXPECT_EQ(m_status.vehicleState.get(), 3U);
    EXPECT_EQ(m_status.chargingState.get(), 3U);
    EXPECT_FLOAT_EQ(m_measurement.voltage[0], 230.25f);
    EXPECT_FLOAT_EQ(m_measurement.voltage[1], 231.0f);
    EXPECT_FLOAT_EQ(m_measurement.voltage[2], 0.0f);
    EXPECT_FLOAT_EQ(m_measurement.current[0], 16.0f);
    EXPECT_FLOAT_EQ(m_measurement.current[1], 16.1f);
    EXPECT_FLOAT_EQ(m_measurement.current[2], 0.5f);
    EXPECT_EQ(m_measurement.overallEnergy, 123456U);
    EXPECT_EQ(m_measurement.sessionEnergy, 0U);
    EXPECT_EQ(m_status.socketState.get(), EVSESocketStateE::Unknown);
    EXPECT_EQ(m_measurement.evseTemperature, 0);
    EXPECT_FLOAT_EQ(m_measurement.frequency[0], 0.0f);
    EXPECT_FLOAT_EQ(m_measurement.powerFactor[0], 0.0f);
    EXPECT_EQ(m_measurement.ppResistance, 6U);
    EXPECT_TRUE(m_effects.vehicleWantsToCharge);
    EXPECT_FALSE(m_effects.vehicleNotConnected);
}

// V3 adds socket, temperatures (signed), emergency stop, proximity pilot, power factors (0.01),
// frequencies (0.1 Hz), a 32-bit card number, external currents at odd offsets and the CP levels.
TEST_F(StatusDecoder, V3Extras)
{
    Sim::Status s;
    s.socket = 3;
    s.evseTemperature = -12;
    s.externalTemperature = 35;
    s.emergencyStop = 2;
    s.ppResistance = 1;
    s.powerFactor[0] = 98;
    s.powerFactor[2] = 50;
    s.frequency[1] = 501;
    s.lastRfid = 0x1122334455667788ULL;
    s.rfidCount = 4;
    s.externalCurrent[0] = 100;
    s.externalCurrent[2] = 325;
    s.cpPwm = 16;
    s.cpHigh = 60;
    s.cpLow = -118;
    ASSERT_EQ(decode('T', s), stl::ErrorE::Ok);
    EXPECT_EQ(m_status.socketState.get(), EVSESocketStateE::Locked);
    EXPECT_EQ(m_measurement.evseTemperature, -12);
    EXPECT_EQ(m_measurement.externalTemperature, 35);
    EXPECT_EQ(m_measurement.emergencyStop, 2U);
    EXPECT_EQ(m_measurement.ppResistance, 1U);
    EXPECT_FLOAT_EQ(m_measurement.powerFactor[0], 0.98f);
    EXPECT_FLOAT_EQ(m_measurement.powerFactor[2], 0.5f);
    EXPECT_FLOAT_EQ(m_measurement.frequency[1], 50.1f);
    EXPECT_EQ(m_measurement.lastRfid, 0x55667788U);
    EXPECT_EQ(m_measurement.rfidCount, 4);
    EXPECT_FLOAT_EQ(m_measurement.externalCurrent[0], 10.0f);
    EXPECT_FLOAT_EQ(m_measurement.externalCurrent[2], 32.5f);
    EXPECT_EQ(m_measurement.cpPwm, 16);
    EXPECT_FLOAT_EQ(m_measurement.cpHighVoltage, 6.0f);
    EXPECT_FLOAT_EQ(m_measurement.cpLowVoltage, -11.8f);
}

// V4 has its own layout: neutral voltage, session energy in 0.1 Wh (remainder dropped), a 64-bit
// card number, the external meter's energies, voltages, currents and power factors.
TEST_F(StatusDecoder, V4Layout)
{
    Sim::Status s;
    s.vehicle = 2;
    s.charging = 1;
    s.voltage[2] = 940;
    s.voltageN = 8;
    s.current[1] = 63;
    s.sessionEnergy = 12345; // 1234.5 Wh
    s.totalEnergy = 7000000;
    s.frequency[2] = 600;
    s.powerFactor[1] = 87;
    s.socket = 4;
    s.evseTemperature = 71;
    s.externalTemperature = -3;
    s.emergencyStop = 1;
    s.ppResistance = 4;
    s.inputAdapter = 3;
    s.rfidCount = 9;
    s.lastRfid = 0x0102030405060708ULL;
    s.extImportSessionEnergy = 99;
    s.extImportTotalEnergy = 4242;
    s.externalVoltage[0] = 800;
    s.externalCurrent[1] = 77;
    s.extSessionEnergy = 1009;
    s.extTotalEnergy = 5151;
    s.externalPowerFactor[2] = 91;
    s.cpPwm = 252;
    s.cpHigh = 89;
    s.cpLow = -120;
    ASSERT_EQ(decode('S', s), stl::ErrorE::Ok);
    EXPECT_EQ(m_status.vehicleState.get(), 3U);
    EXPECT_EQ(m_status.chargingState.get(), 2U);
    EXPECT_FLOAT_EQ(m_measurement.voltage[2], 235.0f);
    EXPECT_FLOAT_EQ(m_measurement.neutralVoltage, 2.0f);
    EXPECT_FLOAT_EQ(m_measurement.current[1], 6.3f);
    EXPECT_EQ(m_measurement.sessionEnergy, 1234U);
    EXPECT_EQ(m_measurement.overallEnergy, 7000000U);
    EXPECT_FLOAT_EQ(m_measurement.frequency[2], 60.0f);
    EXPECT_FLOAT_EQ(m_measurement.powerFactor[1], 0.87f);
    EXPECT_EQ(m_status.socketState.get(), EVSESocketStateE::Unlocked);
    EXPECT_EQ(m_measurement.evseTemperature, 71);
    EXPECT_EQ(m_measurement.externalTemperature, -3);
    EXPECT_EQ(m_measurement.emergencyStop, 1U);
    EXPECT_EQ(m_measurement.ppResistance, 4U);
    EXPECT_EQ(m_measurement.inputAdapter, 3);
    EXPECT_EQ(m_measurement.rfidCount, 9);
    EXPECT_EQ(m_measurement.lastRfid, 0x0102030405060708ULL);
    EXPECT_EQ(m_measurement.externalImportSessionEnergy, 9U);
    EXPECT_EQ(m_measurement.externalImportTotalEnergy, 4242U);
    EXPECT_FLOAT_EQ(m_measurement.externalVoltage[0], 200.0f);
    EXPECT_FLOAT_EQ(m_measurement.externalCurrent[1], 7.7f);
    EXPECT_EQ(m_measurement.externalSessionEnergy, 100U);
    EXPECT_EQ(m_measurement.externalTotalEnergy, 5151U);
    EXPECT_FLOAT_EQ(m_measurement.externalPowerFactor[2], 0.91f);
    EXPECT_EQ(m_measurement.cpPwm, 252);
    EXPECT_FLOAT_EQ(m_measurement.cpHighVoltage, 8.9f);
    EXPECT_FLOAT_EQ(m_measurement.cpLowVoltage, -12.0f);
}

// Warnings byte 0 clears a non-empty list and marks it; with an empty list it leaves the mark alone.
// A set byte always marks the list, even when it refills the same values.
TEST_F(StatusDecoder, WarningListClearAndRefill)
{
    Sim::Status s;
    s.warnings = 0x06;
    ASSERT_EQ(decode('T', s), stl::ErrorE::Ok);
    EXPECT_EQ(values(m_status.warnings.get()), (std::vector<uint32_t>{2, 3}));
    EXPECT_TRUE(m_status.warnings.isChanged());

    m_status.warnings.clearChanged();
    ASSERT_EQ(decode('T', s), stl::ErrorE::Ok);
    EXPECT_TRUE(m_status.warnings.isChanged());

    m_status.warnings.clearChanged();
    s.warnings = 0;
    ASSERT_EQ(decode('T', s), stl::ErrorE::Ok);
    EXPECT_TRUE(m_status.warnings.get().empty());
    EXPECT_TRUE(m_status.warnings.isChanged());

    m_status.warnings.clearChanged();
    ASSERT_EQ(decode('T', s), stl::ErrorE::Ok);
    EXPECT_FALSE(m_status.warnings.isChanged());
}

// V4: warnings-2 values follow those of the first byte; the two error bytes refill the error list,
// bits 4 and 5 of the first both as overvoltage (0x30 gives [2, 2]); both zero clears it.
TEST_F(StatusDecoder, V4WarningsAndErrors)
{
    Sim::Status s;
    s.warnings = 0x01;
    s.warnings2 = 0x02;
    s.errors1 = 0x30;
    ASSERT_EQ(decode('S', s), stl::ErrorE::Ok);
    EXPECT_EQ(values(m_status.warnings.get()), (std::vector<uint32_t>{7, 12}));
    EXPECT_EQ(values(m_status.errors.get()), (std::vector<uint32_t>{2, 2}));

    // Only the second warnings byte: the previous list is cleared by byte 10, then byte 11 adds.
    s.warnings = 0;
    s.warnings2 = 0x04;
    s.errors1 = 0;
    s.errors2 = 0x81;
    ASSERT_EQ(decode('S', s), stl::ErrorE::Ok);
    EXPECT_EQ(values(m_status.warnings.get()), (std::vector<uint32_t>{13}));
    EXPECT_EQ(values(m_status.errors.get()), (std::vector<uint32_t>{3, 5}));

    m_status.errors.clearChanged();
    s.errors2 = 0;
    ASSERT_EQ(decode('S', s), stl::ErrorE::Ok);
    EXPECT_TRUE(m_status.errors.get().empty());
    EXPECT_TRUE(m_status.errors.isChanged());
}

// V2/V3 errors byte refills the error list from its bits.
TEST_F(StatusDecoder, V3ErrorsByte)
{
    Sim::Status s;
    s.errors = 0x85;
    ASSERT_EQ(decode('T', s), stl::ErrorE::Ok);
    EXPECT_EQ(values(m_status.errors.get()), (std::vector<uint32_t>{6, 8, 5}));
}

// Unknown state bytes give the fallbacks with a warning; a proximity code above 6 is ignored;
// vehicle raw 0 tells the device that no vehicle is connected.
TEST_F(StatusDecoder, UnknownCodesFallBack)
{
    Sim::Status s;
    s.ppResistance = 2;
    ASSERT_EQ(decode('T', s), stl::ErrorE::Ok);
    EXPECT_TRUE(m_effects.vehicleNotConnected);

    qelt::test::LogCapture log;
    s.vehicle = 0x17;
    s.charging = 0xAB;
    s.ppResistance = 7;
    s.socket = 9;
    s.emergencyStop = 5;
    ASSERT_EQ(decode('T', s), stl::ErrorE::Ok);
    EXPECT_EQ(m_status.vehicleState.get(), 5U);
    EXPECT_EQ(m_status.chargingState.get(), 1U);
    EXPECT_EQ(m_measurement.ppResistance, 2U);
    EXPECT_EQ(m_status.socketState.get(), EVSESocketStateE::Unknown);
    EXPECT_EQ(m_measurement.emergencyStop, 0U);
    EXPECT_TRUE(log.hasMessage("[EVSE] Unknown vehicle state byte: 0x17"));
    EXPECT_TRUE(log.hasMessage("[EVSE] Unknown charging state byte: 0xAB"));
    EXPECT_FALSE(m_effects.vehicleNotConnected);
}

// An answer whose size does not fit the protocol is refused and changes nothing.
TEST_F(StatusDecoder, WrongSizeChangesNothing)
{
    Sim::Status s;
    s.vehicle = 1;
    EVSEFrame const v3 = Sim::statusAnswer('T', 7, s);
    m_status.vehicleState.clearChanged();
    for (std::size_t n = 0; n <= v3.size() + 1; ++n) {
        EVSEFrame f = v3;
        f.resize(n, 0);
        ProtocolE const protocols[] = {ProtocolE::V2, ProtocolE::V3, ProtocolE::V4};
        for (ProtocolE p : protocols) {
            if (n == mainControlAnswerSize(p)) {
                continue;
            }
            EXPECT_EQ(decodeMainControlAnswer(f, p, 7, m_status, m_measurement, m_effects), stl::ErrorE::FormatError);
        }
    }
    EXPECT_EQ(m_status.vehicleState.get(), 1U);
    EXPECT_FALSE(m_status.vehicleState.isChanged());
}

} // namespace
