#include "qelt/cp/general/developer_config.h"

#include "settings_json.h"

namespace qelt {
namespace cp {
namespace general {

using namespace settings_json;

nlohmann::json DeveloperConfig::serialize() const
{
    nlohmann::json out = ServiceConfig::serialize();
    out["serial_number"] = text(serial_number);
    out["firmware_version"] = text(firmware_version);
    out["communication_type"] = text(communication_type);
    out["bus_address"] = number(bus_address);
    out["ip_address"] = text(ip_address);
    out["port"] = number(port);
    out["test_mode"] = test_mode.get();
    return out;
}

void DeveloperConfig::deserialize(nlohmann::json const& document)
{
    if (ServiceConfig::deserialize(document) != stl::ErrorE::Ok) {
        return;
    }
    readText(document, "serial_number", serial_number);
    readText(document, "firmware_version", firmware_version);
    readText(document, "communication_type", communication_type);
    readUnsigned(document, "bus_address", bus_address);
    readText(document, "ip_address", ip_address);
    readUnsigned(document, "port", port);
    readBool(document, "test_mode", test_mode);
}

} // namespace general
} // namespace cp
} // namespace qelt
