#include "ocpp/websocket/websocket_client.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include <arpa/inet.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/uri.hpp>

#include "log/escape.h"
#include "log/logger.h"
#include "ocpp/websocket/tls_verify.h"

namespace ocpp::websocket {

namespace {

namespace asio = websocketpp::lib::asio;

using PlainConfig = websocketpp::config::asio_client;
using TlsConfig = websocketpp::config::asio_tls_client;

// Grace for the closing handshake before the connection is cut [ms].
constexpr long kCloseHandshakeMs = 1000;

std::string base64(std::string const& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<unsigned char const*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool isIpLiteral(std::string const& host)
{
    unsigned char buf[16];
    std::string bare = host;
    if (!bare.empty() && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

} // namespace

class WebsocketClient::Impl {
public:
    IWebsocketListener* m_listener = nullptr;
    std::string m_url;
    std::string m_host;
    bool m_secure = false;
    ConnectOptions m_options;

    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_reconnectRequested{false};
    std::atomic<bool> m_connected{false};

    // Guards the hooks into the attempt in progress; they are set and cleared by the network
    // thread and used by send(), stop() and reconnect() from other threads.
    mutable std::mutex m_mutex;
    std::function<void(std::string const&)> m_post;   // queues a text message on the open connection
    std::function<void()> m_abort;                    // ends the attempt in progress

    // The back-off between attempts waits here; a stop or reconnect request ends it.
    std::mutex m_waitMutex;
    std::condition_variable m_waitChanged;
    // Failed attempts since the last open connection (network thread only): the first of an outage
    // is a warning, the others are counted and named when the connection opens again.
    unsigned m_failedAttempts = 0;

    void run();
    template <typename Config>
    bool attempt();
    void requestAbort();
    void wakeWait();
    void waitBackoff(std::chrono::milliseconds delay);
    void attemptFailed(std::string const& why);

    std::shared_ptr<asio::ssl::context> makeTlsContext();
    void notify(void (IWebsocketListener::*fn)())
    {
        if (m_listener != nullptr) {
            (m_listener->*fn)();
        }
    }
};

WebsocketClient::WebsocketClient() : m_impl(std::make_unique<Impl>()) {}

WebsocketClient::~WebsocketClient() { stop(); }

std::string WebsocketClient::makeUrl(std::string const& connectionUrl, std::string const& identity)
{
    static char const kHex[] = "0123456789ABCDEF";
    std::string url = connectionUrl;
    while (!url.empty() && url.back() == '/') {
        url.pop_back();
    }
    url += '/';
    for (char const ch : identity) {
        auto const c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            url += ch;
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0x0F];
        }
    }
    return url;
}

void WebsocketClient::setListener(IWebsocketListener* listener) { m_impl->m_listener = listener; }

bool WebsocketClient::start(std::string const& url, ConnectOptions const& options)
{
    if (m_impl->m_running.load()) {
        LOG_WARN("[ocpp-ws] Client already running");
        return false;
    }
    if (m_impl->m_thread.joinable()) {
        m_impl->m_thread.join();
    }
    bool valid = false;
    try {
        websocketpp::uri const uri(url);
        valid = uri.get_valid() && (uri.get_scheme() == "ws" || uri.get_scheme() == "wss") &&
                !uri.get_host().empty();
        if (valid) {
            m_impl->m_secure = uri.get_secure();
            m_impl->m_host = uri.get_host();
        }
    } catch (std::exception const&) {
        valid = false;
    }
    if (!valid) {
        LOG_ERROR("[ocpp-ws] Invalid connection URL '{}'", url);
        return false;
    }
    m_impl->m_url = url;
    m_impl->m_options = options;
    if (m_impl->m_options.retryInterval.count() <= 0) {
        m_impl->m_options.retryInterval = std::chrono::milliseconds(1000);
    }
    m_impl->m_options.maxRetryInterval = std::max(m_impl->m_options.maxRetryInterval, m_impl->m_options.retryInterval);
    if (m_impl->m_options.connectionTimeout.count() <= 0) {
        m_impl->m_options.connectionTimeout = std::chrono::milliseconds(2000);
    }
    m_impl->m_stopRequested = false;
    m_impl->m_reconnectRequested = false;
    m_impl->m_running = true;
    Impl* impl = m_impl.get();
    m_impl->m_thread = std::thread([impl] { impl->run(); });
    return true;
}

void WebsocketClient::stop()
{
    m_impl->m_stopRequested = true;
    m_impl->wakeWait();
    m_impl->requestAbort();
    if (m_impl->m_thread.joinable()) {
        m_impl->m_thread.join();
    }
    m_impl->m_running = false;
}

void WebsocketClient::reconnect()
{
    m_impl->m_reconnectRequested = true;
    m_impl->wakeWait();
    m_impl->requestAbort();
}

bool WebsocketClient::send(std::string const& message)
{
    std::lock_guard<std::mutex> lock(m_impl->m_mutex);
    if (!m_impl->m_connected.load() || !m_impl->m_post) {
        return false;
    }
    m_impl->m_post(message);
    return true;
}

bool WebsocketClient::isConnected() const { return m_impl->m_connected.load(); }

bool WebsocketClient::running() const { return m_impl->m_running.load(); }

void WebsocketClient::Impl::requestAbort()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_abort) {
        m_abort();
    }
}

void WebsocketClient::Impl::wakeWait()
{
    // Taking the lock orders the flag set before it with the waiter's look at it.
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waitChanged.notify_all();
}

void WebsocketClient::Impl::waitBackoff(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(m_waitMutex);
    m_waitChanged.wait_for(lock, delay, [this] { return m_stopRequested.load() || m_reconnectRequested.load(); });
}

void WebsocketClient::Impl::attemptFailed(std::string const& why)
{
    if (++m_failedAttempts == 1) {
        LOG_WARN("[ocpp-ws] {}; retrying (further failed attempts are counted)", why);
    } else {
        LOG_DEBUG("[ocpp-ws] {} (attempt {})", why, m_failedAttempts);
    }
}

void WebsocketClient::Impl::run()
{
    std::chrono::milliseconds delay = m_options.retryInterval;
    LOG_INFO("[ocpp-ws] Connecting to {} (subprotocol {})", m_url, m_options.subprotocol);
    while (!m_stopRequested.load()) {
        m_reconnectRequested = false;
        bool opened = false;
        try {
            opened = m_secure ? attempt<TlsConfig>() : attempt<PlainConfig>();
        } catch (std::exception const& e) {
            LOG_ERROR("[ocpp-ws] Connection attempt failed: {}", e.what());
            notify(&IWebsocketListener::wsConnectionFailed);
        } catch (...) {
            LOG_ERROR("[ocpp-ws] Connection attempt failed with an unknown exception");
            notify(&IWebsocketListener::wsConnectionFailed);
        }
        if (m_stopRequested.load()) {
            break;
        }
        if (opened) {
            delay = m_options.retryInterval;
        }
        if (m_reconnectRequested.load()) {
            continue;
        }
        LOG_DEBUG("[ocpp-ws] Next attempt in {} ms", delay.count());
        waitBackoff(delay);
        if (!opened) {
            delay = std::min(delay * 2, m_options.maxRetryInterval);
        }
    }
    m_running = false;
}

std::shared_ptr<asio::ssl::context> WebsocketClient::Impl::makeTlsContext()
{
    TlsOptions const& tls = m_options.tls;
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    if (!tls.tlsv12CipherList.empty() && SSL_CTX_set_cipher_list(native, tls.tlsv12CipherList.c_str()) != 1) {
        LOG_WARN("[ocpp-ws] No usable cipher in the TLS 1.2 cipher list; OpenSSL's defaults stay");
    }
    if (!tls.tlsv13CipherList.empty() && SSL_CTX_set_ciphersuites(native, tls.tlsv13CipherList.c_str()) != 1) {
        LOG_WARN("[ocpp-ws] No usable suite in the TLS 1.3 cipher list; OpenSSL's defaults stay");
    }
    boost::system::error_code ec;
    if (tls.caFile.empty()) {
        ctx->set_default_verify_paths(ec);
    } else {
        ctx->load_verify_file(tls.caFile, ec);
    }
    if (ec) {
        LOG_ERROR("[ocpp-ws] Cannot load the trusted certificates '{}': {}", tls.caFile, ec.message());
        return nullptr;
    }
    if (!tls.clientCertificateFile.empty() || !tls.clientPrivateKeyFile.empty()) {
        if (!tls.clientPrivateKeyPassphrase.empty()) {
            std::string const passphrase = tls.clientPrivateKeyPassphrase;
            ctx->set_password_callback(
                [passphrase](std::size_t, asio::ssl::context::password_purpose) { return passphrase; }, ec);
        }
        if (!ec) {
            ctx->use_certificate_chain_file(tls.clientCertificateFile, ec);
        }
        if (!ec) {
            ctx->use_private_key_file(tls.clientPrivateKeyFile, asio::ssl::context::pem, ec);
        }
        if (ec) {
            LOG_ERROR("[ocpp-ws] Cannot load the client certificate '{}' or its key: {}", tls.clientCertificateFile,
                      ec.message());
            return nullptr;
        }
    }
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    TlsRelaxation const relax{tls.allowSelfSignedCertificates, tls.allowExpiredCertificates,
                              tls.acceptNonTrustedCertificates};
    ctx->set_verify_callback(
        [relax](bool preverified, asio::ssl::verify_context& vc) {
            if (preverified) {
                return true;
            }
            X509_STORE_CTX* store = vc.native_handle();
            int const err = X509_STORE_CTX_get_error(store);
            if (tlsErrorAccepted(err, relax)) {
                X509_STORE_CTX_set_error(store, X509_V_OK);
                return true;
            }
            LOG_WARN("[ocpp-ws] Server certificate refused at depth {}: {}", X509_STORE_CTX_get_error_depth(store),
                     X509_verify_cert_error_string(err));
            return false;
        },
        ec);
    return ctx;
}

template <typename Config>
bool WebsocketClient::Impl::attempt()
{
    using Client = websocketpp::client<Config>;
    constexpr bool kTls = std::is_same<Config, TlsConfig>::value;

    Client ep;
    ep.clear_access_channels(websocketpp::log::alevel::all);
    ep.clear_error_channels(websocketpp::log::elevel::all);
    websocketpp::lib::error_code ec;
    ep.init_asio(ec);
    if (ec) {
        LOG_ERROR("[ocpp-ws] Cannot set up the network loop: {}", ec.message());
        notify(&IWebsocketListener::wsConnectionFailed);
        return false;
    }
    asio::io_service& io = ep.get_io_service();
    asio::steady_timer connectTimer(io);
    asio::steady_timer pingTimer(io);
    asio::steady_timer closeTimer(io);
    bool opened = false;      // the websocket opened with the right subprotocol
    bool closeSeen = false;   // the close handler ran after opened
    bool timedOut = false;
    std::string const host = m_host;
    bool const checkName = !m_options.tls.skipServerNameCheck;

    if constexpr (kTls) {
        ep.set_tls_init_handler([this](websocketpp::connection_hdl) { return makeTlsContext(); });
        ep.set_socket_init_handler([host, checkName](websocketpp::connection_hdl, asio::ssl::stream<asio::ip::tcp::socket>& s) {
            SSL* ssl = s.native_handle();
            if (!checkName) {
                return;
            }
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            std::string bare = host;
            if (!bare.empty() && bare.front() == '[' && bare.back() == ']') {
                bare = bare.substr(1, bare.size() - 2);
            }
            if (isIpLiteral(bare)) {
                X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str());
            } else {
                X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size());
            }
        });
    }

    ep.set_tcp_pre_init_handler([&ep](websocketpp::connection_hdl hdl) {
        websocketpp::lib::error_code e;
        auto con = ep.get_con_from_hdl(hdl, e);
        if (!e) {
            boost::system::error_code se;
            con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), se);
        }
    });

    std::function<void()> schedulePing;
    std::weak_ptr<typename Client::connection_type> weakCon;
    schedulePing = [&]() {
        if (m_options.pingInterval.count() <= 0) {
            return;
        }
        pingTimer.expires_after(m_options.pingInterval);
        pingTimer.async_wait([&](boost::system::error_code const& e) {
            if (e) {
                return;
            }
            if (auto con = weakCon.lock()) {
                websocketpp::lib::error_code pe;
                con->ping("", pe);
            }
            schedulePing();
        });
    };

    ep.set_open_handler([&](websocketpp::connection_hdl hdl) {
        connectTimer.cancel();
        auto con = ep.get_con_from_hdl(hdl);
        // websocketpp's client does not record the answered subprotocol: read the header.
        std::string const answered = con->get_response_header("Sec-WebSocket-Protocol");
        if (answered != m_options.subprotocol) {
            attemptFailed("Central system answered subprotocol '" + logging::escaped(answered) + "' instead of '" +
                          m_options.subprotocol + "'");
            websocketpp::lib::error_code ce;
            con->close(websocketpp::close::status::protocol_error, "subprotocol required", ce);
            return;
        }
        opened = true;
        if (m_failedAttempts > 0) {
            LOG_INFO("[ocpp-ws] Connected to {} after {} failed attempts", m_url, m_failedAttempts);
            m_failedAttempts = 0;
        } else {
            LOG_INFO("[ocpp-ws] Connected to {}", m_url);
        }
        m_connected = true;
        notify(&IWebsocketListener::wsConnected);
        schedulePing();
    });
    ep.set_fail_handler([&](websocketpp::connection_hdl hdl) {
        connectTimer.cancel();
        websocketpp::lib::error_code e;
        auto con = ep.get_con_from_hdl(hdl, e);
        if (!e) {
            auto const status = con->get_response_code();
            if (status != websocketpp::http::status_code::uninitialized) {
                attemptFailed("Connection to " + m_url + " refused: HTTP " + std::to_string(static_cast<int>(status)));
            } else {
                attemptFailed("Connection to " + m_url + " failed: " + con->get_ec().message());
            }
        }
    });
    ep.set_close_handler([&](websocketpp::connection_hdl) {
        pingTimer.cancel();
        closeTimer.cancel();
        if (opened && !closeSeen) {
            closeSeen = true;
            m_connected = false;
            LOG_INFO("[ocpp-ws] Connection to {} closed", m_url);
            notify(&IWebsocketListener::wsDisconnected);
        }
    });
    ep.set_message_handler([&](websocketpp::connection_hdl, typename Client::message_ptr msg) {
        if (msg->get_opcode() == websocketpp::frame::opcode::text && m_listener != nullptr) {
            m_listener->wsMessageReceived(msg->get_payload());
        }
    });
    ep.set_pong_timeout_handler([&](websocketpp::connection_hdl hdl, std::string) {
        LOG_WARN("[ocpp-ws] No pong from the central system; dropping the connection");
        websocketpp::lib::error_code e;
        auto con = ep.get_con_from_hdl(hdl, e);
        if (!e) {
            con->close(websocketpp::close::status::going_away, "no pong", e);
        }
        closeTimer.expires_after(std::chrono::milliseconds(kCloseHandshakeMs));
        closeTimer.async_wait([&io](boost::system::error_code const& te) {
            if (!te) {
                io.stop();
            }
        });
    });

    auto con = ep.get_connection(m_url, ec);
    if (ec) {
        LOG_ERROR("[ocpp-ws] Cannot create a connection to {}: {}", m_url, ec.message());
        notify(&IWebsocketListener::wsConnectionFailed);
        return false;
    }
    weakCon = con;
    con->add_subprotocol(m_options.subprotocol, ec);
    if (!m_options.authorizationKey.empty()) {
        con->append_header("Authorization", "Basic " + base64(m_options.basicAuthUser + ":" + m_options.authorizationKey));
    }
    con->set_open_handshake_timeout(static_cast<long>(m_options.connectionTimeout.count()));
    con->set_close_handshake_timeout(kCloseHandshakeMs);
    if (m_options.pingInterval.count() > 0) {
        con->set_pong_timeout(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(m_options.pingInterval).count()));
    }
    ep.connect(con);
    connectTimer.expires_after(m_options.connectionTimeout);
    connectTimer.async_wait([&](boost::system::error_code const& e) {
        if (!e && !opened) {
            timedOut = true;
            attemptFailed("No connection to " + m_url + " within " + std::to_string(m_options.connectionTimeout.count()) +
                          " ms");
            io.stop();
        }
    });

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::weak_ptr<typename Client::connection_type> target = con;
        m_post = [&io, target](std::string const& message) {
            asio::post(io, [target, message] {
                if (auto c = target.lock()) {
                    websocketpp::lib::error_code const se = c->send(message, websocketpp::frame::opcode::text);
                    if (se) {
                        LOG_WARN("[ocpp-ws] Message not sent: {}", se.message());
                    }
                }
            });
        };
        m_abort = [&io, &closeTimer, target] {
            asio::post(io, [&io, &closeTimer, target] {
                auto c = target.lock();
                websocketpp::lib::error_code ce;
                if (c && c->get_state() == websocketpp::session::state::open) {
                    c->close(websocketpp::close::status::going_away, "", ce);
                }
                if (!c || ce || c->get_state() != websocketpp::session::state::closing) {
                    io.stop();
                    return;
                }
                closeTimer.expires_after(std::chrono::milliseconds(kCloseHandshakeMs));
                closeTimer.async_wait([&io](boost::system::error_code const& te) {
                    if (!te) {
                        io.stop();
                    }
                });
            });
        };
    }
    if (m_stopRequested.load() || m_reconnectRequested.load()) {
        io.stop();
    }

    ep.run();

    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_post = nullptr;
        m_abort = nullptr;
        m_connected = false;
    }
    if (opened && !closeSeen) {
        LOG_INFO("[ocpp-ws] Connection to {} dropped", m_url);
        notify(&IWebsocketListener::wsDisconnected);
    } else if (!opened && !m_stopRequested.load()) {
        if (timedOut) {
            LOG_DEBUG("[ocpp-ws] Attempt timed out");
        }
        notify(&IWebsocketListener::wsConnectionFailed);
    }
    return opened;
}

} // namespace ocpp::websocket
