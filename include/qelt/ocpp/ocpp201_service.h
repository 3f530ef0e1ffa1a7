#pragma once
// The station as one OCPP 2.0.1 charging station: every charging point with a configured
// connector id is one EVSE (EVSE id = connector id, one connector, id 1).
//
// The service registers with BootNotification until the central system accepts it, then reports
// connector statuses, opens and closes transactions with TransactionEvents (kept in a durable
// queue until delivered, so a restart loses none) and offers Authorize to the card readers. A
// Reset of the central system stops the whole station through its normal stop, by the station
// stop handler (SIGTERM to the own process by default; tests install their own).

#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qelt/protocol/i_protocol_service.h"
#include "qelt/protocol/protocol_types.h"
#include "stl/string.h"

namespace qelt {

class Ocpp201Service {
public:
    using ConnectionStateCallback = std::function<void(protocol::ProtocolConnectionStatusE)>;
    class Ocpp201ServiceImpl;

    Ocpp201Service();
    ~Ocpp201Service();
    Ocpp201Service(Ocpp201Service const&) = delete;
    Ocpp201Service& operator=(Ocpp201Service const&) = delete;

    // The merged OCPP document of the protocol adapter; replaces (and so stops) an earlier one.
    void init(nlohmann::json const& config);
    // False (status Error) without a ws:// or wss:// central system URL or without the OCPP 2.0.1
    // message schemas at "JsonSchemasPath"; true also when already running.
    bool start();
    void stop();
    void destroy();
    bool running() const;
    protocol::ProtocolConnectionStatusE connectionStatus() const;
    void setConnectionStateCallback(ConnectionStateCallback callback);
    // The AuthorizeResultE values; 3 (NotSupported) while the service does not run. Blocks until
    // the central system answers or the call times out.
    int authorizeIdTag(stl::String const& idTag, protocol::IProtocolService::IdTokenTypeE type);

    // What a Reset of the central system runs to stop the station; null restores the default.
    static void setStationStopHandler(std::function<void()> handler);

private:
    std::shared_ptr<Ocpp201ServiceImpl> implCopy() const;

    // Readers (a card reader's Authorize, the registry's status) take a copy of the pointer under
    // m_implLock, so init and destroy on another thread never free the implementation under them.
    mutable std::mutex m_implLock;  // guards the pointer only
    std::mutex m_lifecycleLock;     // serialises init, start, stop and destroy
    std::shared_ptr<Ocpp201ServiceImpl> m_impl;
};

} // namespace qelt
