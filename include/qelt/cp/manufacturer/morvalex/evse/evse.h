#pragma once
// The owning handle of one EVSE controller board: creates the board device on a bus, detaches it,
// forwards authorization and records to it, and two bus operations that need no configured device
// (a scan for boards and setting a board's energy counter). The board device itself is
// EVSE::EVSEDevice (evse_device.h).

#include <cstdint>
#include <vector>

#include "qelt/cp/manufacturer/morvalex/evse/evse_records.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_values.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/string.h"

namespace stl::driver::board {
class RS485;
}

namespace qelt {

namespace rfid {
class RFIDCardData;
}

class EVSE {
public:
    class EVSEDevice;

    static constexpr int64_t kDetachPollMs = 50;
    static constexpr int kDetachPolls = 100; // 5000 ms in all

    EVSE();
    ~EVSE();
    EVSE(EVSE&& other) noexcept;
    EVSE& operator=(EVSE&& other) noexcept;
    EVSE(EVSE const&) = delete;
    EVSE& operator=(EVSE const&) = delete;

    // Creates the device on the bus (poll interval 1000 ms) and attaches it; nothing when the
    // handle has a device already.
    void setBus(stl::driver::board::RS485& bus);
    // Asks the bus to detach the device and waits up to 5000 ms for it; the device stays owned.
    void detach();

    stl::ErrorE authorize(rfid::RFIDCardData const* card);
    stl::ErrorE authorize(stl::String const& token, hardware::evse::EVSEAuthorizedByE source);
    stl::ErrorE deauthorize();
    stl::ErrorE deauthorize(rfid::RFIDCardData const* card);
    stl::ErrorE deauthorize(stl::String const& token);
    stl::ErrorE pause(stl::String const& token);
    stl::ErrorE resume(stl::String const& token);
    bool readyToCharge();
    EVSEGet evseGet();
    EVSEInternalGet evseInternalGet();
    stl::ErrorE evseInternalSet(EVSEInternalSet const& set);

    // Boards answering the address range query on the channel. The bus is held for the query and
    // the collection of the answers, which waits `timeoutMs` (10 ms .. 5 s) per read and ends after
    // three silent reads or 256 frames; each found board's texts are then asked for in exchanges of
    // their own, with the bus released in between, so the bus worker keeps polling its boards.
    static stl::ErrorE scanBus(uint32_t channelId, uint32_t lowestId, uint32_t highestId, uint32_t timeoutMs,
                               std::vector<EVSEScanResult>& results);
    // Sets a board's total energy counter [Wh].
    static stl::ErrorE resetEnergyCounter(uint32_t channelId, uint32_t evseId, uint32_t whTotal);

    stl::UniquePtr<EVSEDevice> device;
    EVSEInternalConfig config;
};

} // namespace qelt
