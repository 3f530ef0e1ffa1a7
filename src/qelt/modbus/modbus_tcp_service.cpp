#include "qelt/modbus/modbus_tcp_service.h"

#include "log/logger.h"

namespace qelt::modbus {

ModbusTCPService& ModbusTCPService::instance()
{
    static ModbusTCPService service;
    return service;
}

bool ModbusTCPService::start()
{
    if (configLoad() != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to load config");
        return false;
    }
    LOG_INFO("Modbus TCP: no server in this build, not starting");
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_lastError = stl::String("Modbus TCP server not available in this build");
    return false;
}

void ModbusTCPService::stop() {}

bool ModbusTCPService::running() const { return false; }

stl::ErrorE ModbusTCPService::configLoad()
{
    // the switch is read by the registry; nothing here can be invalid yet
    return stl::ErrorE::Ok;
}

stl::String ModbusTCPService::lastError() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_lastError;
}

} // namespace qelt::modbus
