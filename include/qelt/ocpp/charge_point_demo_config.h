#pragma once
// The OCPP 1.6 service's settings: the in-memory INI document built from the merged OCPP section
// and the two stack adapters over it. Never written to disk.

#include <nlohmann/json.hpp>

#include "ocpp/helpers/ini_file.h"
#include "qelt/ocpp/charge_point_config.h"
#include "qelt/ocpp/ocpp_config.h"

namespace qelt {

class ChargePointDemoConfig {
public:
    explicit ChargePointDemoConfig(nlohmann::json const& config);
    ChargePointDemoConfig(ChargePointDemoConfig const&) = delete;
    ChargePointDemoConfig& operator=(ChargePointDemoConfig const&) = delete;

    ocpp::helpers::IniFile& ini() { return m_ini; }
    ChargePointConfig& stackConfig() { return m_stackConfig; }
    OcppConfig& ocppConfig() { return m_ocppConfig; }

private:
    ocpp::helpers::IniFile m_ini;
    ChargePointConfig m_stackConfig;
    OcppConfig m_ocppConfig;
};

} // namespace qelt
