#include "stl/network/tls.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "log/logger.h"

namespace network {

SSLSocketBase::SSLState::~SSLState()
{
    if (ssl != nullptr) {
        SSL_free(ssl);
    }
}

SSLSocketBase::SSLSocketBase(SSLSocketBase&& other) noexcept : m_sslState(other.m_sslState)
{
    other.m_sslState = nullptr;
}

SSLSocketBase& SSLSocketBase::operator=(SSLSocketBase&& other) noexcept
{
    if (this != &other) {
        delete m_sslState;
        m_sslState = other.m_sslState;
        other.m_sslState = nullptr;
    }
    return *this;
}

SSLSocketBase::~SSLSocketBase()
{
    delete m_sslState;
}

SSLSocketBase::SSLState& SSLSocketBase::ensureSslState()
{
    if (m_sslState == nullptr) {
        m_sslState = new SSLState();
    }
    return *m_sslState;
}

} // namespace network

namespace {

constexpr int kContentChangeCipherSpec = 20;
constexpr int kContentAlert = 21;
constexpr int kContentHandshake = 22;
constexpr int kContentApplicationData = 23;
constexpr int kNoHandshakeType = -1;
constexpr std::size_t kSubjectSize = 256; // 255 characters and the terminator

char const* handshakeName(int handshakeType)
{
    switch (handshakeType) {
    case 1:
        return "ClientHello";
    case 2:
        return "ServerHello";
    case 4:
        return "NewSessionTicket";
    case 8:
        return "EncryptedExtensions";
    case 11:
        return "Certificate";
    case 13:
        return "CertificateRequest";
    case 15:
        return "CertificateVerify";
    case 20:
        return "Finished";
    default:
        return "OtherHandshake";
    }
}

} // namespace

int SSL_pkPassCB(char* buffer, int size, int /*rwflag*/, void* userdata)
{
    if (userdata == nullptr) {
        LOG_ERROR("[SSL] Private key password callback called without userdata - password must be provided via "
                  "SSL_CTX_set_default_passwd_cb_userdata");
        return 0;
    }
    char const* password = static_cast<char const*>(userdata);
    std::size_t const length = std::strlen(password);
    if (buffer == nullptr || size <= 0 || length >= static_cast<std::size_t>(size)) {
        LOG_ERROR("[SSL] Password too long for buffer");
        return 0;
    }
    std::memcpy(buffer, password, length + 1);
    return static_cast<int>(length);
}

void SSL_msgCb(int writeP, int /*version*/, int contentType, void const* buf, std::size_t len, SSL* /*ssl*/,
               void* /*arg*/)
{
    int handshakeType = kNoHandshakeType;
    if (contentType == kContentHandshake && len >= 1 && buf != nullptr) {
        handshakeType = static_cast<unsigned char const*>(buf)[0];
    }
    std::fprintf(stderr, "[TLS] %s %s (ContentType: %d, Length: %zu)\n", writeP != 0 ? ">>>" : "<<<",
                 SSL_msgType(contentType, handshakeType), contentType, len);
}

char const* SSL_msgType(int contentType, int handshakeType)
{
    switch (contentType) {
    case kContentChangeCipherSpec:
        return "ChangeCipherSpec";
    case kContentAlert:
        return "Alert";
    case kContentApplicationData:
        return "ApplicationData";
    case kContentHandshake:
        return handshakeName(handshakeType);
    default:
        return "Unknown";
    }
}

int SSL_allowEarlyDataCb(SSL* /*ssl*/, void* /*arg*/)
{
    return 0;
}

int SSL_certVerifyCB(X509_STORE_CTX* ctx, void* /*arg*/)
{
    int const verified = X509_verify_cert(ctx);
    if (verified == 1) {
        return verified;
    }
    int const error = X509_STORE_CTX_get_error(ctx);
    int const depth = X509_STORE_CTX_get_error_depth(ctx);
    char subject[kSubjectSize] = {0};
    X509* current = X509_STORE_CTX_get_current_cert(ctx);
    if (current != nullptr) {
        X509_NAME_oneline(X509_get_subject_name(current), subject, sizeof(subject));
    }
    LOG_ERROR("[SSL] Certificate verification failed at depth {}: {} ({})", depth,
              X509_verify_cert_error_string(error), subject);
    return verified;
}

int SSL_testErrPrint(char const* str, std::size_t len, void* /*u*/)
{
    LOG_DEBUG("{}", fmt::string_view(str, str != nullptr ? len : 0));
    return 1;
}

void SSL_CTX_infoCb(SSL const* ssl, int where, int ret)
{
    uintptr_t const handle = reinterpret_cast<uintptr_t>(ssl);
    char const* state = ssl != nullptr ? SSL_state_string_long(ssl) : "";
    if ((where & SSL_CB_LOOP) != 0) {
        LOG_INFO("[{}] LOOP - {}", handle, state);
    }
    if ((where & SSL_CB_ALERT) != 0) {
        char const* description = SSL_alert_desc_string_long(ret & 0xff);
        LOG_ERROR("[{}] ALERT - Dir: {} Level: {} Msg: {}", handle, (where & SSL_CB_READ) != 0 ? "READ" : "WRITE",
                  ret >> 8, description != nullptr ? description : "unknown");
    }
    if ((where & SSL_CB_EXIT) != 0) {
        if (ret == 0) {
            LOG_ERROR("[{}] EXIT - {} - failed", handle, state);
        } else if (ret < 0) {
            LOG_ERROR("[{}] EXIT - {} - error", handle, state);
        } else {
            LOG_INFO("[{}] EXIT - {} - ok", handle, state);
        }
    }
}
