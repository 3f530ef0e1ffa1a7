#pragma once
// What a station's display shows, shared with its topological group in DISPLAY_STATE_UPDATE.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/coordination/messages/coordination_message_base.h"
#include "stl/string.h"

namespace qelt::coordination {

struct DisplayState {
    nlohmann::json serialize() const;
    // Each present key must be of its kind; "metadata" is taken as it is, whatever its kind.
    bool deserialize(nlohmann::json const& value);

    stl::String screen_id;
    stl::String content_type;
    stl::String content_data;
    uint32_t duration_ms = 0; // [ms]
    nlohmann::json metadata;  // null by default
};

class DisplayStateUpdateMessage : public CoordinationMessageBase {
public:
    DisplayStateUpdateMessage() : CoordinationMessageBase(MessageTypeE::DISPLAY_STATE_UPDATE) {}
    nlohmann::json serialize() const override;
    bool deserialize(nlohmann::json const& value) override;

    DisplayState display_state;
};

} // namespace qelt::coordination
