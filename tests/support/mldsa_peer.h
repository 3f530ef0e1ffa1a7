#pragma once
// Runs tests/peers/mldsa_peer.mjs (ML-DSA-65 of @noble/post-quantum) on one JSON request.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qelt::test {

// Empty when node and the peer's package are there, else the reason.
std::string mldsaPeerUnavailable();
// The peer's answer; a null value when it failed.
nlohmann::json runMldsaPeer(nlohmann::json const& request);

std::string toHex(std::vector<uint8_t> const& bytes);
std::vector<uint8_t> fromHex(std::string const& text);

} // namespace qelt::test
