#include "qelt/ocpp/charge_point_demo_config.h"

#include "qelt/ocpp/ocpp_config_document.h"

namespace qelt {

ChargePointDemoConfig::ChargePointDemoConfig(nlohmann::json const& config)
    : m_ini(buildIniFromJson(config, true)), m_stackConfig(m_ini), m_ocppConfig(m_ini)
{
}

} // namespace qelt
