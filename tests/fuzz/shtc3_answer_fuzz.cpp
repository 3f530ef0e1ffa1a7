// Answers of an SHTC3 sensor: any six bytes decode to an error or to values within the sensor's
// range (-45 to 130 degC, 0 to 100 %RH).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drivers/board/shtc3.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    if (size < 6) {
        return 0;
    }
    using stl::driver::board::SHTC3;
    if (SHTC3::crc8(data, 2) != data[2] || SHTC3::crc8(data + 3, 2) != data[5]) {
        return 0;
    }
    float const t = SHTC3::temperatureFromRaw(static_cast<uint16_t>((data[0] << 8) | data[1]));
    float const h = SHTC3::humidityFromRaw(static_cast<uint16_t>((data[3] << 8) | data[4]));
    if (t < -45.0f || t > 130.0f || h < 0.0f || h > 100.0f) {
        std::abort();
    }
    return 0;
}
