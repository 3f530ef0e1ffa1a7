#include "qelt/modbus/modbus_tcp_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/modbus/modbus_register_sync.h"
#include "qelt/modbus/modbus_token.h"
#include "qelt/modbus/modbus_write_request.h"

namespace qelt::modbus {

namespace {

using Clock = std::chrono::steady_clock;

// A decimal TCP port from QELT_MODBUS_PORT; false when unset or not one.
bool portFromEnvironment(uint16_t& port)
{
    char const* text = std::getenv("QELT_MODBUS_PORT");
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    unsigned long const value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value > 65535 || text[0] == '-' || text[0] == '+') {
        LOG_WARN("QELT_MODBUS_PORT \"{}\" is no TCP port, ignored", text);
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool covers(uint16_t address, uint16_t count, uint32_t reg)
{
    return reg >= address && reg < static_cast<uint32_t>(address) + count;
}

} // namespace

// What one master has sent of the frame being read.
struct ModbusTCPService::MasterLink {
    int socket = -1;
    uint8_t frame[kMaxTcpFrameLength];
    int filled = 0; // bytes of frame received [bytes]
};

namespace {

std::string hexDump(uint8_t const* bytes, int length)
{
    static char const kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(static_cast<std::size_t>(length) * 3);
    for (int i = 0; i < length; ++i) {
        text.push_back('[');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
        text.push_back(']');
    }
    return text;
}

// One action owed for a write, taken under the server lock and run after it is released.
struct WriteAction {
    uint16_t row = 0; // register id
    uint16_t value = 0;
    cp::InternalId id; // connector-block rows
};

stl::ErrorE runAction(WriteAction const& action)
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    cp::common::AuthorizedByE const source = cp::common::AuthorizedByE::ModbusTCP;
    switch (action.row) {
    case kRegExternPowerLimit:
        if (action.value == kExternLimitRelease) {
            return CurrentLimitManager::instance().setExternalPowerLimit(0.0f, false);
        }
        return CurrentLimitManager::instance().setExternalPowerLimit(static_cast<float>(action.value), true);
    case kRegAuthorizeByConnector:
    case kRegAuthorizeIgnoreEcoByConnector:
        return core.authorizeByConnectorId(action.value, generateModbusToken(), source,
                                           action.row == kRegAuthorizeIgnoreEcoByConnector);
    case kRegDeauthorizeByConnector: {
        stl::Optional<cp::InternalId> const id = core.findByConnectorId(action.value);
        if (!id.hasValue()) {
            LOG_WARN("[GeneralCPManager] deauthorizeByConnectorId: connector {} not found", action.value);
            return stl::ErrorE::NotFound;
        }
        return core.deauthorize(*id, source, cp::common::AuthorizedByE::Unknown);
    }
    case kRegAuthorizeFlag:
        return core.authorize(action.id, generateModbusToken(), source);
    case kRegDeauthorizeFlag:
        return core.deauthorize(action.id, source, cp::common::AuthorizedByE::Unknown);
    default:
        return stl::ErrorE::InvalidArgument;
    }
}

// The writable device rows of [address, address + count): the action each written row asks for.
// The external limit acts on every write; a command register only on a value other than 0, its
// resting value, to which it is set back.
void applyDeviceWrite(uint16_t* holding, uint16_t address, uint16_t count, std::vector<WriteAction>& actions)
{
    for (RegisterDescriptor const& row : kDeviceRegisters) {
        if (row.writable == 0 || !covers(address, count, row.address)) {
            continue;
        }
        uint16_t const value = holding[row.address];
        if (row.id == kRegExternPowerLimit) {
            actions.push_back(WriteAction{row.id, value, cp::InternalId()});
            continue;
        }
        if (value != 0) {
            actions.push_back(WriteAction{row.id, value, cp::InternalId()});
            holding[row.address] = 0;
        }
    }
}

// The writable rows of the connector blocks in [address, address + count) that hold a command
// (not 0): one action each for the block's charging point, and the row set back to 0.
void applyEvseWrite(uint16_t* holding, std::vector<cp::InternalId> const& blockIds, uint16_t address, uint16_t count,
                    std::vector<WriteAction>& actions)
{
    for (std::size_t block = 0; block < blockIds.size(); ++block) {
        uint32_t const base = kEvseBaseAddr + kEvseSegmentSz * block;
        if (base + kEvseSegmentSz <= address || base >= static_cast<uint32_t>(address) + count) {
            continue;
        }
        for (RegisterDescriptor const& row : kEvseRegisters) {
            uint32_t const reg = base + row.address;
            if (row.writable == 0 || !covers(address, count, reg) || holding[reg] == 0) {
                continue;
            }
            actions.push_back(WriteAction{row.id, holding[reg], blockIds[block]});
            holding[reg] = 0;
        }
    }
}

// Deleters of the owning pointers to libmodbus's context and register arrays.
struct ModbusCtxDeleter {
    void operator()(modbus_t* ctx) const
    {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
struct ModbusMappingDeleter {
    void operator()(modbus_mapping_t* mapping) const { modbus_mapping_free(mapping); }
};

} // namespace

// The libmodbus context, both register arrays and the sockets of one run of the worker.
class ModbusTCPService::ModbusTCPContext {
public:
    ModbusTCPContext(stl::String const& address, uint16_t port) : m_address(address), m_port(port) {}
    ~ModbusTCPContext()
    {
        closeListener();
        if (m_ctx) {
            // The context still names the socket of the last master served, which the worker
            // closed when that master left: forget it, so that the close of the context cannot
            // hit a descriptor that has been reused since.
            modbus_set_socket(m_ctx.get(), -1);
        }
    }
    ModbusTCPContext(ModbusTCPContext const&) = delete;
    ModbusTCPContext& operator=(ModbusTCPContext const&) = delete;

    bool init()
    {
        LOG_INFO("Creating Modbus TCP context. Address: {}:{}", m_address.c_str(), m_port);
        m_ctx.reset(modbus_new_tcp(m_address.c_str(), m_port));
        if (!m_ctx) {
            LOG_ERROR("Could not create Modbus TCP context");
            return false;
        }
        m_mapping.reset(modbus_mapping_new(0, 0, kRegisterCount, kRegisterCount));
        if (!m_mapping) {
            LOG_ERROR("Could not create Modbus TCP mapping");
            return false;
        }
        LOG_INFO("Modbus TCP context created");
        return true;
    }

    // 0 on success, else the errno of the failure.
    int listen(int backlog)
    {
        m_listener = modbus_tcp_listen(m_ctx.get(), backlog);
        if (m_listener < 0) {
            return errno != 0 ? errno : EIO;
        }
        int const flags = fcntl(m_listener, F_GETFL, 0);
        if (flags < 0 || fcntl(m_listener, F_SETFL, flags | O_NONBLOCK) < 0) {
            int const error = errno;
            closeListener();
            return error;
        }
        sockaddr_in bound{};
        socklen_t size = sizeof(bound);
        if (getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &size) == 0) {
            m_boundPort = ntohs(bound.sin_port);
        }
        LOG_INFO("Modbus slave socket allocated");
        return 0;
    }

    void closeListener()
    {
        if (m_listener >= 0) {
            ::close(m_listener);
            m_listener = -1;
        }
    }

    modbus_t* ctx() const { return m_ctx.get(); }
    modbus_mapping_t* mapping() const { return m_mapping.get(); }
    int listener() const { return m_listener; }
    uint16_t boundPort() const { return m_boundPort; }

private:
    stl::String m_address;
    uint16_t m_port;
    stl::UniquePtr<modbus_t, ModbusCtxDeleter> m_ctx;
    stl::UniquePtr<modbus_mapping_t, ModbusMappingDeleter> m_mapping;
    int m_listener = -1;
    uint16_t m_boundPort = 0;
};

ModbusTCPService& ModbusTCPService::instance()
{
    static ModbusTCPService service;
    return service;
}

ModbusTCPService::ModbusTCPService() : Runnable(stl::String("Modbus-TCP")) {}

ModbusTCPService::~ModbusTCPService()
{
    RunnableBase::stop();
}

bool ModbusTCPService::start()
{
    if (configLoad() != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to load config");
        return false;
    }
    if (running()) {
        return true;
    }
    // A worker that ended by itself (a failed bind) is joined first.
    RunnableBase::stop();
    uint16_t port = kDefaultPort;
    portFromEnvironment(port);
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_port = port;
        m_boundPort = 0;
    }
    Runnable::start(&ModbusTCPService::worker, this);
    return true;
}

void ModbusTCPService::stop()
{
    RunnableBase::stop();
}

stl::ErrorE ModbusTCPService::configLoad()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    try {
        nlohmann::json const protocols = ConfigManager::instance().getSection("protocols");
        if (protocols.is_object() && protocols.contains("modbus_tcp")) {
            nlohmann::json const& section = protocols.at("modbus_tcp");
            if (section.is_object() && section.contains("enabled") && section.at("enabled").is_boolean()) {
                (void)section.at("enabled").get<bool>();
            }
        }
    } catch (std::exception const& e) {
        LOG_CRITICAL("Modbus config is not valid. Exception occured: {}", e.what());
        return stl::ErrorE::InvalidConfig;
    } catch (...) {
        LOG_CRITICAL("Modbus config is not valid.");
        return stl::ErrorE::InvalidConfig;
    }
    return stl::ErrorE::Ok;
}

stl::String ModbusTCPService::lastError() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_lastError;
}

bool ModbusTCPService::readRegisterWord(RegKind kind, uint16_t address, uint16_t& value)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (!m_context || m_context->mapping() == nullptr || address >= kRegisterCount) {
        return false;
    }
    modbus_mapping_t const* mapping = m_context->mapping();
    value = kind == RegKind::Input ? mapping->tab_input_registers[address] : mapping->tab_registers[address];
    return true;
}

uint16_t ModbusTCPService::listeningPort() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_boundPort;
}

void ModbusTCPService::setLastError(char const* text)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_lastError = stl::String(text);
}

void ModbusTCPService::worker(stl::RunnableBase::Params const* params, ModbusTCPService* self)
{
    self->workerInternal(params);
    LOG_INFO("Modbus TCP stopped");
}

void ModbusTCPService::workerInternal(stl::RunnableBase::Params const* params)
{
    ModbusTCPContext* context = nullptr;
    {
        stl::UniquePtr<ModbusTCPContext> fresh = stl::makeUnique<ModbusTCPContext>(m_listenAddress, m_port);
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_context = std::move(fresh);
        context = m_context.get();
        m_blockIds.clear();
    }
    if (context == nullptr) {
        setLastError("Failed to allocate Modbus TCP context");
        return;
    }
    if (!context->init()) {
        setLastError("Failed to initialize Modbus TCP context");
        return;
    }
    // No library time-out applies: the worker reads each master's frames itself, without waiting, and
    // the library only answers complete requests that it answers at once.

    int const listenError = context->listen(kMaxMasters);
    if (listenError != 0) {
        if (listenError == EACCES) {
            LOG_WARN("Could not allocate Modbus slave socket: permission denied (port 502 requires root)");
            setLastError("Permission denied binding port \u2014 needs CAP_NET_BIND_SERVICE for ports < 1024 or pick "
                         "a port >= 1024");
        } else {
            LOG_ERROR("Could not allocate Modbus slave socket [{}]", std::strerror(listenError));
            setLastError("Failed to bind Modbus TCP listener");
        }
        return;
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_lastError = stl::String();
        m_boundPort = context->boundPort();
    }
    LOG_INFO("Modbus TCP listens on {}:{}", m_listenAddress.c_str(), context->boundPort());

    std::vector<MasterLink> masters;
    std::vector<pollfd> fds;
    bool waitingLogged = false;
    Clock::time_point nextPass = Clock::now();
    while (!params->stopRequested.load()) {
        if (masters.empty() && !waitingLogged) {
            LOG_INFO("Waiting for Modbus master connection...");
            waitingLogged = true;
        }
        Clock::time_point now = Clock::now();
        if (now >= nextPass) {
            if (!masters.empty()) {
                stl::LockGuard<stl::Mutex> lock(m_lock);
                syncLocked();
            }
            nextPass = now + std::chrono::milliseconds(kPassMs);
        }
        int const timeoutMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(nextPass - now).count() + 1);

        fds.clear();
        bool const accepting = masters.size() < static_cast<std::size_t>(kMaxMasters);
        if (accepting) {
            fds.push_back(pollfd{context->listener(), POLLIN, 0});
        }
        for (MasterLink const& master : masters) {
            fds.push_back(pollfd{master.socket, POLLIN, 0});
        }
        int const ready = ::poll(fds.data(), fds.size(), timeoutMs);
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) {
                LOG_ERROR("Modbus poll failed [{}]", std::strerror(errno));
                params->sleepFor(kPassMs);
            }
            continue;
        }

        std::size_t first = 0;
        if (accepting) {
            first = 1;
            if ((fds[0].revents & POLLIN) != 0) {
                // Non-blocking: a master that stops reading its answers is dropped, it holds nobody up.
                int const socket = ::accept4(context->listener(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (socket >= 0) {
                    LOG_INFO("Modbus master connection accepted");
                    if (masters.empty()) {
                        // The map is not refreshed while nobody reads it: bring it up to date at once.
                        nextPass = Clock::now();
                    }
                    masters.push_back(MasterLink{socket, {}, 0});
                    waitingLogged = false;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    LOG_ERROR("Could not accept Modbus master connection [{}]", std::strerror(errno));
                }
            }
        }
        // What every master with bytes waiting has sent, and at most one request of each; the loop
        // comes back at once for more.
        std::vector<int> closed;
        for (std::size_t i = first; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (!serveMaster(masters[i - first])) {
                closed.push_back(fds[i].fd);
            }
        }
        for (int socket : closed) {
            ::close(socket);
            masters.erase(std::find_if(masters.begin(), masters.end(),
                                       [socket](MasterLink const& master) { return master.socket == socket; }));
        }
    }
    for (MasterLink const& master : masters) {
        ::close(master.socket);
    }
    context->closeListener();
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_boundPort = 0;
}

void ModbusTCPService::syncLocked()
{
    modbus_mapping_t* mapping = m_context->mapping();
    syncDeviceRegister(mapping->tab_input_registers, mapping->tab_registers);
    m_blockIds = syncEVSE(mapping->tab_input_registers);
}

bool ModbusTCPService::serveMaster(MasterLink& master)
{
    // The header first, then the rest of the frame it announces: at most two reads, none waits.
    for (int attempt = 0; attempt < 2; ++attempt) {
        int const needed = master.filled < kMbapHeaderLength ? kMbapHeaderLength
                                                             : mbapFrameLength(master.frame, master.filled);
        if (needed < 0) {
            LOG_WARN("Modbus master sent no Modbus TCP frame ({}), connection closed",
                     hexDump(master.frame, master.filled));
            return false;
        }
        ssize_t const got = ::recv(master.socket, master.frame + master.filled,
                                   static_cast<std::size_t>(needed - master.filled), MSG_DONTWAIT);
        if (got == 0) {
            LOG_INFO("Modbus master disconnected");
            return false;
        }
        if (got < 0) {
            int const error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                return true;
            }
            if (error == ECONNRESET) {
                LOG_INFO("Modbus master disconnected");
            } else {
                LOG_WARN("Modbus receive failed [{}]", std::strerror(error));
            }
            return false;
        }
        master.filled += static_cast<int>(got);
        if (master.filled < kMbapHeaderLength) {
            return true;
        }
        int const length = mbapFrameLength(master.frame, master.filled);
        if (length > 0 && master.filled == length) {
            master.filled = 0;
            return serveRequest(master.socket, master.frame, length);
        }
    }
    return true;
}

bool ModbusTCPService::serveRequest(int socket, uint8_t const* query, int length)
{
    ModbusTCPContext* context = m_context.get();
    modbus_t* ctx = context->ctx();
    modbus_set_socket(ctx, socket);
    bool const debug = logging::getLogger()->should_log(spdlog::level::debug);
    if (debug) {
        LOG_DEBUG("Modbus request: {}", hexDump(query, length));
    }
    int const header = modbus_get_header_length(ctx);
    // Refused requests are answered here: the library would wait its response time-out before it
    // answers some of them, and every other master with it.
    uint8_t const exception = refusedRequestException(query, length, header);
    if (exception != 0) {
        uint8_t reply[kExceptionReplyLength];
        exceptionReply(query, exception, reply);
        if (::send(socket, reply, sizeof(reply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(reply))) {
            LOG_WARN("Modbus reply failed [{}]", std::strerror(errno));
            return false;
        }
        return true;
    }
    uint16_t address = 0;
    uint16_t count = 0;
    bool written = false;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (modbus_reply(ctx, query, length, context->mapping()) < 0) {
            LOG_WARN("Modbus reply failed [{}]", modbus_strerror(errno));
            return false;
        }
        written = writtenRegisterRange(query, length, header, address, count);
    }
    if (debug) {
        LOG_DEBUG("Modbus response: ");
    }
    if (written) {
        applyWrites(address, count);
    }
    return true;
}

void ModbusTCPService::applyWrites(uint16_t address, uint16_t count)
{
    std::vector<WriteAction> actions;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        uint16_t* holding = m_context->mapping()->tab_registers;
        applyDeviceWrite(holding, address, count, actions);
        applyEvseWrite(holding, m_blockIds, address, count, actions);
    }
    for (WriteAction const& action : actions) {
        stl::ErrorE const result = runAction(action);
        stl::LockGuard<stl::Mutex> lock(m_lock);
        writeI32(m_context->mapping()->tab_input_registers, kLastApplyResultAddr, static_cast<int32_t>(result));
    }
}

} // namespace qelt::modbus
