#include "qelt/rate_limited_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "stl/time.h"

namespace qelt {

namespace {

int64_t monotonicMs()
{
    return stl::time::getUpTime().value();
}

bool allDigits(std::string const& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

bool isIpv4(std::string const& text)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

} // namespace

RateLimitedLog::RateLimitedLog(int64_t intervalMs, std::size_t maxSources, std::string counted)
    : m_intervalMs(intervalMs), m_maxSources(maxSources), m_counted(std::move(counted))
{
}

bool RateLimitedLog::evictQuiet(int64_t nowMs)
{
    bool freed = false;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (nowMs - it->second.lastLineMs >= m_intervalMs) {
            it = m_entries.erase(it);
            freed = true;
        } else {
            ++it;
        }
    }
    return freed;
}

std::string RateLimitedLog::sourceAddress(std::string const& source)
{
    std::string host = source;
    if (!host.empty() && host.front() == '[') {
        std::size_t const close = host.find(']');
        if (close == std::string::npos) {
            return source;
        }
        std::string const after = host.substr(close + 1);
        if (!after.empty() && !(after.front() == ':' && allDigits(after.substr(1)))) {
            return source;
        }
        host = host.substr(1, close - 1);
    } else {
        std::size_t const colon = host.rfind(':');
        // One colon only: an IPv4 address and a port. An IPv6 address without brackets stays.
        if (colon != std::string::npos && host.find(':') == colon && allDigits(host.substr(colon + 1)) &&
            isIpv4(host.substr(0, colon))) {
            host = host.substr(0, colon);
        }
    }
    constexpr char kMapped[] = "::ffff:";
    if (host.size() > sizeof(kMapped) - 1 && host.compare(0, sizeof(kMapped) - 1, kMapped) == 0 &&
        isIpv4(host.substr(sizeof(kMapped) - 1))) {
        host = host.substr(sizeof(kMapped) - 1);
    }
    return host;
}

bool RateLimitedLog::count(char const* kind, std::string const& given, std::string& note)
{
    std::string const source = sourceAddress(given);
    int64_t const now = monotonicMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto key = std::make_pair(std::string(kind), source);
    auto it = m_entries.find(key);
    Entry* entry = nullptr;
    bool overflow = false;
    if (it != m_entries.end()) {
        entry = &it->second;
    } else if (m_entries.size() < m_maxSources || evictQuiet(now)) {
        Entry& fresh = m_entries[std::move(key)];
        fresh.lastLineMs = now;
        note.clear();
        return true;
    } else {
        overflow = true;
        auto const shared = m_overflow.find(kind);
        if (shared == m_overflow.end()) {
            Entry& fresh = m_overflow[kind];
            fresh.lastLineMs = now;
            note = " (from " + source + "; further senders beyond the first " + std::to_string(m_maxSources) +
                " are counted together)";
            return true;
        }
        entry = &shared->second;
    }
    ++entry->suppressed;
    // A clock set back must not silence a source until it has caught up again.
    int64_t const since = now - entry->lastLineMs;
    if (since >= 0 && since < m_intervalMs) {
        return false;
    }
    note = " (" + std::to_string(entry->suppressed) + " " + m_counted + " from " + (overflow ? "further senders" : source) +
        " in the last " + std::to_string((since + 999) / 1000) + " s)";
    entry->lastLineMs = now;
    entry->suppressed = 0;
    return true;
}

} // namespace qelt
