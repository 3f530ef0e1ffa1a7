#pragma once
// The one interface discovery may use, when QELT_DISCOVERY_INTERFACE names its IPv4 address: the
// listener then joins the group on that address only and drops datagrams that arrived on any
// other interface; the sender sends its multicast copy out of it, announces that address alone
// and sends no loopback copy unless the interface is loopback. Stations started by tests and the development run command set it to 127.0.0.1, so their
// discovery stays on loopback; unset or empty, discovery uses every usable interface.

#include <cstdlib>
#include <string>

#include "stl/network/network_address.h"

namespace qelt::coordination::discovery {

// The address, or "" when discovery uses every usable interface.
inline std::string onlyInterfaceAddress()
{
    char const* text = std::getenv("QELT_DISCOVERY_INTERFACE");
    if (text == nullptr || *text == '\0' || !network::isValidIPv4(text)) {
        return std::string();
    }
    return std::string(text);
}

} // namespace qelt::coordination::discovery
