// The readers of the host's kernel texts and the cooling service's file: any text gives a result
// (idle within total, memory at most 100 %) and never reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/system/sys_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    uint64_t idle = 0;
    uint64_t total = 0;
    if (qelt::system::parseProcStat(text.substr(0, text.find('\n')), idle, total) && idle > total) {
        std::abort();
    }
    if (qelt::system::netCounter(text, "eth0", true) < -1 || qelt::system::netCounter(text, "eth0", false) < -1) {
        std::abort();
    }
    float const mem = qelt::system::memPct(text);
    if (!(mem <= 100.0f) || mem != mem) {
        std::abort();
    }
    (void)nlohmann::json::parse(text, nullptr, false);
    return 0;
}
