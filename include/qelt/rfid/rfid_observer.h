#pragma once
// Something told of card-reader events: a card read, a card taken away, readers switched on or off.

#include <cstdint>

#include "qelt/rfid/rfid_card_data.h"
#include "stl/string.h"

namespace qelt {

enum class RFIDReaderEventE : uint32_t {
    Unknown = 0,
    CardRead = 1,
    CardUnknown = 2,
    CardRemoved = 3,
    ReadersEnabled = 4,
    ReadersDisabled = 5
};

// The reader that reported the event.
struct RFIDGet {
    stl::String name;
};

class RFIDObserver {
public:
    explicit RFIDObserver(stl::String name) : name(std::move(name)) {}
    virtual ~RFIDObserver() = default;

    virtual void handleRFIDReaderEvent(RFIDReaderEventE event, RFIDGet reader, rfid::RFIDCardData* card) = 0;

    stl::String name;
};

} // namespace qelt
