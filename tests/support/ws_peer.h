#pragma once
// A websocket client process for the tests: tests/peers/ws_client.js on Node.js (the `ws`
// package), connected to a URL, its frames read line by line.
//
//     qelt::test::WsPeer peer;
//     ASSERT_TRUE(peer.connect("ws://127.0.0.1:" + std::to_string(port)));
//     peer.send(R"({"type":"HEARTBEAT"})");
//     auto frame = peer.nextFrame();           // the next text frame, or empty after 10 s

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qelt::test {

class WsPeer {
public:
    // Empty when node and tests/peers/node_modules/ws are there, else the reason.
    static std::string unavailableReason();

    WsPeer() = default;
    ~WsPeer();
    WsPeer(WsPeer const&) = delete;
    WsPeer& operator=(WsPeer const&) = delete;

    // Starts the client and waits for the opening handshake; false when it did not open.
    bool connect(std::string const& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Runs tests/peers/ws_server.js instead: a listener on 127.0.0.1; its port, or 0 on failure.
    // waitOpen() then waits for a connection; send() and the frames go to the newest one.
    int serve(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitOpen(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // One text frame.
    void send(std::string const& text);
    // Sends a close frame; closed() then waits for the server's answer.
    void close();
    // Stops reading from the socket, so frames pile up at the server.
    void pause();
    // The next text frame, or nothing within `timeout` (or when the connection ended).
    std::optional<std::string> nextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next frame whose text contains `part`, skipping others.
    std::optional<std::string> nextFrameWith(std::string const& part,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the end of the connection; the close code, or -1.
    int closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    bool _spawn(std::string const& script, std::string const& argument);
    std::optional<std::string> _line(std::chrono::milliseconds timeout);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    int m_closeCode = -1;
    bool m_ended = false;
};

} // namespace qelt::test
