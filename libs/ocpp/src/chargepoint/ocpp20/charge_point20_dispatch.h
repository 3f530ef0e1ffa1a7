#pragma once
// Dispatch of the central system's requests to the OCPP 2.0.1 events handler: one entry per action,
// reading the (already validated) request into its record and writing the handler's answer.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ocpp/chargepoint/ocpp20/ichargepoint_events_handler20.h"
#include "ocpp/messages/ocpp20/ocpp20_codec.h"

namespace ocpp::chargepoint::ocpp20 {

enum class IncomingResultE {
    Answered,  // `response` holds the answer
    Refused,   // the handler returned false: `errorCode` / `errorDescription` are its own
    Unreadable // the request did not convert to its record
};

using IncomingFn = IncomingResultE (*)(IChargePointEventsHandler20& handler, nlohmann::json const& request,
                                       nlohmann::json& response, std::string& errorCode,
                                       std::string& errorDescription);

struct IncomingHandler {
    char const* action;
    IncomingFn fn;
};

template <typename Req, typename Conf,
          bool (IChargePointEventsHandler20::*Method)(Req const&, Conf&, std::string&, std::string&)>
IncomingResultE handleIncoming(IChargePointEventsHandler20& handler, nlohmann::json const& request,
                               nlohmann::json& response, std::string& errorCode, std::string& errorDescription)
{
    Req req;
    if (!ocpp::messages::ocpp20::fromJson(request, req)) {
        return IncomingResultE::Unreadable;
    }
    Conf conf;
    if (!(handler.*Method)(req, conf, errorCode, errorDescription)) {
        return IncomingResultE::Refused;
    }
    response = ocpp::messages::ocpp20::toJson(conf);
    return IncomingResultE::Answered;
}

// Every request the events handler serves, in the handler's order.
std::vector<IncomingHandler> const& incomingHandlers();

} // namespace ocpp::chargepoint::ocpp20
