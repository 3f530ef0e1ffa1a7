#include "ocpp/rpc/rpc_client.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "log/logger.h"
#include "ocpp/rpc/rpc_frame.h"
#include "stl/time.h"

namespace ocpp::rpc {

namespace {

// Slice of every wait, so a stop request or a replaced clock is seen promptly [ms].
constexpr auto kWaitSlice = std::chrono::milliseconds(10);

int64_t nowMs() { return stl::time::getUpTime().value(); }

uint64_t randomPrefix()
{
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(rd());
}

} // namespace

RpcErrorCodes RpcErrorCodes::ocpp16()
{
    RpcErrorCodes codes;
    codes.formatViolation = "FormationViolation";
    codes.occurrenceConstraintViolation = "OccurenceConstraintViolation"; // sic: the 1.6 spelling
    return codes;
}

RpcErrorCodes RpcErrorCodes::ocpp201()
{
    RpcErrorCodes codes;
    codes.formatViolation = "FormatViolation";
    codes.occurrenceConstraintViolation = "OccurrenceConstraintViolation";
    return codes;
}

char const* callResultToString(CallResultE result)
{
    switch (result) {
    case CallResultE::Ok:
        return "Ok";
    case CallResultE::Timeout:
        return "Timeout";
    case CallResultE::CallError:
        return "CallError";
    case CallResultE::NotConnected:
        return "NotConnected";
    case CallResultE::Stopped:
        return "Stopped";
    }
    return "Unknown";
}

class RpcClient::Impl : public websocket::IWebsocketListener {
public:
    enum class EventE { Connected, Disconnected, ConnectionFailed, Call };
    struct Event {
        EventE type = EventE::Call;
        uint64_t connection = 0; // connection the CALL came on
        std::string id;
        std::string action;
        nlohmann::json payload;
    };

    Impl(RpcErrorCodes codes, FrameLimits limits) : m_codes(std::move(codes)), m_limits(limits) {}

    RpcErrorCodes const m_codes;
    FrameLimits const m_limits;
    websocket::WebsocketClient m_ws;
    IRpcListener* m_listener = nullptr;
    std::atomic<bool> m_running{false};

    // Outgoing CALL state, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stopped = true;       // stop() ran (or not started): every call returns Stopped
    bool m_busy = false;         // a CALL of ours is outstanding (or being sent)
    int m_callers = 0;           // threads inside call()
    uint64_t m_connection = 0;   // counts opened connections
    bool m_connected = false;
    std::string m_pendingId;     // id of the outstanding CALL, empty when none
    bool m_answered = false;
    Frame m_answer;
    uint64_t const m_idPrefix = randomPrefix();
    uint64_t m_idCounter = 0;

    // Events for the dispatch thread, under m_eventMutex.
    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    std::deque<Event> m_events;
    bool m_dispatchStop = false;
    // An answer came and its caller has not finished with it (CallOptions::onResult): later
    // events wait. Set and cleared with m_mutex held too (m_mutex before m_eventMutex).
    bool m_holdEvents = false;
    std::thread m_dispatcher;

    void wsConnected() override;
    void wsDisconnected() override;
    void wsConnectionFailed() override;
    void wsMessageReceived(std::string const& message) override;

    void push(Event event);
    void setHold(bool hold);
    std::string nextId();
    void dispatchLoop();
    void dispatch(Event& event);
    bool currentConnection(uint64_t connection);
};

RpcClient::RpcClient(RpcErrorCodes codes, FrameLimits limits)
    : m_impl(std::make_unique<Impl>(std::move(codes), limits))
{
}

RpcErrorCodes const& RpcClient::errorCodes() const { return m_impl->m_codes; }

std::string RpcClient::Impl::nextId() { return fmt::format("{:016x}-{:x}", m_idPrefix, ++m_idCounter); }

std::string RpcClient::newMessageId()
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    return m_impl->nextId();
}

void RpcClient::Impl::setHold(bool hold)
{
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_holdEvents = hold;
    }
    if (!hold) {
        m_eventCv.notify_all();
    }
}

RpcClient::~RpcClient() { stop(); }

void RpcClient::setListener(IRpcListener* listener) { m_impl->m_listener = listener; }

bool RpcClient::start(std::string const& connectionUrl, std::string const& identity,
                      websocket::ConnectOptions const& options)
{
    if (m_impl->m_running.load()) {
        LOG_WARN("[ocpp-rpc] Already started");
        return false;
    }
    websocket::ConnectOptions opts = options;
    if (opts.basicAuthUser.empty()) {
        opts.basicAuthUser = identity;
    }
    {
        std::lock_guard<std::mutex> lock(m_impl->m_mutex);
        m_impl->m_stopped = false;
        m_impl->m_busy = false;
        m_impl->m_pendingId.clear();
        m_impl->m_connected = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_impl->m_eventMutex);
        m_impl->m_events.clear();
        m_impl->m_dispatchStop = false;
        m_impl->m_holdEvents = false;
    }
    Impl* impl = m_impl.get();
    m_impl->m_dispatcher = std::thread([impl] { impl->dispatchLoop(); });
    m_impl->m_ws.setListener(m_impl.get());
    if (!m_impl->m_ws.start(websocket::WebsocketClient::makeUrl(connectionUrl, identity), opts)) {
        {
            std::lock_guard<std::mutex> lock(m_impl->m_eventMutex);
            m_impl->m_dispatchStop = true;
        }
        m_impl->m_eventCv.notify_all();
        m_impl->m_dispatcher.join();
        std::lock_guard<std::mutex> lock(m_impl->m_mutex);
        m_impl->m_stopped = true;
        return false;
    }
    m_impl->m_running = true;
    return true;
}

void RpcClient::stop()
{
    {
        std::unique_lock<std::mutex> lock(m_impl->m_mutex);
        m_impl->m_stopped = true;
        m_impl->m_cv.notify_all();
    }
    m_impl->m_ws.stop();
    {
        std::lock_guard<std::mutex> lock(m_impl->m_eventMutex);
        m_impl->m_dispatchStop = true;
    }
    m_impl->m_eventCv.notify_all();
    if (m_impl->m_dispatcher.joinable()) {
        m_impl->m_dispatcher.join();
    }
    {
        // Callers see the stop within one wait slice; the object must outlive them.
        std::unique_lock<std::mutex> lock(m_impl->m_mutex);
        m_impl->m_cv.wait(lock, [this] { return m_impl->m_callers == 0; });
        m_impl->m_connected = false;
    }
    m_impl->m_running = false;
}

void RpcClient::reconnect() { m_impl->m_ws.reconnect(); }

bool RpcClient::isConnected() const { return m_impl->m_ws.isConnected(); }

bool RpcClient::running() const { return m_impl->m_running.load(); }

CallResultE RpcClient::call(std::string const& action, nlohmann::json const& request, nlohmann::json& response,
                            std::string& errorCode, std::chrono::milliseconds timeout)
{
    return call(action, request, response, errorCode, timeout, CallOptions());
}

CallResultE RpcClient::call(std::string const& action, nlohmann::json const& request, nlohmann::json& response,
                            std::string& errorCode, std::chrono::milliseconds timeout, CallOptions const& options)
{
    Impl& d = *m_impl;
    int64_t const deadline = nowMs() + timeout.count();
    std::unique_lock<std::mutex> lock(d.m_mutex);
    ++d.m_callers;
    struct Leave {
        Impl& d;
        bool holdsTurn = false;
        ~Leave()
        {
            // Runs with m_mutex held (the unique_lock is declared before and destroyed after).
            if (holdsTurn) {
                d.m_busy = false;
                d.m_pendingId.clear();
                // Whatever the outcome, events held back for this answer go on now.
                d.setHold(false);
            }
            --d.m_callers;
            d.m_cv.notify_all();
        }
    } leave{d};

    while (d.m_busy) {
        if (d.m_stopped) {
            return CallResultE::Stopped;
        }
        if (nowMs() >= deadline) {
            LOG_WARN("[ocpp-rpc] {} timed out waiting for the previous call", action);
            return CallResultE::Timeout;
        }
        d.m_cv.wait_for(lock, kWaitSlice);
    }
    if (d.m_stopped) {
        return CallResultE::Stopped;
    }
    if (!d.m_connected) {
        return CallResultE::NotConnected;
    }
    d.m_busy = true;
    leave.holdsTurn = true;
    std::string const id = options.messageId.empty() ? d.nextId() : options.messageId;
    uint64_t const connection = d.m_connection;
    d.m_pendingId = id;
    d.m_answered = false;
    std::string const text = makeCall(id, action, request);

    lock.unlock();
    bool const sent = d.m_ws.send(text);
    lock.lock();
    if (!sent) {
        return CallResultE::NotConnected;
    }
    LOG_DEBUG("[ocpp-rpc] CALL {} sent ({})", action, id);
    while (!d.m_answered) {
        if (d.m_stopped) {
            return CallResultE::Stopped;
        }
        if (!d.m_connected || d.m_connection != connection) {
            LOG_WARN("[ocpp-rpc] Connection lost before the answer to {} ({})", action, id);
            return CallResultE::NotConnected;
        }
        if (nowMs() >= deadline) {
            LOG_WARN("[ocpp-rpc] {} ({}) timed out after {} ms", action, id, timeout.count());
            return CallResultE::Timeout;
        }
        d.m_cv.wait_for(lock, kWaitSlice);
    }
    Frame& answer = d.m_answer;
    if (answer.type == FrameTypeE::CallResult) {
        response = std::move(answer.payload);
        errorCode.clear();
        if (options.onResult) {
            lock.unlock();
            try {
                options.onResult(response);
            } catch (std::exception const& e) {
                LOG_ERROR("[ocpp-rpc] Handling the answer to {} ({}) failed: {}", action, id, e.what());
            }
            lock.lock();
        }
        return CallResultE::Ok;
    }
    errorCode = answer.errorCode;
    response = std::move(answer.payload);
    LOG_WARN("[ocpp-rpc] {} ({}) answered with CALLERROR {}: {}", action, id, answer.errorCode,
             answer.errorDescription);
    return CallResultE::CallError;
}

void RpcClient::Impl::wsConnected()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_connection;
        m_connected = true;
    }
    m_cv.notify_all();
    push(Event{EventE::Connected, 0, {}, {}, {}});
}

void RpcClient::Impl::wsDisconnected()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = false;
    }
    m_cv.notify_all();
    push(Event{EventE::Disconnected, 0, {}, {}, {}});
}

void RpcClient::Impl::wsConnectionFailed() { push(Event{EventE::ConnectionFailed, 0, {}, {}, {}}); }

void RpcClient::Impl::wsMessageReceived(std::string const& message)
{
    Frame frame;
    ParseResultE const parsed = parseFrame(message, frame, m_limits, m_codes.formatViolation.c_str());
    switch (parsed) {
    case ParseResultE::Unusable:
        LOG_WARN("[ocpp-rpc] Unusable frame dropped ({} bytes)", message.size());
        return;
    case ParseResultE::BadCall:
        LOG_WARN("[ocpp-rpc] Malformed CALL {} answered with {}", frame.id, m_codes.formatViolation);
        m_ws.send(makeCallError(frame.id, m_codes.formatViolation, "Frame does not match [2, id, action, {payload}]"));
        return;
    case ParseResultE::TooLarge:
    case ParseResultE::TooDeep: {
        char const* const why = parsed == ParseResultE::TooLarge ? "larger than" : "nested deeper than";
        std::size_t const bound = parsed == ParseResultE::TooLarge ? m_limits.maxBytes : m_limits.maxDepth;
        std::string const description = fmt::format("Frame {} {}", why, bound);
        if (frame.id.empty()) {
            LOG_WARN("[ocpp-rpc] Frame of {} bytes {} {} dropped", message.size(), why, bound);
            return;
        }
        if (frame.type == FrameTypeE::Call) {
            LOG_WARN("[ocpp-rpc] CALL {} ({} bytes) {} {}: answered with {}", frame.id, message.size(), why, bound,
                     m_codes.formatViolation);
            m_ws.send(makeCallError(frame.id, m_codes.formatViolation, description));
            return;
        }
        // An answer that cannot be read still ends its call, as a format violation.
        LOG_WARN("[ocpp-rpc] Answer {} ({} bytes) {} {}", frame.id, message.size(), why, bound);
        frame.type = FrameTypeE::CallError;
        frame.errorCode = m_codes.formatViolation;
        frame.errorDescription = description;
        frame.payload = nlohmann::json::object();
        break;
    }
    case ParseResultE::UnknownType:
        LOG_WARN("[ocpp-rpc] Frame {} of unknown message type dropped", frame.id);
        return;
    case ParseResultE::Ok:
        break;
    }
    if (frame.type == FrameTypeE::Call) {
        uint64_t connection = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection = m_connection;
        }
        push(Event{EventE::Call, connection, std::move(frame.id), std::move(frame.action), std::move(frame.payload)});
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pendingId.empty() || m_answered || frame.id != m_pendingId) {
            LOG_WARN("[ocpp-rpc] Answer {} matches no outstanding call; dropped", frame.id);
            return;
        }
        bool const isResult = frame.type == FrameTypeE::CallResult;
        m_answer = std::move(frame);
        m_answered = true;
        if (isResult) {
            setHold(true);
        }
    }
    m_cv.notify_all();
}

void RpcClient::Impl::push(Event event)
{
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        m_events.push_back(std::move(event));
    }
    m_eventCv.notify_all();
}

void RpcClient::Impl::dispatchLoop()
{
    std::unique_lock<std::mutex> lock(m_eventMutex);
    while (true) {
        m_eventCv.wait(lock, [this] { return m_dispatchStop || (!m_events.empty() && !m_holdEvents); });
        if (m_dispatchStop) {
            return;
        }
        Event event = std::move(m_events.front());
        m_events.pop_front();
        lock.unlock();
        try {
            dispatch(event);
        } catch (std::exception const& e) {
            LOG_ERROR("[ocpp-rpc] Listener failed: {}", e.what());
        } catch (...) {
            LOG_ERROR("[ocpp-rpc] Listener failed with an unknown exception");
        }
        lock.lock();
    }
}

bool RpcClient::Impl::currentConnection(uint64_t connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected && m_connection == connection;
}

void RpcClient::Impl::dispatch(Event& event)
{
    if (event.type != EventE::Call) {
        if (m_listener == nullptr) {
            return;
        }
        switch (event.type) {
        case EventE::Connected:
            m_listener->rpcConnected();
            break;
        case EventE::Disconnected:
            m_listener->rpcDisconnected();
            break;
        case EventE::ConnectionFailed:
            m_listener->rpcConnectionFailed();
            break;
        case EventE::Call:
            break;
        }
        return;
    }
    if (!currentConnection(event.connection)) {
        LOG_WARN("[ocpp-rpc] CALL {} ({}) came on a closed connection; not answered", event.action, event.id);
        return;
    }
    nlohmann::json response;
    std::string errorCode;
    std::string errorDescription;
    bool ok = false;
    if (m_listener != nullptr) {
        try {
            ok = m_listener->rpcCallReceived(event.action, event.payload, response, errorCode, errorDescription);
        } catch (std::exception const& e) {
            LOG_ERROR("[ocpp-rpc] Handler of {} failed: {}", event.action, e.what());
            ok = false;
            errorCode = m_codes.internalError;
            errorDescription = "Handler failed";
        }
    }
    std::string text;
    if (ok) {
        if (response.is_null()) {
            response = nlohmann::json::object();
        }
        text = makeCallResult(event.id, response);
    } else {
        if (errorCode.empty()) {
            errorCode = m_codes.notImplemented;
            if (errorDescription.empty()) {
                errorDescription = "Action " + event.action + " is not supported";
            }
        }
        LOG_INFO("[ocpp-rpc] CALL {} ({}) answered with CALLERROR {}", event.action, event.id, errorCode);
        text = makeCallError(event.id, errorCode, errorDescription);
    }
    if (!currentConnection(event.connection) || !m_ws.send(text)) {
        LOG_WARN("[ocpp-rpc] Answer to {} ({}) not sent: connection closed", event.action, event.id);
    }
}

} // namespace ocpp::rpc
