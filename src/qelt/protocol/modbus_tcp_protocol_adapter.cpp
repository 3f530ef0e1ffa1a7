#include "qelt/protocol/modbus_tcp_protocol_adapter.h"

#include <string>

#include "qelt/modbus/modbus_tcp_service.h"

namespace qelt::protocol {

namespace {

modbus::ModbusTCPService& server() { return modbus::ModbusTCPService::instance(); }

} // namespace

bool ModbusTcpProtocolAdapter::start() { return server().start(); }

void ModbusTcpProtocolAdapter::stop() { server().stop(); }

bool ModbusTcpProtocolAdapter::running() const { return server().running(); }

stl::ErrorE ModbusTcpProtocolAdapter::configLoad() { return server().configLoad(); }

stl::ErrorE ModbusTcpProtocolAdapter::configSave() const { return server().configSave(); }

ProtocolConnectionStatusE ModbusTcpProtocolAdapter::connectionStatus() const
{
    return running() ? ProtocolConnectionStatusE::Connected : ProtocolConnectionStatusE::Disconnected;
}

nlohmann::json ModbusTcpProtocolAdapter::statusJson() const
{
    bool const isRunning = running();
    nlohmann::json status = {{"running", isRunning},
                             {"connection_status", protocolConnectionStatusToString(connectionStatus())},
                             {"connected", isRunning}};
    stl::String const error = server().lastError();
    if (!error.empty()) {
        status["last_error"] = std::string(error.c_str(), error.length());
    }
    return status;
}

stl::String ModbusTcpProtocolAdapter::lastError() const { return server().lastError(); }

} // namespace qelt::protocol
