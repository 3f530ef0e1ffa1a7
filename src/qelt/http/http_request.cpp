#include "qelt/http/http_request.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "log/logger.h"
#include "stl/bounded_json.h"
#include "stl/mask.h"

namespace qelt::http {

namespace {

// Key names whose values are secrets: tokens, passwords, keys, and the command text of
// /system/exec (it may carry credentials).
bool isSecretKey(std::string key)
{
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    for (char const* part : {"password", "passwd", "token", "secret", "key", "command", "credential"}) {
        if (key.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void maskSecrets(nlohmann::json& value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretKey(it.key())) {
                it.value() = it.value().is_string()
                    ? std::string(stl::maskSecret(it.value().get_ref<std::string const&>().c_str()).c_str())
                    : std::string("***");
            } else {
                maskSecrets(it.value());
            }
        }
    } else if (value.is_array()) {
        for (nlohmann::json& element : value) {
            maskSecrets(element);
        }
    }
}

} // namespace

std::string maskedBody(std::string const& body)
{
    if (body.empty()) {
        return body;
    }
    try {
        nlohmann::json document = parseBody(body);
        maskSecrets(document);
        return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (std::exception const&) {
        return "<" + std::to_string(body.size()) + " bytes, not JSON>";
    }
}

void printRequest(httplib::Request const& req)
{
    LOG_DEBUG("HTTP service received following request:\n"
              "######################################################\n"
              "Path: {}\nBody: {}\nMethod: {}\n"
              "######################################################",
              req.path, maskedBody(req.body), req.method);
}

void printRequestEnd(httplib::Request const& req)
{
    LOG_DEBUG("HTTP service processed following request:\n"
              "######################################################\n"
              "Path: {}\nMethod: {}\n"
              "######################################################",
              req.path, req.method);
}

stl::Optional<uint32_t> parseInternalId(nlohmann::json const& value)
{
    if (value.is_number_unsigned()) {
        uint64_t const id = value.get<uint64_t>();
        if (id <= std::numeric_limits<uint32_t>::max()) {
            return static_cast<uint32_t>(id);
        }
        return {};
    }
    if (value.is_number_integer()) {
        int64_t const id = value.get<int64_t>();
        if (id >= 0 && id <= int64_t{std::numeric_limits<uint32_t>::max()}) {
            return static_cast<uint32_t>(id);
        }
    }
    return {};
}

nlohmann::json parseBody(std::string const& body)
{
    stl::parser::JsonBounds bounds;
    bounds.maxDepth = kMaxBodyDepth;
    bounds.maxValues = kMaxBodyValues;
    bounds.keysAreValues = true;
    stl::parser::BoundedJson parsed = stl::parser::parseBoundedJson(body.data(), body.data() + body.size(), bounds);
    switch (parsed.result) {
    case stl::parser::JsonBoundE::Ok:
        break;
    case stl::parser::JsonBoundE::TooDeep:
        throw BodyTooDeep();
    case stl::parser::JsonBoundE::TooManyValues:
        throw BodyTooLarge();
    case stl::parser::JsonBoundE::Malformed:
        std::rethrow_exception(parsed.malformed);
    }
    return std::move(parsed.value);
}

void writeJson(httplib::Response& res, int status, nlohmann::json const& body)
{
    res.status = status;
    // An answer may quote what a client sent (a parser's message holds the offending bytes): bytes
    // that are not UTF-8 become U+FFFD instead of failing the answer.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

} // namespace qelt::http

char const* errorToStatusString(stl::ErrorE error)
{
    using stl::ErrorE;
    switch (error) {
    case ErrorE::Ok:
        return "ok";
    case ErrorE::PermissionError:
    case ErrorE::NotAuthorized:
        return "unauthorized";
    case ErrorE::InvalidArgument:
    case ErrorE::ArgumentOutOfRange:
    case ErrorE::ValueOutOfRange:
    case ErrorE::MissingArgument:
    case ErrorE::InvalidParam:
        return "invalid_arguments";
    case ErrorE::MaximumItemCountReached:
    case ErrorE::TooMuchItems:
        return "resource_limit_reached";
    case ErrorE::ItemDoesNotExist:
    case ErrorE::NotFound:
        return "resource_not_found";
    case ErrorE::OperationNotInProgress:
        return "operation_not_in_progress";
    case ErrorE::OperationTimedOut:
    case ErrorE::Timeout:
        return "timeout";
    case ErrorE::ConnectionError:
    case ErrorE::ConnectionClosed:
    case ErrorE::ConnectionRefused:
    case ErrorE::ConnectionReset:
        return "device_offline";
    case ErrorE::InvalidRequest:
    case ErrorE::InvalidData:
    case ErrorE::InvalidDataFormat:
        return "invalid_request";
    case ErrorE::InvalidState:
        return "invalid_state";
    case ErrorE::RequestDenied:
        return "request_denied";
    case ErrorE::UnknownCommand:
        return "unknown_command";
    default:
        return "general_error";
    }
}
