#pragma once
// JSON from the cloud link, parsed strictly and nested at most `maxDepth` deep (its size is bounded
// by the stream that collected it).

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace qelt::ws {

// False with the parser's reason in `error`; `out` is then unchanged.
bool parseBoundedJson(char const* text, std::size_t length, int maxDepth, nlohmann::json& out, std::string& error);

} // namespace qelt::ws
