#include "qelt/qelt_button_manager.h"

#include "log/logger.h"
#include "qelt/config_manager.h"

namespace qelt {

namespace board = stl::driver::board;

stl::ErrorE Button::init()
{
    if (m_config.contact_gpio != 0) {
        LOG_INFO("Initializing button on GPIO {}", m_config.contact_gpio);
        m_contact = board::GPIO_reserve(m_config.contact_gpio, m_config.active_low);
        if (!m_contact) {
            LOG_ERROR("Could not reserve GPIO {}", m_config.contact_gpio);
            return stl::ErrorE::DeviceNotReadyForOperation;
        }
        (void)m_contact->set(board::GPIODirE::Input);
    }
    LOG_INFO("Initializing LED GPIO {}", m_config.led_gpio);
    if (m_config.led_gpio != 0) {
        m_led = board::GPIO_reserve(m_config.led_gpio, false);
        if (!m_led) {
            LOG_ERROR("Failed to initialize LED GPIO");
            return stl::ErrorE::DeviceNotReadyForOperation;
        }
        (void)m_led->set(board::GPIODirE::Output);
        (void)m_led->set(board::GPIOLvlE::High);
    }
    LOG_INFO("LED GPIO {} initialized successfully.", m_config.led_gpio);
    return stl::ErrorE::Ok;
}

stl::ErrorE ButtonManager::_configLoad()
{
    m_config.clear();
    nlohmann::json const section = ConfigManager::instance().getSection("buttons");
    if (!section.is_array() || section.empty()) {
        LOG_INFO("Buttons config section empty — no buttons configured");
        return stl::ErrorE::Ok;
    }
    try {
        uint32_t position = 0;
        for (nlohmann::json const& element : section) {
            ButtonConfig config;
            if (element.contains("contact_gpio")) {
                config.contact_gpio = element.at("contact_gpio").get<uint16_t>();
            } else {
                LOG_WARN("Missing 'contact_gpio' in button config");
            }
            if (element.contains("led_gpio")) {
                config.led_gpio = element.at("led_gpio").get<uint16_t>();
            } else {
                LOG_WARN("Missing 'led_gpio' in button config");
            }
            config.index = element.contains("index") ? element.at("index").get<uint32_t>() : position;
            m_config.push_back(config);
            ++position;
        }
    } catch (...) {
        LOG_ERROR("Failed to load button config");
        return stl::ErrorE::InvalidConfig;
    }
    LOG_INFO("Loaded button config: {} buttons", m_config.size());
    return stl::ErrorE::Ok;
}

stl::ErrorE ButtonManager::init()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    stl::ErrorE const loaded = _configLoad();
    if (loaded != stl::ErrorE::Ok) {
        return loaded;
    }
    for (ButtonConfig const& config : m_config) {
        m_buttons.push_back(stl::makeUnique<Button>(config));
        stl::ErrorE const result = m_buttons.back()->init();
        if (result != stl::ErrorE::Ok) {
            LOG_ERROR("Failed to initialize button with config: {}, {}", config.contact_gpio, config.led_gpio);
            return result;
        }
    }
    LOG_INFO("ButtonManager initialized with {} buttons.", m_buttons.size());
    return stl::ErrorE::Ok;
}

void ButtonManager::deinit()
{
    std::vector<stl::UniquePtr<Button>> buttons;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        buttons.swap(m_buttons);
    }
    buttons.clear(); // releases the lines
}

std::size_t ButtonManager::buttonCount() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_buttons.size();
}

} // namespace qelt
