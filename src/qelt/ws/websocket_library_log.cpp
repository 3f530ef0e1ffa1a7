#include "qelt/ws/websocket_library_log.h"

#include <algorithm>
#include <iterator>

#include "log/logger.h"
#include "qelt/rate_limited_log.h"

namespace qelt::ws {

namespace {

// The first word of a library line names the place that wrote it ("handle_read_frame error: ...").
std::string kindOf(std::string const& text)
{
    std::size_t const end = std::min<std::size_t>(text.find_first_of(" :"), 40);
    return text.substr(0, std::min(end, text.size()));
}

// Places that report the end or failure of one peer's connection.
bool aboutOnePeer(std::string const& kind)
{
    static char const* const kPlaces[] = {
        "Bad",                        // "Bad request": a handshake the library refused
        "Handshake",                  // "Handshake ended with HTTP error"
        "Protocol",                   // "Protocol error close frame"
        "Server",                     // "Server handshake response" of a dialled peer
        "asio",                       // the transport's read, write, connect and shutdown ends
        "consume",                    // a frame the library could not read
        "error",                      // "error in handle_read_http_response"
        "got",                        // frames after the close
        "handle_connect",             // a dial that failed
        "handle_read_frame",          // a peer that left, reset or timed out
        "handle_read_handshake",
        "handle_read_http_response",
        "handle_send_http_request",
        "handle_transport_init",
        "handle_write_frame",
        "handle_write_http_response",
    };
    return std::any_of(std::begin(kPlaces), std::end(kPlaces), [&kind](char const* place) { return kind == place; });
}

RateLimitedLog& libraryLines()
{
    static RateLimitedLog lines(RateLimitedLog::kDefaultIntervalMs, RateLimitedLog::kDefaultMaxSources,
                                "lines like it");
    return lines;
}

} // namespace

void writeWebsocketLibraryLine(bool errorLog, uint32_t channel, std::string const& text)
{
    namespace elevel = websocketpp::log;
    spdlog::level::level_enum level = spdlog::level::trace;
    if (errorLog) {
        bool const serious = (channel & (elevel::elevel::rerror | elevel::elevel::fatal)) != 0;
        if (channel == elevel::elevel::info || channel == elevel::elevel::warn) {
            level = spdlog::level::debug;
        } else if (serious) {
            level = aboutOnePeer(kindOf(text)) ? spdlog::level::debug : spdlog::level::warn;
        }
    }
    if (!logging::getLogger()->should_log(level)) {
        return;
    }
    std::string const kind = std::string(errorLog ? "error log " : "access log ") + kindOf(text);
    libraryLines().refuse(kind.c_str(), "websocket library", [&](std::string const& more) {
        QELT_LOG_AT(level, "Websocket library: {}{}", text, more);
    });
}

} // namespace qelt::ws
