#pragma once
// Memory shared by the messages of the cloud that are still arriving. A stream takes its bytes
// here before it allocates them and gives them back when it frees them, so that all unfinished
// messages together stay within one limit, whatever the cloud announces or sends. Thread-safe.

#include <cstdint>
#include <mutex>

namespace qelt::ws {

class WSMemoryBudget {
public:
    explicit WSMemoryBudget(uint64_t limit) : m_limit(limit) {}
    WSMemoryBudget(WSMemoryBudget const&) = delete;
    WSMemoryBudget& operator=(WSMemoryBudget const&) = delete;

    // A lower limit refuses further takes until enough was given back.
    void setLimit(uint64_t limit);
    // Takes as many of `most` bytes as are free, but at least `least` (1 or more); false, and
    // nothing taken, when fewer than `least` are free.
    bool take(uint64_t least, uint64_t most, uint64_t& taken);
    void give(uint64_t bytes);

    uint64_t limit() const;
    uint64_t used() const;
    // The highest use since construction [bytes].
    uint64_t peak() const;

private:
    mutable std::mutex m_mutex;
    uint64_t m_limit; // [bytes]
    uint64_t m_used = 0;
    uint64_t m_peak = 0;
};

} // namespace qelt::ws
