#include "stl/init.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <string>

#include "capture.h"
#include "log/logger.h"
#include "stl/network/network.h"

namespace {

// Start-up succeeds with 0 and logs nothing when the TLS library starts.
TEST(InitTest, SucceedsWithZero)
{
    auto const r = testsupport::runInChild([] {
        logging::getLogger();
        int const rc = stl::init();
        std::fflush(stdout);
        ::_exit(rc == 0 ? 0 : 10 + rc);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// When the TLS library cannot start, start-up returns 1 and logs "Could not init network library" as an error.
TEST(InitTest, FailsWithOneAndLogsWhenTlsCannotStart)
{
    auto const r = testsupport::runInChild([] {
        logging::getLogger();
        // A library that was started and then cleaned up refuses to start again.
        (void)network::initSecurityLayer();
        OPENSSL_cleanup();
        int const rc = stl::init();
        logging::getLogger()->flush();
        std::fflush(stdout);
        ::_exit(rc == 1 ? 0 : 20 + rc);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Could not init network library"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("erro"), std::string::npos) << r.out;
}

} // namespace
