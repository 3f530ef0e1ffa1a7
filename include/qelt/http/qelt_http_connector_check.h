#pragma once
// The connector-number rule of the endpoints that create or renumber a charging point: a number
// that another registered charging point shows users is refused with the lowest free one proposed.

#include <cstdint>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "stl/optional.h"
#include "stl/string.h"

namespace qelt::http {

// A JSON integer that is not negative.
bool isNonNegativeInteger(nlohmann::json const& value);

// "connector_id N is already used by CP M".
std::string connectorTakenText(uint32_t connectorId, cp::InternalId holder);

// When the body's "connector_id" is a non-negative integer other than 0 and a registered charging
// point other than `self` uses it: logs "`what`: text" as a warning, answers 409 with "success"
// false, the text as "error", "proposed_connector_id" and, when `withStatus`, "status"
// "invalid_arguments", and returns true. Otherwise changes nothing and returns false.
bool refuseTakenConnector(nlohmann::json const& body, stl::Optional<cp::InternalId> const& self, char const* what,
                          bool withStatus, httplib::Response& res);

} // namespace qelt::http
