#pragma once
// The Netronix reader models D4R and NANO US, whatever bus they sit on.

#include "drivers/rfid/rfid_device_base.h"

namespace stl {
namespace driver {
namespace rfid {

class NetronixD4RBase : public RFIDReaderBase {
protected:
    explicit NetronixD4RBase(ConnectionTypeE connectionType)
        : RFIDReaderBase(ManufacturerE::Netronix, ModelE::D4R, connectionType)
    {
    }
};

class NetronixNANOUSBase : public RFIDReaderBase {
protected:
    explicit NetronixNANOUSBase(ConnectionTypeE connectionType)
        : RFIDReaderBase(ManufacturerE::Netronix, ModelE::NanoUS, connectionType)
    {
    }
};

} // namespace rfid
} // namespace driver
} // namespace stl
