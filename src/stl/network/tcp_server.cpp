#include "stl/network/tcp_server.h"

#include <sys/socket.h>

#include <utility>

#include "log/logger.h"
#include "stl/thread.h"

namespace network {

namespace {

constexpr int64_t kAcceptFailurePauseMs = 10; // after a failed accept, before the next pass [ms]

} // namespace

ServerSocket::ServerSocket(ServerSocket&& other) noexcept : SocketBase(std::move(other)) {}

ServerSocket& ServerSocket::operator=(ServerSocket&& other) noexcept
{
    SocketBase::operator=(std::move(other));
    return *this;
}

stl::ErrorE ServerSocket::accept(Session& session)
{
    LOG_WARN("Accepting incoming connection");
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    NetworkAddress peer;
    socklen_t length = NetworkAddress::sizeMax();
    int const fd = ::accept4(m_container->fd, peer.sockAddr(), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    auto container = stl::makeUnique<SocketDataContainer>();
    container->fd = fd;
    auto socket = stl::makeUnique<ServerClientSocket>(std::move(container));
    session = Session(std::move(socket), peer);
    LOG_INFO("[{}] SOCKET accepted {}", stl::string::toString(peer), fd);
    return stl::ErrorE::Ok;
}

Session::Session() : Session(stl::makeUnique<ServerClientSocket>(), NetworkAddress()) {}

Session::Session(stl::UniquePtr<ServerClientSocket> socket, NetworkAddress const& remote)
    : m_socket(std::move(socket)), m_remote(remote), m_timeout(stl::time::Millis(kTimeoutMs))
{
}

stl::ErrorE TCPServer::begin(NetworkAddress const& address)
{
    if (m_endpoint == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    LOG_INFO("Opening TCP socket: {}", stl::string::toString(address.getIPVer()));
    stl::ErrorE result = m_endpoint->open(address.getIPVer(), ComTypeE::ConnectionOriented, IPProtoE::TCP);
    LOG_INFO("Starting TCP server ->");
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Could not open socket {{{}}}", result);
        return result;
    }
    result = m_endpoint->setBool(SocketBase::BoolE::ReuseAddress, true);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Could not set socket option {{{}}}", result);
        return result;
    }
    LOG_INFO("Binding address ..");
    result = m_endpoint->bind(address);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Could not bind address {} {{{}}}", stl::string::toString(address), result);
        return result;
    }
    LOG_INFO("Opening server socket for listening ..");
    result = m_endpoint->listen(kBacklog);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Could not enable listening on socket {{{}}}", result);
        return result;
    }
    LOG_INFO("TCP server ready!");
    return stl::ErrorE::Ok;
}

stl::ErrorE TCPServer::update()
{
    if (m_endpoint == nullptr) {
        return stl::ErrorE::Ok;
    }
    bool ready = false;
    stl::ErrorE const polled = m_endpoint->is(SockEventE::Readable, ready);
    if (polled == stl::ErrorE::OpWouldBlock || (polled == stl::ErrorE::Ok && !ready)) {
        return stl::ErrorE::Ok;
    }
    if (polled != stl::ErrorE::Ok) {
        LOG_ERROR("Accept failed {{{}:{}}}", polled, m_endpoint->getLastSysError());
        return stl::ErrorE::Ok;
    }
    Session session;
    stl::ErrorE const accepted = m_endpoint->accept(session);
    if (accepted == stl::ErrorE::Ok) {
        LOG_INFO("Client {} accepted!", stl::string::toString(session.remoteAddress()));
        handleConnection(std::move(session));
    } else if (accepted != stl::ErrorE::OpWouldBlock) {
        LOG_ERROR("Accept failed {{{}:{}}}", accepted, m_endpoint->getLastSysError());
        stl::thread::sleepFor(kAcceptFailurePauseMs);
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE TCPServer::end()
{
    return stl::ErrorE::Ok;
}

void TCPServer::handleConnection(Session&& session)
{
    session.socket().close();
}

} // namespace network
