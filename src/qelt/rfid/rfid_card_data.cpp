#include "qelt/rfid/rfid_card_data.h"

#include <cmath>
#include <limits>
#include <string>

#include "stl/time.h"

namespace qelt {
namespace rfid {

namespace {

using nlohmann::json;

json const* find(json const& document, char const* key)
{
    auto const it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

// A non-negative integer; parsed text holds those as unsigned, a document built in code as signed.
bool isUnsigned(json const& value)
{
    return value.is_number_integer() && (value.is_number_unsigned() || value.get<int64_t>() >= 0);
}

stl::String toText(json const& value)
{
    std::string const& text = value.get_ref<std::string const&>();
    return stl::String(text.c_str(), text.size());
}

std::string toJsonText(stl::String const& text)
{
    return std::string(text.c_str(), text.length());
}

void readText(json const& document, char const* key, stl::Parameter<stl::String>& field)
{
    json const* value = find(document, key);
    if (value != nullptr && value->is_string()) {
        field.set(toText(*value));
    }
}

void readBool(json const& document, char const* key, stl::Parameter<bool>& field)
{
    json const* value = find(document, key);
    if (value != nullptr && value->is_boolean()) {
        field.set(value->get<bool>());
    }
}

// Counters travel as 32-bit values: larger numbers keep their low 32 bits.
void readUnsigned32(json const& document, char const* key, stl::Parameter<uint64_t>& field)
{
    json const* value = find(document, key);
    if (value != nullptr && isUnsigned(*value)) {
        field.set(static_cast<uint64_t>(static_cast<uint32_t>(value->get<uint64_t>())));
    }
}

bool readInteger(json const& document, char const* key, stl::Parameter<int64_t>& field)
{
    json const* value = find(document, key);
    if (value != nullptr && value->is_number_integer()) {
        field.set(value->get<int64_t>());
        return true;
    }
    return false;
}

void readInternalId(json const& document, stl::Parameter<cp::InternalId>& field)
{
    json const* value = find(document, "internal_id");
    if (value == nullptr) {
        return;
    }
    if (isUnsigned(*value)) {
        // A number beyond 32 bits names no card; cutting it down would name another one.
        uint64_t const number = value->get<uint64_t>();
        if (number <= std::numeric_limits<uint32_t>::max()) {
            field.set(cp::InternalId(static_cast<uint32_t>(number)));
        }
    } else if (value->is_string()) {
        auto const parsed = cp::InternalId::fromString(toText(*value));
        if (parsed) {
            field.set(*parsed);
        }
    }
}

} // namespace

RFIDCardData::RFIDCardData() : card_technology(stl::String("uid_only")) {}

json RFIDCardData::serialize() const
{
    json out = json::object();
    out["uid"] = toJsonText(uid.get());
    out["name"] = toJsonText(name.get());
    out["card_technology"] = toJsonText(card_technology.get());
    out["desfire_version"] = toJsonText(desfire_version.get());
    out["revoke_reason"] = toJsonText(revoke_reason.get());
    out["added_at"] = added_at.get();
    out["last_use_at"] = last_use_at.get();
    out["expire_at"] = expire_at.get();
    out["revoked_at_utc"] = revoked_at_utc.get();
    out["revoke_at_utc"] = revoke_at_utc.get();
    out["last_session_energy"] = last_session_energy.get();
    out["overall_energy"] = overall_energy.get();
    out["this_month_energy"] = this_month_energy.get();
    out["prev_month_energy"] = prev_month_energy.get();
    out["sync_version"] = sync_version.get();
    out["internal_id"] = internal_id.get().value();
    out["remove"] = remove.get();
    out["active"] = active.get();
    // Written so that a card read and written back keeps its expiry.
    out["expires"] = expires.get();
    out["revokes"] = revokes.get();
    out["credit_enabled"] = credit_enabled.get();
    out["credit"] = credit.get();
    return out;
}

stl::ErrorE RFIDCardData::deserialize(json const& value)
{
    if (!value.is_object()) {
        return stl::ErrorE::ParserError;
    }
    json const* uidValue = find(value, "uid");
    if (uidValue == nullptr || !uidValue->is_string()) {
        return stl::ErrorE::ParserError;
    }
    readText(value, "uid", uid);
    readText(value, "name", name);
    readText(value, "revoke_reason", revoke_reason);
    readText(value, "card_technology", card_technology);
    readText(value, "desfire_version", desfire_version);

    readUnsigned32(value, "last_session_energy", last_session_energy);
    readUnsigned32(value, "overall_energy", overall_energy);
    readUnsigned32(value, "this_month_energy", this_month_energy);
    readUnsigned32(value, "prev_month_energy", prev_month_energy);
    readUnsigned32(value, "sync_version", sync_version);

    int64_t const now = stl::time::getUTCTimestamp().value();
    if (!readInteger(value, "added_at", added_at)) {
        added_at.set(now);
    }
    if (!readInteger(value, "expire_at", expire_at)) {
        expire_at.set(now);
    }
    readInteger(value, "last_use_at", last_use_at);
    readInteger(value, "revoked_at_utc", revoked_at_utc);
    readInteger(value, "revoke_at_utc", revoke_at_utc);

    readInternalId(value, internal_id);

    readBool(value, "remove", remove);
    readBool(value, "active", active);
    readBool(value, "expires", expires);
    readBool(value, "revokes", revokes);
    readBool(value, "credit_enabled", credit_enabled);

    json const* creditValue = find(value, "credit");
    if (creditValue != nullptr && creditValue->is_number()) {
        // A number beyond the float range would become infinity, which JSON writes as null.
        double const wide = creditValue->get<double>();
        if (std::isfinite(wide) && std::fabs(wide) <= static_cast<double>(std::numeric_limits<float>::max())) {
            credit.set(static_cast<float>(wide));
        }
    }

    updated.set(true);
    return stl::ErrorE::Ok;
}

} // namespace rfid
} // namespace qelt
