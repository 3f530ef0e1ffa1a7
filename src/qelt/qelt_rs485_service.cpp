#include "qelt/qelt_rs485_service.h"

#include <exception>
#include <limits>

#include "drivers/board/rs485_manager.h"
#include "log/logger.h"
#include "qelt/config_manager.h"

namespace qelt {

namespace {

constexpr uint32_t kDefaultChannel = 1;

template <typename T>
void readUnsigned(nlohmann::json const& object, char const* key, T& field)
{
    auto it = object.find(key);
    // A document built in memory holds non-negative numbers as signed integers; parsed text
    // holds them as unsigned ones. Both are unsigned integers.
    if (it == object.end() || !it->is_number_integer()) {
        return;
    }
    if (it->is_number_unsigned() || it->template get<int64_t>() >= 0) {
        field = static_cast<T>(it->template get<uint64_t>());
    }
}

void readBool(nlohmann::json const& object, char const* key, bool& field)
{
    auto it = object.find(key);
    if (it != object.end() && it->is_boolean()) {
        field = it->get<bool>();
    }
}

} // namespace

stl::ErrorE RS485ChannelConfig::deserialize(nlohmann::json const& value)
{
    if (!value.is_object()) {
        return stl::ErrorE::ParserError;
    }
    readUnsigned(value, "channel_id", channelId);
    auto port = value.find("serial_port");
    if (port != value.end() && port->is_string()) {
        serialPort = port->get<std::string>();
    }
    readUnsigned(value, "baud_rate", baudRate);
    readUnsigned(value, "parity", parity);
    readUnsigned(value, "stop_bits", stopBits);
    readUnsigned(value, "char_size", charSize);
    readBool(value, "enabled", enabled);
    readBool(value, "is_dummy", dummy);
    return stl::ErrorE::Ok;
}

RS485Service::RS485Service()
{
    stl::driver::board::RS485Manager::instance();
}

RS485Service::~RS485Service()
{
    stop();
}

bool RS485Service::available() const
{
    return m_started && stl::driver::board::RS485Manager::instance().isChannelAvailable(kDefaultChannel);
}

bool RS485Service::initChannel(RS485ChannelConfig const& config)
{
    if (!config.dummy && config.serialPort.empty()) {
        LOG_WARN("RS485: channel {} has no serial_port configured — skipping. Set rs485.channels[].serial_port in "
                 "config.json.",
                 config.channelId);
        return false;
    }
    stl::driver::board::RS485ChannelConfig driver;
    driver.channelId = config.channelId;
    driver.serialPort = config.serialPort;
    driver.baudRate = config.baudRate;
    driver.parity = config.parity;
    driver.stopBits = config.stopBits;
    driver.charSize = config.charSize;
    driver.enabled = config.enabled;
    driver.dummy = config.dummy;
    return stl::driver::board::RS485Manager::instance().initChannel(driver);
}

bool RS485Service::initDummyChannel()
{
    if (m_dummyInitialized) {
        return true;
    }
    RS485ChannelConfig config;
    config.channelId = stl::driver::board::RS485_CHANNEL_DUMMY;
    config.serialPort.clear();
    config.dummy = true;
    bool const ok = initChannel(config);
    if (ok) {
        m_dummyInitialized = true;
        LOG_DEBUG("RS485 dummy channel initialized for development");
    }
    return ok;
}

void RS485Service::loadChannelsFromConfig()
{
    auto& registry = stl::driver::board::RS485Manager::instance();
    try {
        // A copy: starting a channel takes seconds, the configuration lock must not wait for it.
        nlohmann::json const section = ConfigManager::instance().getSection("rs485");
        if (!section.is_object()) {
            return;
        }
        auto channels = section.find("channels");
        if (channels == section.end() || !channels->is_array()) {
            return;
        }
        for (nlohmann::json const& element : *channels) {
            RS485ChannelConfig config;
            if (config.deserialize(element) != stl::ErrorE::Ok) {
                LOG_WARN("RS485: Failed to deserialize channel config from config.json");
                continue;
            }
            if (config.channelId == stl::driver::board::RS485_CHANNEL_DUMMY) {
                continue;
            }
            if (registry.getChannel(config.channelId) != nullptr) {
                registry.removeChannel(config.channelId);
            }
            if (!initChannel(config)) {
                LOG_WARN("RS485: Failed to init channel {} from config.json", config.channelId);
            } else {
                LOG_INFO("RS485: Loaded channel {} from config.json (port: {})", config.channelId,
                         config.serialPort.string());
            }
        }
    } catch (std::exception const& e) {
        LOG_WARN("RS485: Error loading channels from config: {}", e.what());
    }
}

bool RS485Service::start()
{
    if (m_started) {
        LOG_WARN("RS485 service already running");
        return true;
    }
    LOG_DEBUG("Starting RS485 service (channels from config.json)");
    if (!initDummyChannel()) {
        LOG_ERROR("Failed to initialize RS485 dummy channel");
    }
    if (ConfigManager::instance().initialized()) {
        loadChannelsFromConfig();
    }
    auto& registry = stl::driver::board::RS485Manager::instance();
    bool const defaultAvailable = registry.isChannelAvailable(kDefaultChannel);
    std::size_t const total = registry.getActiveChannels().size();
    if (!m_dummyInitialized && !defaultAvailable && total == 0) {
        m_started = false;
        LOG_ERROR("RS485 service failed to start - no channels available");
        return false;
    }
    m_started = true;
    LOG_INFO("RS485 service started (default channel: {}, dummy channel: {}, total channels: {})",
             defaultAvailable ? "available" : "unavailable", m_dummyInitialized ? "available" : "unavailable", total);
    return true;
}

void RS485Service::stop()
{
    if (!m_started) {
        return;
    }
    LOG_DEBUG("Stopping RS485 service...");
    stl::driver::board::RS485Manager::instance().stopAll();
    m_started = false;
    m_dummyInitialized = false;
    LOG_INFO("RS485 service stopped");
}

} // namespace qelt
