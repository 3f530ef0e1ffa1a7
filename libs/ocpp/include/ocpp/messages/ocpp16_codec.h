#pragma once
// JSON form of the OCPP 1.6 records and a checked reader of incoming payloads.
//
//     PayloadReader in(request);
//     unsigned int connectorId = 0;
//     AvailabilityType type;
//     in.requiredUInt("connectorId", connectorId);
//     in.requiredEnum("type", type);
//     if (!in.ok()) { errorCode = in.errorCode(); errorDescription = in.errorDescription(); return false; }
//
// The reader keeps the first fault: a missing required field is "OccurenceConstraintViolation",
// a field of the wrong JSON type "TypeConstraintViolation", a value outside its enumeration, range
// or length "PropertyConstraintViolation". noOtherFields() then refuses any field the reader was
// not asked about with "FormationViolation" (every OCPP 1.6 schema has additionalProperties
// false).

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ocpp/types/datetime.h"
#include "ocpp/types/ocpp16/charging_profile.h"
#include "ocpp/types/ocpp16/enums.h"
#include "ocpp/types/ocpp16/meter_value.h"
#include "ocpp/types/optional.h"

namespace ocpp::messages::ocpp16 {

nlohmann::json toJson(ocpp::types::ocpp16::SampledValue const& value);
nlohmann::json toJson(ocpp::types::ocpp16::MeterValue const& value);
nlohmann::json toJson(std::vector<ocpp::types::ocpp16::MeterValue> const& values);

// The masked form of an idTag or key for log lines (stl::maskSecret).
std::string maskSecret(std::string const& secret);

// Compact JSON text; invalid UTF-8 in texts is replaced rather than thrown on.
std::string dumpJson(nlohmann::json const& json);

// A meter value back from its JSON form (the queue stores payloads as JSON); false on any fault.
bool fromJson(nlohmann::json const& json, ocpp::types::ocpp16::MeterValue& out);

nlohmann::json toJson(ocpp::types::ocpp16::ChargingSchedule const& schedule);
nlohmann::json toJson(ocpp::types::ocpp16::ChargingProfile const& profile);

class PayloadReader;
// A charging profile (csChargingProfiles) from its JSON form, every nested record checked against
// its schema; the fault goes to `in` (the reader of the enclosing payload), as the field `name`.
bool readChargingProfile(PayloadReader& in, char const* name, ocpp::types::ocpp16::ChargingProfile& out);

class PayloadReader {
public:
    explicit PayloadReader(nlohmann::json const& payload);

    bool ok() const { return m_errorCode.empty(); }
    std::string const& errorCode() const { return m_errorCode; }
    std::string const& errorDescription() const { return m_errorDescription; }

    // Each returns true when the field was present and valid (and stores it), false otherwise;
    // the optional forms record no fault for an absent field.
    bool requiredString(char const* name, std::string& out, std::size_t maxLength);
    bool optionalString(char const* name, ocpp::types::Optional<std::string>& out, std::size_t maxLength);
    bool requiredInt(char const* name, int64_t& out);
    bool optionalInt(char const* name, ocpp::types::Optional<int64_t>& out);
    // A non-negative integer that fits 32 bits.
    bool requiredUInt(char const* name, unsigned int& out);
    bool optionalUInt(char const* name, ocpp::types::Optional<unsigned int>& out);
    // Any JSON number.
    bool requiredDecimal(char const* name, double& out);
    bool optionalDecimal(char const* name, ocpp::types::Optional<double>& out);
    bool optionalBool(char const* name, ocpp::types::Optional<bool>& out);
    // A JSON array field; its items unchecked.
    bool requiredArray(char const* name, nlohmann::json const*& out);
    bool optionalArray(char const* name, nlohmann::json const*& out);
    // Takes over the first fault of a reader of a nested record, under `prefix`.
    void adopt(PayloadReader const& nested, std::string const& prefix);
    // Records a range fault the caller found in a field it read.
    void outOfRange(std::string const& name);
    bool requiredDateTime(char const* name, ocpp::types::DateTime& out);
    bool optionalDateTime(char const* name, ocpp::types::Optional<ocpp::types::DateTime>& out);
    bool optionalStringArray(char const* name, std::vector<std::string>& out, std::size_t maxLength);
    // A JSON object field (its content unchecked).
    bool requiredObject(char const* name, nlohmann::json const*& out);
    // Marks a field as allowed that the caller reads by itself; true when it is present.
    bool allow(char const* name);
    // Fails unless every field of the payload was asked for (after the reads); true when the
    // reader has no fault.
    bool noOtherFields();
    // noOtherFields(), and on a fault its code and description copied to the CALLERROR fields.
    bool finish(std::string& errorCode, std::string& errorDescription)
    {
        if (noOtherFields()) {
            return true;
        }
        errorCode = m_errorCode;
        errorDescription = m_errorDescription;
        return false;
    }

    template <typename E>
    bool requiredEnum(char const* name, E& out)
    {
        std::string text;
        if (!requiredString(name, text, 64)) {
            return false;
        }
        return parseEnum(name, text, out);
    }

    template <typename E>
    bool optionalEnum(char const* name, ocpp::types::Optional<E>& out)
    {
        ocpp::types::Optional<std::string> text;
        if (!optionalString(name, text, 64) || !text) {
            return false;
        }
        E value{};
        if (!parseEnum(name, *text, value)) {
            return false;
        }
        out = value;
        return true;
    }

private:
    template <typename E>
    bool parseEnum(char const* name, std::string const& text, E& out)
    {
        if (!ocpp::types::ocpp16::fromString(text, out)) {
            fail("PropertyConstraintViolation", std::string(name) + ": unknown value");
            return false;
        }
        return true;
    }
    // The field or null; a fault when the payload is no object.
    nlohmann::json const* field(char const* name, bool required);
    void fail(char const* code, std::string description);

    nlohmann::json const& m_payload;
    std::vector<std::string> m_asked; // names read or allowed so far
    std::string m_errorCode;
    std::string m_errorDescription;
};

} // namespace ocpp::messages::ocpp16
