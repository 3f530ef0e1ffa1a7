#pragma once
// The Elatec TWN4 reader model, whatever port it sits on.

#include <vector>

#include "drivers/rfid/rfid_device_base.h"

namespace stl {
namespace driver {
namespace rfid {

class ElatecTWN4Base : public RFIDReaderBase {
public:
    // The connection types the model supports: serial only.
    static std::vector<ConnectionTypeE> const m_connectionTypeList;

protected:
    explicit ElatecTWN4Base(ConnectionTypeE connectionType)
        : RFIDReaderBase(ManufacturerE::Elatec, ModelE::TWN4, connectionType)
    {
    }
};

} // namespace rfid
} // namespace driver
} // namespace stl
