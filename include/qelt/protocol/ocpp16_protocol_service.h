#pragma once
// The OCPP 1.6 charge-point service behind the protocol interface. Every start re-reads
// "protocols"."ocpp", refuses unless it is enabled for version "1.6", and rebuilds the service
// from the merged document.

#include <atomic>

#include "qelt/ocpp/ocpp16_service.h"
#include "qelt/protocol/i_protocol_service.h"
#include "stl/mutex.h"

namespace qelt::protocol {

class Ocpp16ProtocolService : public IProtocolService {
public:
    bool start() override;
    void stop() override;
    void destroy() override;
    bool running() const override;
    stl::ErrorE configLoad() override { return stl::ErrorE::Ok; }
    stl::ErrorE configSave() const override { return stl::ErrorE::Ok; }
    ProtocolTypeE type() const override { return ProtocolTypeE::Ocpp16; }
    char const* name() const override { return "ocpp16"; }
    ProtocolConnectionStatusE connectionStatus() const override;
    nlohmann::json statusJson() const override;
    // The stored "protocols"."ocpp" section, not the merged document; the authorization key masked.
    nlohmann::json configJson() const override;
    // Restarts a running service from the stored configuration; the argument is not used.
    bool applyConfig(nlohmann::json const& config) override;
    stl::String lastError() const override;
    nlohmann::json testConnection(stl::String const& serverUrl, stl::String const& stationId,
                                  unsigned int timeoutMs) override;
    AuthorizeResultE authorizeIdTag(stl::String const& idTag, IdTokenTypeE type) override;

private:
    void setLastError(stl::String const& text);

    Ocpp16Service m_service;
    std::atomic<ProtocolConnectionStatusE> m_reportedStatus{ProtocolConnectionStatusE::Disconnected};
    mutable stl::Mutex m_errorLock{stl::String("Ocpp16ProtocolService")};
    stl::String m_lastError;
};

} // namespace qelt::protocol
