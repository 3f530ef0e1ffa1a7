#pragma once
// Brings the RS485 channels of the configuration (section "rs485", key "channels") into the
// channel registry at start-up and removes them at shutdown. The dummy channel 0 is always made.
//
//     auto& rs485 = stl::Singleton<qelt::RS485Service>::instance();
//     rs485.start();                // device manager, start-up
//     if (rs485.available()) { ...channel 1 is usable... }
//     rs485.stop();                 // device manager, shutdown

#include <atomic>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/singleton.h"

namespace qelt {

// The configuration-file record of one channel.
struct RS485ChannelConfig {
    uint32_t channelId = 1;              // "channel_id": 0 to 15; 0 is ignored by the service
    std::filesystem::path serialPort;    // "serial_port"
    uint32_t baudRate = 9600;            // "baud_rate" [bit/s]
    uint32_t parity = 0;                 // "parity": 0 none, 1 odd, 2 even
    uint32_t stopBits = 0;               // "stop_bits": 0 one, 1 two
    uint8_t charSize = 8;                // "char_size": data bits
    bool enabled = true;                 // "enabled": gates only a dummy channel's worker
    bool dummy = false;                  // "is_dummy"

    // Reads each key that is present with exactly its JSON type (unsigned numbers narrowed to
    // the field); anything else leaves the field as it is. ParserError when not an object.
    stl::ErrorE deserialize(nlohmann::json const& value);
};

class RS485Service {
public:
    // Makes the channel registry first, so that it outlives the service at process exit.
    RS485Service();
    // Stops.
    ~RS485Service();
    RS485Service(RS485Service const&) = delete;
    RS485Service& operator=(RS485Service const&) = delete;

    // Makes the dummy channel and starts the configured ones; false only when no channel at all
    // could be started.
    bool start();
    // Stops every channel of the registry.
    void stop();
    // Started and channel 1's port open.
    bool available() const;
    bool started() const { return m_started.load(); }
    // The service has made the dummy channel 0.
    bool dummyInitialized() const { return m_dummyInitialized.load(); }

    bool initChannel(RS485ChannelConfig const& config);
    bool initDummyChannel();

private:
    void loadChannelsFromConfig();

    std::atomic<bool> m_started{false}; // read without a lock by available()
    std::atomic<bool> m_dummyInitialized{false}; // read without a lock by the status route
};

} // namespace qelt
