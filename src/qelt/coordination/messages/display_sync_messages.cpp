#include "qelt/coordination/messages/display_sync_messages.h"

#include "json_fields.h"

namespace qelt::coordination {

using nlohmann::json;
using namespace fields;

json DisplayState::serialize() const
{
    return json{{"screen_id", text(screen_id)},
                {"content_type", text(content_type)},
                {"content_data", text(content_data)},
                {"duration_ms", static_cast<uint64_t>(duration_ms)},
                {"metadata", metadata}};
}

bool DisplayState::deserialize(json const& value)
{
    if (!value.is_object() || !readText(value, "screen_id", screen_id) ||
        !readText(value, "content_type", content_type) || !readText(value, "content_data", content_data) ||
        !readU32(value, "duration_ms", duration_ms)) {
        return false;
    }
    if (json const* extra = find(value, "metadata")) {
        metadata = *extra;
    }
    return true;
}

json DisplayStateUpdateMessage::serialize() const
{
    json out = CoordinationMessageBase::serialize();
    out["display_state"] = display_state.serialize();
    return out;
}

bool DisplayStateUpdateMessage::deserialize(json const& value)
{
    if (!CoordinationMessageBase::deserialize(value)) {
        return false;
    }
    json const* state = find(value, "display_state");
    return state == nullptr || display_state.deserialize(*state);
}

} // namespace qelt::coordination
