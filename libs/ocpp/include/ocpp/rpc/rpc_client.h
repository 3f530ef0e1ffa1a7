#pragma once
// OCPP-J RPC layer of the charge point: CALL, CALLRESULT and CALLERROR frames over one websocket.
//
//     class Stack : public ocpp::rpc::IRpcListener { ... };
//     ocpp::rpc::RpcClient rpc;
//     rpc.setListener(&stack);
//     ocpp::websocket::ConnectOptions options;          // subprotocol, TLS, Basic auth, pings
//     rpc.start("wss://cs.example:443/ocpp", "CP-1", options);
//
//     nlohmann::json response;
//     std::string errorCode;
//     auto r = rpc.call("Heartbeat", nlohmann::json::object(), response, errorCode,
//                       std::chrono::milliseconds(10000));
//     if (r == ocpp::rpc::CallResultE::Ok) { ... response["currentTime"] ... }
//
// Outgoing CALLs: call() may be used from any thread. At most one CALL of the charge point is
// outstanding at a time: a second caller waits (waiting callers take their turns in no fixed
// order) until the first call has its answer, timed out, or was cut off; the wait for the turn
// counts against the caller's time-out.
// Each CALL gets a unique id (a random 64-bit prefix of this client and a counter, in hex), or
// the id the caller gives in CallOptions (a queued message keeps its id across retries and
// restarts, so the central system can recognise a repeat).
// The caller waits for the answer on a condition variable, in slices of 10 ms; the time-out is
// measured on the stl::time monotonic clock, so a test that installs a manual clock decides when a
// call times out. A CALLRESULT or CALLERROR whose id is not the outstanding one (a late answer
// after a time-out) is logged and dropped.
// CallOptions::onResult runs on the calling thread with the CALLRESULT payload before any CALL of
// the central system that came after that answer reaches the listener: what the answer brings
// (a transaction id) is known to the request handlers before they can be asked about it.
//
// Incoming CALLs and the connection events are handed, in arrival order, to the listener on the
// RPC client's own dispatch thread (never the network thread). rpcCallReceived's answer is sent
// right after it returns: true sends a CALLRESULT with `response` (an empty object when it is
// left null); false sends a CALLERROR with `errorCode` and `errorDescription` ("NotImplemented"
// when errorCode is left empty, meaning the action is not supported). An exception escaping the
// handler is answered with "InternalError". The RPC layer itself checks the frame: a CALL whose
// action is not a text or whose payload is not a JSON object, that is larger than
// FrameLimits::maxBytes or nested deeper than FrameLimits::maxDepth, is answered with the
// version's format violation (RpcErrorCodes) without reaching the listener; text that is no JSON
// array with a message type and a unique id cannot be answered and is logged and dropped. The
// handler checks the payload's content with the same error-code names (RpcErrorCodes): unknown
// fields, missing fields, wrong types, values out of range.
// Listener callbacks may call call() (e.g. a BootNotification from rpcConnected); incoming CALLs
// wait while a callback runs, so callbacks return quickly and leave long work to their own worker.
//
// stop() makes every call() in progress or waiting for its turn return Stopped at once.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ocpp/rpc/rpc_frame.h"
#include "ocpp/websocket/websocket_client.h"

namespace ocpp::rpc {

enum class CallResultE {
    Ok,           // CALLRESULT received; `response` holds its payload (a JSON object)
    Timeout,      // no answer within the time-out (the connection stays up)
    CallError,    // CALLERROR received (or a malformed CALLRESULT): `errorCode` holds its code
    NotConnected, // no open connection when the call was to be sent, or it closed before the answer
    Stopped       // the client is not started, or stop() cut the call off
};

// The OCPP-J error-code names of a protocol version. OCPP 1.6 and 2.0.1 share the RPC layer but
// spell some codes differently.
struct RpcErrorCodes {
    std::string formatViolation;              // payload or frame not of the message's form
    std::string occurrenceConstraintViolation; // a required field missing
    std::string typeConstraintViolation = "TypeConstraintViolation";
    std::string propertyConstraintViolation = "PropertyConstraintViolation";
    std::string notImplemented = "NotImplemented";
    std::string notSupported = "NotSupported";
    std::string internalError = "InternalError";
    std::string genericError = "GenericError";

    static RpcErrorCodes ocpp16();  // "FormationViolation", "OccurenceConstraintViolation"
    static RpcErrorCodes ocpp201(); // "FormatViolation", "OccurrenceConstraintViolation"
};

// Per-call choices of call().
struct CallOptions {
    // Unique id of the CALL; empty: a fresh one.
    std::string messageId;
    // Runs on the calling thread with the CALLRESULT payload, before later CALLs of the peer are
    // dispatched (see the header comment); not run for any other outcome.
    std::function<void(nlohmann::json const&)> onResult;
};

// Text of a result, for log lines.
char const* callResultToString(CallResultE result);

// The stack's side of the RPC layer. Every callback runs on the RPC client's dispatch thread.
class IRpcListener {
public:
    virtual ~IRpcListener() = default;
    // The websocket to the central system opened.
    virtual void rpcConnected() = 0;
    // An open connection closed; the client reconnects by itself.
    virtual void rpcDisconnected() = 0;
    // A connection attempt failed; the client tries again after its back-off.
    virtual void rpcConnectionFailed() = 0;
    // A CALL of the central system. Fill `response` and return true, or fill `errorCode` (an
    // OCPP-J error code) and `errorDescription` and return false; see the header comment.
    virtual bool rpcCallReceived(std::string const& action, nlohmann::json const& request,
                                 nlohmann::json& response, std::string& errorCode,
                                 std::string& errorDescription) = 0;
};

class RpcClient {
public:
    explicit RpcClient(RpcErrorCodes codes = RpcErrorCodes::ocpp16(), FrameLimits limits = FrameLimits());
    RpcClient(RpcClient const&) = delete;
    RpcClient& operator=(RpcClient const&) = delete;
    // Stops the client.
    ~RpcClient();

    // Before start(); the listener outlives the running period (until stop() returns).
    void setListener(IRpcListener* listener);

    // Connects to connectionUrl + "/" + identity with options.subprotocol and keeps the
    // connection up until stop(). When options.basicAuthUser is empty and an authorization key is
    // set, the identity is the Basic authentication user. False when already started or the URL is
    // not a ws:// / wss:// URL.
    bool start(std::string const& connectionUrl, std::string const& identity,
               websocket::ConnectOptions const& options);
    // Cuts off every call in progress (they return Stopped), closes the connection and ends both
    // threads; no listener callback runs after the return. Not called from a listener callback.
    void stop();
    // Drops the connection and connects again at once (a call in progress returns NotConnected).
    void reconnect();

    bool isConnected() const;
    bool running() const;

    // Sends a CALL and waits for its answer, at most `timeout` (including the wait for the turn
    // of a call of another thread). Safe from any thread, also from a listener callback.
    CallResultE call(std::string const& action, nlohmann::json const& request, nlohmann::json& response,
                     std::string& errorCode, std::chrono::milliseconds timeout);
    CallResultE call(std::string const& action, nlohmann::json const& request, nlohmann::json& response,
                     std::string& errorCode, std::chrono::milliseconds timeout, CallOptions const& options);

    // A fresh unique id of this client, for a caller that must keep a CALL's id (CallOptions).
    std::string newMessageId();

    RpcErrorCodes const& errorCodes() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ocpp::rpc
