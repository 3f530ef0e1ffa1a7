#include "qelt/cloud/ws_connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <libwebsockets.h>
#include <openssl/ssl.h>

#include "qelt/cloud/wire_log.h"

namespace qelt::ws {

namespace {

constexpr std::size_t kRxBufferSize = 65592; // one sent frame with room to spare [bytes]

std::atomic<bool> g_lwsLogInstalled{false};

void lwsLogCallback(int level, char const* line)
{
    std::string text = line != nullptr ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    wire::LogLevel mapped = wire::LogLevel::Debug;
    if ((level & LLL_ERR) != 0) {
        mapped = wire::LogLevel::Error;
    } else if ((level & LLL_WARN) != 0) {
        mapped = wire::LogLevel::Warning;
    } else if ((level & LLL_NOTICE) != 0) {
        mapped = wire::LogLevel::Info;
    }
    wire::logMessage(mapped, "[lws] %s", text.c_str());
}

int lwsCallback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len)
{
    lws_context* const context = wsi != nullptr ? lws_get_context(wsi) : nullptr;
    auto* const self = context != nullptr ? static_cast<WSConnection*>(lws_context_user(context)) : nullptr;
    if (self == nullptr) {
        return 0;
    }
    switch (reason) {
    case LWS_CALLBACK_CLIENT_RECEIVE:
        if (in != nullptr && len > 0) {
            self->handleReceive(static_cast<uint8_t const*>(in), len);
        }
        break;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
        wire::logMessage(wire::LogLevel::Info, "WebSocket client connected");
        self->handleConnected();
        break;
    case LWS_CALLBACK_CLOSED:
    case LWS_CALLBACK_CLIENT_CLOSED:
        wire::logMessage(wire::LogLevel::Info, "WebSocket client disconnected");
        self->handleDisconnected();
        break;
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR: {
        std::string const text = in != nullptr && len > 0 ? std::string(static_cast<char const*>(in), strnlen(static_cast<char const*>(in), len))
                                 : in != nullptr      ? std::string(static_cast<char const*>(in))
                                                      : std::string("Connection error");
        wire::logMessage(wire::LogLevel::Error, "WebSocket connection error: %s", text.c_str());
        self->handleError(text);
        break;
    }
    case LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS:
        self->handleLoadClientVerifyCerts(user);
        break;
    case LWS_CALLBACK_CLIENT_WRITEABLE:
        self->handleWritable();
        break;
    default:
        break;
    }
    return 0;
}

lws_protocols const kProtocols[] = {
    {WSConnection::kProtocolName, &lwsCallback, 0, kRxBufferSize, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

bool allDigits(std::string const& text)
{
    if (text.empty()) {
        return false;
    }
    for (char const c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

stl::ErrorE parseWsUrl(std::string const& url, WSUrl& out)
{
    WSUrl result;
    std::string rest;
    if (url.rfind("wss://", 0) == 0) {
        result.tls = true;
        result.port = 443;
        rest = url.substr(6);
    } else {
        result.port = 80;
        rest = url.rfind("ws://", 0) == 0 ? url.substr(5) : url;
    }
    std::size_t const slash = rest.find('/');
    std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
    result.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t const close = authority.find(']');
        if (close == std::string::npos) {
            wire::logMessage(wire::LogLevel::Error, "Invalid host in URL: %s", authority.c_str());
            return stl::ErrorE::InvalidArgument;
        }
        result.host = authority.substr(1, close - 1);
        std::string const after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                wire::logMessage(wire::LogLevel::Error, "Invalid host in URL: %s", authority.c_str());
                return stl::ErrorE::InvalidArgument;
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        std::size_t const colon = authority.find(':');
        result.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
    }
    if (result.host.empty()) {
        wire::logMessage(wire::LogLevel::Error, "Invalid host in URL: %s", authority.c_str());
        return stl::ErrorE::InvalidArgument;
    }
    if (hasPort) {
        if (!allDigits(portText) || portText.size() > 5) {
            wire::logMessage(wire::LogLevel::Error, "Invalid port in URL: %s", authority.c_str());
            return stl::ErrorE::InvalidArgument;
        }
        unsigned long const port = std::stoul(portText);
        if (port < 1 || port > 65535) {
            wire::logMessage(wire::LogLevel::Error, "Port out of range (1-65535): %lu", port);
            return stl::ErrorE::InvalidArgument;
        }
        result.port = static_cast<uint16_t>(port);
    }
    out = result;
    return stl::ErrorE::Ok;
}

WSConnection::~WSConnection() { disconnect(); }

stl::ErrorE WSConnection::connect(WSClientConfig const& config)
{
    if (m_state.load() != StateE::Disconnected) {
        wire::logMessage(wire::LogLevel::Warning, "Connection already active");
        return stl::ErrorE::InvalidState;
    }
    // A connection that dropped by itself still has its service thread and context.
    disconnect();
    // disconnect() from another thread (a stop) waits until the set-up is done, then ends the wait.
    std::unique_lock<std::mutex> lifecycle(m_lifecycleMutex);
    m_state = StateE::Connecting;
    if (!g_lwsLogInstalled.exchange(true)) {
        lws_set_log_level(LLL_ERR | LLL_WARN, &lwsLogCallback);
    }
    m_config = config;
    WSUrl url;
    if (parseWsUrl(config.url, url) != stl::ErrorE::Ok) {
        m_state = StateE::Disconnected;
        return stl::ErrorE::InvalidArgument;
    }
    m_url = url;
    bool const v6 = url.host.find(':') != std::string::npos;
    std::string const hostHeader = v6 ? "[" + url.host + "]" : url.host;
    {
        std::lock_guard<std::mutex> lock(m_addressMutex);
        m_serverAddress = hostHeader + ":" + std::to_string(url.port);
        wire::logMessage(wire::LogLevel::Info, "Connecting to WebSocket server: %s", m_serverAddress.c_str());
    }
    if (url.tls && config.verifyServerCert && config.caPath.empty()) {
        wire::logMessage(wire::LogLevel::Error, "Server certificate verification enabled but no CA chain path provided");
        m_state = StateE::Disconnected;
        return stl::ErrorE::InvalidArgument;
    }

    lws_context_creation_info info;
    std::memset(&info, 0, sizeof(info));
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.user = this;
    // Our one connection needs a handful of descriptors, whatever the process's limit is.
    info.fd_limit_per_thread = 16;
    if (url.tls) {
        long const noOldTls = SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1;
        info.ssl_options_set = noOldTls;
        info.ssl_client_options_set = noOldTls;
        if (!config.certPath.empty()) {
            info.client_ssl_cert_filepath = m_config.certPath.c_str();
        }
        if (!config.keyPath.empty()) {
            info.client_ssl_private_key_filepath = m_config.keyPath.c_str();
        }
        if (config.verifyServerCert && !config.caPath.empty()) {
            info.client_ssl_ca_filepath = m_config.caPath.c_str();
        }
    }
    m_context = lws_create_context(&info);
    if (m_context == nullptr) {
        wire::logMessage(wire::LogLevel::Error, "Failed to create libwebsockets context");
        m_state = StateE::Disconnected;
        return stl::ErrorE::NotInitialized;
    }

    lws_client_connect_info ci;
    std::memset(&ci, 0, sizeof(ci));
    ci.context = m_context;
    ci.address = m_url.host.c_str();
    ci.port = m_url.port;
    ci.path = m_url.path.c_str();
    ci.host = hostHeader.c_str();
    ci.origin = hostHeader.c_str();
    ci.protocol = kProtocolName;
    // HTTP/1.1 only: the websocket upgrade must not be offered over h2.
    ci.alpn = "http/1.1";
    ci.pwsi = &m_wsi;
    if (url.tls) {
        if (!config.verifyServerCert) {
            ci.ssl_connection = LCCSCF_USE_SSL | LCCSCF_ALLOW_SELFSIGNED | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK |
                                LCCSCF_ALLOW_INSECURE;
        } else if (config.skipHostnameCheck) {
            ci.ssl_connection = LCCSCF_USE_SSL | LCCSCF_SKIP_SERVER_CERT_HOSTNAME_CHECK;
        } else {
            ci.ssl_connection = LCCSCF_USE_SSL;
        }
    }
    if (lws_client_connect_via_info(&ci) == nullptr && m_state.load() == StateE::Connecting) {
        wire::logMessage(wire::LogLevel::Error, "Failed to initiate WebSocket connection");
        destroyContext();
        m_state = StateE::Disconnected;
        return stl::ErrorE::ConnectionError;
    }

    m_running = true;
    m_thread = std::thread(&WSConnection::serviceThread, this);
    lifecycle.unlock();

    {
        std::unique_lock<std::mutex> lock(m_connectMutex);
        m_connectSignal.wait_for(lock, std::chrono::seconds(config.connectTimeoutSec),
                                 [this] { return m_state.load() != StateE::Connecting; });
    }
    if (m_state.load() == StateE::Connected) {
        wire::logMessage(wire::LogLevel::Info, "WebSocket connection established");
        return stl::ErrorE::Ok;
    }
    wire::logMessage(wire::LogLevel::Error, "WebSocket connection timeout or failed");
    disconnect();
    return stl::ErrorE::ConnectionError;
}

void WSConnection::destroyContext()
{
    lws_context* context = nullptr;
    {
        // send() wakes the loop under this lock: it never sees a context being destroyed.
        std::lock_guard<std::mutex> lock(m_queueMutex);
        context = m_context;
        m_context = nullptr;
    }
    if (context != nullptr) {
        lws_context_destroy(context);
    }
    m_wsi = nullptr;
}

void WSConnection::disconnect()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycleMutex);
    if (m_running.exchange(false)) {
        m_state = StateE::Closing;
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_context != nullptr) {
            lws_cancel_service(m_context);
        }
    } else if (m_state.load() != StateE::Disconnected) {
        m_state = StateE::Closing;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Closing: what the library reports while it tears the connection down is no news to the owner.
    destroyContext();
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.clear();
    }
    m_receiver.clear();
    m_writePending = false;
    m_state = StateE::Disconnected;
    m_connectSignal.notify_all();
}

stl::ErrorE WSConnection::send(uint8_t const* frame, std::size_t length, uint8_t priority)
{
    if (!isConnected()) {
        return stl::ErrorE::ConnectionError;
    }
    std::vector<uint8_t> copy(frame, frame + length);
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (!m_queue.push(priority, std::move(copy))) {
        wire::logMessage(wire::LogLevel::Warning, "Send queue full (%zu), dropping message", m_queue.size());
        return stl::ErrorE::OpWouldBlock;
    }
    m_writePending = true;
    if (m_context != nullptr) {
        lws_cancel_service(m_context);
    }
    return stl::ErrorE::Ok;
}

std::size_t WSConnection::queuedFrames() const
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.size();
}

bool WSConnection::waitForRoom(std::size_t frames, uint32_t timeoutMs)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_queueMutex);
    while (true) {
        if (!isConnected()) {
            return false;
        }
        if (m_queue.size() < frames) {
            return true;
        }
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // Short slices: a drop of the link is seen even if its wake-up came in between.
        m_roomSignal.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
}

std::string WSConnection::serverAddress() const
{
    std::lock_guard<std::mutex> lock(m_addressMutex);
    return m_serverAddress;
}

void WSConnection::setOnMessage(stl::Function<void(uint8_t const*, std::size_t)> callback)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onMessage = std::move(callback);
}

void WSConnection::setOnDisconnected(stl::Function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onDisconnected = std::move(callback);
}

void WSConnection::setOnError(stl::Function<void(std::string const&)> callback)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onError = std::move(callback);
}

void WSConnection::setOnActivity(stl::Function<void()> callback)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_onActivity = std::move(callback);
}

void WSConnection::notifyActivity()
{
    stl::Function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_onActivity;
    }
    if (callback) {
        callback();
    }
}

void WSConnection::handleConnected()
{
    m_lastFrameMs = stl::time::getUpTime().value();
    {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        StateE expected = StateE::Connecting;
        m_state.compare_exchange_strong(expected, StateE::Connected);
    }
    m_connectSignal.notify_all();
}

void WSConnection::handleDisconnected()
{
    bool closing = false;
    {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        closing = m_state.load() == StateE::Closing;
        if (!closing) {
            m_state = StateE::Disconnected;
        }
    }
    m_connectSignal.notify_all();
    if (closing) {
        return;
    }
    stl::Function<void()> callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_onDisconnected;
    }
    if (callback) {
        callback();
    }
    notifyActivity();
}

void WSConnection::handleError(std::string const& text)
{
    bool closing = false;
    {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        closing = m_state.load() == StateE::Closing;
        if (!closing) {
            m_state = StateE::Error;
        }
    }
    m_connectSignal.notify_all();
    if (closing) {
        return;
    }
    stl::Function<void(std::string const&)> callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_onError;
    }
    if (callback) {
        callback(text);
    }
    notifyActivity();
}

void WSConnection::handleLoadClientVerifyCerts(void* sslContext)
{
    if (m_config.tlsGroups.empty() || sslContext == nullptr) {
        return;
    }
    if (SSL_CTX_set1_groups_list(static_cast<SSL_CTX*>(sslContext), m_config.tlsGroups.c_str()) == 1) {
        wire::logMessage(wire::LogLevel::Info, "[TLS] Client PQ groups configured: %s", m_config.tlsGroups.c_str());
    } else {
        wire::logMessage(wire::LogLevel::Error, "[TLS] Failed to set client TLS groups: %s", m_config.tlsGroups.c_str());
    }
}

void WSConnection::handleWritable()
{
    if (m_wsi == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_queueMutex);
    for (int written = 0; written < kFramesPerWritable && !m_queue.empty(); ++written) {
        WSOutgoingMessage entry = m_queue.pop();
        std::size_t const length = entry.frame.size();
        m_writeBuffer.resize(LWS_PRE + length);
        std::memcpy(m_writeBuffer.data() + LWS_PRE, entry.frame.data(), length);
        int const n = lws_write(m_wsi, m_writeBuffer.data() + LWS_PRE, length, LWS_WRITE_BINARY);
        if (n < 0) {
            wire::logMessage(wire::LogLevel::Error, "Failed to write WebSocket data");
            return;
        }
        if (static_cast<std::size_t>(n) != length) {
            wire::logMessage(wire::LogLevel::Error, "Partial WebSocket write: %d of %zu bytes", n, length);
            return;
        }
        // A peer that reads slowly: keep the frames here, where the queue's bound holds, rather
        // than in the library's own unbounded buffer.
        if (lws_send_pipe_choked(m_wsi) != 0) {
            break;
        }
    }
    if (!m_queue.empty()) {
        m_writePending = true;
    }
    m_roomSignal.notify_all();
}

void WSConnection::handleReceive(uint8_t const* data, std::size_t length)
{
    stl::Function<void(uint8_t const*, std::size_t)> callback;
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        callback = m_onMessage;
    }
    bool framed = false;
    m_receiver.feed(data, length, [&callback, &framed](uint8_t const* frame, std::size_t size) {
        framed = true;
        if (callback) {
            callback(frame, size);
        }
    });
    if (framed) {
        m_lastFrameMs = stl::time::getUpTime().value();
        notifyActivity();
    }
}

void WSConnection::serviceThread()
{
    wire::logMessage(wire::LogLevel::Info, "WebSocket service thread started");
    while (m_running.load()) {
        if (m_context == nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (m_wsi != nullptr && m_state.load() == StateE::Connected && m_writePending.exchange(false)) {
            lws_callback_on_writable(m_wsi);
        }
        lws_service(m_context, 1);
    }
    wire::logMessage(wire::LogLevel::Info, "WebSocket service thread stopped");
}

} // namespace qelt::ws
