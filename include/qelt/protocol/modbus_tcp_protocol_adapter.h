#pragma once
// The Modbus TCP server behind the protocol interface; every call goes to its singleton.

#include "qelt/protocol/i_protocol_service.h"

namespace qelt::protocol {

class ModbusTcpProtocolAdapter : public IProtocolService {
public:
    bool start() override;
    void stop() override;
    bool running() const override;
    stl::ErrorE configLoad() override;
    stl::ErrorE configSave() const override;
    ProtocolTypeE type() const override { return ProtocolTypeE::ModbusTcp; }
    char const* name() const override { return "modbus_tcp"; }
    // A listening server counts as connected, with or without a master attached.
    ProtocolConnectionStatusE connectionStatus() const override;
    nlohmann::json statusJson() const override;
    nlohmann::json configJson() const override { return {{"type", "modbus_tcp"}}; }
    bool applyConfig(nlohmann::json const&) override { return false; }
    stl::String lastError() const override;
};

} // namespace qelt::protocol
