#include "qelt/qelt_button_manager.h"

#include <cstdint>
#include <exception>

#include "log/logger.h"
#include "qelt/button_led_command.h"
#include "qelt/config_manager.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "qelt/ws/websocket_message_event.h"

namespace qelt {

namespace board = stl::driver::board;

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

stl::ErrorE ButtonManager::_configSave() const
{
    nlohmann::json buttons = nlohmann::json::array();
    for (ButtonConfig const& config : m_config) {
        buttons.push_back({{"contact_gpio", config.contact_gpio}, {"led_gpio", config.led_gpio}, {"index", config.index}});
    }
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        ConfigManager::SectionEdit section = ConfigManager::instance().editArray("buttons");
        *section = std::move(buttons);
        result = section.saveIfDirty();
    }
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to save button config");
        return result;
    }
    LOG_INFO("Saved button config: {} buttons", m_config.size());
    return stl::ErrorE::Ok;
}

stl::ErrorE ButtonManager::_createButtons()
{
    for (ButtonConfig const& config : m_config) {
        m_buttons.emplace_back(config);
        stl::ErrorE const result = m_buttons.back().init();
        if (result != stl::ErrorE::Ok) {
            LOG_ERROR("Failed to initialize button with config: {}, {}", config.contact_gpio, config.led_gpio);
            return result;
        }
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE ButtonManager::init()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    stl::ErrorE const loaded = _configLoad();
    if (loaded != stl::ErrorE::Ok) {
        return loaded;
    }
    stl::ErrorE const created = _createButtons();
    if (created != stl::ErrorE::Ok) {
        return created;
    }
    m_receiver.setArrivalWakeup(&m_workerWakeup);
    ws::QELTWebsocketService::instance().subscribe(m_receiver);
    if (!m_worker.joinable()) {
        m_workerStop.store(false);
        m_worker = stl::Thread(&ButtonManager::eventWorker, static_cast<void*>(this));
    }
    LOG_INFO("ButtonManager initialized with {} buttons.", m_buttons.size());
    return stl::ErrorE::Ok;
}

void ButtonManager::deinit()
{
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        // Each button joins its watch worker; the callbacks never wait for this lock.
        m_buttons.clear();
    }
    // The worker may be waiting for the lock in setLedState: joined only once it is released.
    m_workerStop.store(true);
    m_workerWakeup.notify();
    if (m_worker.joinable()) {
        m_worker.join();
    }
}

stl::ErrorE ButtonManager::reconfigure(std::vector<ButtonConfig> const& configs)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_buttons.clear();
    m_config = configs;
    stl::ErrorE const created = _createButtons();
    if (created != stl::ErrorE::Ok) {
        return created;
    }
    LOG_INFO("ButtonManager reconfigured with {} buttons.", m_buttons.size());
    return _configSave();
}

stl::ErrorE ButtonManager::reconfigureOrKeep(std::vector<ButtonConfig> const& configs)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    std::vector<ButtonConfig> const previous = m_config;
    m_buttons.clear();
    m_config = configs;
    stl::ErrorE const created = _createButtons();
    if (created != stl::ErrorE::Ok) {
        // Every line of the new list is released before the previous buttons ask for theirs.
        m_buttons.clear();
        m_config = previous;
        stl::ErrorE const restored = _createButtons();
        if (restored != stl::ErrorE::Ok) {
            LOG_ERROR("Previous buttons could not be set up again: {}", stlErrorToString(restored));
        } else {
            LOG_INFO("Button change refused, the previous {} buttons stay.", m_buttons.size());
        }
        return created;
    }
    LOG_INFO("ButtonManager reconfigured with {} buttons.", m_buttons.size());
    return _configSave();
}

std::vector<ButtonConfig> ButtonManager::configList() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_config;
}

stl::ErrorE ButtonManager::setLedState(unsigned int index, board::GPIOLvlE level)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_buttons.empty()) {
        LOG_WARN("No buttons initialized!");
        return stl::ErrorE::InvalidConfig;
    }
    for (Button& button : m_buttons) {
        if (button.config().index == index) {
            button.setLedState(level);
            return stl::ErrorE::Ok;
        }
    }
    return stl::ErrorE::NotFound;
}

stl::ErrorE ButtonManager::simulateButton(unsigned int index, bool pressed)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (Button& button : m_buttons) {
        if (button.config().index == index) {
            if (pressed) {
                button.simulatePress();
            } else {
                button.simulateRelease();
            }
            return stl::ErrorE::Ok;
        }
    }
    return stl::ErrorE::NotFound;
}

std::size_t ButtonManager::buttonCount() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_buttons.size();
}

void ButtonManager::_handleMessage(nlohmann::json const& message)
{
    std::vector<ButtonLedCommand::Element> elements;
    if (!ButtonLedCommand::read(message, elements)) {
        return;
    }
    for (ButtonLedCommand::Element const& element : elements) {
        stl::ErrorE const result = setLedState(element.index, static_cast<board::GPIOLvlE>(element.level));
        if (result == stl::ErrorE::Ok) {
            LOG_INFO("LED state set successfully for custom ID: {}, level: {}", element.index, element.level);
        } else {
            LOG_ERROR("Failed to set LED state for custom ID: {}, level: {}, error: {}", element.index, element.level,
                      static_cast<int>(result));
        }
    }
}

void ButtonManager::eventWorker(void* argument)
{
    auto* const self = static_cast<ButtonManager*>(argument);
    LOG_INFO("ButtonManager event worker started.");
    while (!self->m_workerStop.load()) {
        // Every waiting message each time: one client's burst must not pile up behind a slow pace.
        while (!self->m_workerStop.load()) {
            stl::Optional<stl::UniquePtr<stl::event::EventBase>> event = self->m_receiver.receive();
            if (!event.hasValue()) {
                break;
            }
            if (*event) {
                self->_handleEvent(**event);
            }
        }
        if (!self->m_workerStop.load()) {
            self->m_workerWakeup.wait();
        }
    }
}

void ButtonManager::_handleEvent(stl::event::EventBase const& received)
{
    LOG_DEBUG("Received event with ID: {}", received.eventId());
    if (received.eventId() != ws::WebsocketMessageEvent::kEventId) {
        LOG_WARN("Received event with unknown ID: {}", received.eventId());
        return;
    }
    try {
        _handleMessage(static_cast<ws::WebsocketMessageEvent const&>(received).getJSON());
    } catch (std::exception const& e) {
        LOG_WARN("LED command refused: {}", e.what());
    } catch (...) {
        LOG_WARN("LED command refused");
    }
}

} // namespace qelt
