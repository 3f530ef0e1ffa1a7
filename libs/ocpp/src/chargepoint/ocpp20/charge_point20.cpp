#include "ocpp/chargepoint/ocpp20/charge_point20.h"

#include <cstring>

#include "charge_point20_dispatch.h"
#include "log/logger.h"
#include "ocpp/messages/ocpp20/ocpp20_codec.h"

namespace ocpp::chargepoint::ocpp20 {

using ocpp::messages::MessageSchemas;
namespace msg = ocpp::messages::ocpp20;

namespace {

constexpr char const* kSubprotocol = "ocpp2.0.1";

IncomingHandler const* findHandler(std::string const& action)
{
    for (auto const& h : incomingHandlers()) {
        if (action == h.action) {
            return &h;
        }
    }
    return nullptr;
}

} // namespace

std::unique_ptr<IChargePoint20> IChargePoint20::create(ocpp::config::IChargePointConfig20 const& config,
                                                       IChargePointEventsHandler20& eventsHandler)
{
    auto cp = std::make_unique<ChargePoint20>(config, eventsHandler);
    if (!cp->init()) {
        return nullptr;
    }
    return cp;
}

ChargePoint20::ChargePoint20(ocpp::config::IChargePointConfig20 const& config,
                             IChargePointEventsHandler20& eventsHandler)
    : m_config(config),
      m_handler(eventsHandler),
      m_schemas(ocpp::rpc::RpcErrorCodes::ocpp201()),
      m_rpc(ocpp::rpc::RpcErrorCodes::ocpp201())
{
}

ChargePoint20::~ChargePoint20() { stop(); }

bool ChargePoint20::init()
{
    std::string const folder = m_config.jsonSchemasPath();
    if (!m_schemas.load(folder)) {
        LOG_ERROR("[ocpp20] No OCPP 2.0.1 message schemas in {}: payloads cannot be checked", folder);
        return false;
    }
    for (auto const& h : incomingHandlers()) {
        if (!m_schemas.has(h.action, MessageSchemas::KindE::Request) ||
            !m_schemas.has(h.action, MessageSchemas::KindE::Response)) {
            LOG_ERROR("[ocpp20] Schemas in {} lack {}", folder, h.action);
            return false;
        }
    }
    return true;
}

bool ChargePoint20::resetData() { return true; }

bool ChargePoint20::start()
{
    std::lock_guard<std::mutex> lock(m_rpcMutex);
    if (m_started) {
        LOG_WARN("[ocpp20] Stack already started");
        return false;
    }
    ocpp::websocket::ConnectOptions options;
    options.subprotocol = kSubprotocol;
    options.connectionTimeout = m_config.connectionTimeout();
    options.retryInterval = m_config.retryInterval();
    options.pingInterval = m_config.webSocketPingInterval();
    // Security profiles 1 and 2 authenticate with HTTP Basic (user = identity); 0 and 3 do not.
    unsigned int const profile = m_config.securityProfile();
    if (profile == 1 || profile == 2) {
        options.authorizationKey = m_config.basicAuthPassword();
    }
    options.tls.caFile = m_config.tlsServerCertificateCa();
    options.tls.clientCertificateFile = m_config.tlsClientCertificate();
    options.tls.clientPrivateKeyFile = m_config.tlsClientCertificatePrivateKey();
    options.tls.clientPrivateKeyPassphrase = m_config.tlsClientCertificatePrivateKeyPassphrase();
    options.tls.tlsv12CipherList = m_config.tlsv12CipherList();
    options.tls.tlsv13CipherList = m_config.tlsv13CipherList();
    options.tls.allowSelfSignedCertificates = m_config.tlsAllowSelfSignedCertificates();
    options.tls.allowExpiredCertificates = m_config.tlsAllowExpiredCertificates();
    options.tls.acceptNonTrustedCertificates = m_config.tlsAcceptNonTrustedCertificates();
    options.tls.skipServerNameCheck = m_config.tlsSkipServerNameCheck();

    m_rpc.setListener(this);
    if (!m_rpc.start(m_config.connexionUrl(), m_config.chargePointIdentifier(), options)) {
        LOG_ERROR("[ocpp20] Cannot start: connection URL is no ws:// or wss:// URL");
        return false;
    }
    m_started = true;
    LOG_INFO("[ocpp20] Stack started as {}", m_config.chargePointIdentifier());
    return true;
}

bool ChargePoint20::stop()
{
    std::lock_guard<std::mutex> lock(m_rpcMutex);
    if (!m_started) {
        return false;
    }
    m_rpc.stop();
    m_started = false;
    LOG_INFO("[ocpp20] Stack stopped");
    return true;
}

template <typename Req, typename Conf>
bool ChargePoint20::send(char const* action, Req const& request, Conf& response, std::string& errorCode,
                         std::string& errorMessage, std::string const& messageId)
{
    nlohmann::json const payload = msg::toJson(request);
    // A request that its schema refuses would only come back as a CALLERROR.
    if (!m_schemas.validate(action, MessageSchemas::KindE::Request, payload, errorCode, errorMessage)) {
        LOG_ERROR("[ocpp20] {} not sent: {} ({})", action, errorCode, errorMessage);
        return false;
    }
    nlohmann::json answer;
    ocpp::rpc::CallResultE const result = m_rpc.call(action, payload, answer, errorCode, m_config.callRequestTimeout(),
                                                       ocpp::rpc::CallOptions{messageId, nullptr});
    switch (result) {
    case ocpp::rpc::CallResultE::Ok:
        break;
    case ocpp::rpc::CallResultE::CallError:
        errorMessage = "CALLERROR from the central system";
        return false;
    default:
        errorCode = ocpp::rpc::callResultToString(result);
        errorMessage = std::string(action) + " got no answer";
        return false;
    }
    if (!m_schemas.validate(action, MessageSchemas::KindE::Response, answer, errorCode, errorMessage)) {
        LOG_WARN("[ocpp20] Answer to {} refused: {} ({})", action, errorCode, errorMessage);
        return false;
    }
    if (!msg::fromJson(answer, response)) {
        errorCode = m_rpc.errorCodes().formatViolation;
        errorMessage = std::string("Answer to ") + action + " cannot be read";
        return false;
    }
    errorCode.clear();
    errorMessage.clear();
    return true;
}

bool ChargePoint20::call(msg::BootNotificationReq const& request, msg::BootNotificationConf& response,
                         std::string& errorCode, std::string& errorMessage)
{
    return send("BootNotification", request, response, errorCode, errorMessage);
}

bool ChargePoint20::call(msg::AuthorizeReq const& request, msg::AuthorizeConf& response, std::string& errorCode,
                         std::string& errorMessage)
{
    return send("Authorize", request, response, errorCode, errorMessage);
}

bool ChargePoint20::call(msg::HeartbeatReq const& request, msg::HeartbeatConf& response, std::string& errorCode,
                         std::string& errorMessage)
{
    return send("Heartbeat", request, response, errorCode, errorMessage);
}

bool ChargePoint20::call(msg::StatusNotificationReq const& request, msg::StatusNotificationConf& response,
                         std::string& errorCode, std::string& errorMessage)
{
    return send("StatusNotification", request, response, errorCode, errorMessage);
}

bool ChargePoint20::call(msg::TransactionEventReq const& request, msg::TransactionEventConf& response,
                         std::string& errorCode, std::string& errorMessage)
{
    return send("TransactionEvent", request, response, errorCode, errorMessage);
}

bool ChargePoint20::call(msg::TransactionEventReq const& request, std::string const& messageId,
                         msg::TransactionEventConf& response, std::string& errorCode, std::string& errorMessage)
{
    return send("TransactionEvent", request, response, errorCode, errorMessage, messageId);
}

std::string ChargePoint20::newMessageId() { return m_rpc.newMessageId(); }

void ChargePoint20::rpcConnected()
{
    LOG_INFO("[ocpp20] Connected to the central system");
    m_handler.connectionStateChanged(true);
}

void ChargePoint20::rpcDisconnected()
{
    LOG_WARN("[ocpp20] Connection to the central system lost");
    m_handler.connectionStateChanged(false);
}

void ChargePoint20::rpcConnectionFailed() { m_handler.connectionFailed(); }

bool ChargePoint20::rpcCallReceived(std::string const& action, nlohmann::json const& request,
                                    nlohmann::json& response, std::string& errorCode,
                                    std::string& errorDescription)
{
    ocpp::rpc::RpcErrorCodes const& codes = m_rpc.errorCodes();
    IncomingHandler const* handler = findHandler(action);
    if (handler == nullptr) {
        // A message of the standard that the central system does not send to a charging station,
        // or no message of the standard at all.
        bool const known = m_schemas.has(action, MessageSchemas::KindE::Request);
        errorCode = known ? codes.notSupported : codes.notImplemented;
        errorDescription = known ? "Action not supported by the charging station" : "Unknown action";
        LOG_WARN("[ocpp20] CALL {} answered {}", action.substr(0, 64), errorCode);
        return false;
    }
    if (!m_schemas.validate(action, MessageSchemas::KindE::Request, request, errorCode, errorDescription)) {
        LOG_WARN("[ocpp20] {} refused: {} ({})", action, errorCode, errorDescription);
        return false;
    }
    switch (handler->fn(m_handler, request, response, errorCode, errorDescription)) {
    case IncomingResultE::Unreadable:
        errorCode = codes.formatViolation;
        errorDescription = "Request cannot be read";
        return false;
    case IncomingResultE::Refused:
        if (errorCode.empty()) {
            errorCode = codes.genericError;
        }
        return false;
    case IncomingResultE::Answered:
        break;
    }
    std::string code;
    std::string why;
    if (!m_schemas.validate(action, MessageSchemas::KindE::Response, response, code, why)) {
        // Never send an answer of the wrong form.
        LOG_ERROR("[ocpp20] Answer to {} does not match its schema: {} ({})", action, code, why);
        response = nlohmann::json();
        errorCode = codes.internalError;
        errorDescription = "Answer could not be built";
        return false;
    }
    return true;
}

} // namespace ocpp::chargepoint::ocpp20
