#pragma once
// JSON from the cloud link, parsed strictly, nested at most `maxDepth` deep and holding at most
// kMaxJsonElements values (its text's size is bounded by the stream that collected it). A parsed
// value takes many times its text (up to about 100 bytes for a value of 2 or 3 characters), so
// the count bounds the memory a parse can take, whatever the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qelt::ws {

// Values of one document: every number, string, literal, object and array [values].
inline constexpr std::size_t kMaxJsonElements = 131072;
// What one parsed value takes at most, its text aside [bytes]; measured for this JSON library
// (an empty object in an array ~85, a member with a short key ~96), with room for growth slack.
inline constexpr uint64_t kParsedBytesPerElement = 128;

// False with the parser's reason in `error`; `out` is then unchanged. `elements`, when given,
// receives the number of values of the parsed document.
bool parseBoundedJson(char const* text, std::size_t length, int maxDepth, nlohmann::json& out, std::string& error,
                      std::size_t* elements = nullptr);

// The memory a document of `textBytes` with `elements` values may take once parsed [bytes].
inline uint64_t parsedJsonBytes(std::size_t textBytes, std::size_t elements)
{
    return static_cast<uint64_t>(textBytes) + kParsedBytesPerElement * static_cast<uint64_t>(elements);
}

} // namespace qelt::ws
