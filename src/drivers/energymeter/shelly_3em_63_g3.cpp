#include "drivers/energymeter/shelly_3em_63_g3.h"

#include <exception>
#include <string>

#include "log/logger.h"
#include "network/shelly_common.h"
#include "stl/math.h"

namespace stl {
namespace driver {
namespace energymeter {

std::vector<ConnectionTypeE> const Shelly3EM63G3Base::m_connectionTypeList = {ConnectionTypeE::IP};
std::vector<UsageE> const Shelly3EM63G3Base::m_usageList = {UsageE::EnetMonitor};

Shelly3EM633G_Network::Shelly3EM633G_Network(UsageE usage, network::NetworkAddress address,
                                             stl::time::Millis pollInterval)
    : NetworkMeter(usage, std::move(address), pollInterval)
{
}

Shelly3EM633G_Network::~Shelly3EM633G_Network()
{
    deinitHardwareCustom();
}

Measurement Shelly3EM633G_Network::parse(std::string const& body)
{
    nlohmann::json const doc = parseBounded(body);
    Measurement m;
    char const phases[3] = {'a', 'b', 'c'};
    for (std::size_t i = 0; i < 3; ++i) {
        std::string const p(1, phases[i]);
        m.lines[i].current = shelly::number(doc, (p + "_current").c_str());
        m.lines[i].voltage = shelly::number(doc, (p + "_voltage").c_str());
        m.lines[i].frequency = shelly::number(doc, (p + "_freq").c_str());
        float const pf = shelly::number(doc, (p + "_pf").c_str());
        float const activePower = shelly::number(doc, (p + "_act_power").c_str());
        m.lines[i].powerFactor = pf * stl::math::sign<float>(activePower);
    }
    m.totalPower = shelly::number(doc, "total_aprt_power");
    return m;
}

stl::ErrorE Shelly3EM633G_Network::update()
{
    return readAndReport(kPath, "Shelly 3EM G3", &parse, [](Measurement const& m) {
        LOG_TRACE("Shelly measurement L1, L2, L3 ->\n  I: {}, {}, {}\n  U: {}, {}, {}\n  f: {}, {}, {}\n  pf: {}, {}, {}\n  P: {} VA",
                  m.lines[0].current, m.lines[1].current, m.lines[2].current, m.lines[0].voltage, m.lines[1].voltage,
                  m.lines[2].voltage, m.lines[0].frequency, m.lines[1].frequency, m.lines[2].frequency,
                  m.lines[0].powerFactor, m.lines[1].powerFactor, m.lines[2].powerFactor, m.totalPower);
    });
}

} // namespace energymeter
} // namespace driver
} // namespace stl
