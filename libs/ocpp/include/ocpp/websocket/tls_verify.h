#pragma once
// Which certificate verification errors the TLS relaxation switches forgive.

namespace ocpp::websocket {

struct TlsRelaxation {
    bool allowSelfSigned = false;   // a self-signed leaf, or a self-signed root that is not trusted
    bool allowExpired = false;      // a certificate past its validity period
    bool acceptNonTrusted = false;  // a chain that reaches no trusted certificate (self-signed included)
};

// Whether the OpenSSL verification error `x509Error` (X509_V_ERR_*) is forgiven. A host name or
// IP address mismatch, a bad signature, a revoked or not yet valid certificate never is.
bool tlsErrorAccepted(int x509Error, TlsRelaxation const& relax);

} // namespace ocpp::websocket
