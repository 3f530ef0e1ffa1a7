#pragma once
// The process-wide registry of the RS485 channels (up to 16): creates, starts, finds and stops
// them and keeps the settings each one was started with.
//
//     auto& channels = stl::driver::board::RS485Manager::instance();
//     stl::driver::board::RS485* bus = channels.getChannel(1);   // null when not running
//     if (bus != nullptr) { bus->attachSlave(&meter); }
//
// A channel is registered only while it runs. Every operation holds the registry lock, also
// initChannel while a port that does not open is tried for about 3 s; slave owners must not hold
// the registry lock while they wait for a detach.

#include <cstdint>
#include <map>
#include <vector>

#include "drivers/board/rs485_channel.h"
#include "stl/memory.h"
#include "stl/mutex.h"

namespace stl {
namespace driver {
namespace board {

class RS485Manager {
public:
    static constexpr uint32_t kMaxChannels = 16;

    // Created on first use; stops every channel when destroyed at process exit.
    static RS485Manager& instance();

    RS485Manager(RS485Manager const&) = delete;
    RS485Manager& operator=(RS485Manager const&) = delete;

    // Creates and starts a channel (channel 0 is always the dummy one); false for an invalid or
    // running id or a failed start.
    bool initChannel(RS485ChannelConfig const& config);
    // Valid until the channel is stopped; null when not registered.
    RS485* getChannel(unsigned int id);
    RS485ChannelConfig const* getChannelConfig(unsigned int id);
    // Registered and its port open (never for the dummy channel).
    bool isChannelAvailable(unsigned int id);
    // Registered ids, ascending.
    std::vector<uint32_t> getActiveChannels() const;
    bool stopChannel(unsigned int id);
    void stopAll();
    // Destroys a registered channel (which stops it) and its settings; nothing for an unknown id.
    void removeChannel(unsigned int id);

private:
    RS485Manager();
    ~RS485Manager();

    mutable Mutex m_lock{"RS485Manager"};
    std::map<uint32_t, UniquePtr<RS485Channel>> m_channels;
    std::map<uint32_t, RS485ChannelConfig> m_settings;
};

} // namespace board
} // namespace driver
} // namespace stl
