#pragma once
// The station as one OCPP 1.6J charge point: the facade that the protocol adapter owns. init()
// builds a new implementation from the merged OCPP document (the previous one is stopped and
// released); start() runs its worker, which creates the stack, announces every connector and then
// follows the charging points' events in 100 ms passes.
//
//     Ocpp16Service service;
//     service.init(mergedOcppJson);
//     service.setConnectionStateCallback([](ProtocolConnectionStatusE s) { ... });
//     if (!service.start()) { ... service.startError() ... }
//     int result = service.authorizeIdTag(stl::String("04A1B2"));   // AuthorizeResultE values

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/protocol/i_protocol_service.h"
#include "qelt/protocol/protocol_types.h"
#include "stl/string.h"

namespace qelt {

class Ocpp16Service {
public:
    using ConnectionStateCallback = std::function<void(protocol::ProtocolConnectionStatusE)>;
    class Ocpp16ServiceImpl;

    Ocpp16Service();
    ~Ocpp16Service();
    Ocpp16Service(Ocpp16Service const&) = delete;
    Ocpp16Service& operator=(Ocpp16Service const&) = delete;

    // Builds a new implementation from the document; the previous one is stopped and released,
    // and its connection-state callback is not carried over. Nothing is started.
    void init(nlohmann::json const& config);
    // Starts the worker; true also when it already runs. False when the charging points cannot be
    // announced as connectors (two of them configured with one connector id): startError() says
    // why. Requires init().
    bool start();
    void stop();
    // stop(), then releases the implementation.
    void destroy();
    bool running() const;
    protocol::ProtocolConnectionStatusE connectionStatus() const;
    void setConnectionStateCallback(ConnectionStateCallback callback);
    // The AuthorizeResultE values; 3 (NotSupported) without an implementation.
    int authorizeIdTag(stl::String const& idTag);
    // Why the last start() refused; empty after a successful one.
    std::string startError() const;

    // The implementation, for tests and the benchmarks; null before init().
    Ocpp16ServiceImpl* impl() { return m_impl.get(); }

private:
    std::shared_ptr<Ocpp16ServiceImpl> implCopy() const;

    mutable std::mutex m_implLock;  // guards the pointer only
    std::mutex m_lifecycleLock;     // serialises init, start, stop and destroy
    std::shared_ptr<Ocpp16ServiceImpl> m_impl;
    std::string m_startError;
};

} // namespace qelt
