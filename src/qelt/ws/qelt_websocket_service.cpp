#include "qelt/ws/qelt_websocket_service.h"

#include <cstdlib>
#include <memory>
#include <exception>
#include <string>
#include <utility>

#include "log/logger.h"
#include "drivers/rfid/serial/elatec_hid_flasher.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/ws/client_message.h"
#include "qelt/ws/websocket_message_event.h"

namespace qelt::ws {

namespace {

// Places that catch an error, printed inside "Websocket service error [{}]".
constexpr int kErrorStart = 1;
constexpr int kErrorWorker = 2;
constexpr int kErrorListen = 3;

// What the websocket layer may report of its own (its debugging channels stay off).
constexpr websocketpp::log::level kLibraryErrorChannels = websocketpp::log::elevel::info |
    websocketpp::log::elevel::warn | websocketpp::log::elevel::rerror | websocketpp::log::elevel::fatal;

// One client message while a copy of it waits for a subscriber: counted against its client and
// against all clients until the last copy is gone.
class InboundTicket {
public:
    using Account = QELTWebsocketService::InboundAccount;

    InboundTicket(std::shared_ptr<Account> client, std::shared_ptr<Account> total, std::size_t bytes)
        : m_client(std::move(client)), m_total(std::move(total)), m_bytes(bytes)
    {
        for (Account* account : {m_client.get(), m_total.get()}) {
            account->messages.fetch_add(1);
            account->bytes.fetch_add(m_bytes);
        }
    }
    ~InboundTicket()
    {
        for (Account* account : {m_client.get(), m_total.get()}) {
            account->messages.fetch_sub(1);
            account->bytes.fetch_sub(m_bytes);
        }
    }
    InboundTicket(InboundTicket const&) = delete;
    InboundTicket& operator=(InboundTicket const&) = delete;

private:
    std::shared_ptr<Account> m_client;
    std::shared_ptr<Account> m_total;
    std::size_t m_bytes;
};

// At exit, the publisher ends before any manager its checks read is destroyed (see start()).
void endPublisherAtExit()
{
    QELTWebsocketService::instance().stopPublisherAtExit();
}

} // namespace

QELTWebsocketService& QELTWebsocketService::instance()
{
    static QELTWebsocketService service;
    return service;
}

QELTWebsocketService::QELTWebsocketService()
    : Runnable("WebSocket")
    , m_publishReceiver(m_eventSource.createReceiver([](stl::event::EventBase&) { return true; }))
{
    m_publishReceiver->setArrivalWakeup(&m_publishWakeup);
    loadConfig();
}

QELTWebsocketService::~QELTWebsocketService()
{
    if (m_started.load()) {
        stop();
    }
}

void QELTWebsocketService::loadConfig()
{
    // The default port can be moved from the environment (0: the system picks one), so that
    // stations started side by side on one machine do not compete for it; the configuration wins.
    if (char const* env = std::getenv("QELT_WEBSOCKET_PORT")) {
        char* end = nullptr;
        unsigned long const port = std::strtoul(env, &end, 10);
        if (end != env && *end == '\0' && port <= 65535) {
            m_port = static_cast<uint16_t>(port);
        }
    }
    try {
        nlohmann::json const& services = ConfigManager::instance().sectionConst("services");
        if (services.is_object() && services.contains("websocket")) {
            nlohmann::json const& websocket = services.at("websocket");
            if (websocket.contains("port") && websocket.at("port").is_number_unsigned()) {
                // Values beyond the port range are not a port: the default stays.
                uint64_t const port = websocket.at("port").get<uint64_t>();
                if (port <= 65535) {
                    m_port = static_cast<uint16_t>(port);
                    LOG_DEBUG("WebSocket service port configured: {}", m_port);
                }
            }
            if (websocket.is_object() && websocket.contains("ip") && websocket.at("ip").is_string()) {
                std::string const ip = websocket.at("ip").get<std::string>();
                m_bindIp = stl::String(ip.c_str(), ip.size());
                LOG_DEBUG("WebSocket service bind IP configured: {}", m_bindIp.c_str());
            }
        }
    } catch (std::exception const& e) {
        LOG_WARN("Failed to load WebSocket service config: {}, using default port {}", e.what(), m_port);
    } catch (...) {
        LOG_WARN("Failed to load WebSocket service config, using default port {}", m_port);
    }
    LOG_DEBUG("WebSocket service will listen on port {}", m_port);
}

bool QELTWebsocketService::start()
{
    if (m_started.load() || RunnableBase::running()) {
        return false;
    }
    try {
        m_started.store(true);
        Runnable::start(&QELTWebsocketService::worker, this);
        m_publishStop.store(false);
        // The managers the publisher's checks read exist from here, before the exit hook is
        // registered: a process that ends without stop() then ends the publisher before they
        // are destroyed (exit runs hooks and destructors in the reverse order of their making).
        DeviceManager::instance();
        cp::GeneralCPManager::instance();
        EnergymeterManager::instance();
        stl::driver::rfid::ElatecHidFlasher::instance();
        static bool const hooked = std::atexit(&endPublisherAtExit) == 0;
        if (!hooked) {
            LOG_WARN("Websocket publisher: no exit hook, stop() must end it");
        }
        m_publishThread = stl::Thread(&QELTWebsocketService::publishWorker, this);
        return true;
    } catch (...) {
        LOG_CRITICAL("Websocket service error [{}] Unknown exception", kErrorStart);
        m_started.store(false);
        return false;
    }
}

bool QELTWebsocketService::running() const
{
    return RunnableBase::running() && m_listening.load();
}

uint16_t QELTWebsocketService::port() const
{
    uint16_t const bound = m_boundPort.load();
    return bound != 0 ? bound : m_port;
}

void QELTWebsocketService::worker(stl::RunnableBase::Params const* params, QELTWebsocketService* self)
{
    if (params != nullptr && self != nullptr) {
        self->worker(params);
    }
}

void QELTWebsocketService::worker(stl::RunnableBase::Params const* params)
{
    try {
        // The websocket layer's own access log would repeat our lines; its other lines go through
        // the station's logger, bounded (websocket_library_log.h).
        m_server.clear_access_channels(websocketpp::log::alevel::all);
        m_server.clear_error_channels(websocketpp::log::elevel::all);
        m_server.set_error_channels(kLibraryErrorChannels);
        m_server.set_reuse_addr(true);
        m_server.init_asio();
        m_server.set_max_message_size(kMaxMessageBytes);
        m_server.set_open_handshake_timeout(kHandshakeTimeoutMs);
        m_server.set_open_handler([this](Handle hdl) { openHandler(std::move(hdl)); });
        m_server.set_close_handler([this](Handle hdl) { closeHandler(std::move(hdl)); });
        m_server.set_message_handler(
            [this](Handle hdl, Server::message_ptr message) { messageHandler(std::move(hdl), std::move(message)); });

        m_client.clear_access_channels(websocketpp::log::alevel::all);
        m_client.clear_error_channels(websocketpp::log::elevel::all);
        m_client.set_error_channels(kLibraryErrorChannels);
        m_client.init_asio(&m_server.get_io_service());
        m_client.set_max_message_size(kMaxMessageBytes);
        m_client.set_open_handshake_timeout(kHandshakeTimeoutMs);
        m_ioReady.store(true);
        m_outboundClientReady.store(true);

        if (!_listen(params)) {
            return;
        }
        // Runs every handler of the server and of the outbound client, one at a time, until stop().
        m_server.run();
    } catch (websocketpp::exception const& e) {
        LOG_CRITICAL("Websocket service error [{}] {}", kErrorWorker, e.what());
    } catch (std::exception const& e) {
        LOG_CRITICAL("Websocket service error [{}] {}", kErrorWorker, e.what());
    } catch (...) {
        LOG_CRITICAL("Websocket service error [{}] Unknown exception", kErrorWorker);
    }
    m_listening.store(false);
}

bool QELTWebsocketService::_listen(stl::RunnableBase::Params const* params)
{
    bool firstFailure = true;
    while (!params->stopRequested.load() && !m_publishStop.load()) {
        websocketpp::lib::error_code ec;
        if (m_bindIp.empty()) {
            LOG_INFO("Starting WebSocket server on port {}", m_port);
            m_server.listen(websocketpp::lib::asio::ip::tcp::v6(), m_port, ec);
        } else {
            LOG_INFO("Starting WebSocket server on {}:{}", m_bindIp.c_str(), m_port);
            m_server.listen(std::string(m_bindIp.c_str()), std::to_string(m_port), ec);
        }
        if (!ec) {
            m_server.start_accept(ec);
            if (ec) {
                websocketpp::lib::error_code ignored;
                m_server.stop_listening(ignored);
            }
        }
        if (!ec) {
            websocketpp::lib::asio::error_code local;
            auto const endpoint = m_server.get_local_endpoint(local);
            m_boundPort.store(local ? m_port : endpoint.port());
            m_listening.store(true);
            return true;
        }
        // The station charges without its local clients: say so once loudly, then keep trying.
        if (firstFailure) {
            LOG_CRITICAL("Websocket service error [{}] {}", kErrorListen, ec.message());
            firstFailure = false;
        } else {
            LOG_WARN("Websocket service error [{}] {}", kErrorListen, ec.message());
        }
        for (int64_t waited = 0; waited < kListenRetryMs; waited += 50) {
            if (params->stopRequested.load() || m_publishStop.load()) {
                return false;
            }
            stl::thread::sleepFor(50);
        }
    }
    return false;
}

void QELTWebsocketService::stopPublisherAtExit()
{
    _stopPublisher();
}

void QELTWebsocketService::stop()
{
    m_publishStop.store(true);
    m_publishWakeup.notify();
    m_outboundClientReady.store(false);

    // The endpoints are touched only once the worker set them up. The acceptor belongs to the I/O
    // thread: it stops listening there, then the I/O context ends (the client runs on the same one).
    if (m_ioReady.load()) {
        if (m_listening.load()) {
            m_server.get_io_service().post([this] {
                try {
                    websocketpp::lib::error_code ec;
                    m_server.stop_listening(ec);
                    if (ec) {
                        LOG_WARN("Websocket stop_listening error: {}", ec.message());
                    }
                } catch (std::exception const& e) {
                    LOG_WARN("Websocket stop_listening error: {}", e.what());
                } catch (...) {
                    LOG_WARN("Websocket stop_listening unknown error");
                }
                _stopIo();
            });
        } else {
            _stopIo();
        }
    }
    _stopPublisher();
    RunnableBase::stop();
    // Outbound connections are let go once no handler of theirs can run any more.
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        m_outboundConnections.clear();
    }
    m_listening.store(false);
    m_started.store(false);
}

void QELTWebsocketService::_stopIo()
{
    try {
        m_server.stop();
    } catch (std::exception const& e) {
        LOG_WARN("Websocket server stop error: {}", e.what());
    } catch (...) {
        LOG_WARN("Websocket server stop unknown error");
    }
    try {
        m_client.stop();
    } catch (std::exception const& e) {
        LOG_WARN("Websocket client stop error: {}", e.what());
    } catch (...) {
        LOG_WARN("Websocket client stop unknown error");
    }
}

void QELTWebsocketService::openHandler(Handle hdl)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    websocketpp::lib::error_code ec;
    Server::connection_ptr const connection = m_server.get_con_from_hdl(hdl, ec);
    if (ec || !connection) {
        LOG_WARN("Websocket connection is null");
        return;
    }
    m_clients[hdl] = connection;
    m_inbound[hdl] = std::make_shared<InboundAccount>();

    std::string const remote = connection->get_remote_endpoint();
    limitUnacknowledged(connection->get_socket().native_handle(), remote.c_str());
    stl::String const key(remote.c_str(), remote.size());
    ConnectionInfo info;
    info.hdl = hdl;
    info.remoteAddress = key;
    m_connectionInfo[key] = info;
    LOG_DEBUG("Client added {} (IP: {})", m_clients.size(), key.c_str());

    m_sendFullPowerSeries = true;

    stl::UniquePtr<stl::event::EventReceiver> replay =
        m_eventSource.createReceiver([](stl::event::EventBase&) { return true; });
    while (auto event = replay->receive()) {
        stl::event::EventBase const& base = **event;
        if (!base.isSerializable()) {
            continue;
        }
        try {
            std::string const text = static_cast<stl::event::SerializableEventBase const&>(base).serialize();
            LOG_DEBUG("Sending persistent event ID {} to new client", base.eventId());
            _sendBounded(connection, stl::String(text.c_str(), text.size()));
        } catch (std::exception const& e) {
            LOG_WARN("Persistent event ID {} not sent: {}", base.eventId(), e.what());
        }
    }
    LOG_DEBUG("Sent persistent events to the new client");
    m_dirty.store(true);
}

void QELTWebsocketService::closeHandler(Handle hdl)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const client = m_clients.find(hdl);
    if (client == m_clients.end()) {
        LOG_WARN("Websocket connection not found");
        return;
    }
    HandleLess const less;
    for (auto it = m_connectionInfo.begin(); it != m_connectionInfo.end();) {
        if (!less(it->second.hdl, hdl) && !less(hdl, it->second.hdl)) {
            LOG_DEBUG("Removing connection info for IP: {}", it->first.c_str());
            it = m_connectionInfo.erase(it);
        } else {
            ++it;
        }
    }
    m_clients.erase(client);
    // Messages of this client still waiting keep its account until they are taken.
    m_inbound.erase(hdl);
    LOG_DEBUG("Client removed");
}

void QELTWebsocketService::messageHandler(Handle hdl, Server::message_ptr message)
{
    if (!message) {
        return;
    }
    std::string const& payload = message->get_payload();
    // Client payloads may carry card numbers or keys: debug only.
    LOG_DEBUG("Received websocket message: {}", payload);

    nlohmann::json parsed;
    std::string error;
    if (!ClientMessage::parse(payload, parsed, error)) {
        m_refusals.refuse("unreadable", getConnectionRemoteAddress(hdl).c_str(), [&](std::string const& more) {
            LOG_WARN("Failed to parse websocket message: {}{}", error, more);
        });
        return;
    }
    if (isCoordinationMessage(parsed)) {
        handleCoordinationMessage(getConnectionRemoteAddress(hdl), parsed);
        return;
    }
    _emitClientMessage(hdl, parsed, payload.size());
}

void QELTWebsocketService::_emitClientMessage(Handle const& hdl, nlohmann::json const& parsed, std::size_t bytes)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const found = m_inbound.find(hdl);
    std::shared_ptr<InboundAccount> const client =
        found != m_inbound.end() ? found->second : std::make_shared<InboundAccount>();
    // A client's first waiting message is taken whatever its size (the frame cap bounds it), so a
    // message above the client's byte bound can get through at all.
    static_assert(kMaxInboundBytes >= kMaxMessageBytes, "a message of the frame cap must fit the total bound");
    std::size_t const clientMessages = client->messages.load();
    bool const over = clientMessages + 1 > kMaxInboundMessagesPerClient ||
        (clientMessages > 0 && client->bytes.load() + bytes > kMaxInboundBytesPerClient) ||
        m_inboundTotal->messages.load() + 1 > kMaxInboundMessages ||
        m_inboundTotal->bytes.load() + bytes > kMaxInboundBytes;
    if (over) {
        // The subscribers take client messages far slower than this client sends them.
        if (!client->dropLogged.exchange(true)) {
            LOG_WARN("Websocket client {} sends more than is taken: its messages are dropped while {} of them "
                     "({} bytes) wait (logged once per client)",
                     getConnectionRemoteAddress(hdl).c_str(), client->messages.load(), client->bytes.load());
        }
        return;
    }
    try {
        auto event = stl::makeUnique<WebsocketMessageEvent>(parsed);
        event->holdWhileQueued(std::make_shared<InboundTicket const>(client, m_inboundTotal, bytes));
        m_messageChannel.emit(std::move(event));
    } catch (std::exception const& e) {
        LOG_WARN("Failed to create websocket event: {}", e.what());
    }
}

stl::String QELTWebsocketService::getConnectionRemoteAddress(Handle hdl)
{
    websocketpp::lib::error_code ec;
    Server::connection_ptr connection;
    try {
        connection = m_server.get_con_from_hdl(hdl, ec);
    } catch (...) {
        return stl::String();
    }
    if (ec || !connection) {
        return stl::String();
    }
    std::string const remote = connection->get_remote_endpoint();
    return stl::String(remote.c_str(), remote.size());
}

void QELTWebsocketService::_sendToClients(stl::String const& text)
{
    if (m_clients.empty()) {
        return;
    }
    // Frames are queued from the I/O thread, which alone reads a connection's send buffer; posts
    // made under m_mutex run in the order they were made, so two messages never interleave.
    auto const shared = std::make_shared<stl::String const>(text);
    m_server.get_io_service().post([this, shared] {
        std::vector<Server::connection_ptr> connections;
        {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            for (auto const& entry : m_clients) {
                if (entry.second) {
                    connections.push_back(entry.second);
                }
            }
        }
        for (Server::connection_ptr const& connection : connections) {
            LOG_DEBUG("Sending message to client");
            _sendBounded(connection, *shared);
        }
    });
}

bool QELTWebsocketService::_sendBounded(Server::connection_ptr const& connection, stl::String const& text)
{
    if (connection->get_state() != websocketpp::session::state::open) {
        return false;
    }
    if (connection->get_buffered_amount() + text.size() > kMaxQueuedBytes) {
        // A client that does not read its frames is let go rather than buffered for without end.
        LOG_WARN("Closing websocket client {}: {} bytes wait unsent", connection->get_remote_endpoint(),
                 connection->get_buffered_amount());
        websocketpp::lib::error_code ec;
        connection->close(websocketpp::close::status::policy_violation, "send queue full", ec);
        return false;
    }
    websocketpp::lib::error_code ec = connection->send(text.c_str(), text.size(), websocketpp::frame::opcode::text);
    return !ec;
}

} // namespace qelt::ws
