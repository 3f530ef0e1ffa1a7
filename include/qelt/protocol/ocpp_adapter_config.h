#pragma once
// What the two OCPP protocol adapters read from the station configuration before they start
// their service: the "protocols"."ocpp" switches and the document handed to the service's init.
// Members of the wrong JSON type count as absent; nothing here throws.

#include <nlohmann/json.hpp>

#include "stl/string.h"

namespace qelt::protocol::ocpp_adapter {

enum class RefusalE { None, NotConfigured, Disabled, VersionMismatch };

// A copy of "protocols"."ocpp"; an empty object when missing.
nlohmann::json ocppSection();
// Whether the section lets the given version start; `version` gets the version read.
RefusalE checkSection(nlohmann::json const& ocpp, bool ocpp16, stl::String& version);
// The section with the members of its version sub-object ("ocpp16" or "ocpp20") lifted to the top
// level, and "vendor" and "model" from the device section.
nlohmann::json serviceDocument(nlohmann::json const& ocpp, nlohmann::json const& device, char const* subObject);
// The section as the HTTP API shows it: the authorization key of the central system, at the top
// level or in a version sub-object, only in its masked form.
nlohmann::json maskedSection(nlohmann::json const& ocpp);
// Checks the two texts only; no connection is opened.
nlohmann::json validateConnectionTexts(stl::String const& serverUrl, stl::String const& stationId);

} // namespace qelt::protocol::ocpp_adapter
