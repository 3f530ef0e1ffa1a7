// Fuzz target of the authorization-timer readers: the JSON of the HTTP and cloud handlers and a row of
// "auth_timers" as any file may hold it.
//
// Input: one mode byte, then the rest. Mode bit 0 clear: the rest is a JSON document (bit 1: with the
// id required). Bit 0 set: the rest is one row, its column values one per line in the table's order.
//
// Properties: a timer that reads writes JSON that reads back to the same JSON; a row's timer does too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/auth_timer.h"
#include "qelt/qelt_database.h"
#include "support/fuzz_support.h"

namespace {

qelt::fuzz::RowPlanter* g_planter = nullptr;

void roundTrip(qelt::AuthTimer const& timer)
{
    nlohmann::json const written = timer.serialize();
    qelt::AuthTimer again;
    if (again.deserialize(written, true) != stl::ErrorE::Ok) {
        std::abort();
    }
    qelt::fuzz::requireEqual(written, again.serialize(), "timer written and read back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::openStationDatabase();
    g_planter = new qelt::fuzz::RowPlanter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t const mode = data[0];
    if ((mode & 1) == 0) {
        nlohmann::json const document = nlohmann::json::parse(data + 1, data + size, nullptr, false);
        if (document.is_discarded()) {
            return 0;
        }
        qelt::AuthTimer timer;
        try {
            if (timer.deserialize(document, (mode & 2) != 0) != stl::ErrorE::Ok) {
                return 0;
            }
        } catch (nlohmann::json::exception const&) {
            return 0; // a required key of the wrong type: the handlers' error answer
        }
        timer.active(stl::time::DateTime());
        roundTrip(timer);
        return 0;
    }

    g_planter->replaceRow("auth_timers", qelt::fuzz::splitLines(data + 1, size - 1));
    std::vector<qelt::AuthTimer> timers;
    qelt::QELTDatabase::instance().getAuthTimerList(timers);
    for (qelt::AuthTimer const& timer : timers) {
        timer.active(stl::time::DateTime());
        roundTrip(timer);
    }
    return 0;
}
