#include "stl/network/socket_common.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "log/logger.h"

namespace network {

namespace {

constexpr uint8_t kAllDirections = 3;

} // namespace

stl::ErrorE SocketOpenerBase::postOpenAction()
{
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketOpenerBase::open(IPVerE version, ComTypeE type, IPProtoE protocol)
{
    if (isOpen()) {
        close();
    }
    m_ipVer = version;
    m_comType = type;
    m_proto = protocol;
    m_openDirs = kAllDirections;
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    int const versionIndex = static_cast<int>(version);
    int const typeIndex = static_cast<int>(type);
    int const protoIndex = static_cast<int>(protocol);
    if (versionIndex < 0 || versionIndex > 1 || typeIndex < 0 || typeIndex > 2 || protoIndex < 0 || protoIndex > 2) {
        return stl::ErrorE::InvalidParam;
    }
    // Close-on-exec: commands the station runs must not inherit its connections.
    int const fd = ::socket(_afLUT[versionIndex], _typeLUT[typeIndex] | SOCK_CLOEXEC, _protoLUT[protoIndex]);
    if (fd < 0) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    m_container->fd = fd;
    m_blocking = true;
    return postOpenAction();
}

unsigned long ClientSocketCommon::available()
{
    if (!m_container) {
        return 0;
    }
    int count = 0;
    if (::ioctl(m_container->fd, FIONREAD, &count) != 0) {
        NETWORK_SET_SYS_ERROR();
        return 0;
    }
    return count > 0 ? static_cast<unsigned long>(count) : 0;
}

stl::ErrorE ServerSocketCommon::listen(unsigned long backlog)
{
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    if (backlog > kMaxBacklog) {
        return stl::ErrorE::InvalidParam;
    }
    if (::listen(m_container->fd, static_cast<int>(backlog)) != 0) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    return stl::ErrorE::Ok;
}

} // namespace network
