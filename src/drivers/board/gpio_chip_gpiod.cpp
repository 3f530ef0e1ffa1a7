// libgpiod 2 behind the GPIO chip interface.

#include <gpiod.h>

#include <atomic>
#include <cerrno>

#include "drivers/board/gpio_chip.h"
#include "log/logger.h"

namespace stl {
namespace driver {
namespace board {

// Deleters of the owning pointers to libgpiod's line objects.
struct GPIODLineSettingsDeleter {
    void operator()(gpiod_line_settings* settings) const { gpiod_line_settings_free(settings); }
};
struct GPIODLineConfigDeleter {
    void operator()(gpiod_line_config* config) const { gpiod_line_config_free(config); }
};

namespace {

// The libgpiod objects of one configuration step, freed together.
struct ConfigObjects {
    UniquePtr<gpiod_line_settings, GPIODLineSettingsDeleter> settings{gpiod_line_settings_new()};
    UniquePtr<gpiod_line_config, GPIODLineConfigDeleter> lineConfig{gpiod_line_config_new()};
    bool valid() const { return settings && lineConfig; }
};

gpiod_line_edge toGpiodEdge(GPIOEdgeE edge)
{
    switch (edge) {
    case GPIOEdgeE::Rising:
        return GPIOD_LINE_EDGE_RISING;
    case GPIOEdgeE::Falling:
        return GPIOD_LINE_EDGE_FALLING;
    case GPIOEdgeE::Both:
        return GPIOD_LINE_EDGE_BOTH;
    default:
        return GPIOD_LINE_EDGE_NONE;
    }
}

// Every setting of a reconfiguration, in the order the kernel expects them to be complete.
bool buildFullSettings(ConfigObjects& objects, uint16_t pin, GPIOLineSettings const& wanted)
{
    gpiod_line_settings* s = objects.settings.get();
    if (wanted.monotonicClock && gpiod_line_settings_set_event_clock(s, GPIOD_LINE_CLOCK_MONOTONIC) < 0) {
        LOG_ERROR("Failed to set event clock of GPIO {} Error: {}", pin, errno);
        return false;
    }
    bool const output = wanted.direction == GPIODirE::Output;
    if (gpiod_line_settings_set_direction(s, output ? GPIOD_LINE_DIRECTION_OUTPUT : GPIOD_LINE_DIRECTION_INPUT) < 0) {
        LOG_ERROR("Failed to set direction of GPIO {} Error: {}", pin, errno);
        return false;
    }
    if (output &&
        gpiod_line_settings_set_output_value(s, wanted.outputActive ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE) <
            0) {
        LOG_ERROR("Failed to set output value of GPIO {} Error: {}", pin, errno);
        return false;
    }
    gpiod_line_settings_set_active_low(s, wanted.activeLow);
    if (wanted.pushPull && gpiod_line_settings_set_drive(s, GPIOD_LINE_DRIVE_PUSH_PULL) < 0) {
        LOG_ERROR("Failed to set drive of GPIO {} Error: {}", pin, errno);
        return false;
    }
    if (!output) {
        if (wanted.pullUp && gpiod_line_settings_set_bias(s, GPIOD_LINE_BIAS_PULL_UP) < 0) {
            LOG_ERROR("Failed to set bias of GPIO {} Error: {}", pin, errno);
            return false;
        }
        if (wanted.edge != GPIOEdgeE::None) {
            if (gpiod_line_settings_set_edge_detection(s, toGpiodEdge(wanted.edge)) < 0) {
                LOG_ERROR("Failed to set edge detection of GPIO {} Error: {}", pin, errno);
                return false;
            }
            gpiod_line_settings_set_debounce_period_us(s, wanted.debounceUs);
        }
    }
    return true;
}

class GpiodLineRequest : public GPIOLineRequest {
public:
    GpiodLineRequest(gpiod_line_request* request, uint16_t pin) : m_request(request), m_pin(pin) {}
    ~GpiodLineRequest() override
    {
        if (m_events != nullptr) {
            gpiod_edge_event_buffer_free(m_events);
        }
        gpiod_line_request_release(m_request);
    }

    bool setValue(bool active) override
    {
        if (gpiod_line_request_set_value(m_request, m_pin, active ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE) <
            0) {
            LOG_ERROR("Failed to set value of GPIO {} Error: {}", m_pin, errno);
            return false;
        }
        return true;
    }

    bool reconfigure(GPIOLineSettings const& settings) override
    {
        ConfigObjects objects;
        if (!objects.valid()) {
            LOG_ERROR("Failed to reconfigure line of GPIO {} Error: {}", m_pin, errno);
            return false;
        }
        if (!buildFullSettings(objects, m_pin, settings)) {
            return false;
        }
        unsigned int const offset = m_pin;
        if (gpiod_line_config_add_line_settings(objects.lineConfig.get(), &offset, 1, objects.settings.get()) < 0) {
            LOG_ERROR("Failed to add line settings to config of GPIO {} Error: {}", m_pin, errno);
            return false;
        }
        if (gpiod_line_request_reconfigure_lines(m_request, objects.lineConfig.get()) < 0) {
            LOG_ERROR("Failed to reconfigure line of GPIO {} Error: {}", m_pin, errno);
            return false;
        }
        return true;
    }

    int waitEdgeEvents(int64_t timeoutNs) override { return gpiod_line_request_wait_edge_events(m_request, timeoutNs); }

    int readEdgeEvents(GPIOEdgeEvent* events, std::size_t capacity) override
    {
        if (m_events == nullptr || m_capacity < capacity) {
            if (m_events != nullptr) {
                gpiod_edge_event_buffer_free(m_events);
            }
            m_events = gpiod_edge_event_buffer_new(capacity);
            m_capacity = m_events != nullptr ? capacity : 0;
            if (m_events == nullptr) {
                return -1;
            }
        }
        int const count = gpiod_line_request_read_edge_events(m_request, m_events, capacity);
        for (int i = 0; i < count; ++i) {
            gpiod_edge_event* event = gpiod_edge_event_buffer_get_event(m_events, static_cast<unsigned long>(i));
            events[i].type = static_cast<int>(gpiod_edge_event_get_event_type(event));
            events[i].timestampNs = gpiod_edge_event_get_timestamp_ns(event);
        }
        return count;
    }

private:
    gpiod_line_request* m_request;
    uint16_t m_pin;
    gpiod_edge_event_buffer* m_events = nullptr;
    std::size_t m_capacity = 0;
};

class GpiodChip : public GPIOChip {
public:
    explicit GpiodChip(gpiod_chip* chip) : m_chip(chip) {}
    ~GpiodChip() override { gpiod_chip_close(m_chip); }

    uint32_t numLines() override
    {
        gpiod_chip_info* info = gpiod_chip_get_info(m_chip);
        if (info == nullptr) {
            return 0;
        }
        uint32_t const lines = static_cast<uint32_t>(gpiod_chip_info_get_num_lines(info));
        gpiod_chip_info_free(info);
        return lines;
    }

    UniquePtr<GPIOLineRequest> requestLine(uint16_t pin, GPIOLineSettings const& settings, char const* consumer) override
    {
        ConfigObjects objects;
        gpiod_request_config* requestConfig = gpiod_request_config_new();
        UniquePtr<GPIOLineRequest> result;
        if (!objects.valid() || requestConfig == nullptr) {
            LOG_ERROR("Failed to request GPIO {} Error: {}", pin, errno);
        } else {
            gpiod_request_config_set_consumer(requestConfig, consumer);
            unsigned int const offset = pin;
            bool const output = settings.direction == GPIODirE::Output;
            if (gpiod_line_settings_set_direction(objects.settings.get(),
                                                  output ? GPIOD_LINE_DIRECTION_OUTPUT : GPIOD_LINE_DIRECTION_INPUT) < 0) {
                LOG_ERROR("Failed to set direction of GPIO {} Error: {}", pin, errno);
            } else {
                gpiod_line_settings_set_active_low(objects.settings.get(), settings.activeLow);
                if (gpiod_line_config_add_line_settings(objects.lineConfig.get(), &offset, 1,
                                                        objects.settings.get()) < 0) {
                    LOG_ERROR("Failed to add line settings to config of GPIO {} Error: {}", pin, errno);
                } else {
                    gpiod_line_request* request =
                        gpiod_chip_request_lines(m_chip, requestConfig, objects.lineConfig.get());
                    if (request == nullptr) {
                        LOG_ERROR("Failed to request GPIO {} Error: {}", pin, errno);
                    } else {
                        result = UniquePtr<GPIOLineRequest>(makeUnique<GpiodLineRequest>(request, pin));
                    }
                }
            }
        }
        if (requestConfig != nullptr) {
            gpiod_request_config_free(requestConfig);
        }
        return result;
    }

private:
    gpiod_chip* m_chip;
};

class GpiodBackend : public GPIOChipBackend {
public:
    UniquePtr<GPIOChip> open(std::string const& path) override
    {
        gpiod_chip* chip = gpiod_chip_open(path.c_str());
        if (chip == nullptr) {
            return UniquePtr<GPIOChip>();
        }
        return UniquePtr<GPIOChip>(makeUnique<GpiodChip>(chip));
    }
};

std::atomic<GPIOChipBackend*> s_backend{nullptr};

} // namespace

GPIOChipBackend& gpiodBackend()
{
    static GpiodBackend backend;
    return backend;
}

void setGPIOChipBackend(GPIOChipBackend* backend)
{
    s_backend.store(backend);
}

GPIOChipBackend& gpioChipBackend()
{
    GPIOChipBackend* backend = s_backend.load();
    return backend != nullptr ? *backend : gpiodBackend();
}

} // namespace board
} // namespace driver
} // namespace stl
