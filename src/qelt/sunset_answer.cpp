#include "qelt/sunset_answer.h"

#include <cctype>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "qelt/ws/client_message.h"

namespace qelt {

namespace {

// A decimal integer as scanf's %d reads one (leading white space, a sign), saturated instead of
// overflowing; false without a digit.
bool readInt(char const*& p, int& value)
{
    while (std::isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    long long magnitude = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (magnitude < INT_MAX) {
            magnitude = magnitude * 10 + (*p - '0');
        }
        ++p;
    }
    if (magnitude > INT_MAX) {
        magnitude = INT_MAX;
    }
    value = static_cast<int>(negative ? -magnitude : magnitude);
    return true;
}

} // namespace

bool SunsetAnswer::parseIsoTime(char const* text, int& hour, int& minute)
{
    if (text == nullptr) {
        return false;
    }
    char const* p = std::strchr(text, 'T');
    if (p == nullptr) {
        return false;
    }
    ++p;
    int h = 0;
    int m = 0;
    if (!readInt(p, h) || *p != ':') {
        return false;
    }
    ++p;
    if (!readInt(p, m)) {
        return false;
    }
    if (h < 0 || h > 23 || m < 0 || m > 59) {
        return false;
    }
    hour = h;
    minute = m;
    return true;
}

SunsetAnswer::ResultE SunsetAnswer::read(std::string const& body, SunsetAnswer& out, std::string& error)
{
    nlohmann::json answer;
    if (!ws::ClientMessage::parse(body, answer, error)) {
        return ResultE::NotReadable;
    }
    if (!answer.is_object() || !answer.contains("status") || answer.at("status") != "OK") {
        return ResultE::ErrorStatus;
    }
    if (!answer.contains("results")) {
        return ResultE::NoResults;
    }
    nlohmann::json const& results = answer.at("results");
    if (!results.is_object() || !results.contains("sunrise") || !results.contains("sunset")) {
        return ResultE::MissingTimes;
    }
    nlohmann::json const& sunrise = results.at("sunrise");
    nlohmann::json const& sunset = results.at("sunset");
    if (!sunrise.is_string() || !sunset.is_string()) {
        error = "sunrise and sunset must be text";
        return ResultE::NotReadable;
    }
    SunsetAnswer times;
    std::string const& sunriseText = sunrise.get_ref<std::string const&>();
    std::string const& sunsetText = sunset.get_ref<std::string const&>();
    if (!parseIsoTime(sunriseText.c_str(), times.sunriseHour, times.sunriseMinute) ||
        !parseIsoTime(sunsetText.c_str(), times.sunsetHour, times.sunsetMinute)) {
        return ResultE::BadTimes;
    }
    out = times;
    return ResultE::Ok;
}

} // namespace qelt
