#pragma once
// The answer of the public sunrise/sunset web service, read without threads or I/O:
//
//     {"status": "OK", "results": {"sunrise": "2025-06-21T03:52:17+00:00",
//                                  "sunset": "2025-06-21T19:13:05+00:00", ...}}
//
// Only the hour and minute after the first "T" of each time are read, as written (the service
// answers in UTC).

#include <string>

namespace qelt {

class SunsetAnswer {
public:
    enum class ResultE {
        Ok,
        ErrorStatus,  // no "status", or not "OK"
        NoResults,    // no "results"
        MissingTimes, // no "sunrise" or no "sunset" in "results"
        BadTimes,     // a time that parseIsoTime refuses
        NotReadable,  // not JSON, too deep, or a time that is not text
    };

    // Two decimal integers separated by a colon right after the first "T": true only when both
    // are read, the hour is 0 to 23 and the minute 0 to 59. Seconds and offset are not read.
    static bool parseIsoTime(char const* text, int& hour, int& minute);

    // Reads `body`; NotReadable gives the reason in `error`. The times are set only on Ok.
    static ResultE read(std::string const& body, SunsetAnswer& out, std::string& error);

    int sunriseHour = 0;
    int sunriseMinute = 0;
    int sunsetHour = 0;
    int sunsetMinute = 0;
};

} // namespace qelt
