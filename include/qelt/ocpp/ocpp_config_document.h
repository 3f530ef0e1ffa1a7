#pragma once
// The settings document that both OCPP charge-point services hand their stack: an in-memory INI
// document of two sections, built at every service start from the merged OCPP JSON section, the
// station's identity and its configured connectors, and the fixed defaults of this station.
//
//     ocpp::helpers::IniFile ini = buildIniFromJson(mergedOcppJson, true);
//     uint32_t connectors = ini.get(OCPP_PARAMS, "NumberOfConnectors").toUInt();
//
// CONFIGURATION_VALUES tells the OCPP 1.6 configuration adapter which keys exist, which the
// central system may read and change, which need a reboot and in which section each lives.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "ocpp/helpers/ini_file.h"

namespace qelt {

extern std::string const STACK_PARAMS; // "ChargePoint": stack and transport settings
extern std::string const OCPP_PARAMS;  // "Ocpp": standard OCPP 1.6 keys and cost keys

// Bits of an access word.
enum OcppKeyAccess : uint32_t {
    kOcppKeyReadable = 1,       // reported by GetConfiguration
    kOcppKeyWritable = 2,       // ChangeConfiguration may change it
    kOcppKeyRebootRequired = 4, // a change takes effect after a restart
    kOcppKeyInOcppSection = 8,  // lives in "Ocpp", else in "ChargePoint"
};

// The highest connector (EVSE) id a charging point may be reported under. The services count
// connectors 1..highest and announce each one, so a stray id such as 4294967295 or 300000 in
// config.json would flood the central system or never finish a pass: such a point is left out of
// OCPP with a warning, as one without a connector id is.
constexpr uint32_t kMaxOcppConnectorId = 255;
inline bool ocppConnectorIdInRange(uint32_t connectorId) { return connectorId >= 1 && connectorId <= kMaxOcppConnectorId; }

// Key to access word; ordered by the key's bytes.
extern std::map<std::string, uint32_t> const CONFIGURATION_VALUES;

// A member of the wrong JSON type counts as absent; `ocpp16` selects the database and schema
// paths. Takes the device manager's and the charging-point core's own locks, none of its own.
ocpp::helpers::IniFile buildIniFromJson(nlohmann::json const& config, bool ocpp16);

} // namespace qelt
