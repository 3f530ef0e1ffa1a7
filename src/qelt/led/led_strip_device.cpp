// One configured LED strip of the manager and its driver.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "drivers/board/gpio.h"
#include "log/logger.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/host_path.h"

namespace qelt {

namespace {

bool sharesLine(LEDStripDeviceConfig const& a, LEDStripDeviceConfig const& b)
{
    uint16_t const aData = a.gpioData.get();
    uint16_t const aClk = a.gpioClk.get();
    uint16_t const bData = b.gpioData.get();
    uint16_t const bClk = b.gpioClk.get();
    return aData == bData || aClk == bClk || aData == bClk || aClk == bData;
}

// A machine without a GPIO chip (a development machine, a board built without LEDs) cannot drive
// a strip: that is how it is built, not a fault, so it is a warning and not the driver's errors.
bool gpioChipMissing()
{
    namespace board = stl::driver::board;
    errno = 0;
    auto chip = board::gpioChipBackend().open(stl::filesystem::hostPath(std::string(board::chipName)));
    return !chip && errno == ENOENT;
}

} // namespace

stl::ErrorE LEDStripManager::LEDStripDevice::set(LEDStripDeviceConfig const& config)
{
    if (m_driver && sharesLine(m_config, config)) {
        m_driver.reset(); // its lines must be free for the new driver
    }
    m_config = config;
    if (config.hardware.get() != LEDHardwareE::SK9822) {
        return stl::ErrorE::UnsupportedDevice;
    }
    bool const activeLow = config.gpioActiveLow.get();
    LOG_INFO("Using {} hw for LED strip (active_low={}).", ledHardwareToString(config.hardware.get()), activeLow);
    if (gpioChipMissing()) {
        LOG_WARN("LED strip not driven: no GPIO chip {} on this machine", stl::driver::board::chipName);
        return stl::ErrorE::DeviceNotAvailable;
    }
    auto driver = stl::makeUnique<stl::driver::led::SK9822>(config.ledCount.get(), config.gpioData.get(),
                                                            config.gpioClk.get(), activeLow);
    driver->setGlobalBrightness(1.0f);
    stl::ErrorE const result = driver->configureHardware();
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("LED strip configureHardware failed (code={}); dropping the half-built device so apply() never "
                  "dereferences its null GPIO members.",
                  static_cast<uint32_t>(result));
        return result;
    }
    m_driver = std::move(driver);
    return stl::ErrorE::Ok;
}

stl::ErrorE LEDStripManager::LEDStripDevice::apply(stl::color::RGBA const* leds, unsigned long count, bool reverse)
{
    if (!m_driver) {
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    return m_driver->apply(leds, count, reverse);
}

void LEDStripManager::LEDStripDevice::brightness(unsigned int percent)
{
    if (m_driver) {
        m_driver->setGlobalBrightness(static_cast<float>(std::min(percent, 100u)) / 100.0f);
    }
}

char const* LEDStripManager::ledHardwareToString(LEDHardwareE hardware)
{
    return hardware == LEDHardwareE::SK9822 ? "sk9822" : "unknown";
}

LEDHardwareE LEDStripManager::ledHardwareFromString(char const* text)
{
    return text != nullptr && strcasecmp(text, "sk9822") == 0 ? LEDHardwareE::SK9822 : LEDHardwareE::Unknown;
}

} // namespace qelt
