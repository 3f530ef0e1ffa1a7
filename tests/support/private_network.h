#pragma once
// Moves the calling test process into a network namespace of its own with only its loopback, up,
// multicast-capable and routing the multicast range: a test that opens discovery sockets there
// reaches nothing but itself. Call it before any thread is started (threads started later
// inherit the namespace).
//
//     std::string why;
//     if (!qelt::test::enterPrivateNetwork(why)) GTEST_SKIP() << why;

#include <string>

namespace qelt::test {

bool enterPrivateNetwork(std::string& error);

} // namespace qelt::test
