#include "drivers/energymeter/shelly_3em.h"

#include <exception>
#include <stdexcept>

#include "log/logger.h"
#include "network/shelly_common.h"

namespace stl {
namespace driver {
namespace energymeter {

std::vector<ConnectionTypeE> const Shelly3EMBase::m_connectionTypeList = {ConnectionTypeE::IP};
std::vector<UsageE> const Shelly3EMBase::m_usageList = {UsageE::EnetMonitor};

Shelly3EM_Network::Shelly3EM_Network(UsageE usage, network::NetworkAddress address, stl::time::Millis pollInterval)
    : NetworkMeter(usage, std::move(address), pollInterval)
{
}

Shelly3EM_Network::~Shelly3EM_Network()
{
    deinitHardwareCustom();
}

Measurement Shelly3EM_Network::parse(std::string const& body)
{
    nlohmann::json const doc = parseBounded(body);
    // The entries present fill L1 onward; a meter that lists fewer lines (a missing array lists
    // none) leaves the others at zero.
    nlohmann::json const empty = nlohmann::json::array();
    auto const found = doc.find("emeters");
    nlohmann::json const& emeters = found == doc.end() ? empty : *found;
    if (!emeters.is_array() || emeters.size() > 3) {
        throw std::invalid_argument("\"emeters\" does not hold at most three entries");
    }
    Measurement m;
    for (std::size_t i = 0; i < emeters.size(); ++i) {
        m.lines[i].current = shelly::number(emeters[i], "current");
        m.lines[i].voltage = shelly::number(emeters[i], "voltage");
        m.lines[i].powerFactor = shelly::number(emeters[i], "pf");
    }
    m.totalPower = shelly::number(doc, "total_power");
    return m;
}

stl::ErrorE Shelly3EM_Network::update()
{
    return readAndReport(kPath, "Shelly 3EM", &parse, [](Measurement const& m) {
        for (int i = 0; i < 3; ++i) {
            LOG_TRACE("Shelly measurement L{} - I: {} U: {} f: {} pf: {}", i + 1, m.lines[i].current,
                      m.lines[i].voltage, 0, m.lines[i].powerFactor);
        }
    });
}

} // namespace energymeter
} // namespace driver
} // namespace stl
