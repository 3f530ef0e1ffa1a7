#pragma once
// A simulated card reader: always online once configured; cards are "read" by simulateScan().

#include "drivers/rfid/rfid_device_base.h"

namespace stl {
namespace driver {
namespace rfid {

class VirtualRFIDReader : public RFIDReaderBase {
public:
    VirtualRFIDReader() : RFIDReaderBase(ManufacturerE::Virtual, ModelE::Virtual, ConnectionTypeE::Virtual) {}

    // Online, reported through the status callback; Ok.
    stl::ErrorE configureHardwareCustom() override;
    // Offline, reported also when already offline.
    void deinitHardwareCustom() override;

    // Online: the card-read callback gets `uid` unchanged on the calling thread; true. Offline: false.
    bool simulateScan(stl::String uid);
    // Reports a changed state; an equal one does nothing.
    void setSimulatedConnectionState(RFIDConnectionStateE state);
};

} // namespace rfid
} // namespace driver
} // namespace stl
