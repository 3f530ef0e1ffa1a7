#pragma once
// Log lines for refused outside input, bounded per sender: a flood of bad packets or messages
// must not fill the log partition. The first refusal of a kind from a source is logged as it
// comes; later ones are counted, and at most one line per kind and source per interval reports
// how many were refused since the last line. Only the lines are limited: the caller refuses,
// answers and counts every input as before.
//
//     m_refusals.refuse("bad-crc", sender, [&](std::string const& more) {
//         LOG_WARN("Discovery: CRC mismatch from {}{}", sender, more);
//     });
//
// `more` is empty for the first line; later lines get " (N refused from SOURCE in the last S s)".
// A source is a host: a port after its address is left out ("[::ffff:10.0.0.7]:40512" and
// "10.0.0.7:5" count as "10.0.0.7"), so every new connection of one host is not a new source.
// Sources beyond the table's bound (many, or forged, sender addresses) share one count per kind.
// Any thread; the line is written after the table's lock is released.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qelt {

class RateLimitedLog {
public:
    static constexpr int64_t kDefaultIntervalMs = 60000;
    static constexpr std::size_t kDefaultMaxSources = 256;

    // `counted` names what the count of a later line counts ("refused": "N refused from ...").
    explicit RateLimitedLog(int64_t intervalMs = kDefaultIntervalMs, std::size_t maxSources = kDefaultMaxSources,
                            std::string counted = "refused");

    // Counts one refusal of `kind` from `source` and calls `log` with the note for its line when a
    // line is due; returns whether it was called.
    template <typename Log>
    bool refuse(char const* kind, std::string const& source, Log&& log)
    {
        std::string note;
        if (!count(kind, source, note)) {
            return false;
        }
        log(note);
        return true;
    }

    // The counting step alone: true when a line is due now, with its note.
    bool count(char const* kind, std::string const& source, std::string& note);

    // The host of a source text: the address without a port after it and without the brackets
    // of an IPv6 address; an IPv4-mapped IPv6 address as its IPv4 address. Other texts as given.
    static std::string sourceAddress(std::string const& source);

private:
    struct Entry {
        int64_t lastLineMs = 0;  // monotonic time of the last line [ms]
        uint64_t suppressed = 0; // refusals counted since that line
    };

    // Makes room by forgetting entries whose last line is older than the interval; false when
    // none is.
    bool evictQuiet(int64_t nowMs);

    int64_t const m_intervalMs;
    std::size_t const m_maxSources;
    std::string const m_counted;
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Entry> m_entries; // (kind, source)
    std::map<std::string, Entry> m_overflow;                        // kind -> sources beyond the bound
};

} // namespace qelt
