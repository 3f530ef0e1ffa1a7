#pragma once
// Network meter: the Shelly 3EM-63 G3, read with GET /rpc/EM.GetStatus?id=0.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/network/network_meter.h"

namespace stl {
namespace driver {
namespace energymeter {

class Shelly3EM63G3Base : public EnergymeterDeviceBase {
public:
    // What the family supports (configuration checks).
    static std::vector<ConnectionTypeE> const m_connectionTypeList;
    static std::vector<UsageE> const m_usageList;

protected:
    explicit Shelly3EM63G3Base(UsageE usage)
        : EnergymeterDeviceBase(ManufacturerE::Shelly, ModelE::Shelly3EM63G3, usage, PhaseE::ThreePhase, ConnectionTypeE::IP)
    {
    }
};

class Shelly3EM633G_Network final : public NetworkMeter<Shelly3EM63G3Base> {
public:
    static constexpr char const* kPath = "/rpc/EM.GetStatus?id=0";

    Shelly3EM633G_Network(UsageE usage, network::NetworkAddress address, stl::time::Millis pollInterval);
    // Stops the worker first: it calls update() of this object.
    ~Shelly3EM633G_Network() override;

    // One reading: online with the values, or offline with zeros.
    stl::ErrorE update() override;

    // The reading of an answer body; throws on a malformed body, a missing key or a value that
    // is not a number.
    static Measurement parse(std::string const& body);
};

} // namespace energymeter
} // namespace driver
} // namespace stl
