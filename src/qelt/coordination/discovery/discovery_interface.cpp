#include "discovery_interface.h"

#include <net/if.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "log/logger.h"
#include "stl/network/network_address.h"
#include "stl/network/network_interface.h"
#include "stl/optional.h"

namespace qelt::coordination::discovery {

namespace {

// The IPv4 address of the interface `name`; empty when it has none.
std::string addressOf(std::string const& name)
{
    stl::Optional<std::vector<network::InterfaceInfo>> list;
    if (network::getInterfaceAddrs(list) != stl::ErrorE::Ok || !list.hasValue()) {
        return std::string();
    }
    for (network::InterfaceInfo const& info : *list) {
        if (info.address.getIPVer() == network::IPVerE::IPv4 && std::string(info.name.c_str()) == name) {
            return std::string(info.address.getAsIPv4().ipStr());
        }
    }
    return std::string();
}

enum class StateE { Usable, NoAddress, Refused };

// One line for each new state of the variable, not one per packet or refresh.
void sayOnce(StateE state, std::string const& value)
{
    static std::mutex mutex;
    static StateE saidState = StateE::Usable;
    static std::string saidValue;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (saidState == state && saidValue == value) {
            return;
        }
        saidState = state;
        saidValue = value;
    }
    if (state == StateE::Refused) {
        LOG_ERROR("QELT_DISCOVERY_INTERFACE \"{}\" is neither an IPv4 address nor a network interface of this "
                  "machine: discovery sends and hears nothing",
                  value);
    } else if (state == StateE::NoAddress) {
        LOG_INFO("Discovery: interface {} has no IPv4 address: discovery sends and hears nothing until it has one",
                 value);
    }
}

} // namespace

DiscoveryScope discoveryScope()
{
    DiscoveryScope scope;
    char const* text = std::getenv("QELT_DISCOVERY_INTERFACE");
    if (text == nullptr || *text == '\0') {
        return scope;
    }
    scope.everywhere = false;
    scope.name = text;
    if (network::isValidIPv4(text)) {
        scope.address = text;
        return scope;
    }
    if (scope.name.size() < IF_NAMESIZE && ::if_nametoindex(text) != 0) {
        scope.address = addressOf(scope.name);
        sayOnce(scope.address.empty() ? StateE::NoAddress : StateE::Usable, scope.name);
        return scope;
    }
    sayOnce(StateE::Refused, scope.name);
    return scope;
}

} // namespace qelt::coordination::discovery
