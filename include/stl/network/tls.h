#pragma once
// Building blocks for TLS sockets on top of the socket family: the base that owns a
// connection's TLS state, and callbacks in the shapes OpenSSL expects. The station's own TLS
// connections are made by their libraries; these are here so that a TLS socket can be built.
//
//     SSL_CTX_set_default_passwd_cb(ctx, SSL_pkPassCB);
//     SSL_CTX_set_default_passwd_cb_userdata(ctx, password); // never logged
//     SSL_CTX_set_cert_verify_callback(ctx, SSL_certVerifyCB, nullptr);
//     SSL_CTX_set_info_callback(ctx, SSL_CTX_infoCb);

#include <cstddef>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace network {

class SSLSocketBase {
public:
    // The TLS state of one connection.
    struct SSLState {
        SSL* ssl = nullptr; // owned: freed with the state
        ~SSLState();
    };

    SSLSocketBase() = default;
    SSLSocketBase(SSLSocketBase const&) = delete;
    SSLSocketBase& operator=(SSLSocketBase const&) = delete;
    SSLSocketBase(SSLSocketBase&& other) noexcept;
    // Frees the state this socket held before it takes the other's over.
    SSLSocketBase& operator=(SSLSocketBase&& other) noexcept;
    virtual ~SSLSocketBase();

protected:
    // Null until a subclass creates the state.
    SSLState* sslState() const { return m_sslState; }
    // Creates the state on first use.
    SSLState& ensureSslState();

private:
    SSLState* m_sslState = nullptr;
};

} // namespace network

// Private-key password callback; the user data is the zero-terminated password. Returns the
// password's length, 0 when there is none or it does not fit.
int SSL_pkPassCB(char* buffer, int size, int rwflag, void* userdata);

// Message callback: one trace line per TLS record on standard error.
void SSL_msgCb(int writeP, int version, int contentType, void const* buf, std::size_t len, SSL* ssl, void* arg);

// Name of a record type, or of a handshake message for a handshake record (content type 22).
char const* SSL_msgType(int contentType, int handshakeType);

// Early-data admission: always 0, so TLS 1.3 early data is refused.
int SSL_allowEarlyDataCb(SSL* ssl, void* arg);

// Certificate verification with a logged reason on failure.
int SSL_certVerifyCB(X509_STORE_CTX* ctx, void* arg);

// Line printer for ERR_print_errors_cb: one debug line per error; 1 to go on.
int SSL_testErrPrint(char const* str, std::size_t len, void* u);

// State information callback: handshake steps, alerts and exits as log lines.
void SSL_CTX_infoCb(SSL const* ssl, int where, int ret);
