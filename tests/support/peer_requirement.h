#pragma once
// Cases that need a test peer of tests/peers (Node.js and its node_modules) when it is missing:
// run by hand they are skipped, and the summary lists them apart from the passed ones; run by the
// README's test command (scripts/test.sh sets QELT_REQUIRE_PEERS=1) or on CI (CI=true) they fail,
// so a run without its peers never looks green.
//
//     std::string const reason = WsPeer::unavailableReason();
//     if (!reason.empty()) {
//         QELT_MISSING_PEER(reason);
//     }

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace qelt::test {

inline bool peersRequired()
{
    char const* required = std::getenv("QELT_REQUIRE_PEERS");
    char const* ci = std::getenv("CI");
    return (required != nullptr && std::strcmp(required, "1") == 0) ||
        (ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0));
}

} // namespace qelt::test

// Skips or fails the current case (returns from the function either way).
#define QELT_MISSING_PEER(reason)                                                   \
    do {                                                                            \
        if (::qelt::test::peersRequired()) {                                        \
            GTEST_FAIL() << "test peer missing (required here): " << (reason);     \
        } else {                                                                    \
            GTEST_SKIP() << (reason);                                               \
        }                                                                           \
    } while (0)
