// Requests of the local HTTP API: any method, path, query and body reach the router, the hooks
// and the handlers over a loopback socket and are answered with a status (never a crash or a hang
// of the server), and the JSON readers every handler uses take any body.
//
// Input layout: byte 0 picks the method, then the path and query up to the first '\n', the rest
// is the body. The command endpoint has no token configured here, so it never runs anything; the
// routes that run probe programs or reach other hosts are left out (see reachesOutside). The
// station runs in a scratch directory with one charging point (internal id 5), so the
// charging-point routes (authorize, deauthorize, settings) reach a real point as well as refusing
// unknown ones.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "log/logger.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "support/fuzz_support.h"

namespace {

using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;

struct Server {
    Server()
    {
        // Every refused request logs a line: keep the fuzzer's output to real findings.
        logging::setLevel(spdlog::level::critical);
        Impl::s_internetTarget = "127.0.0.1";
        Impl::s_serviceHost = "127.0.0.1";
        impl = std::make_unique<Impl>();
        impl->ip = "127.0.0.1";
        impl->port = 0;
        thread = std::thread([this] { impl->run(); });
        while (impl->boundPort() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        client = std::make_unique<httplib::Client>("127.0.0.1", impl->boundPort());
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
        client->set_read_timeout(10, 0);
    }
    std::unique_ptr<Impl> impl;
    std::thread thread;
    std::unique_ptr<httplib::Client> client;
};

Server& server()
{
    // Never destroyed: the process ends with the fuzzer.
    static Server* const s = new Server();
    return *s;
}

void readers(std::string const& body)
{
    (void)qelt::http::maskedBody(body);
    try {
        nlohmann::json const document = qelt::http::parseBody(body);
        (void)qelt::http::parseInternalId(document);
        if (document.is_object() && document.contains("internal_id")) {
            (void)qelt::http::parseInternalId(document["internal_id"]);
        }
    } catch (std::exception const&) {
    }
}

// Routes that run probe programs, open devices or reach other hosts (a central system, a broker,
// a meter, the sunset or firmware server, discovery multicast, peer stations) from what the body
// names: a fuzzer's input must never send traffic off this machine.
bool reachesOutside(std::string const& target)
{
    static char const* const kPrefixes[] = {"/diagnostics", "/ocpp/", "/protocols", "/sunset/fetch",
        "/rs485/channel/", "/discovery", "/coordination", "/cloud/", "/display-sync/", "/topological-sync/",
        "/rfid/reader/flash-firmware", "/energymeter/add", "/user/energymeter/add", "/energymeter/config",
        "/user/energymeter/config"};
    for (char const* prefix : kPrefixes) {
        if (target.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::bootStation();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::string const rest(reinterpret_cast<char const*>(data) + 1, size - 1);
    std::size_t const end = rest.find('\n');
    std::string target = rest.substr(0, end);
    std::string const body = end == std::string::npos ? std::string() : rest.substr(end + 1);
    readers(body);

    // The client takes only a path that starts with '/' and holds no control characters.
    if (target.empty() || target[0] != '/') {
        target.insert(0, "/");
    }
    for (char& c : target) {
        if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
            c = '_';
        }
    }
    if (reachesOutside(target)) {
        return 0;
    }
    httplib::Client& client = *server().client;
    auto const send = [&]() -> httplib::Result {
        switch (data[0] % 4) {
        case 0:
            return client.Get(target.c_str());
        case 1:
            return client.Post(target.c_str(), body, "application/json");
        case 2:
            return client.Delete(target.c_str(), body, "application/json");
        default:
            return client.Options(target.c_str());
        }
    };
    httplib::Result const result = send();
    if (result && (result->status < 200 || result->status > 599)) {
        __builtin_trap();
    }
    return 0;
}
