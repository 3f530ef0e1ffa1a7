// Edits of the station from the operator's cloud service.
//
// The whole document is checked before anything is applied: a value of the wrong JSON type, or a
// timer time that is no minute of the day, refuses the document, so an edit is never left half
// applied.

#include "log/logger.h"
#include "qelt/auth_timer.h"
#include "qelt/cp/manufacturer/morvalex/board_settings_json.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "record_json.h"
#include "stl/error.h"

namespace qelt {

namespace {

using nlohmann::json;
using device::record_json::find;

constexpr uint64_t kActionDelete = 2;

// A JSON integer that is not negative, whether the parser stored it signed or unsigned, or a whole
// number of 32 bits written as a float (90.0): tools and scripts write whole numbers so.
bool nonNegativeInteger(json const& value, uint64_t& out)
{
    if (value.is_number_unsigned()) {
        out = value.get<uint64_t>();
        return true;
    }
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(value.get<int64_t>());
        return true;
    }
    uint32_t whole = 0;
    if (value.is_number_float() && cp::board_settings::wholeUnsigned32(value, whole)) {
        out = whole;
        return true;
    }
    return false;
}

constexpr int64_t kMinutesPerDay = 1440;

// Minutes of a timer: any integer, or a whole number of 32 bits written as a float.
bool timerMinutes(json const& value, int64_t& minutes)
{
    if (value.is_number_unsigned()) {
        minutes = static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
        return true;
    }
    if (value.is_number_integer()) {
        minutes = value.get<int64_t>();
        return true;
    }
    uint64_t whole = 0;
    if (value.is_number_float() && nonNegativeInteger(value, whole)) {
        minutes = static_cast<int64_t>(whole);
        return true;
    }
    return false;
}

// Why a timer section is refused before anything of the document is applied.
enum class TimerSectionE { Valid, WrongType, NotAMinuteOfTheDay };

// An array to the readers: null and an empty object count as empty.
bool arrayLike(json const& value)
{
    return value.is_array() || value.is_null() || (value.is_object() && value.empty());
}

// The "log_level_max" of "config"."log", when there is one; false for a value of the wrong type.
bool readLogLevel(json const& config, bool& present, logging::LvlE& level)
{
    present = false;
    json const* log = config.is_object() ? find(config, "log") : nullptr;
    json const* value = log != nullptr && log->is_object() ? find(*log, "log_level_max") : nullptr;
    if (value == nullptr) {
        return true;
    }
    uint64_t number = 0;
    if (value->is_string()) {
        level = logging::strToLvl(value->get<std::string>());
    } else if (nonNegativeInteger(*value, number) && number <= static_cast<uint64_t>(logging::LvlE::Force)) {
        level = static_cast<logging::LvlE>(number);
    } else {
        return false; // not a level of the scale 0 None .. 9 Force
    }
    present = true;
    return true;
}

// Every value of the timer section has the type its reading needs, and every start and stop is a
// minute of the day (0 to 1439), as the cloud's timer commands demand: a minute outside the day
// would otherwise be wrapped into it (-1 would become 23:59).
TimerSectionE timerSectionCheck(json const& section)
{
    if (!arrayLike(section)) {
        return TimerSectionE::WrongType;
    }
    if (!section.is_array()) {
        return TimerSectionE::Valid;
    }
    TimerSectionE verdict = TimerSectionE::Valid;
    for (json const& edit : section) {
        if (!edit.is_object()) {
            continue; // no id: skipped with a warning
        }
        json const* action = find(edit, "action");
        uint64_t actionValue = 0;
        if (action != nullptr && !nonNegativeInteger(*action, actionValue)) {
            return TimerSectionE::WrongType;
        }
        json const* config = find(edit, "config");
        if (config == nullptr || !config->is_object()) {
            continue; // a deletion, or skipped with a warning
        }
        json const* enable = find(*config, "enable");
        if (enable != nullptr && !enable->is_boolean()) {
            return TimerSectionE::WrongType;
        }
        for (char const* key : {"start_time_min", "stop_time_min"}) {
            json const* minutes = find(*config, key);
            int64_t value = 0;
            if (minutes == nullptr) {
                continue;
            }
            if (!timerMinutes(*minutes, value)) {
                return TimerSectionE::WrongType;
            }
            if (value < 0 || value >= kMinutesPerDay) {
                verdict = TimerSectionE::NotAMinuteOfTheDay; // a wrong type later still names the type
            }
        }
        json const* days = find(*config, "day_of_week");
        if (days != nullptr) {
            if (!arrayLike(*days)) {
                return TimerSectionE::WrongType;
            }
            for (json const& day : *days) {
                uint32_t value = 0;
                if (!authTimerDayFromJson(day, value)) {
                    return TimerSectionE::WrongType;
                }
            }
        }
    }
    return verdict;
}

// "main_circuit_breaker_current_max_a" / "main_circuit_breaker_current_max" / "input_phase_count"
// at the top of "config" or inside its "electrical_parameters".
void gridMeterKeys(json const& config, bool& breaker, bool& phases)
{
    breaker = false;
    phases = false;
    json const* electrical = find(config, "electrical_parameters");
    for (json const* object : {&config, electrical}) {
        if (object == nullptr || !object->is_object()) {
            continue;
        }
        breaker = breaker || find(*object, "main_circuit_breaker_current_max_a") != nullptr ||
                  find(*object, "main_circuit_breaker_current_max") != nullptr;
        phases = phases || find(*object, "input_phase_count") != nullptr;
    }
}

stl::ErrorE writeThroughToGridMeter(DeviceConfig const& settings, bool breaker, bool phases)
{
    EnergymeterManager& meters = EnergymeterManager::instance();
    std::vector<EnergymeterSet> list;
    bool hasGridMeter = false;
    for (EnergymeterGet const& meter : meters.get()) {
        EnergymeterSet set;
        static_cast<EnergymeterConfig&>(set) = meter;
        if (set.usage.get() == stl::driver::energymeter::UsageE::EnetMonitor) {
            hasGridMeter = true;
            if (breaker) {
                set.circuit_breaker_current_max_a.set(settings.main_circuit_breaker_current_max.get());
            }
            if (phases) {
                set.phase_count.set(settings.input_phase_count.get());
            }
        }
        list.push_back(std::move(set));
    }
    if (!hasGridMeter) {
        return stl::ErrorE::Ok;
    }
    stl::ErrorE result = meters.set(list);
    if (result == stl::ErrorE::Ok) {
        result = meters.configSave();
    }
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Failed to write legacy breaker/phase edit through to main energymeter node: {}",
                 stlErrorToString(result));
    }
    return result;
}

stl::ErrorE applyTimerEdit(json const& edit, size_t index)
{
    LOG_INFO("Auth timer object {}", index);
    json const* idValue = edit.is_object() ? find(edit, "internal_id") : nullptr;
    if (idValue == nullptr) {
        LOG_WARN("Internal ID not found in timer object {}", index);
        return stl::ErrorE::Ok;
    }
    cp::InternalId id;
    if (idValue->is_string()) {
        stl::Optional<cp::InternalId> const parsed =
            cp::InternalId::fromString(stl::String(idValue->get<std::string>().c_str()));
        if (parsed.hasValue()) {
            id = parsed.value();
        }
    } else {
        uint64_t number = 0;
        if (nonNegativeInteger(*idValue, number)) {
            id = cp::InternalId(static_cast<uint32_t>(number)); // the low 32 bits
        }
    }

    AuthTimer timer;
    bool found = false;
    for (AuthTimer const& candidate : AuthTimerManager::timerListCopy()) {
        if (candidate.internal_id.get() == id) {
            timer = candidate;
            found = true;
            break;
        }
    }
    if (!found) {
        // an id no timer has is not registered: a stream of such edits must not fill the registry
        LOG_WARN("Auth timer not found {}", id);
        return stl::ErrorE::Ok;
    }
    cp::InternalId::reserve(id);
    LOG_INFO("Auth timer found {}", id);
    json const* actionValue = find(edit, "action");
    uint64_t action = 1;
    if (actionValue != nullptr) {
        (void)nonNegativeInteger(*actionValue, action); // checked before anything was applied
    }
    LOG_INFO("Auth timer action {}", action);

    if (action == kActionDelete) {
        LOG_INFO("Deleting auth timer {}", id);
        stl::ErrorE const result = AuthTimerManager::deleteAuthTimer(id);
        if (result != stl::ErrorE::Ok) {
            LOG_ERROR("Failed to delete auth timer {}", id);
        }
        return result;
    }

    json const* config = find(edit, "config");
    if (config == nullptr || !config->is_object()) {
        LOG_WARN("Timer {} missing config object", id);
        return stl::ErrorE::Ok;
    }
    if (json const* enable = find(*config, "enable")) {
        LOG_INFO("Setting auth timer enable {}", enable->get<bool>());
        timer.enable.set(enable->get<bool>());
    }
    if (json const* start = find(*config, "start_time_min")) {
        int64_t minutes = 0;
        (void)timerMinutes(*start, minutes); // checked before anything was applied
        LOG_INFO("Setting auth timer start time {} = {}", id, minutes);
        timer.start_time = stl::time::Mins(minutes);
        timer.schedule_changed = true;
    }
    if (json const* stop = find(*config, "stop_time_min")) {
        int64_t minutes = 0;
        (void)timerMinutes(*stop, minutes); // checked before anything was applied
        LOG_INFO("Setting auth timer stop time {} = {}", id, minutes);
        timer.stop_time = stl::time::Mins(minutes);
        timer.schedule_changed = true;
    }
    if (json const* days = find(*config, "day_of_week")) {
        LOG_INFO("Setting auth timer day of week {}", id);
        LOG_INFO("Day of week size {}", days->size());
        std::vector<uint32_t> list;
        size_t i = 0;
        for (json const& day : *days) {
            uint32_t value = 0;
            (void)authTimerDayFromJson(day, value); // checked before anything was applied
            LOG_INFO("Day of week value {}: {}", i++, value);
            list.push_back(value);
        }
        timer.day_of_week = std::move(list);
        timer.schedule_changed = true;
    }
    json const* name = find(*config, "name");
    if (name != nullptr && name->is_string()) {
        LOG_INFO("Setting auth timer name {}", name->get<std::string>());
        timer.name.set(stl::String(name->get<std::string>().c_str()));
    }
    LOG_INFO("Auth timer {} enable: {}", id, timer.enable.get());
    LOG_INFO("Auth timer {} start time: {}", id, timer.start_time.value());
    LOG_INFO("Auth timer {} stop time: {}", id, timer.stop_time.value());
    LOG_INFO("Auth timer {} day of week count: {}", id, timer.day_of_week.size());
    stl::ErrorE const result = AuthTimerManager::editAuthTimer(timer);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("Auth timer edited {}", id);
    } else {
        LOG_ERROR("Failed to edit auth timer {}", id);
    }
    return result;
}

} // namespace

stl::ErrorE DeviceManager::applyDataJSON(nlohmann::json const& document)
{
    json const* config = document.is_object() ? find(document, "config") : nullptr;
    json const* timers = document.is_object() ? find(document, "timer") : nullptr;

    bool levelPresent = false;
    logging::LvlE level = logging::LvlE::Info;
    if (config != nullptr && !readLogLevel(*config, levelPresent, level)) {
        LOG_WARN("Server edit refused: \"log_level_max\" is not a level");
        return stl::ErrorE::ParserError;
    }
    TimerSectionE const timerCheck = timers != nullptr ? timerSectionCheck(*timers) : TimerSectionE::Valid;
    if (timerCheck == TimerSectionE::WrongType) {
        LOG_WARN("Server edit refused: a timer value has the wrong type");
        return stl::ErrorE::ParserError;
    }
    if (timerCheck == TimerSectionE::NotAMinuteOfTheDay) {
        LOG_WARN("Server edit refused: a timer time is not a minute of the day");
        return stl::ErrorE::InvalidArgument;
    }

    stl::ErrorE result = stl::ErrorE::Ok;
    if (config != nullptr) {
        DeviceSet change;
        change.config = deviceGet().config;
        stl::ErrorE const read = change.config.deserialize(*config, false);
        if (read != stl::ErrorE::Ok) {
            LOG_WARN("Server edit refused: the settings could not be read ({})", stlErrorToString(read));
            return read;
        }
        if (levelPresent) {
            LOG_WARN("Log level max set to: {}", device::logLevelToStr(level));
            logging::log.store(level);
            logging::setLevel(level);
        }
        result = deviceSet(change, true);
        if (result != stl::ErrorE::Ok) {
            return result; // rolled back: the meters are not touched either
        }
        bool breaker = false;
        bool phases = false;
        gridMeterKeys(*config, breaker, phases);
        if (breaker || phases) {
            result = writeThroughToGridMeter(deviceGet().config, breaker, phases);
        }
    }

    if (timers != nullptr) {
        LOG_INFO("Auth timer section found");
        for (size_t i = 0; i < timers->size(); ++i) {
            json const& edit = timers->is_array() ? (*timers)[i] : json();
            stl::ErrorE const timerResult = applyTimerEdit(edit, i);
            if (result == stl::ErrorE::Ok) {
                result = timerResult;
            }
        }
    }
    return result;
}

} // namespace qelt
