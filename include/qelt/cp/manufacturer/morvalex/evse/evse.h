#pragma once
// The owning handle of one EVSE controller board. The board device itself is EVSE::EVSEDevice
// (evse_device.h).

namespace qelt {

class EVSE {
public:
    class EVSEDevice;
};

} // namespace qelt
