#pragma once
// Protocol services for tests of the protocol registry and its users.
//
// FakeProtocolService records its starts, stops and destroys; a hook runs inside start() and
// stop() so a test can call back into the registry from there. ForwardingProtocolService is what
// a test registers (the registry owns it) when the fake itself lives in the fixture.

#include <atomic>
#include <functional>
#include <mutex>

#include "qelt/protocol/i_protocol_service.h"

namespace qelt::test {

class FakeProtocolService : public protocol::IProtocolService {
public:
    FakeProtocolService(protocol::ProtocolTypeE type, char const* name) : m_type(type), m_name(name) {}

    bool start() override
    {
        ++starts;
        if (startHook) {
            startHook();
        }
        bool const ok = startResult.load();
        m_running.store(ok);
        return ok;
    }
    void stop() override
    {
        ++stops;
        if (stopHook) {
            stopHook();
        }
        m_running.store(false);
    }
    void destroy() override
    {
        ++destroys;
        m_running.store(false);
    }
    bool running() const override { return m_running.load(); }
    stl::ErrorE configLoad() override { return stl::ErrorE::Ok; }
    stl::ErrorE configSave() const override { return stl::ErrorE::Ok; }
    protocol::ProtocolTypeE type() const override { return m_type; }
    char const* name() const override { return m_name; }
    protocol::ProtocolConnectionStatusE connectionStatus() const override { return status.load(); }
    nlohmann::json statusJson() const override { return {{"running", running()}}; }
    nlohmann::json configJson() const override { return nlohmann::json::object(); }
    bool applyConfig(nlohmann::json const&) override { return true; }
    stl::String lastError() const override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastError;
    }
    void setLastError(char const* text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastError = stl::String(text);
    }
    void setRunning(bool running) { m_running.store(running); }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> destroys{0};
    std::atomic<bool> startResult{true};
    std::atomic<protocol::ProtocolConnectionStatusE> status{protocol::ProtocolConnectionStatusE::Disconnected};
    // Set before the service is shared between threads.
    std::function<void()> startHook;
    std::function<void()> stopHook;

private:
    protocol::ProtocolTypeE const m_type;
    char const* const m_name;
    std::atomic<bool> m_running{false};
    mutable std::mutex m_mutex;
    stl::String m_lastError;
};

// Passes the calls the station's users make to a service the test owns; with no target it
// behaves as a service that does not run.
class ForwardingProtocolService : public FakeProtocolService {
public:
    ForwardingProtocolService(protocol::ProtocolTypeE type, char const* name, protocol::IProtocolService* target)
        : FakeProtocolService(type, name), m_target(target)
    {
    }
    void setTarget(protocol::IProtocolService* target) { m_target.store(target); }

    bool running() const override
    {
        protocol::IProtocolService* const target = m_target.load();
        return target != nullptr && target->running();
    }
    protocol::ProtocolConnectionStatusE connectionStatus() const override
    {
        protocol::IProtocolService* const target = m_target.load();
        return target != nullptr ? target->connectionStatus() : protocol::ProtocolConnectionStatusE::Disconnected;
    }
    AuthorizeResultE authorizeIdTag(stl::String const& idTag, IdTokenTypeE type) override
    {
        protocol::IProtocolService* const target = m_target.load();
        return target != nullptr ? target->authorizeIdTag(idTag, type) : AuthorizeResultE::NotSupported;
    }

private:
    std::atomic<protocol::IProtocolService*> m_target;
};

} // namespace qelt::test
