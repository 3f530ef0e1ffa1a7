#include "qelt/modbus/modbus_token.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "stl/time.h"

namespace qelt::modbus {

stl::String generateModbusToken()
{
    static std::atomic<uint64_t> counter{0};
    uint64_t const count = counter.fetch_add(1);
    uint64_t const nowMs = static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
    char text[24];
    std::snprintf(text, sizeof(text), "modbus-%016" PRIx64, nowMs ^ count);
    return stl::String(text);
}

} // namespace qelt::modbus
