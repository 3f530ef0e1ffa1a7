#pragma once
// The cloud stream client behind the protocol interface. The root service owns the client; the
// adapter only points at it, and the client outlives the registry entry.
//
// Lock order: the registry's lock (held by its boot walk and stopAll), then this adapter's
// lifecycle lock, then the client's and the configuration's.

#include "qelt/protocol/i_protocol_service.h"
#include "stl/mutex.h"

namespace qelt {
class CloudStreamClient;
}

namespace qelt::protocol {

class CloudStreamProtocolAdapter : public IProtocolService {
public:
    explicit CloudStreamProtocolAdapter(CloudStreamClient* client) : m_client(client) {}

    // Loads the settings and starts the client; false when the load fails or the station has no
    // cloud server configured (nothing is then contacted).
    bool start() override;
    void stop() override;
    bool running() const override;
    // False while the station keeps the built-in placeholder server name.
    bool configured() const override;
    stl::ErrorE configLoad() override;
    stl::ErrorE configSave() const override { return stl::ErrorE::Ok; }
    ProtocolTypeE type() const override { return ProtocolTypeE::CloudStream; }
    char const* name() const override { return "cloud_stream"; }
    // 1 Disconnected; 2 (certificate files missing) and 3 (worker in error) Error; else Connected.
    ProtocolConnectionStatusE connectionStatus() const override;
    nlohmann::json statusJson() const override;
    nlohmann::json configJson() const override { return {{"type", "cloud_stream"}}; }
    bool applyConfig(nlohmann::json const&) override { return false; }

    // The client's status code mapped as connectionStatus() does.
    static ProtocolConnectionStatusE mapClientStatus(int status);

private:
    CloudStreamClient* m_client;
    // Starts and stops come from HTTP request threads at any time, also two at once; the client's
    // thread control takes one at a time.
    stl::Mutex m_lifecycle{"CloudStreamAdapter"};
};

} // namespace qelt::protocol
