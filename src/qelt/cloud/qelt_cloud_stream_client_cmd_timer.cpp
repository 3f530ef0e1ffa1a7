// Authorization timer commands of the cloud: weekly windows in which a waiting vehicle is
// authorized without a card. The timer manager stores them, stamps their sync versions and keeps
// its list; these handlers only build or change the record.
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "qelt/auth_timer.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/http/http_request.h"
#include "qelt/qelt_auth_timers_manager.h"

namespace qelt {

namespace {

using nlohmann::json;

// "custom_name" when it holds text, else "name" when that does; false when neither does.
bool readName(json const& object, stl::String& name)
{
    for (char const* key : {"custom_name", "name"}) {
        auto const it = object.find(key);
        if (it != object.end() && it->is_string()) {
            std::string const& s = it->get_ref<std::string const&>();
            name = stl::String(s.c_str(), s.size());
            return true;
        }
    }
    return false;
}

constexpr double kMinutesPerDay = 1440.0;

// A minute of the day, 0 to 1439 (a fraction is cut off); false for any other number. A value that
// is not a number throws the JSON library's type error, which refuses the whole command before
// anything is stored.
bool minuteOfDay(json const& value, stl::time::TimeValue& out)
{
    double const minutes = value.get<double>();
    if (!(minutes >= 0.0 && minutes < kMinutesPerDay)) {
        return false;
    }
    out = stl::time::Mins(static_cast<int64_t>(minutes));
    return true;
}

// The same answer as for a value of the wrong type: the command is refused, nothing changes.
void invalidArguments(CloudStreamComAdapter& reply, char const* command)
{
    LOG_WARN("Command {}: a time is not a minute of the day", command);
    reply._sendErrorResponse(std::string("Invalid arguments for ") + command, stl::ErrorE::InvalidArgument);
}

std::vector<uint32_t> daysOf(json const& value)
{
    if (!value.is_array()) {
        (void)value.get<std::vector<uint32_t>>(); // the type error of a day list that is no array
    }
    std::vector<uint32_t> days;
    for (json const& day : value) {
        days.push_back(day.get<uint32_t>());
    }
    return days;
}

void failed(CloudStreamComAdapter& reply, char const* text, stl::ErrorE result)
{
    reply._sendResponse(json{{"error", text}, {"status", errorToStatusString(result)}}, stl::ErrorE::RequestDenied);
}

} // namespace

void CloudStreamClient::processDevChrgTmrAddCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing timer_add:\n{}", cloud_command::maskedDump(request));
    char const* const command = "timer_add";
    json const* const args = cloud_command::args(reply, request, command);
    if (args == nullptr) {
        LOG_WARN("Timer add command does not contain args");
        return;
    }
    json const* values[3] = {};
    char const* const keys[3] = {"start_time_min", "stop_time_min", "day_of_week"};
    for (int i = 0; i < 3; ++i) {
        values[i] = cloud_command::required(reply, *args, command, keys[i]);
        if (values[i] == nullptr) {
            LOG_WARN("Timer add command does not contain {}", keys[i]);
            return;
        }
    }
    AuthTimer timer;
    bool const inRange = minuteOfDay(*values[0], timer.start_time) && minuteOfDay(*values[1], timer.stop_time);
    timer.day_of_week = daysOf(*values[2]);
    if (!inRange) {
        invalidArguments(reply, command);
        return;
    }
    stl::String name;
    readName(*args, name);
    timer.name.set(name);
    timer.enable.set(true);
    timer.schedule_changed = true;

    cp::InternalId newId;
    stl::ErrorE const result = AuthTimerManager::addAuthTimer(timer, newId);
    if (result != stl::ErrorE::Ok) {
        failed(reply, "Failed to add timer", result);
        return;
    }
    reply._sendResponse(json{{"data", {{"internal_id", newId.value()}}}}, stl::ErrorE::Ok);
}

void CloudStreamClient::processDevChrgTmrEditCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing timer_edit:\n{}", cloud_command::maskedDump(request));
    char const* const command = "timer_edit";
    json const* const args = cloud_command::args(reply, request, command);
    if (args == nullptr) {
        LOG_WARN("Timer edit command does not contain args");
        return;
    }
    json const* const idValue = cloud_command::required(reply, *args, command, "internal_id");
    if (idValue == nullptr) {
        LOG_WARN("Timer edit command does not contain internal_id");
        return;
    }
    uint32_t id = 0;
    if (!cloud_command::internalId(reply, *idValue, id)) {
        return;
    }
    AuthTimer timer;
    bool found = false;
    for (AuthTimer const& entry : AuthTimerManager::timerListCopy()) {
        if (entry.internal_id.get() == cp::InternalId(id)) {
            timer = entry;
            found = true;
            break;
        }
    }
    if (!found) {
        reply._sendResponse(json{{"error", "Timer not found"}}, stl::ErrorE::NotFound);
        return;
    }
    json const* const config = cloud_command::optional(*args, "config");
    if (config == nullptr || !config->is_object()) {
        reply._sendErrorResponse("Missing parameter timer_edit/args.config", stl::ErrorE::MissingArgument);
        return;
    }
    stl::String name;
    if (readName(*config, name)) {
        timer.name.set(name);
    }
    if (auto const it = config->find("enable"); it != config->end() && it->is_boolean()) {
        timer.enable.set(it->get<bool>());
    }
    for (auto [key, field] : {std::pair{"start_time_min", &timer.start_time}, std::pair{"stop_time_min", &timer.stop_time}}) {
        if (auto const it = config->find(key); it != config->end()) {
            if (!minuteOfDay(*it, *field)) {
                invalidArguments(reply, command);
                return;
            }
            timer.schedule_changed = true;
        }
    }
    if (auto const it = config->find("day_of_week"); it != config->end() && it->is_array()) {
        timer.day_of_week = daysOf(*it);
        timer.schedule_changed = true;
    }
    stl::ErrorE const result = AuthTimerManager::editAuthTimer(timer);
    if (result != stl::ErrorE::Ok) {
        failed(reply, "Failed to edit timer", result);
        return;
    }
    reply._sendResponse(json(nullptr), stl::ErrorE::Ok);
}

void CloudStreamClient::processDevChrgTmrRemCommand(CloudStreamComAdapter& reply, nlohmann::json const& request)
{
    LOG_DEBUG("Processing timer_delete:\n{}", cloud_command::maskedDump(request));
    char const* const command = "timer_delete";
    json const* const args = cloud_command::args(reply, request, command);
    if (args == nullptr) {
        LOG_WARN("Timer remove command does not contain args");
        return;
    }
    json const* const idValue = cloud_command::required(reply, *args, command, "internal_id");
    if (idValue == nullptr) {
        LOG_WARN("Timer remove command does not contain internal_id");
        return;
    }
    uint32_t id = 0;
    if (!cloud_command::internalId(reply, *idValue, id)) {
        return;
    }
    stl::ErrorE const result = AuthTimerManager::deleteAuthTimer(cp::InternalId(id));
    if (result != stl::ErrorE::Ok) {
        failed(reply, "Failed to remove timer", result);
        return;
    }
    reply._sendResponse(json(nullptr), stl::ErrorE::Ok);
}

} // namespace qelt
