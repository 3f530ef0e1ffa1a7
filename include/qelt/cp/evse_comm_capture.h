#pragma once
// In-memory capture of the frames exchanged with an EVSE controller board, for diagnosing the link.
//
// A developer switches the capture on for one charging point; from then on the board back-end's
// RS485 worker reports every frame it sends and receives, and the newest kMaxFrames per charging
// point are kept with their direction and time. Every operation holds the store's lock for its whole
// run; record() for a charging point that is not captured costs one lookup.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "qelt/cp/internal_id.h"
#include "stl/mutex.h"

namespace qelt {
namespace cp {

class EvseCommCapture {
public:
    enum class Dir : uint8_t {
        Tx = 0, // sent to the board
        Rx = 1  // received from it
    };

    struct Frame {
        Dir dir = Dir::Tx;
        uint64_t timestamp = 0;     // [UTC ms] when recorded
        std::vector<uint8_t> bytes; // the whole frame
    };

    static constexpr std::size_t kMaxFrames = 128; // per charging point

    // Created on first use, destroyed after main returns.
    static EvseCommCapture& instance();

    EvseCommCapture(EvseCommCapture const&) = delete;
    EvseCommCapture& operator=(EvseCommCapture const&) = delete;

    // On starts a fresh, empty capture (also when it was on already); off drops the captured frames.
    void setEnabled(InternalId id, bool on);
    // Appends a copy of the frame when the charging point is captured; a null or empty frame is not
    // recorded.
    void record(InternalId id, Dir dir, uint8_t const* bytes, std::size_t length);
    bool enabled(InternalId id) const;
    // A copy of the captured frames, oldest first.
    std::vector<Frame> frames(InternalId id) const;

private:
    EvseCommCapture() = default;

    mutable stl::Mutex m_mutex{stl::String("EvseCommCapture")};
    std::map<InternalId, bool> m_enabled;
    std::map<InternalId, std::deque<Frame>> m_frames; // oldest first
};

} // namespace cp
} // namespace qelt
