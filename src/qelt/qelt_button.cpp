#include "qelt/qelt_button.h"

#include "log/logger.h"
#include "qelt/button_event.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/thread.h"

namespace qelt {

namespace board = stl::driver::board;

namespace {

constexpr int64_t kNullCallbackPauseMs = 3000; // [ms]

} // namespace

stl::ErrorE Button::init()
{
    if (m_config.contact_gpio != 0) {
        LOG_INFO("Initializing button on GPIO {}", m_config.contact_gpio);
        // The contacts close to ground: always active-low, whatever the record says.
        m_contact = board::GPIO_reserve(m_config.contact_gpio, true);
        if (!m_contact) {
            LOG_ERROR("Could not reserve GPIO {}", m_config.contact_gpio);
            return stl::ErrorE::DeviceNotReadyForOperation;
        }
        LOG_INFO("Contact GPIO {} initialized successfully.", m_config.contact_gpio);
        LOG_INFO("Setting contact GPIO {} to input mode.", m_config.contact_gpio);
        (void)m_contact->set(board::GPIODirE::Input);
        LOG_INFO("Contact GPIO {} set to input mode.", m_config.contact_gpio);
        (void)m_contact->watch(board::GPIOEdgeE::Both, &Button::callback, this);
        LOG_INFO("Contact GPIO {} watching for changes.", m_config.contact_gpio);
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

void Button::deinit()
{
    if (m_contact) {
        (void)m_contact->unwatch();
        m_contact.reset();
    }
    m_led.reset();
}

void Button::setLedState(board::GPIOLvlE level)
{
    if (!m_led) {
        LOG_ERROR("LED GPIO is not initialized!");
        return;
    }
    LOG_DEBUG("Setting LED GPIO {} to level: {}", m_config.led_gpio, static_cast<uint32_t>(level));
    (void)m_led->set(level);
}

void Button::emitEvent(bool pressed)
{
    if (pressed) {
        LOG_INFO("Button pressed on GPIO {} (active_low={})", m_config.contact_gpio, m_config.active_low);
    } else {
        LOG_INFO("Button released on GPIO {} (active_low={})", m_config.contact_gpio, m_config.active_low);
        LOG_INFO("Emitting button event: {} GPIO {} custom id: {}", ButtonEvent::kEventId, m_config.contact_gpio,
                 m_config.index);
    }
    (void)ws::QELTWebsocketService::instance().emit(
        stl::makeUnique<ButtonEvent>(m_config.contact_gpio, pressed, m_config.index));
}

void Button::simulatePress()
{
    LOG_INFO("Simulating button press on GPIO {} index {}", m_config.contact_gpio, m_config.index);
    emitEvent(true);
}

void Button::simulateRelease()
{
    LOG_INFO("Simulating button release on GPIO {} index {}", m_config.contact_gpio, m_config.index);
    emitEvent(false);
}

void Button::callback(void* context, board::GPIOLvlE level)
{
    auto* const button = static_cast<Button*>(context);
    if (button == nullptr) {
        LOG_ERROR("Button callback received null pointer!");
        stl::thread::sleepFor(kNullCallbackPauseMs);
        return;
    }
    stl::time::TimeValue const now = stl::time::getUpTime();
    if (button->m_edgeAccepted && stl::time::Millis(now - button->m_lastEdge).value() < kDebounceMs) {
        return; // bounce
    }
    button->m_lastEdge = now;
    button->m_edgeAccepted = true;
    button->emitEvent(level == board::GPIOLvlE::High);
}

} // namespace qelt
