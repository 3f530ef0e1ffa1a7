#pragma once
// The ambient temperature and humidity sensor of the station board (SHTC3 on "/dev/i2c-0" at
// 0x70), polled every 5 s on its own worker. A station without the bus or the sensor runs
// normally: the reading then says so.

#include <cstdint>

#include "drivers/board/shtc3.h"
#include "stl/mutex.h"
#include "stl/runnable.h"

namespace qelt {

struct SHTC3Reading {
    bool present = false;        // the sensor answered initialisation in the latest cycle
    bool valid = false;          // the latest measurement succeeded
    float temperatureC = 0.0f;   // of the last success [°C]
    float humidityPercent = 0.0f; // of the last success [%RH]
    int64_t timestampMs = 0;     // of the last success [UTC ms]
};

class SHTC3Manager : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, SHTC3Manager*), SHTC3Manager*> {
public:
    static constexpr char kBusPath[] = "/dev/i2c-0";
    static constexpr unsigned char kAddress = 0x70;
    static constexpr int kPollSleeps = 25;     // one cycle waits 25 times ...
    static constexpr int kPollSleepMs = 200;   // ... 200 ms, in one sleep that a stop ends [ms]

    static SHTC3Manager& instance();
    ~SHTC3Manager() override;

    bool start();
    // Stops the worker, then puts the sensor to sleep and closes the bus.
    void stop();
    SHTC3Reading reading() const;

    static void worker(stl::RunnableBase::Params const* params, SHTC3Manager* self);

private:
    SHTC3Manager();
    // One poll cycle.
    void _poll();

    mutable stl::Mutex m_lock{stl::String("SHTC3Manager")};
    stl::driver::board::SHTC3 m_sensor;
    SHTC3Reading m_reading;
    bool m_busAbsentLogged = false; // worker only
};

} // namespace qelt
