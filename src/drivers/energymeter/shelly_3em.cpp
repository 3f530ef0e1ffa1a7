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
    : Shelly3EMBase(usage), EnergymeterNetworkBase(std::move(address), pollInterval)
{
}

Shelly3EM_Network::~Shelly3EM_Network()
{
    deinitHardwareCustom();
}

stl::ErrorE Shelly3EM_Network::configureHardwareCustom()
{
    if (running()) {
        return stl::ErrorE::UnknownError;
    }
    try {
        prepareStart();
        start(&EnergymeterNetworkBase::worker, this);
    } catch (...) {
        return stl::ErrorE::UnknownError;
    }
    return stl::ErrorE::Ok;
}

void Shelly3EM_Network::deinitHardwareCustom()
{
    if (running()) {
        stop();
    }
}

void Shelly3EM_Network::report(Measurement const& measurement, ConnectionStateE state)
{
    StatusCallback const callback = statusCallback();
    if (callback != nullptr && !stopping()) {
        callback(measurement, state, userData());
    }
}

Measurement Shelly3EM_Network::parse(std::string const& body)
{
    nlohmann::json const doc = parseBounded(body);
    nlohmann::json const& emeters = doc.at("emeters");
    if (!emeters.is_array() || emeters.size() != 3) {
        throw std::invalid_argument("\"emeters\" does not hold three entries");
    }
    Measurement m;
    for (std::size_t i = 0; i < 3; ++i) {
        m.lines[i].current = shelly::number(emeters[i], "current");
        m.lines[i].voltage = shelly::number(emeters[i], "voltage");
        m.lines[i].powerFactor = shelly::number(emeters[i], "pf");
    }
    m.totalPower = shelly::number(doc, "total_power");
    return m;
}

stl::ErrorE Shelly3EM_Network::update()
{
    std::string body;
    FetchResultE const fetched = fetch(kPath, "Shelly 3EM", body);
    if (fetched == FetchResultE::Aborted) {
        return stl::ErrorE::ConnectionError;
    }
    if (fetched == FetchResultE::NoAnswer) {
        LOG_WARN("Shelly 3EM: no response from device");
        report(Measurement(), ConnectionStateE::Offline);
        return stl::ErrorE::ConnectionError;
    }
    if (fetched == FetchResultE::TooLarge) {
        LOG_ERROR("Shelly 3EM: parse exception: {}", "answer larger than 1 MiB");
        report(Measurement(), ConnectionStateE::Offline);
        return stl::ErrorE::FormatError;
    }
    try {
        Measurement const m = parse(body);
        for (int i = 0; i < 3; ++i) {
            LOG_TRACE("Shelly measurement L{} - I: {} U: {} f: {} pf: {}", i + 1, m.lines[i].current,
                      m.lines[i].voltage, 0, m.lines[i].powerFactor);
        }
        report(m, ConnectionStateE::Online);
        return stl::ErrorE::Ok;
    } catch (std::exception const& e) {
        LOG_ERROR("Shelly 3EM: parse exception: {}", e.what());
        LOG_DEBUG("Response body: {}", body);
    } catch (...) {
        LOG_ERROR("Shelly 3EM: unknown exception caught");
    }
    report(Measurement(), ConnectionStateE::Offline);
    return stl::ErrorE::FormatError;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
