#include "drivers/board/rs485_manager.h"

#include "log/logger.h"

namespace stl {
namespace driver {
namespace board {

RS485Manager& RS485Manager::instance()
{
    static RS485Manager manager;
    return manager;
}

RS485Manager::RS485Manager()
{
    LOG_INFO("RS485Manager created");
}

RS485Manager::~RS485Manager()
{
    stopAll();
}

bool RS485Manager::initChannel(RS485ChannelConfig const& config)
{
    if (config.channelId >= kMaxChannels) {
        LOG_ERROR("RS485Manager: Invalid channel ID {}", config.channelId);
        return false;
    }
    LockGuard<Mutex> lock(m_lock);
    if (m_channels.count(config.channelId) != 0) {
        LOG_WARN("RS485Manager: Channel {} already initialized", config.channelId);
        return false;
    }
    bool const dummy = config.channelId == RS485_CHANNEL_DUMMY || config.dummy;
    UniquePtr<RS485Channel> channel = makeUnique<RS485Channel>(config.channelId, dummy);
    if (!channel->start(config)) {
        LOG_ERROR("RS485Manager: Failed to start channel {}", config.channelId);
        return false;
    }
    m_channels[config.channelId] = std::move(channel);
    m_settings[config.channelId] = config;
    LOG_INFO("RS485Manager: Channel {} initialized", config.channelId);
    return true;
}

RS485* RS485Manager::getChannel(unsigned int id)
{
    LockGuard<Mutex> lock(m_lock);
    auto it = m_channels.find(id);
    return it != m_channels.end() ? it->second.get() : nullptr;
}

RS485ChannelConfig const* RS485Manager::getChannelConfig(unsigned int id)
{
    LockGuard<Mutex> lock(m_lock);
    auto it = m_settings.find(id);
    return it != m_settings.end() ? &it->second : nullptr;
}

bool RS485Manager::isChannelAvailable(unsigned int id)
{
    LockGuard<Mutex> lock(m_lock);
    auto it = m_channels.find(id);
    return it != m_channels.end() && it->second->isAvailable();
}

std::vector<uint32_t> RS485Manager::getActiveChannels() const
{
    LockGuard<Mutex> lock(m_lock);
    std::vector<uint32_t> ids;
    for (auto const& entry : m_channels) {
        ids.push_back(entry.first);
    }
    return ids;
}

bool RS485Manager::stopChannel(unsigned int id)
{
    LockGuard<Mutex> lock(m_lock);
    auto it = m_channels.find(id);
    if (it == m_channels.end()) {
        return false;
    }
    it->second->stop();
    m_channels.erase(it);
    m_settings.erase(id);
    LOG_INFO("RS485Manager: Channel {} stopped", id);
    return true;
}

void RS485Manager::stopAll()
{
    LockGuard<Mutex> lock(m_lock);
    for (auto& entry : m_channels) {
        entry.second->stop();
    }
    m_channels.clear();
    m_settings.clear();
    LOG_INFO("RS485Manager: All channels stopped");
}

void RS485Manager::removeChannel(unsigned int id)
{
    LockGuard<Mutex> lock(m_lock);
    auto it = m_channels.find(id);
    if (it == m_channels.end()) {
        return;
    }
    m_channels.erase(it);
    m_settings.erase(id);
    LOG_INFO("RS485Manager: Channel {} removed", id);
}

} // namespace board
} // namespace driver
} // namespace stl
