// Fuzz target of the sunset scheduler's reader of the sunrise/sunset service's answer: any body
// must be read or refused without a throw or crash, and the times of an accepted answer are
// clock times (hour 0 to 23, minute 0 to 59). The time reader alone gets the same bytes as text.
//
// Input: the answer's body (at most the scheduler's answer limit).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/logger.h"
#include "qelt/qelt_sunset_scheduler.h"
#include "qelt/sunset_answer.h"

namespace {

bool clockTime(int hour, int minute)
{
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > qelt::SunsetScheduler::kMaxAnswerBytes) {
        return 0;
    }
    std::string const body(reinterpret_cast<char const*>(data), size);
    qelt::SunsetAnswer answer;
    std::string error;
    qelt::SunsetAnswer::ResultE const result = qelt::SunsetAnswer::read(body, answer, error);
    if (result == qelt::SunsetAnswer::ResultE::Ok &&
        (!clockTime(answer.sunriseHour, answer.sunriseMinute) || !clockTime(answer.sunsetHour, answer.sunsetMinute))) {
        std::abort();
    }
    if (result == qelt::SunsetAnswer::ResultE::NotReadable && error.empty()) {
        std::abort();
    }
    int hour = -1;
    int minute = -1;
    if (qelt::SunsetAnswer::parseIsoTime(body.c_str(), hour, minute) && !clockTime(hour, minute)) {
        std::abort();
    }
    return 0;
}
