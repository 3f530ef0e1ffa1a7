#include "drivers/board/rs485_channel.h"

#include "log/logger.h"
#include "stl/assert.h"
#include "stl/thread.h"

namespace stl {
namespace driver {
namespace board {

RS485Channel::RS485Channel(unsigned int id, bool dummy) : m_channelId(id), m_dummy(dummy), m_dummyActive(dummy) {}

RS485Channel::~RS485Channel()
{
    RS485::stop();
}

UARTConfig RS485Channel::lineSettings(RS485ChannelConfig const& config)
{
    UARTConfig line;
    line.baudRate = config.baudRate;
    line.parity = config.parity;
    line.stopBits = config.stopBits;
    switch (config.charSize) {
    case 5:
        line.charSize = 3;
        break;
    case 6:
        line.charSize = 2;
        break;
    case 7:
        line.charSize = 1;
        break;
    default:
        line.charSize = 0;
        break;
    }
    return line;
}

bool RS485Channel::start(RS485ChannelConfig const& config)
{
    if (m_dummy) {
        m_dummyActive.store(config.enabled);
        LOG_INFO("RS485 Channel {} (DUMMY) started", m_channelId);
        Runnable::start(&RS485Channel::dummyWorker, this);
        return true;
    }
    UARTConfig const line = lineSettings(config);
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        if (RS485::start(config.serialPort, line)) {
            LOG_INFO("RS485 Channel {} started on {}", m_channelId, config.serialPort.string());
            return true;
        }
        if (attempt < kStartAttempts) {
            stl::thread::sleepFor(kStartRetryPauseMs);
        }
    }
    LOG_ERROR("RS485 Channel {} failed to open {} after {} attempts", m_channelId, config.serialPort.string(),
              kStartAttempts);
    return false;
}

void RS485Channel::dummyWorker(RunnableBase::Params const* params, RS485* bus)
{
    STL_ASSERT(params != nullptr);
    STL_ASSERT(bus != nullptr);
    RS485Channel* channel = static_cast<RS485Channel*>(bus);
    LOG_INFO("RS485 Dummy Channel {} worker started", channel->m_channelId);
    while (!params->stopRequested.load()) {
        if (!channel->m_dummyActive.load()) {
            // A disabled channel serves nobody: it only lets slaves go, and each detach wakes it.
            channel->processPendingDetaches();
            params->sleep();
            continue;
        }
        channel->servePass(true);
        channel->pauseAfterPass(params);
    }
    channel->detachAllSlavesInternal();
    LOG_INFO("RS485 Dummy Channel {} worker stopped", channel->m_channelId);
}

} // namespace board
} // namespace driver
} // namespace stl
