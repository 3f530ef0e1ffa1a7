#include "ocpp/messages/ocpp16_codec.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "stl/mask.h"

namespace ocpp::messages::ocpp16 {

using namespace ocpp::types::ocpp16;

std::string maskSecret(std::string const& secret)
{
    return stl::maskSecret(stl::String(secret.c_str())).c_str();
}

std::string dumpJson(nlohmann::json const& json)
{
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json toJson(SampledValue const& value)
{
    nlohmann::json json = nlohmann::json::object();
    json["value"] = value.value;
    if (value.context) {
        json["context"] = toString(*value.context);
    }
    if (value.format) {
        json["format"] = toString(*value.format);
    }
    if (value.measurand) {
        json["measurand"] = toString(*value.measurand);
    }
    if (value.phase) {
        json["phase"] = toString(*value.phase);
    }
    if (value.location) {
        json["location"] = toString(*value.location);
    }
    if (value.unit) {
        json["unit"] = toString(*value.unit);
    }
    return json;
}

nlohmann::json toJson(MeterValue const& value)
{
    nlohmann::json sampled = nlohmann::json::array();
    for (auto const& s : value.sampledValue) {
        sampled.push_back(toJson(s));
    }
    ocpp::types::DateTime const timestamp = value.timestamp.isValid() ? value.timestamp : ocpp::types::DateTime::now();
    return nlohmann::json{{"timestamp", timestamp.str()}, {"sampledValue", sampled}};
}

nlohmann::json toJson(std::vector<MeterValue> const& values)
{
    nlohmann::json array = nlohmann::json::array();
    for (auto const& v : values) {
        array.push_back(toJson(v));
    }
    return array;
}

nlohmann::json toJson(ChargingSchedule const& schedule)
{
    nlohmann::json periods = nlohmann::json::array();
    for (auto const& p : schedule.chargingSchedulePeriod) {
        nlohmann::json period = {{"startPeriod", p.startPeriod}, {"limit", std::round(p.limit * 10.0f) / 10.0}};
        if (p.numberPhases) {
            period["numberPhases"] = *p.numberPhases;
        }
        periods.push_back(period);
    }
    nlohmann::json json = {{"chargingRateUnit", toString(schedule.chargingRateUnit)}, {"chargingSchedulePeriod", periods}};
    if (schedule.duration) {
        json["duration"] = *schedule.duration;
    }
    if (schedule.startSchedule) {
        json["startSchedule"] = schedule.startSchedule->str();
    }
    if (schedule.minChargingRate) {
        json["minChargingRate"] = std::round(*schedule.minChargingRate * 10.0f) / 10.0;
    }
    return json;
}

nlohmann::json toJson(ChargingProfile const& profile)
{
    nlohmann::json json = {{"chargingProfileId", profile.chargingProfileId},
                           {"stackLevel", profile.stackLevel},
                           {"chargingProfilePurpose", toString(profile.chargingProfilePurpose)},
                           {"chargingProfileKind", toString(profile.chargingProfileKind)},
                           {"chargingSchedule", toJson(profile.chargingSchedule)}};
    if (profile.transactionId) {
        json["transactionId"] = *profile.transactionId;
    }
    if (profile.recurrencyKind) {
        json["recurrencyKind"] = toString(*profile.recurrencyKind);
    }
    if (profile.validFrom) {
        json["validFrom"] = profile.validFrom->str();
    }
    if (profile.validTo) {
        json["validTo"] = profile.validTo->str();
    }
    return json;
}

namespace {

bool readInt32(PayloadReader& in, char const* name, int32_t& out)
{
    int64_t value = 0;
    if (!in.requiredInt(name, value)) {
        return false;
    }
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        in.outOfRange(name);
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool readOptionalInt32(PayloadReader& in, char const* name, ocpp::types::Optional<int32_t>& out)
{
    ocpp::types::Optional<int64_t> value;
    if (!in.optionalInt(name, value)) {
        return false;
    }
    if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
        in.outOfRange(name);
        return false;
    }
    out = static_cast<int32_t>(*value);
    return true;
}

bool readSchedule(nlohmann::json const& json, ChargingSchedule& out, PayloadReader& outer, std::string const& prefix)
{
    PayloadReader in(json);
    ChargingSchedule schedule;
    readOptionalInt32(in, "duration", schedule.duration);
    in.optionalDateTime("startSchedule", schedule.startSchedule);
    in.requiredEnum("chargingRateUnit", schedule.chargingRateUnit);
    ocpp::types::Optional<double> minRate;
    if (in.optionalDecimal("minChargingRate", minRate)) {
        schedule.minChargingRate = static_cast<float>(*minRate);
    }
    nlohmann::json const* periods = nullptr;
    if (in.requiredArray("chargingSchedulePeriod", periods)) {
        std::size_t index = 0;
        for (auto const& item : *periods) {
            PayloadReader p(item);
            ChargingSchedulePeriod period;
            double limit = 0.0;
            readInt32(p, "startPeriod", period.startPeriod);
            p.requiredDecimal("limit", limit);
            readOptionalInt32(p, "numberPhases", period.numberPhases);
            p.noOtherFields();
            if (!p.ok()) {
                in.adopt(p, "chargingSchedulePeriod[" + std::to_string(index) + "].");
                break;
            }
            period.limit = static_cast<float>(limit);
            schedule.chargingSchedulePeriod.push_back(period);
            ++index;
        }
    }
    in.noOtherFields();
    if (!in.ok()) {
        outer.adopt(in, prefix);
        return false;
    }
    out = schedule;
    return true;
}

} // namespace

bool readChargingProfile(PayloadReader& outer, char const* name, ChargingProfile& out)
{
    nlohmann::json const* json = nullptr;
    if (!outer.requiredObject(name, json)) {
        return false;
    }
    std::string const prefix = std::string(name) + ".";
    PayloadReader in(*json);
    ChargingProfile profile;
    int64_t stackLevel = 0;
    readInt32(in, "chargingProfileId", profile.chargingProfileId);
    readOptionalInt32(in, "transactionId", profile.transactionId);
    if (in.requiredInt("stackLevel", stackLevel) && (stackLevel < 0 || stackLevel > INT32_MAX)) {
        in.outOfRange("stackLevel");
    }
    in.requiredEnum("chargingProfilePurpose", profile.chargingProfilePurpose);
    in.requiredEnum("chargingProfileKind", profile.chargingProfileKind);
    in.optionalEnum("recurrencyKind", profile.recurrencyKind);
    in.optionalDateTime("validFrom", profile.validFrom);
    in.optionalDateTime("validTo", profile.validTo);
    nlohmann::json const* schedule = nullptr;
    if (in.requiredObject("chargingSchedule", schedule) && in.ok()) {
        readSchedule(*schedule, profile.chargingSchedule, in, "chargingSchedule.");
    }
    in.noOtherFields();
    if (!in.ok()) {
        outer.adopt(in, prefix);
        return false;
    }
    profile.stackLevel = static_cast<uint32_t>(stackLevel);
    out = profile;
    return true;
}

bool fromJson(nlohmann::json const& json, MeterValue& out)
{
    PayloadReader in(json);
    MeterValue value;
    in.requiredDateTime("timestamp", value.timestamp);
    if (!in.ok() || !json.contains("sampledValue") || !json["sampledValue"].is_array()) {
        return false;
    }
    for (auto const& s : json["sampledValue"]) {
        PayloadReader sv(s);
        SampledValue sampled;
        sv.requiredString("value", sampled.value, std::numeric_limits<std::size_t>::max());
        sv.optionalEnum("context", sampled.context);
        sv.optionalEnum("format", sampled.format);
        sv.optionalEnum("measurand", sampled.measurand);
        sv.optionalEnum("phase", sampled.phase);
        sv.optionalEnum("location", sampled.location);
        sv.optionalEnum("unit", sampled.unit);
        if (!sv.ok()) {
            return false;
        }
        value.sampledValue.push_back(sampled);
    }
    out = value;
    return true;
}

PayloadReader::PayloadReader(nlohmann::json const& payload) : m_payload(payload)
{
    if (!m_payload.is_object()) {
        fail("FormationViolation", "payload is not a JSON object");
    }
}

void PayloadReader::fail(char const* code, std::string description)
{
    if (m_errorCode.empty()) {
        m_errorCode = code;
        m_errorDescription = std::move(description);
    }
}

nlohmann::json const* PayloadReader::field(char const* name, bool required)
{
    if (!m_payload.is_object()) {
        return nullptr;
    }
    if (std::find(m_asked.begin(), m_asked.end(), name) == m_asked.end()) {
        m_asked.emplace_back(name);
    }
    auto const it = m_payload.find(name);
    if (it == m_payload.end()) {
        if (required) {
            fail("OccurenceConstraintViolation", std::string(name) + ": required field missing");
        }
        return nullptr;
    }
    return &*it;
}

bool PayloadReader::noOtherFields()
{
    if (!ok() || !m_payload.is_object()) {
        return ok();
    }
    for (auto it = m_payload.begin(); it != m_payload.end(); ++it) {
        if (std::find(m_asked.begin(), m_asked.end(), it.key()) == m_asked.end()) {
            // Every OCPP 1.6 schema forbids fields of its own: the message is not of its form.
            fail("FormationViolation", it.key().substr(0, 64) + ": field not allowed");
            return false;
        }
    }
    return true;
}

bool PayloadReader::allow(char const* name)
{
    if (std::find(m_asked.begin(), m_asked.end(), name) == m_asked.end()) {
        m_asked.emplace_back(name);
    }
    return m_payload.is_object() && m_payload.contains(name);
}

bool PayloadReader::requiredString(char const* name, std::string& out, std::size_t maxLength)
{
    nlohmann::json const* value = field(name, true);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_string()) {
        fail("TypeConstraintViolation", std::string(name) + ": not a string");
        return false;
    }
    std::string const& text = value->get_ref<std::string const&>();
    if (text.size() > maxLength) {
        fail("PropertyConstraintViolation", std::string(name) + ": too long");
        return false;
    }
    out = text;
    return true;
}

bool PayloadReader::optionalString(char const* name, ocpp::types::Optional<std::string>& out, std::size_t maxLength)
{
    if (field(name, false) == nullptr) {
        return false;
    }
    std::string text;
    if (!requiredString(name, text, maxLength)) {
        return false;
    }
    out = text;
    return true;
}

bool PayloadReader::requiredInt(char const* name, int64_t& out)
{
    nlohmann::json const* value = field(name, true);
    if (value == nullptr) {
        return false;
    }
    if (value->is_number_integer()) {
        out = value->get<int64_t>();
        if (value->is_number_unsigned() && value->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
            fail("PropertyConstraintViolation", std::string(name) + ": out of range");
            return false;
        }
        return true;
    }
    // JSON has one number type: 5.0 is the integer 5. The range is checked before converting
    // (a double beyond int64 does not convert); 2^63 is exactly representable as a double.
    if (value->is_number_float()) {
        double const d = value->get<double>();
        constexpr double kTwoTo63 = 9223372036854775808.0;
        if (std::isfinite(d) && std::floor(d) == d) {
            if (d < -kTwoTo63 || d >= kTwoTo63) {
                fail("PropertyConstraintViolation", std::string(name) + ": out of range");
                return false;
            }
            out = static_cast<int64_t>(d);
            return true;
        }
    }
    fail("TypeConstraintViolation", std::string(name) + ": not an integer");
    return false;
}

bool PayloadReader::optionalInt(char const* name, ocpp::types::Optional<int64_t>& out)
{
    if (field(name, false) == nullptr) {
        return false;
    }
    int64_t value = 0;
    if (!requiredInt(name, value)) {
        return false;
    }
    out = value;
    return true;
}

bool PayloadReader::requiredUInt(char const* name, unsigned int& out)
{
    int64_t value = 0;
    if (!requiredInt(name, value)) {
        return false;
    }
    if (value < 0 || value > int64_t(std::numeric_limits<unsigned int>::max())) {
        fail("PropertyConstraintViolation", std::string(name) + ": out of range");
        return false;
    }
    out = static_cast<unsigned int>(value);
    return true;
}

bool PayloadReader::optionalUInt(char const* name, ocpp::types::Optional<unsigned int>& out)
{
    if (field(name, false) == nullptr) {
        return false;
    }
    unsigned int value = 0;
    if (!requiredUInt(name, value)) {
        return false;
    }
    out = value;
    return true;
}

bool PayloadReader::requiredDecimal(char const* name, double& out)
{
    nlohmann::json const* value = field(name, true);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_number()) {
        fail("TypeConstraintViolation", std::string(name) + ": not a number");
        return false;
    }
    out = value->get<double>();
    return true;
}

bool PayloadReader::optionalDecimal(char const* name, ocpp::types::Optional<double>& out)
{
    if (field(name, false) == nullptr) {
        return false;
    }
    double value = 0.0;
    if (!requiredDecimal(name, value)) {
        return false;
    }
    out = value;
    return true;
}

bool PayloadReader::optionalBool(char const* name, ocpp::types::Optional<bool>& out)
{
    nlohmann::json const* value = field(name, false);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_boolean()) {
        fail("TypeConstraintViolation", std::string(name) + ": not a boolean");
        return false;
    }
    out = value->get<bool>();
    return true;
}

bool PayloadReader::requiredArray(char const* name, nlohmann::json const*& out)
{
    nlohmann::json const* value = field(name, true);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_array()) {
        fail("TypeConstraintViolation", std::string(name) + ": not an array");
        return false;
    }
    out = value;
    return true;
}

bool PayloadReader::optionalArray(char const* name, nlohmann::json const*& out)
{
    if (field(name, false) == nullptr) {
        return false;
    }
    return requiredArray(name, out);
}

void PayloadReader::adopt(PayloadReader const& nested, std::string const& prefix)
{
    if (!nested.ok()) {
        fail(nested.m_errorCode.c_str(), prefix + nested.m_errorDescription);
    }
}

void PayloadReader::outOfRange(std::string const& name)
{
    fail("PropertyConstraintViolation", name + ": out of range");
}

bool PayloadReader::requiredDateTime(char const* name, ocpp::types::DateTime& out)
{
    std::string text;
    if (!requiredString(name, text, 64)) {
        return false;
    }
    ocpp::types::DateTime value;
    if (!value.assign(text)) {
        fail("PropertyConstraintViolation", std::string(name) + ": not a date-time");
        return false;
    }
    out = value;
    return true;
}

bool PayloadReader::optionalDateTime(char const* name, ocpp::types::Optional<ocpp::types::DateTime>& out)
{
    if (field(name, false) == nullptr) {
        return false;
    }
    ocpp::types::DateTime value;
    if (!requiredDateTime(name, value)) {
        return false;
    }
    out = value;
    return true;
}

bool PayloadReader::optionalStringArray(char const* name, std::vector<std::string>& out, std::size_t maxLength)
{
    nlohmann::json const* value = field(name, false);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_array()) {
        fail("TypeConstraintViolation", std::string(name) + ": not an array");
        return false;
    }
    std::vector<std::string> items;
    for (auto const& item : *value) {
        if (!item.is_string()) {
            fail("TypeConstraintViolation", std::string(name) + ": item not a string");
            return false;
        }
        if (item.get_ref<std::string const&>().size() > maxLength) {
            fail("PropertyConstraintViolation", std::string(name) + ": item too long");
            return false;
        }
        items.push_back(item.get<std::string>());
    }
    out = items;
    return true;
}

bool PayloadReader::requiredObject(char const* name, nlohmann::json const*& out)
{
    nlohmann::json const* value = field(name, true);
    if (value == nullptr) {
        return false;
    }
    if (!value->is_object()) {
        fail("TypeConstraintViolation", std::string(name) + ": not an object");
        return false;
    }
    out = value;
    return true;
}

} // namespace ocpp::messages::ocpp16
