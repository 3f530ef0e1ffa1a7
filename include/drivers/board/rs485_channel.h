#pragma once
// A numbered RS485 bus. Channel 0 is the dummy channel: it runs the slave protocol without serial
// I/O (its slaves' writes fail, their reads answer 0) and serves slaves only while enabled.

#include <cstdint>
#include <filesystem>

#include "drivers/board/rs485.h"
#include "stl/atomic.h"

namespace stl {
namespace driver {
namespace board {

inline constexpr uint32_t RS485_CHANNEL_DUMMY = 0;

// Driver-side settings of one channel.
struct RS485ChannelConfig {
    uint32_t channelId = 1;
    std::filesystem::path serialPort = "/dev/ttyUSB0";
    uint32_t baudRate = 9600; // [bit/s]
    uint32_t parity = 0;      // 0 none, 1 odd, 2 even
    uint32_t stopBits = 0;    // 0 one, 1 two
    uint8_t charSize = 8;     // data bits: 5, 6, 7 or 8 (anything else: 8)
    bool enabled = true;      // gates a dummy channel's worker only
    bool dummy = false;
};

class RS485Channel : public RS485 {
public:
    // Attempts of a real channel's start, and the pause after each failed one but the last [ms].
    static constexpr int kStartAttempts = 10;
    static constexpr int64_t kStartRetryPauseMs = 300;

    RS485Channel(unsigned int id, bool dummy);
    // Stops the worker while this object's own fields, which a dummy worker reads, still exist.
    ~RS485Channel() override;

    // A dummy channel starts its worker without a port; a real one opens its port, trying
    // kStartAttempts times.
    bool start(RS485ChannelConfig const& config);
    static void dummyWorker(RunnableBase::Params const* params, RS485* bus);

    // Line settings of a channel's settings (character size in data bits to the line coding).
    static UARTConfig lineSettings(RS485ChannelConfig const& config);

    uint32_t channelId() const { return m_channelId; }
    bool dummy() const { return m_dummy; }

private:
    uint32_t m_channelId;
    bool m_dummy;
    Atomic<bool> m_dummyActive; // set from the settings' enabled flag when a dummy channel starts
};

} // namespace board
} // namespace driver
} // namespace stl
