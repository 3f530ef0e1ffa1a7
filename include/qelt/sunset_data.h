#pragma once
// The sunrise and sunset times last fetched for the station's location (the single row of "sunset_data"),
// saved by the night-mode scheduler and read back when it starts or cannot fetch.

#include <cstdint>

namespace qelt {

struct SunsetData {
    // Stored and returned as the scheduler gives them.
    uint64_t lastFetchTime = 0;
    uint64_t lastSuccessTime = 0;
    double locationLat = 0.0; // [deg]
    double locationLng = 0.0; // [deg]
    int32_t sunriseHour = 6;
    int32_t sunriseMinute = 0;
    int32_t sunsetHour = 20;
    int32_t sunsetMinute = 0;
    // Not stored: true only when the row was read.
    bool valid = false;
};

} // namespace qelt
