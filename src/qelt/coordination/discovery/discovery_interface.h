#pragma once
// The one interface discovery may use, when QELT_DISCOVERY_INTERFACE names it by its IPv4 address
// or by its name ("eth0"): the listener then joins the group on that interface's address only and
// drops datagrams that arrived on any other interface; the sender sends its multicast copy out of
// it, announces that address alone and sends no loopback copy unless the interface is loopback.
// Stations started by tests and the development run command set it to 127.0.0.1, so their
// discovery stays on loopback; unset or empty, discovery uses every usable interface. A value that
// is neither an address nor an interface of this machine confines discovery to nothing (one error
// line says so): a mistyped name must not widen it to every interface.

#include <string>

namespace qelt::coordination::discovery {

struct DiscoveryScope {
    bool everywhere = true; // unset or empty: every usable interface
    // Confined: the one IPv4 address; empty while there is none to use (a value that names
    // nothing, or an interface without an IPv4 address now), so nothing is sent or heard.
    std::string address;
    std::string name; // the variable's value
};

// The scope from the variable, read anew at each call (a named interface may get its address later).
DiscoveryScope discoveryScope();

} // namespace qelt::coordination::discovery
