#pragma once
// The settings of the MQTT command client. The connection itself uses fixed values (keep-alive 3 s,
// the library's automatic reconnect); the last four numbers are read and reported only.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/optional.h"
#include "stl/string.h"

namespace qelt::mqtt {

class MqttClientConfig {
public:
    // ParserError when the document is not an object; otherwise Ok. A key that is missing or of
    // the wrong JSON type keeps its default and logs a warning naming the key (never a password).
    stl::ErrorE deserialize(nlohmann::json const& document);

    stl::String broker_ip{"127.0.0.1"};
    uint32_t broker_port = 1883;
    stl::String client_id{"QELTMqttClient"};
    stl::String topic{"#"};
    uint8_t qos = 2;
    stl::String username{"admin"};
    stl::Optional<stl::String> password; // no built-in value: absent connects with an empty one
    uint32_t keep_alive_interval = 30;   // [s]
    uint32_t reconnect_delay = 5;        // [s]
    uint32_t connection_timeout = 30;    // [s]
    uint32_t max_reconnect_attempts = 0; // 0: infinite
};

} // namespace qelt::mqtt
