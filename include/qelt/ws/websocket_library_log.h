#pragma once
// The websocket library's own log lines, written through the station's logger instead of to
// stdout and stderr. Most of them tell of one peer's connection ending (a client that went away
// without a close frame, a reset, a time-out, a broken handshake): normal on a network, so they
// go out at debug, whatever channel the library gives them. Lines about the endpoint itself (it
// cannot accept, an internal fault) go out as warnings. Either way at most one line per kind of
// line and minute, then a count, as refusals are: the library's lines carry no peer address, and
// anyone who reaches the port can make thousands of them a second.
//
//     websocketpp::server<qelt::ws::StationLoggingConfig<websocketpp::config::asio>> server;

#include <cstdint>
#include <string>
#include <type_traits>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/logger/basic.hpp>
#include <websocketpp/logger/levels.hpp>

namespace qelt::ws {

// One line of the library: `errorLog` for its error log (else its access log), the channel bit.
void writeWebsocketLibraryLine(bool errorLog, uint32_t channel, std::string const& text);

// The library's logger with its channel settings, writing through the station's logger.
template <typename Concurrency, typename Names>
class WebsocketLibraryLog : public websocketpp::log::basic<Concurrency, Names> {
public:
    using Base = websocketpp::log::basic<Concurrency, Names>;
    using level = websocketpp::log::level;
    using Base::Base;

    void write(level channel, std::string const& text)
    {
        if (this->dynamic_test(channel)) {
            writeWebsocketLibraryLine(kErrorLog, channel, text);
        }
    }
    void write(level channel, char const* text) { write(channel, std::string(text != nullptr ? text : "")); }

private:
    static constexpr bool kErrorLog = std::is_same<Names, websocketpp::log::elevel>::value;
};

// An endpoint configuration of the library with the station's logging.
template <typename Base>
struct StationLoggingConfig : public Base {
    using type = StationLoggingConfig<Base>;
    using base = Base;
    using concurrency_type = typename Base::concurrency_type;
    using request_type = typename Base::request_type;
    using response_type = typename Base::response_type;
    using message_type = typename Base::message_type;
    using con_msg_manager_type = typename Base::con_msg_manager_type;
    using endpoint_msg_manager_type = typename Base::endpoint_msg_manager_type;
    using elog_type = WebsocketLibraryLog<concurrency_type, websocketpp::log::elevel>;
    using alog_type = WebsocketLibraryLog<concurrency_type, websocketpp::log::alevel>;
    using rng_type = typename Base::rng_type;

    struct transport_config : public Base::transport_config {
        using concurrency_type = typename type::concurrency_type;
        using alog_type = typename type::alog_type;
        using elog_type = typename type::elog_type;
        using request_type = typename type::request_type;
        using response_type = typename type::response_type;
        using socket_type = typename Base::transport_config::socket_type;
    };
    using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

} // namespace qelt::ws
