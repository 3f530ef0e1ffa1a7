#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "log/logger.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "stl/system.h"

namespace qelt::http {

namespace {

constexpr uint32_t kDefaultExecTimeoutSec = 30;
constexpr uint32_t kMaxExecTimeoutSec = 300;
constexpr uint32_t kProbeLimitMs = 30000;
// What a time-out answers as its exit code, as the time-out utility reports one.
constexpr int kTimedOutExitCode = 124;

// Compares in time independent of where the texts differ.
bool sameSecret(std::string const& given, std::string const& expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A host name (letters, digits, '-' and '.', no label starting with '-') or an IP address literal:
// the only texts a probe command line takes.
bool isProbeTarget(std::string const& target)
{
    if (target.empty() || target.size() > 253) {
        return false;
    }
    unsigned char address[16];
    if (::inet_pton(AF_INET, target.c_str(), address) == 1 || ::inet_pton(AF_INET6, target.c_str(), address) == 1) {
        return true;
    }
    bool labelStart = true;
    for (char c : target) {
        bool const alnum = std::isalnum(static_cast<unsigned char>(c)) != 0;
        if (c == '.') {
            if (labelStart) {
                return false;
            }
            labelStart = true;
            continue;
        }
        if (!alnum && (c != '-' || labelStart)) {
            return false;
        }
        labelStart = false;
    }
    return true;
}

nlohmann::json probe(std::vector<std::string> argv, std::string const& target, bool withSuccess)
{
    nlohmann::json result;
    int exitCode = -1;
    if (isProbeTarget(target)) {
        argv.push_back(target);
        result["output"] = QELTHTTPService::QELTHTTPServiceImpl::runCommand(argv, exitCode);
    } else {
        LOG_WARN("Network diagnostics target \"{}\" is no host name or address, probe skipped", target);
        result["output"] = "invalid probe target";
    }
    result["exit_code"] = exitCode;
    if (withSuccess) {
        result["success"] = exitCode == 0;
    }
    return result;
}

void writeJsonReplacing(httplib::Response& res, int status, nlohmann::json const& body)
{
    res.status = status;
    // Command output need not be UTF-8: invalid bytes become U+FFFD instead of failing the answer.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleSystemExec(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        if (!s_bindIsLoopback) {
            LOG_WARN("[Exec] Refusing /system/exec: HTTP server not bound to loopback \u2014 route disabled for security");
            writeJson(res, 403,
                      {{"error", "exec disabled: server not bound to loopback"}, {"status", "unauthorized"}});
            printRequestEnd(req);
            return;
        }
        if (s_execToken.empty() || !req.has_header("X-Exec-Token") ||
            !sameSecret(req.get_header_value("X-Exec-Token"), s_execToken)) {
            LOG_WARN("[Exec] Refusing /system/exec: missing or invalid X-Exec-Token from {}", req.remote_addr);
            writeJson(res, 401,
                      {{"error", "exec unauthorized: missing or invalid X-Exec-Token"}, {"status", "unauthorized"}});
            printRequestEnd(req);
            return;
        }
        nlohmann::json const body = parseBody(req.body);
        if (!body.is_object() || !body.contains("command") || !body["command"].is_string()) {
            writeJson(res, 400, {{"error", "Missing or non-string `command` field"}, {"status", "invalid_arguments"}});
            printRequestEnd(req);
            return;
        }
        std::string const command = body["command"].get<std::string>();
        uint32_t timeoutSec = kDefaultExecTimeoutSec;
        if (body.contains("timeout_sec")) {
            nlohmann::json const& given = body["timeout_sec"];
            // A non-number throws the library's type error (answered 400); a number is held to
            // 1 .. 300 s, so no command runs without a limit.
            double const seconds = given.is_number() ? given.get<double>() : static_cast<double>(given.get<uint32_t>());
            timeoutSec = seconds < 1.0 ? 1u
                : seconds > kMaxExecTimeoutSec ? kMaxExecTimeoutSec
                                                : static_cast<uint32_t>(seconds);
        }
        // The command text may carry credentials: only its size is logged.
        LOG_INFO("[Exec] Running a command of {} bytes (timeout={}s)", command.size(), timeoutSec);

        std::string out;
        std::string err;
        int32_t exitCode = -1;
        stl::ErrorE const result = stl::system::executeWithOutput(command, timeoutSec * 1000, out, err, exitCode);
        if (result == stl::ErrorE::UnknownError) {
            writeJson(res, 500, {{"error", "popen failed"}, {"status", "general_error"}});
            printRequestEnd(req);
            return;
        }
        bool const timedOut = result == stl::ErrorE::OperationTimedOut;
        if (timedOut) {
            exitCode = kTimedOutExitCode;
        } else if (exitCode < 0 || exitCode > 255) {
            exitCode = -1; // ended by a signal
        }
        nlohmann::json answer = {{"exit_code", exitCode}, {"stderr", err}, {"stdout", out}, {"timed_out", timedOut}};
        if (timedOut) {
            // Beside the command's own output, which stays as it was written.
            answer["error"] = "Command timed out";
        }
        writeJsonReplacing(res, 200, answer);
    } catch (nlohmann::json::exception const& e) {
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 400, {{"error", e.what()}, {"status", "general_error"}});
    } catch (BodyTooDeep const& e) {
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 400, {{"error", e.what()}, {"status", "general_error"}});
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 500, {{"error", e.what()}, {"status", "general_error"}});
    }
    printRequestEnd(req);
}

std::string QELTHTTPService::QELTHTTPServiceImpl::runCommand(std::vector<std::string> const& argv, int& exitCode)
{
    exitCode = -1;
    std::string out;
    std::string err;
    int32_t code = -1;
    stl::ErrorE const result = stl::system::executeProgramWithOutput(argv, kProbeLimitMs, out, err, code);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Command '{}' execution returned error: {}", argv.empty() ? std::string() : argv[0],
                 static_cast<int>(result));
    } else {
        exitCode = code;
    }
    if (!err.empty()) {
        if (!out.empty()) {
            out += "\n";
        }
        out += err;
    }
    return out;
}

void QELTHTTPService::QELTHTTPServiceImpl::handleNetworkDiagnostics(httplib::Request const& req,
                                                                    httplib::Response& res)
{
    printRequest(req);
    nlohmann::json answer = nlohmann::json::object();
    try {
        bool internet = true;
        bool service = true;
        bool traceroute = false;
        if (!req.body.empty()) {
            nlohmann::json const body = parseBody(req.body);
            auto flag = [&body](char const* key, bool& value) {
                if (body.is_object() && body.contains(key)) {
                    value = body[key].get<bool>(); // a non-boolean throws
                }
            };
            flag("internet_check", internet);
            flag("qelt_check", service);
            flag("traceroute", traceroute);
        }
        if (internet) {
            answer["internet"] = probe({"ping", "-c", "3", "-W", "5"}, s_internetTarget, true);
        }
        if (service) {
            answer["qelt"] = probe({"ping", "-c", "3", "-W", "5"}, s_serviceHost, true);
        }
        if (traceroute) {
            answer["traceroute"] = probe({"traceroute", "-m", "20", "-w", "3"}, s_serviceHost, false);
        }
        answer["success"] = true;
        writeJsonReplacing(res, 200, answer);
    } catch (std::exception const& e) {
        LOG_WARN("Network diagnostics error: {}", e.what());
        answer["success"] = false;
        answer["error"] = e.what();
        writeJsonReplacing(res, 500, answer);
    } catch (...) {
        LOG_ERROR("Network diagnostics unknown error");
        answer["success"] = false;
        answer["error"] = "Unknown error";
        writeJsonReplacing(res, 500, answer);
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handlePing(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    writeJson(res, 200, {{"message", "pong"}, {"status", "ok"}});
    printRequestEnd(req);
}

} // namespace qelt::http
