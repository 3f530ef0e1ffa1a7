#pragma once
// What every HTTP API handler uses: the request banners, the id reader, the bounded JSON body
// reader and the JSON answer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/optional.h"

namespace qelt::http {

// Debug banners at handler entry and exit. The body is shown with the values of keys that carry
// secrets (tokens, passwords, keys, the exec command) masked.
void printRequest(httplib::Request const& req);
void printRequestEnd(httplib::Request const& req);

// The body as the log shows it: a JSON body with its secret values masked; any other body by its
// length only (it may hold anything).
std::string maskedBody(std::string const& body);

// A JSON integer in 0 .. 2^32 - 1; anything else (another type, a negative or larger number) is
// no id.
stl::Optional<uint32_t> parseInternalId(nlohmann::json const& value);

// Thrown by parseBody for a body beyond what it walks: nested deeper than kMaxBodyDepth, or (as
// BodyTooLarge) holding more than kMaxBodyValues values.
class BodyTooDeep : public std::invalid_argument {
public:
    BodyTooDeep() : std::invalid_argument("JSON body nested too deeply") {}

protected:
    explicit BodyTooDeep(char const* what) : std::invalid_argument(what) {}
};

class BodyTooLarge : public BodyTooDeep {
public:
    BodyTooLarge() : BodyTooDeep("JSON body holds too many values") {}
};

inline constexpr int kMaxBodyDepth = 64;
// Values (objects, arrays, keys and plain values) a body may hold: no request of the API comes
// near it, and the tree of a body at the limit costs a few MB, not hundreds.
inline constexpr std::size_t kMaxBodyValues = 65536;

// The request body as JSON; nlohmann::json::parse_error for malformed text, BodyTooDeep or
// BodyTooLarge beyond the bounds above, before the tree grows past them. The body's size is
// bounded by the server's payload limit.
nlohmann::json parseBody(std::string const& body);

// Sets status and the compact JSON body (keys in ascending order) with Content-Type
// "application/json"; text that is not UTF-8 is written with replacement characters.
void writeJson(httplib::Response& res, int status, nlohmann::json const& body);

} // namespace qelt::http

// The API's status word of a platform result ("ok", "invalid_arguments" ... "general_error").
char const* errorToStatusString(stl::ErrorE error);
