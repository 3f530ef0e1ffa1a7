#pragma once
// A point in time of an OCPP message, in whole seconds since the Unix epoch (UTC).
//
// Text form: ISO 8601 in UTC with the "Z" suffix, "2026-03-09T08:05:03Z". Parsing accepts a
// fraction of a second (dropped) and a "Z", "+hh:mm", "+hhmm" or "+hh" offset (also "-"); a text
// without an offset is taken as UTC.

#include <cstdint>
#include <ctime>
#include <string>

namespace ocpp::types {

class DateTime {
public:
    // Invalid (timestamp 0).
    DateTime() = default;
    explicit DateTime(std::time_t timestamp) : m_timestamp(static_cast<int64_t>(timestamp)) {}

    // The wall clock of the process (stl::time, so a test clock applies), whole seconds.
    static DateTime now();

    // False, and the value unchanged, when `text` is no ISO 8601 date and time.
    bool assign(std::string const& text);
    void assign(std::time_t timestamp) { m_timestamp = static_cast<int64_t>(timestamp); }

    // "YYYY-MM-DDTHH:MM:SSZ"; the empty text when invalid.
    std::string str() const;
    std::time_t timestamp() const { return static_cast<std::time_t>(m_timestamp); }
    bool isValid() const { return m_timestamp != 0; }

    friend bool operator==(DateTime const& a, DateTime const& b) { return a.m_timestamp == b.m_timestamp; }
    friend bool operator!=(DateTime const& a, DateTime const& b) { return a.m_timestamp != b.m_timestamp; }
    friend bool operator<(DateTime const& a, DateTime const& b) { return a.m_timestamp < b.m_timestamp; }
    friend bool operator>(DateTime const& a, DateTime const& b) { return a.m_timestamp > b.m_timestamp; }
    friend bool operator<=(DateTime const& a, DateTime const& b) { return a.m_timestamp <= b.m_timestamp; }
    friend bool operator>=(DateTime const& a, DateTime const& b) { return a.m_timestamp >= b.m_timestamp; }

private:
    int64_t m_timestamp = 0; // [s] since the epoch, UTC
};

} // namespace ocpp::types
