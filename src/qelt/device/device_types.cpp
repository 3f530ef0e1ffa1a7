#include "qelt/device/device_types.h"

#include "log/logger.h"

namespace qelt {
namespace device {

uint32_t stringToPhaseCount(stl::String const& text)
{
    if (text.ciCompare("1-phase") == 0 || text.ciCompare("1_phase") == 0) {
        return 1;
    }
    if (text.ciCompare("3-phase") == 0 || text.ciCompare("3_phase") == 0) {
        return 3;
    }
    return 0;
}

char const* logLevelToStr(logging::LvlE level)
{
    static char const* const names[] = {"none",  "debug", "info",      "success", "warning",
                                        "fail",  "error", "exception", "extra",   "force"};
    int const index = static_cast<int>(level);
    if (index < 0 || index >= static_cast<int>(sizeof(names) / sizeof(names[0]))) {
        return "info";
    }
    return names[index];
}

} // namespace device
} // namespace qelt
