#pragma once
// Websocket client of the charge point: one connection to the central system, kept up by itself.
//
//     ocpp::websocket::WebsocketClient ws;
//     ws.setListener(&listener);
//     ocpp::websocket::ConnectOptions options;
//     options.subprotocol = "ocpp1.6";
//     options.basicAuthUser = identity;
//     options.authorizationKey = key;            // empty: no Authorization header
//     ws.start(ocpp::websocket::WebsocketClient::makeUrl(url, identity), options);
//     ws.send(frame);
//     ws.stop();
//
// After start() the client connects, and after a failed attempt or a lost connection it waits and
// tries again until stop(): the first wait is the retry interval, every further failure doubles it,
// up to maxRetryInterval; a connection that opens resets the wait to the retry interval.
// ws:// and wss:// are both served; wss:// verifies the server certificate chain and the server's
// name (or IP address) unless one of the relaxation switches of TlsOptions says otherwise.
// Every socket has TCP_NODELAY set. With a ping interval, a websocket ping goes out every interval
// and a connection whose pong does not come within one interval is dropped (and reconnected).
//
// Threads: the client owns one network thread; every listener callback runs on it and must return
// quickly (the RPC layer only queues). send(), isConnected(), reconnect() are safe from any thread,
// also from a listener callback; start() and stop() are not called from a callback.
// The Authorization key is never logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ocpp::websocket {

// TLS settings of a wss:// connection; ignored for ws://. Every switch defaults to the strict side.
struct TlsOptions {
    // PEM file of the certificates trusted to sign the server's chain; empty: the system's store.
    std::string caFile;
    // PEM files of the client certificate (chain) and its private key, for mutual TLS; both or none.
    std::string clientCertificateFile;
    std::string clientPrivateKeyFile;
    std::string clientPrivateKeyPassphrase;
    // OpenSSL cipher list for TLS 1.2 and cipher suites for TLS 1.3; empty: OpenSSL's defaults.
    std::string tlsv12CipherList;
    std::string tlsv13CipherList;
    // Accept a self-signed server certificate (a chain of one, or a self-signed root not trusted).
    bool allowSelfSignedCertificates = false;
    // Accept a server certificate whose validity period has ended.
    bool allowExpiredCertificates = false;
    // Accept a chain that leads to no trusted certificate (unknown issuer, self-signed included).
    bool acceptNonTrustedCertificates = false;
    // Do not check the server's host name or IP address against its certificate.
    bool skipServerNameCheck = false;
};

struct ConnectOptions {
    // Websocket subprotocol asked for and required in the answer ("ocpp1.6", "ocpp2.0.1").
    std::string subprotocol = "ocpp1.6";
    // Longest time from the start of an attempt to the open websocket (TCP, TLS, HTTP upgrade).
    std::chrono::milliseconds connectionTimeout{2000};
    // First wait before the next attempt; doubled after every failed attempt.
    std::chrono::milliseconds retryInterval{1000};
    // Cap of the doubled wait.
    std::chrono::milliseconds maxRetryInterval{60000};
    // Websocket ping period; 0 = no pings.
    std::chrono::seconds pingInterval{0};
    // Basic authentication: user (the charge point identity) and password; no header when the
    // password is empty.
    std::string basicAuthUser;
    std::string authorizationKey;
    TlsOptions tls;
};

// Receives the connection's events, on the client's network thread.
class IWebsocketListener {
public:
    virtual ~IWebsocketListener() = default;
    // The websocket is open with the asked subprotocol.
    virtual void wsConnected() = 0;
    // An open websocket closed (by either side, or lost); a new attempt follows.
    virtual void wsDisconnected() = 0;
    // An attempt failed before the websocket opened (refused, time-out, TLS, HTTP 401, ...).
    virtual void wsConnectionFailed() = 0;
    // A text message arrived.
    virtual void wsMessageReceived(std::string const& message) = 0;
};

class WebsocketClient {
public:
    WebsocketClient();
    WebsocketClient(WebsocketClient const&) = delete;
    WebsocketClient& operator=(WebsocketClient const&) = delete;
    // Stops the client.
    ~WebsocketClient();

    // The connection URL of the central system followed by "/" and the identity (percent-encoded
    // where it holds characters outside the URL's unreserved set); one "/" between the two also
    // when the URL ends with one.
    static std::string makeUrl(std::string const& connectionUrl, std::string const& identity);

    // Before start(); the listener outlives the client's running period (until stop() returns).
    void setListener(IWebsocketListener* listener);

    // Starts the network thread, which connects to `url` (ws:// or wss://, as makeUrl builds it)
    // and keeps reconnecting until stop(). False, and nothing started, when the URL is not a
    // ws:// or wss:// URL with a host or the client already runs.
    bool start(std::string const& url, ConnectOptions const& options);
    // Closes the connection, ends the network thread and returns when it ended; no callback runs
    // after the return. Nothing happens when the client does not run.
    void stop();
    // Drops the current connection (or the current wait) and connects again at once.
    void reconnect();

    // Queues a text message on the open connection; false when no connection is open.
    bool send(std::string const& message);
    bool isConnected() const;
    bool running() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ocpp::websocket
