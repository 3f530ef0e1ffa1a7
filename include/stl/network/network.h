#pragma once
// Start-up of the network library and the TLS library (OpenSSL 3) beneath it.
//
// Every TLS user of the station (cloud stream, HTTPS and MQTT clients, the OCPP stack) shares the
// one OpenSSL library started here, so init() runs once on the main thread before any worker.

#include "stl/error.h"

namespace network {

// Starts the security layer; Ok when the TLS library is ready for use.
stl::ErrorE init();

// Nothing is torn down: OpenSSL cleans up after itself when the process exits.
stl::ErrorE deinit();

// Loads the SSL and crypto error strings and reads the system's OpenSSL configuration file.
// SSLInitError when either step fails. Logs nothing; the caller reports the failure.
stl::ErrorE initSecurityLayer();

} // namespace network
