#pragma once
// The station's local websocket service: a plain websocket server (no TLS, any request path) on
// TCP port 25433 by default for the web interface, service tools and peer stations.
//
//     auto& ws = qelt::ws::QELTWebsocketService::instance();   // reads "services"/"websocket"
//     ws.start();                                               // "WebSocket" I/O thread + publisher
//     ws.emit(stl::makeUnique<DeviceStatusEvent>(status));      // any thread
//     ws.stop();
//
// Every connected client gets the station's live events as compact JSON text frames and, when it
// connects, the retained (persistent) events. What clients send goes to the coordination callback
// when its "type" names a coordination message, else it becomes a WebsocketMessageEvent on the
// message channel (subscribe()). The same I/O context runs the client that dials peer stations.
//
// A listen that fails (port taken, address missing) leaves running() false and is tried again
// every kListenRetryMs until it succeeds or stop() is called.
//
// Lock order: m_mutex before the event sources' and receivers' locks, and before the charging-point
// core's, device manager's, meter manager's, tariff store's, timer manager's and flasher's locks
// (the status push holds m_mutex while it reads them). So nobody may call emit() or any other
// operation of this service while holding one of those.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>
#include <websocketpp/server.hpp>

#include "qelt/cp/internal_id.h"
#include "qelt/rate_limited_log.h"
#include "qelt/ws/websocket_library_log.h"
#include "stl/event/event_base.h"
#include "stl/event/event_channel.h"
#include "stl/event/event_filter.h"
#include "stl/event/event_queue.h"
#include "stl/function.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/runnable.h"
#include "stl/string.h"
#include "stl/thread.h"
#include "stl/wakeup.h"

namespace qelt::ws {

// Bounds how long the TCP connection `fd` may hold unacknowledged data (kUnacknowledgedLimitMs);
// `peer` names it in the debug line of a failure.
void limitUnacknowledged(int fd, char const* peer);

class QELTWebsocketService
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, QELTWebsocketService*), QELTWebsocketService*> {
public:
    // The library's lines go through the station's logger (see websocket_library_log.h).
    using Server = websocketpp::server<StationLoggingConfig<websocketpp::config::asio>>;
    using Client = websocketpp::client<StationLoggingConfig<websocketpp::config::asio_client>>;
    using Handle = websocketpp::connection_hdl;
    using HandleLess = std::owner_less<Handle>;

    // Limits that keep one client from growing the station's memory.
    static constexpr std::size_t kMaxMessageBytes = 1024 * 1024;        // largest frame accepted [B]
    static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;    // frames waiting per client [B]
    static constexpr long kHandshakeTimeoutMs = 5000;                   // opening handshake [ms]
    // A connection whose peer acknowledges nothing of what was sent for this long is dropped
    // (TCP_USER_TIMEOUT): a peer behind a cut link is dialled afresh once the link is back, rather
    // than heard again only when TCP's retransmission back-off next tries. A slave that hears no
    // allocation for as long pauses anyway [ms].
    static constexpr unsigned kUnacknowledgedLimitMs = 10000;
    static constexpr int64_t kListenRetryMs = 5000;                      // after a failed listen [ms]
    static constexpr int64_t kPublishPassSleepMs = 100;                  // least time between two passes [ms]
    static constexpr uint32_t kForcedPassEvery = 50;                     // checks forced on pass 51
    // The checks run at least this often without events: 51 passes of the pass time [ms].
    static constexpr int64_t kForcedChecksMs = (kForcedPassEvery + 1) * kPublishPassSleepMs;
    // Client messages waiting for the in-process subscribers, per client and in all; past either
    // bound a message is dropped (logged once per client) until the subscribers took some. A
    // client's one waiting message may be larger than its byte bound, up to the frame cap; the
    // total byte bound is the frame cap, so a message of that size gets through when nothing waits.
    static constexpr std::size_t kMaxInboundMessagesPerClient = 64;
    static constexpr std::size_t kMaxInboundBytesPerClient = 256 * 1024;   // [B]
    static constexpr std::size_t kMaxInboundMessages = 256;
    static constexpr std::size_t kMaxInboundBytes = 1024 * 1024;           // [B]

    struct ConnectionInfo {
        Handle hdl;
        stl::String remoteAddress;
        uint64_t energyGroupId = 0;
        uint64_t topologicalGroupId = 0;
        stl::String stationId;
        bool announced = false;
    };

    struct OutboundConnectionInfo {
        Handle hdl;
        Client::connection_ptr connection;
        // What the dialled peer announced on this connection, as for inbound ones.
        uint64_t energyGroupId = 0;
        uint64_t topologicalGroupId = 0;
        stl::String stationId;
        bool announced = false;
    };

    static QELTWebsocketService& instance();

    QELTWebsocketService(QELTWebsocketService const&) = delete;
    QELTWebsocketService& operator=(QELTWebsocketService const&) = delete;
    ~QELTWebsocketService() override;

    // Starts the I/O thread and the publisher; false when already started or on an exception.
    bool start();
    // Stops the publisher, the listener, the I/O context and the outbound client.
    void stop();
    // True while the "WebSocket" thread runs its worker and the server listens.
    bool running() const;
    // True from start() to stop(), whether or not the listen succeeded.
    bool started() const { return m_started.load(); }
    // The port listened on (the one the system chose when the configured port is 0), else the
    // configured one.
    uint16_t port() const;

    // Queues a copy of the event for every client; the caller keeps its event. False for a null one.
    template <typename EventPtr>
    bool emit(EventPtr const& event)
    {
        return _emit(event ? static_cast<stl::event::EventBase const*>(&*event) : nullptr);
    }
    // The source the publisher reads from (receivers made here see every emitted event).
    stl::event::EventSource& events() { return m_eventSource; }
    // Attaches the receiver to the channel of client messages (WebsocketMessageEvent).
    void subscribe(stl::event::channel::EventReceiver& receiver,
                   stl::event::EventFilter filter = [](stl::event::EventBase&) { return true; });
    // Replaces the authorization deadlines per connector [UTC ms].
    void setAuthCountdowns(std::map<uint32_t, int64_t> countdowns);

    // Coordination transport.
    bool isCoordinationMessage(nlohmann::json const& message) const;
    void handleCoordinationMessage(stl::String const& key, nlohmann::json const& message);
    void updateConnectionInfo(stl::String const& key, nlohmann::json const& message);
    // The callback returns whether coordination accepted the message; a "STATION_ANNOUNCE" is
    // recorded for its connection only when it did.
    void setCoordinationMessageCallback(stl::Function<bool(nlohmann::json const&, stl::String const&)> callback);
    void setOutboundOpenCallback(stl::Function<void(stl::String const&)> callback);
    void setOutboundClosedCallback(stl::Function<void(stl::String const&)> callback);
    bool connectToPeer(stl::String const& address, uint16_t port);
    bool sendCoordinationMessage(stl::String const& key, nlohmann::json const& message);
    // Closes every connection, inbound or outbound, on which `stationId` announced itself and the
    // one under `key`: coordination lost that peer, so it is dialled afresh when heard again.
    void closePeerConnections(stl::String const& stationId, stl::String const& key);
    void broadcastCoordinationMessage(nlohmann::json const& message);
    void broadcastToEnergyGroup(uint64_t groupId, nlohmann::json const& message);
    void broadcastToTopologicalGroup(uint64_t groupId, nlohmann::json const& message);
    // The inbound connections' information, copied under the lock.
    std::map<stl::String, ConnectionInfo> connectionInfoCopy();
    // The outbound connections' information, copied under the lock.
    std::map<stl::String, OutboundConnectionInfo> outboundConnectionInfoCopy();

    // Remote address text of an inbound connection ("[::ffff:127.0.0.1]:40512"), empty when the
    // handle no longer designates an open connection.
    stl::String getConnectionRemoteAddress(Handle hdl);

    // Builds and sends "charge_point_event"; the publisher's last periodic check.
    void emitChargePointStatus();

    // True while the publisher thread runs.
    bool publishing() const { return m_publishing.load(); }
    // Ends the publisher only (the process exit hook that start() registers).
    void stopPublisherAtExit();

    // An atomic flag whose raising also ends the publisher's wait.
    class DirtyFlag {
    public:
        explicit DirtyFlag(stl::Wakeup& wakeup) : m_wakeup(wakeup) {}
        void store(bool value)
        {
            m_value.store(value);
            if (value) {
                m_wakeup.notify();
            }
        }
        bool load() const { return m_value.load(); }
        bool exchange(bool value) { return m_value.exchange(value); }

    private:
        std::atomic<bool> m_value{false};
        stl::Wakeup& m_wakeup;
    };

    // What client messages wait for the subscribers: of one client or of all, counted while a
    // copy of the message is queued anywhere.
    struct InboundAccount {
        std::atomic<std::size_t> messages{0};
        std::atomic<std::size_t> bytes{0};
        std::atomic<bool> dropLogged{false};
    };

private:
    // Ends the publisher's wait: an event queued, the dirty flag raised, the stop.
    stl::Wakeup m_publishWakeup;

public:
    // Raised by every charging-point event, a maintenance change, the end of a temporary
    // deactivation and every new client connection; lowered by the publisher.
    DirtyFlag m_dirty{m_publishWakeup};

private:
    QELTWebsocketService();

    static void worker(stl::RunnableBase::Params const* params, QELTWebsocketService* self);
    void worker(stl::RunnableBase::Params const* params);
    static void publishWorker(QELTWebsocketService* self);
    // One publisher pass when there is work (an event, the dirty flag, the checks due at
    // `checksDueMs`); false when there was none.
    bool _publishPass(int64_t& checksDueMs);
    // Ends the publisher and waits for it; from stop() and at process exit.
    void _stopPublisher();
    // Emits a client's message to the subscribers unless its client or all clients are over
    // their bound.
    void _emitClientMessage(Handle const& hdl, nlohmann::json const& parsed, std::size_t bytes);
    void _runPeriodicChecks();
    bool _emit(stl::event::EventBase const* event);
    // Waits until the listen succeeds; false when a stop came first.
    bool _listen(stl::RunnableBase::Params const* params);

    // Ends the I/O context of both endpoints.
    void _stopIo();

    void openHandler(Handle hdl);
    void closeHandler(Handle hdl);
    void messageHandler(Handle hdl, Server::message_ptr message);

    void outboundOpenHandler(stl::String const& address, Handle hdl);
    void outboundClosedHandler(stl::String const& address, Handle hdl);
    void outboundMessageHandler(stl::String const& address, Handle hdl, Client::message_ptr message);
    void _dial(stl::String const& address, uint16_t port);
    void _broadcast(nlohmann::json const& message, int groupKind, uint64_t groupId);

    // Sends `text` to every inbound connection; the caller holds m_mutex.
    void _sendToClients(stl::String const& text);
    // Queues one text frame unless the client is over its bound, which closes it; false when not queued.
    bool _sendBounded(Server::connection_ptr const& connection, stl::String const& text);

    void loadConfig();

    std::atomic<bool> m_publishStop{false};
    stl::Mutex m_mutex{"QELTWebsocketService"};
    Server m_server;
    uint16_t m_port = 25433;
    stl::String m_bindIp;
    std::map<Handle, Server::connection_ptr, HandleLess> m_clients;
    Client m_client;
    std::map<stl::String, OutboundConnectionInfo> m_outboundConnections;
    stl::Function<void(stl::String const&)> m_outboundOpenCallback;
    stl::Function<void(stl::String const&)> m_outboundClosedCallback;
    std::atomic<bool> m_outboundClientReady{false};
    stl::event::EventSource m_eventSource;
    stl::UniquePtr<stl::event::EventReceiver> m_publishReceiver;
    stl::event::channel::EventSource m_messageChannel;
    stl::Thread m_publishThread;
    stl::Function<bool(nlohmann::json const&, stl::String const&)> m_coordinationMessageCallback;
    std::map<stl::String, ConnectionInfo> m_connectionInfo;
    // Per charging point, the timestamp of the newest series point sent [UTC ms]; absent: none sent.
    std::map<cp::InternalId, int64_t> m_powerSeriesSent;
    bool m_sendFullPowerSeries = true;
    std::map<uint32_t, int64_t> m_authCountdowns;               // deadline per connector [UTC ms]

    std::map<Handle, std::shared_ptr<InboundAccount>, HandleLess> m_inbound; // per open client
    std::shared_ptr<InboundAccount> m_inboundTotal = std::make_shared<InboundAccount>();
    std::atomic<bool> m_publishing{false};
    // Lines of what clients and dialled peers send that is refused, per host.
    RateLimitedLog m_refusals;

    std::atomic<bool> m_started{false};
    std::atomic<bool> m_ioReady{false};   // both endpoints are set up on the I/O context
    std::atomic<bool> m_listening{false};
    std::atomic<uint16_t> m_boundPort{0};
};

} // namespace qelt::ws
