#pragma once
// The OCPP 2.0.1 charge point behind IChargePoint20::create (see ichargepoint20.h for the contract).
//
// Threads: the RPC client's dispatch thread runs rpcCallReceived and the connection events, and
// with them every handler callback, one at a time; the program's threads call call(). The stack
// has no thread of its own and one lock, m_rpcMutex (starting and stopping the RPC client); the
// schemas are only read after init().

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ocpp/chargepoint/ocpp20/ichargepoint20.h"
#include "ocpp/messages/message_schemas.h"
#include "ocpp/rpc/rpc_client.h"

namespace ocpp::chargepoint::ocpp20 {

class ChargePoint20 : public IChargePoint20, public ocpp::rpc::IRpcListener {
public:
    ChargePoint20(ocpp::config::IChargePointConfig20 const& config, IChargePointEventsHandler20& eventsHandler);
    ChargePoint20(ChargePoint20 const&) = delete;
    ChargePoint20& operator=(ChargePoint20 const&) = delete;
    ~ChargePoint20() override;

    // Loads the message schemas; false when there are none.
    bool init();

    // IChargePoint20
    bool resetData() override;
    bool start() override;
    bool stop() override;
    bool call(ocpp::messages::ocpp20::BootNotificationReq const& request,
              ocpp::messages::ocpp20::BootNotificationConf& response, std::string& errorCode,
              std::string& errorMessage) override;
    bool call(ocpp::messages::ocpp20::AuthorizeReq const& request, ocpp::messages::ocpp20::AuthorizeConf& response,
              std::string& errorCode, std::string& errorMessage) override;
    bool call(ocpp::messages::ocpp20::HeartbeatReq const& request, ocpp::messages::ocpp20::HeartbeatConf& response,
              std::string& errorCode, std::string& errorMessage) override;
    bool call(ocpp::messages::ocpp20::StatusNotificationReq const& request,
              ocpp::messages::ocpp20::StatusNotificationConf& response, std::string& errorCode,
              std::string& errorMessage) override;
    bool call(ocpp::messages::ocpp20::TransactionEventReq const& request,
              ocpp::messages::ocpp20::TransactionEventConf& response, std::string& errorCode,
              std::string& errorMessage) override;
    bool call(ocpp::messages::ocpp20::TransactionEventReq const& request, std::string const& messageId,
              ocpp::messages::ocpp20::TransactionEventConf& response, std::string& errorCode,
              std::string& errorMessage) override;
    std::string newMessageId() override;

    // IRpcListener
    void rpcConnected() override;
    void rpcDisconnected() override;
    void rpcConnectionFailed() override;
    // Checks the request against its schema, hands it to the events handler and checks the answer.
    bool rpcCallReceived(std::string const& action, nlohmann::json const& request, nlohmann::json& response,
                         std::string& errorCode, std::string& errorDescription) override;

private:
    template <typename Req, typename Conf>
    bool send(char const* action, Req const& request, Conf& response, std::string& errorCode,
              std::string& errorMessage, std::string const& messageId = std::string());

    ocpp::config::IChargePointConfig20 const& m_config;
    IChargePointEventsHandler20& m_handler;
    ocpp::messages::MessageSchemas m_schemas;
    ocpp::rpc::RpcClient m_rpc;
    std::mutex m_rpcMutex;
    bool m_started = false; // under m_rpcMutex
};

} // namespace ocpp::chargepoint::ocpp20
