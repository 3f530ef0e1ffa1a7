#pragma once
// The "protocols" section as the HTTP API reads and writes it: defaults for a sub-object that is
// missing as a whole, the MQTT password shown only as its mask, and one locked read-change-save.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qelt::http {

// What the API shows in place of a stored MQTT password.
inline constexpr char kPasswordMask[] = "********";

// The section with defaults filled in: a missing "user_access", "modbus_tcp", "mqtt" or "ocpp"
// object gets its default object, a "user_access" without "ocpp" gets it as false, a
// "modbus_tcp"."port" is dropped (the server's port is fixed). A section that is not an object
// counts as empty. Keys beyond these pass through.
nlohmann::json withProtocolDefaults(nlohmann::json section);

// A copy of the stored section with the defaults above; never writes the configuration.
nlohmann::json loadProtocolsConfig();

// The step of every protocols settings change that writes the section. Under the configuration
// lock: the stored section with defaults goes to `change`, the result is stored and the file
// written. When `change` throws nothing is stored (the exception goes on);
// when the write fails the previous section is put back and false is returned ("Failed to save
// protocols config" is logged). `merged` receives the section as saved.
bool saveProtocolsConfig(std::function<void(nlohmann::json&)> const& change, nlohmann::json& merged);

// The mask for a stored password text: kPasswordMask when non-empty, "" otherwise.
std::string passwordMaskFor(nlohmann::json const& password);

// Returns once every settings change accepted so far has been applied to the protocol services
// (the apply worker runs them one after another, in order of acceptance).
void waitForProtocolApply();

} // namespace qelt::http
