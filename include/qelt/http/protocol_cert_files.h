#pragma once
// Where the uploaded TLS files of the protocol services live: one PEM file per protocol, version
// and kind in the certificate directory of the working directory.

#include <string>

namespace qelt::http {

inline constexpr char kCertDir[] = "./certs/protocols";

// kCertDir + "/" + proto + version + "_" + type + ".pem"; the callers pass checked values only
// (proto "mqtt" or "ocpp", version "", "16" or "20", type "ca", "client_cert" or "client_key").
std::string getCertFilePath(std::string const& proto, std::string const& version, std::string const& type);

// Creates kCertDir with its parents when missing; false (logged) when that fails.
bool ensureCertDirExists();

} // namespace qelt::http
