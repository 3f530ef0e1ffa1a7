#include "qelt/coordination/messages/coordination_message_base.h"

#include "json_fields.h"

namespace qelt::coordination {

using nlohmann::json;
using namespace fields;

json CoordinationMessageBase::serialize() const
{
    json out = json::object();
    out["type"] = messageTypeToString(type);
    out["station_id"] = text(station_id);
    out["timestamp"] = timestamp;
    out["topological_group_id"] = topological_group_id;
    out["energy_group_id"] = energy_group_id;
    if (nonce.length() != 0) {
        out["nonce"] = text(nonce);
    }
    return out;
}

bool CoordinationMessageBase::deserialize(json const& value)
{
    if (!value.is_object()) {
        return false;
    }
    if (json const* name = find(value, "type")) {
        stl::String wire;
        if (!toText(*name, wire)) {
            return false;
        }
        type = stringToMessageType(wire);
    }
    return readText(value, "station_id", station_id) && readU64(value, "timestamp", timestamp) &&
           readU64(value, "topological_group_id", topological_group_id) &&
           readU64(value, "energy_group_id", energy_group_id) && readText(value, "nonce", nonce) &&
           readText(value, "signature", signature);
}

} // namespace qelt::coordination
