#include "qelt/security/rate_limiter.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "log/logger.h"

namespace qelt::security {

namespace {

constexpr char kMappedPrefix[] = "::ffff:";
constexpr std::size_t kMappedPrefixLength = sizeof(kMappedPrefix) - 1;

// "::ffff:a.b.c.d" (an IPv4 client on a dual-stack socket) is the IPv4 client a.b.c.d.
stl::String canonicalAddress(stl::String const& address)
{
    char const* text = address.c_str();
    if (std::strlen(text) > kMappedPrefixLength && ::strncasecmp(text, kMappedPrefix, kMappedPrefixLength) == 0 &&
        std::strchr(text + kMappedPrefixLength, '.') != nullptr) {
        return stl::String(text + kMappedPrefixLength);
    }
    return address;
}

} // namespace

RateLimiter& RateLimiter::instance()
{
    static RateLimiter limiter;
    return limiter;
}

void RateLimiter::configure(uint32_t requestsPerMinute, uint32_t burst)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_tokensPerSecond = static_cast<double>(requestsPerMinute) / 60.0;
    m_burst = static_cast<double>(burst);
    LOG_INFO("Rate limiter configured: {} req/min, burst {}", requestsPerMinute, burst);
}

void RateLimiter::addExemption(stl::String const& address)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_exemptions[canonicalAddress(address)] = true;
    LOG_INFO("Rate limiter exemption added for IP {}", address.c_str());
}

void RateLimiter::refill(Bucket& bucket) const
{
    stl::time::TimeValue const now = stl::time::clockSource().monotonic();
    double const elapsedSec = static_cast<double>((now - bucket.lastRefill).value()) / 1e9;
    bucket.lastRefill = now;
    bucket.tokens = std::min(bucket.tokens + m_tokensPerSecond * elapsedSec, m_burst);
}

bool RateLimiter::allow(stl::String const& address, uint32_t& retryAfterMs)
{
    stl::String const client = canonicalAddress(address);
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_exemptions.find(client) != m_exemptions.end()) {
        return true;
    }
    stl::time::TimeValue const now = stl::time::clockSource().monotonic();
    sweepIdle(now);
    auto found = m_buckets.find(client);
    if (found == m_buckets.end()) {
        found = m_buckets.emplace(client, Bucket{m_burst, now}).first;
    }
    Bucket& bucket = found->second;
    refill(bucket);
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return true;
    }
    double delayMs = 0.0;
    if (m_tokensPerSecond > 0.0) {
        delayMs = (1.0 - bucket.tokens) / m_tokensPerSecond * 1000.0 + 0.5;
    }
    // A rate of 0 never brings a token back: the longest delay the answer can carry.
    uint32_t delay = m_tokensPerSecond > 0.0 && delayMs < 4294967295.0 ? static_cast<uint32_t>(delayMs) : UINT32_MAX;
    if (delay == 0) {
        delay = 1;
    }
    retryAfterMs = delay;
    LOG_WARN("Rate limit exceeded for IP {}, retry after {} ms", client.c_str(), delay);
    return false;
}

std::size_t RateLimiter::bucketCount() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_buckets.size();
}

void RateLimiter::sweepIdle(stl::time::TimeValue now)
{
    if (!m_swept) {
        m_swept = true;
        m_lastSweep = now;
        return;
    }
    if ((now - m_lastSweep).value() < kSweepIntervalNs) {
        return;
    }
    m_lastSweep = now;
    for (auto it = m_buckets.begin(); it != m_buckets.end();) {
        Bucket probe = it->second;
        refill(probe);
        if (probe.tokens >= m_burst) {
            it = m_buckets.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace qelt::security
