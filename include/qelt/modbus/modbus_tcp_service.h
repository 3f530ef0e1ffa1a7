#pragma once
// The station's Modbus TCP server. This build carries no server yet: start() refuses and says so
// in the last error, and the service never runs, so nothing reports a listener that does not exist.

#include "stl/error.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt::modbus {

class ModbusTCPService {
public:
    static ModbusTCPService& instance();

    ModbusTCPService(ModbusTCPService const&) = delete;
    ModbusTCPService& operator=(ModbusTCPService const&) = delete;

    bool start();
    void stop();
    bool running() const;
    // Checks "protocols"."modbus_tcp"."enabled"; a missing or mistyped switch is no fault.
    stl::ErrorE configLoad();
    // The server stores no configuration of its own.
    stl::ErrorE configSave() const { return stl::ErrorE::Ok; }
    stl::String lastError() const;

private:
    ModbusTCPService() = default;

    mutable stl::Mutex m_lock{stl::String("ModbusTCPService")};
    stl::String m_lastError;
};

} // namespace qelt::modbus
