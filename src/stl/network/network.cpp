#include "stl/network/network.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace network {

stl::ErrorE init()
{
    return initSecurityLayer();
}

stl::ErrorE deinit()
{
    return stl::ErrorE::Ok;
}

stl::ErrorE initSecurityLayer()
{
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        return stl::ErrorE::SSLInitError;
    }
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
        return stl::ErrorE::SSLInitError;
    }
    return stl::ErrorE::Ok;
}

} // namespace network
