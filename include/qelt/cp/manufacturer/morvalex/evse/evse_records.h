#pragma once
// The records through which the station configures and observes one EVSE controller board.
// Plain value types of stl::Parameter fields: copies copy values and changed flags.

#include <cstdint>
#include <vector>

#include "qelt/cp/internal_id.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_values.h"
#include "stl/optional.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {

struct EVSEInternalConfig {
    stl::Parameter<uint32_t> evseId{0};         // board address on the bus
    stl::Parameter<uint32_t> rs485ChannelId{1}; // RS485 channel
    stl::Parameter<uint32_t> pulsesPerKwh{0};   // of the paired pulse meter, filled per configuration packet
    stl::Parameter<stl::Optional<uint32_t>> ledZoneIndex;
    stl::Parameter<hardware::evse::EVSEChargingModeE> chargingMode{hardware::evse::EVSEChargingModeE::Off};
    stl::Parameter<hardware::evse::EVSEChargingModeE> chargingModeDefault{hardware::evse::EVSEChargingModeE::Off};
    stl::Parameter<uint32_t> chargingCurrentDefault{16};   // [A]
    stl::Parameter<uint32_t> chargingCurrentMaxCustom{64}; // [A]
    stl::Parameter<uint32_t> outletType{0};                // hardware::evse::EVSEOutletTypeE code
    stl::Parameter<uint32_t> priority{0};
    stl::Parameter<hardware::evse::EVSEGridTypeE> gridType{hardware::evse::EVSEGridTypeE::TNS};
    uint32_t evseTypeModifier = 1; // bits 0 and 1 of configuration byte 9
    stl::Parameter<bool> enable{true};
    stl::Parameter<cp::InternalId> internalId;
    stl::Parameter<uint64_t> lastSessionStart{0}; // [UTC ms]
    stl::Parameter<uint64_t> lastSessionEnd{0};   // [UTC ms]
};

using EVSEInternalSet = EVSEInternalConfig;

// What the board told about itself.
struct EVSEInfo {
    stl::Parameter<uint32_t> version{6};
    stl::Parameter<uint32_t> maxCurrent{0}; // [A]
    stl::Parameter<hardware::evse::EVSEGridTypeE> gridType{hardware::evse::EVSEGridTypeE::TNS};
    stl::Parameter<std::vector<hardware::evse::EVSEFeatureE>> features;
    stl::Parameter<bool> basicCurrentMeasurement{false};
    stl::Parameter<uint32_t> phases{0}; // 3, 1 or 0
    stl::Parameter<stl::String> infoJson;
};

// The decoded board state and the authorization state.
struct EVSEStatus {
    stl::Parameter<uint32_t> chargingState{1}; // hardware::evse::EVSEChargingStateE
    stl::Parameter<hardware::evse::EVSESocketStateE> socketState{hardware::evse::EVSESocketStateE::Unknown};
    stl::Parameter<uint32_t> connectionState{1}; // 1 offline, 2 online
    stl::Parameter<uint32_t> vehicleState{1};    // hardware::evse::EVSEVehicleStateE
    stl::Parameter<std::vector<hardware::evse::EVSEWarningE>> warnings;
    stl::Parameter<std::vector<hardware::evse::EVSEErrorE>> errors;
    stl::Parameter<uint32_t> chargingCurrent{0}; // allowed current [A]
    stl::Parameter<bool> authorized{false};
    stl::Parameter<stl::String> token;
    stl::Parameter<hardware::evse::EVSEAuthorizedByE> authorizedBy{hardware::evse::EVSEAuthorizedByE::NotCharging};
    stl::Parameter<cp::InternalId> authCardId;
    stl::Parameter<cp::InternalId> authTimerId;
    stl::Parameter<float> power{0.0f}; // [W]
};

struct EVSEMeasurement {
    float voltage[3] = {};             // [V]
    float current[3] = {};             // [A]
    float externalCurrent[3] = {};     // [A]
    float externalVoltage[3] = {};     // [V]
    float frequency[3] = {};           // [Hz]
    float powerFactor[3] = {};         // [1]
    float externalPowerFactor[3] = {}; // [1]
    uint64_t sessionEnergy = 0;        // [Wh]
    uint64_t overallEnergy = 0;        // board total [Wh]
    int32_t evseTemperature = 0;       // [deg C]
    int32_t externalTemperature = 0;   // [deg C]
    float neutralVoltage = 0.0f;       // [V]
    uint64_t externalImportSessionEnergy = 0; // [Wh]
    uint64_t externalImportTotalEnergy = 0;   // [Wh]
    uint64_t externalSessionEnergy = 0;       // [Wh]
    uint64_t externalTotalEnergy = 0;         // [Wh]
    uint32_t ppResistance = 6;                // proximity-pilot code, 6 = not connected
    uint32_t emergencyStop = 0;
    uint8_t inputAdapter = 0;
    uint64_t lastRfid = 0;
    uint8_t rfidCount = 0;
    uint8_t cpPwm = 0;
    float cpHighVoltage = 0.0f; // [V]
    float cpLowVoltage = 0.0f;  // [V]

    // Equal in what the owners publish: voltages, currents, external currents, frequencies, both
    // energies and both temperatures.
    bool operator==(EVSEMeasurement const& other) const;
};

} // namespace qelt

namespace qelt {

// A snapshot of one board device.
struct EVSEGet {
    EVSEInfo info;
    EVSEStatus status;
    stl::Parameter<EVSEMeasurement> measurement;
};

// A snapshot for the EVSE manager.
struct EVSEInternalGet {
    std::vector<hardware::evse::EVSEChargingModeE> supportedModes;
    bool supportedModesChanged = false;
    EVSEInternalConfig config;
};

// One board found by a bus scan.
struct EVSEScanResult {
    uint32_t id = 0;
    stl::String model;     // vendor string 2
    stl::String fwVersion; // vendor string 0
    stl::String phases;    // vendor string 16
};

} // namespace qelt
