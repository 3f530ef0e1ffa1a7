// Fuzz target of the cloud's edit documents applied to a booted station with one timer.
//
// Input: a JSON document; the text "TIMER" stands for the timer's id, so edits reach a real timer.
//
// Properties: no exception leaves; a refused document (ParserError) changes neither the station
// settings nor the timer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/auth_timer.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "support/fuzz_support.h"

namespace {

qelt::cp::InternalId g_timer;

nlohmann::json timerJson()
{
    for (qelt::AuthTimer const& t : qelt::AuthTimerManager::timerListCopy()) {
        if (t.internal_id.get() == g_timer) {
            return t.serialize();
        }
    }
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::bootStation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    if (timerJson().is_null()) {
        qelt::AuthTimer timer;
        timer.day_of_week = {1};
        if (qelt::AuthTimerManager::addAuthTimer(timer, g_timer) != stl::ErrorE::Ok) {
            std::abort();
        }
    }
    std::string text(reinterpret_cast<char const*>(data), size);
    for (size_t at = text.find("TIMER"); at != std::string::npos; at = text.find("TIMER", at)) {
        text.replace(at, 5, std::to_string(g_timer.value()));
    }
    nlohmann::json const document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    qelt::DeviceManager& dm = qelt::DeviceManager::instance();
    nlohmann::json const settingsBefore = dm.deviceGet().config.serialize();
    nlohmann::json const timerBefore = timerJson();
    uint64_t const versionBefore = dm.syncVersion();
    stl::ErrorE const result = dm.applyDataJSON(document);
    if (result == stl::ErrorE::ParserError) {
        qelt::fuzz::requireEqual(settingsBefore, dm.deviceGet().config.serialize(), "settings after a refused edit");
        qelt::fuzz::requireEqual(timerBefore, timerJson(), "timer after a refused edit");
        if (dm.syncVersion() != versionBefore) {
            std::abort();
        }
    }
    return 0;
}
