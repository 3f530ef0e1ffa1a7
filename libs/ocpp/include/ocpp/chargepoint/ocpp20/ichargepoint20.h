#pragma once
// The OCPP 2.0.1 charge-point stack.
//
//     auto cp = ocpp::chargepoint::ocpp20::IChargePoint20::create(config, handler);
//     if (!cp || !cp->resetData() || !cp->start()) { ... }
//     BootNotificationReq req;  BootNotificationConf conf;
//     std::string code, message;
//     if (cp->call(req, conf, code, message)) { ... conf.status ... }
//     cp->stop();
//
// The stack connects to IChargePointConfig20::connexionUrl() + "/" + identity with websocket
// subprotocol "ocpp2.0.1", keeps the connection up until stop(), and answers the central
// system's requests through the events handler. It sends nothing by itself: BootNotification,
// Heartbeat and the rest are the program's calls.
//
// Every payload, in either direction, is checked against the OCPP 2.0.1 JSON schemas of
// jsonSchemasPath(): a request of the central system that does not pass is answered with a
// CALLERROR of the 2.0.1 codes (FormatViolation, OccurrenceConstraintViolation,
// TypeConstraintViolation, PropertyConstraintViolation) and never reaches the handler; an action
// the stack does not know is answered NotImplemented, one it knows but the handler does not serve
// (a message of the other direction) NotSupported. A call whose request or answer does not pass
// fails with that code.
//
// call() may be used from any thread and blocks until the answer comes or callRequestTimeout()
// ends; calls of several threads take their turns. stop() ends calls in progress at once.

#include <memory>
#include <string>

#include "ocpp/chargepoint/ocpp20/ichargepoint_events_handler20.h"
#include "ocpp/config/ichargepoint_config20.h"
#include "ocpp/messages/ocpp20/messages.h"

namespace ocpp::chargepoint::ocpp20 {

class IChargePoint20 {
public:
    // A stack over the program's configuration and handler, which outlive it. Null when the
    // message schemas cannot be loaded (nothing could be checked).
    static std::unique_ptr<IChargePoint20> create(ocpp::config::IChargePointConfig20 const& config,
                                                  IChargePointEventsHandler20& eventsHandler);

    virtual ~IChargePoint20() = default;

    // Clears what the stack kept of earlier runs. The stack keeps nothing across runs (no
    // database, no queue), so nothing is left to clear; true.
    virtual bool resetData() = 0;
    // Starts connecting (and keeps reconnecting). False when already started or the connection
    // URL is not a ws:// or wss:// URL.
    virtual bool start() = 0;
    // Closes the connection and ends the stack's threads; calls in progress return false at once.
    // False when not started. Not to be called from inside a handler callback.
    virtual bool stop() = 0;

    // A CALL to the central system; true when its answer arrived and passed its schema. On false
    // `errorCode` holds the CALLERROR code of the central system, the schema fault of the request
    // or the answer, or "Timeout", "NotConnected", "Stopped"; `errorMessage` a description.
    virtual bool call(ocpp::messages::ocpp20::BootNotificationReq const& request,
                      ocpp::messages::ocpp20::BootNotificationConf& response, std::string& errorCode,
                      std::string& errorMessage) = 0;
    virtual bool call(ocpp::messages::ocpp20::AuthorizeReq const& request,
                      ocpp::messages::ocpp20::AuthorizeConf& response, std::string& errorCode,
                      std::string& errorMessage) = 0;
    virtual bool call(ocpp::messages::ocpp20::HeartbeatReq const& request,
                      ocpp::messages::ocpp20::HeartbeatConf& response, std::string& errorCode,
                      std::string& errorMessage) = 0;
    virtual bool call(ocpp::messages::ocpp20::StatusNotificationReq const& request,
                      ocpp::messages::ocpp20::StatusNotificationConf& response, std::string& errorCode,
                      std::string& errorMessage) = 0;
    virtual bool call(ocpp::messages::ocpp20::TransactionEventReq const& request,
                      ocpp::messages::ocpp20::TransactionEventConf& response, std::string& errorCode,
                      std::string& errorMessage) = 0;
    // The same with the CALL id given: a TransactionEvent kept for a later resend goes out with
    // the id of its first attempt every time (empty: a fresh id).
    virtual bool call(ocpp::messages::ocpp20::TransactionEventReq const& request, std::string const& messageId,
                      ocpp::messages::ocpp20::TransactionEventConf& response, std::string& errorCode,
                      std::string& errorMessage) = 0;
    // A fresh CALL id of this stack, unique among its ids.
    virtual std::string newMessageId() = 0;
};

} // namespace ocpp::chargepoint::ocpp20
