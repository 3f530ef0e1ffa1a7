#include "ocpp/websocket/tls_verify.h"

#include <openssl/x509_vfy.h>

namespace ocpp::websocket {

bool tlsErrorAccepted(int x509Error, TlsRelaxation const& relax)
{
    switch (x509Error) {
    case X509_V_OK:
        return true;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return relax.allowSelfSigned || relax.acceptNonTrusted;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return relax.acceptNonTrusted;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return relax.allowExpired;
    default:
        return false;
    }
}

} // namespace ocpp::websocket
