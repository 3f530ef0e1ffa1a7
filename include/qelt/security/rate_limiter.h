#pragma once
// Per-client request limit of the local HTTP API: one token bucket per client address. Each
// request takes a token; tokens come back at a steady rate up to the burst capacity; a request
// that finds no whole token is refused with the delay until there is one. Exempt addresses are
// never limited and get no bucket.
//
// An IPv4 address seen through a dual-stack socket ("::ffff:127.0.0.1") counts as the IPv4
// address itself, for the exemptions and for its bucket. A bucket that has refilled completely is
// the same as none, so such buckets are dropped from time to time: memory follows the clients
// active in the last burst / rate seconds, not every address ever seen.
//
// The clock is the station's monotonic clock (stl::time), so tests move it by hand.

#include <cstddef>
#include <cstdint>
#include <map>

#include "stl/mutex.h"
#include "stl/string.h"
#include "stl/time.h"

namespace qelt::security {

class RateLimiter {
public:
    struct Bucket {
        double tokens = 0.0;              // 0 .. burst, fractional
        stl::time::TimeValue lastRefill;  // monotonic clock of the last refill [ns]
    };

    static RateLimiter& instance();

    RateLimiter(RateLimiter const&) = delete;
    RateLimiter& operator=(RateLimiter const&) = delete;

    // Existing buckets keep their tokens; one above the new burst is cut at its next refill.
    void configure(uint32_t requestsPerMinute, uint32_t burst);
    void addExemption(stl::String const& address);
    // True when the request may proceed. False: `retryAfterMs` [ms] is the delay until the next
    // whole token, at least 1; it is left alone when the request is allowed.
    bool allow(stl::String const& address, uint32_t& retryAfterMs);
    // Brings `bucket` to the present: adds the tokens earned since its last refill, up to burst.
    void refill(Bucket& bucket) const;

    // Buckets held now (for diagnosis and tests).
    std::size_t bucketCount() const;

private:
    RateLimiter() = default;

    // Drops the buckets that are full again by now; at most once per kSweepIntervalNs.
    void sweepIdle(stl::time::TimeValue now);

    static constexpr int64_t kSweepIntervalNs = 60 * stl::time::kNsPerSec;

    mutable stl::Mutex m_mutex{"RateLimiter"};
    std::map<stl::String, Bucket, stl::Less<stl::String>> m_buckets;
    std::map<stl::String, bool, stl::Less<stl::String>> m_exemptions;
    double m_tokensPerSecond = 1.0;
    double m_burst = 10.0;
    stl::time::TimeValue m_lastSweep; // monotonic [ns]
    bool m_swept = false;             // m_lastSweep holds a time
};

} // namespace qelt::security
