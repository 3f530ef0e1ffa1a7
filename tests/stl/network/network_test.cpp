#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "stl/network/network.h"

namespace {

// Start-up makes the TLS library usable: a client context can be created afterwards.
TEST(NetworkInit, StartsTlsLibrary)
{
    ASSERT_EQ(network::init(), stl::ErrorE::Ok);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
}

// Start-up may run again (the library starts once); tearing down reports Ok and changes nothing.
TEST(NetworkInit, RepeatedInitAndDeinitAreOk)
{
    EXPECT_EQ(network::initSecurityLayer(), stl::ErrorE::Ok);
    EXPECT_EQ(network::init(), stl::ErrorE::Ok);
    EXPECT_EQ(network::deinit(), stl::ErrorE::Ok);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
}

} // namespace
