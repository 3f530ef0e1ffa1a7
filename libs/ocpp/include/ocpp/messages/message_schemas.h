#pragma once
// Validation of OCPP-J payloads against the JSON schemas of a protocol version.
//
//     ocpp::messages::MessageSchemas schemas(ocpp::rpc::RpcErrorCodes::ocpp201());
//     if (!schemas.load("./schemas/ocpp20/")) { ... no schemas: nothing can be checked ... }
//     std::string code, description;
//     if (!schemas.validate("Reset", MessageSchemas::KindE::Request, payload, code, description)) {
//         ... answer CALLERROR code, description ...
//     }
//
// load() reads every "*.json" file of the folder (none larger than 4 MiB); a file holds one
// schema or an array of them. A schema names its message by its "$id": "urn:<Action>.req" /
// "urn:<Action>.conf", or "urn:OCPP:...:<Action>Request" / "<Action>Response".
//
// The part of JSON Schema draft 7 the OCPP schemas use is checked: type, properties, required,
// additionalProperties false, enum, minLength / maxLength (in characters), minimum / maximum,
// items, minItems / maxItems, format "date-time", and "$ref" into the schema's "definitions".
// An integer must also fit 32 bits (every integer of the OCPP records does). The first fault
// found decides the error code:
//   - a field the schema does not allow, or a value nested too deep: formatViolation;
//   - a required field missing, too few or too many array items: occurrenceConstraintViolation;
//   - a value of the wrong JSON type (a fraction where an integer belongs): typeConstraintViolation;
//   - a value outside its enumeration, length, range or format: propertyConstraintViolation.
// The description names the field's path ("getVariableData[1].component.name").
//
// Loaded schemas are only read afterwards: validate() may run on several threads at once.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "ocpp/rpc/rpc_client.h"

namespace ocpp::messages {

class MessageSchemas {
public:
    enum class KindE { Request, Response };

    explicit MessageSchemas(ocpp::rpc::RpcErrorCodes codes);

    // Loads the schemas of a folder; false when it holds none (or cannot be read).
    bool load(std::string const& folder);
    // Adds one schema (an object with "$id"); false when its "$id" names no message.
    bool add(nlohmann::json schema);

    bool has(std::string const& action, KindE kind) const;
    std::size_t size() const { return m_schemas.size(); }

    // True when the payload is of the message's form; else the fault's code and description.
    // A message without a schema is refused with formatViolation.
    bool validate(std::string const& action, KindE kind, nlohmann::json const& payload, std::string& errorCode,
                  std::string& errorDescription) const;

private:
    ocpp::rpc::RpcErrorCodes m_codes;
    std::map<std::string, nlohmann::json> m_schemas; // "<Action>.req" / "<Action>.conf"
};

} // namespace ocpp::messages
