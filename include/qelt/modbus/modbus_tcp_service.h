#pragma once
// The station's Modbus TCP server (slave) on libmodbus, in its own thread "Modbus-TCP".
//
// It listens on every interface (port 30502; the environment variable QELT_MODBUS_PORT moves it, 0
// letting the system pick one, so that stations and tests side by side do not compete for it),
// serves up to kMaxMasters masters beside each other, mirrors the station's and every charging
// point's live values into input registers once per pass of 100 ms while a master is connected, and
// turns writes of the holding registers into actions (external power limit, authorization and
// deauthorization of charging points). The register map is described by modbus_registers.h.
//
// Every request waiting at a pass is answered in that pass, so a master is limited by its own pace,
// not by the pass. The worker reads each master's frames itself and never waits for one master: a
// master that sends half a frame, or a request the server refuses (answered at once with its
// exception), holds up no other. A write is recognised from the request itself, so writing the value a register
// already shows acts again; its result lands in input register 0x1100.
//
// Locks. The server lock guards the last error, the context and the register values against
// readers (readRegisterWord from HTTP threads). The worker holds it while it refreshes the map and
// while the library applies a request to it, never while it waits for a request, and releases it
// before it calls the charging-point core or current limiting for a write. Order: the server lock
// before the core's, the current-limit manager's and the device manager's locks.

#include <cstdint>
#include <vector>

#include "qelt/cp/internal_id.h"
#include "qelt/modbus/modbus_registers.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/runnable.h"
#include "stl/string.h"

namespace qelt::modbus {

class ModbusTCPService;
using ModbusTCPWorkerFn = void (*)(stl::RunnableBase::Params const*, ModbusTCPService*);

class ModbusTCPService : public stl::Runnable<ModbusTCPWorkerFn, ModbusTCPService*> {
public:
    static constexpr uint16_t kDefaultPort = 30502;
    // Masters served at one time; further ones wait in the listen queue.
    static constexpr int kMaxMasters = 8;
    static constexpr int kPassMs = 100; // [ms]

    static ModbusTCPService& instance();
    ~ModbusTCPService() override;

    ModbusTCPService(ModbusTCPService const&) = delete;
    ModbusTCPService& operator=(ModbusTCPService const&) = delete;

    // Checks the configuration, joins a worker that ended by itself and starts the thread. Listening
    // errors come later, from the thread, as the last error (running() then turns false).
    bool start();
    // Asks the worker to stop (it ends within about one pass) and waits up to 5000 ms for it.
    void stop();
    // Checks "protocols"."modbus_tcp"."enabled"; a missing or mistyped switch is no fault.
    stl::ErrorE configLoad();
    // The server stores no configuration of its own.
    stl::ErrorE configSave() const { return stl::ErrorE::Ok; }
    stl::String lastError() const;

    // The live value of one register; false before the first start or for an address from 0x7000.
    bool readRegisterWord(RegKind kind, uint16_t address, uint16_t& word);
    // The port the server listens on; 0 while it does not listen.
    uint16_t listeningPort() const;

private:
    class ModbusTCPContext;
    struct MasterLink;

    ModbusTCPService();

    static void worker(stl::RunnableBase::Params const* params, ModbusTCPService* self);
    void workerInternal(stl::RunnableBase::Params const* params);
    void setLastError(char const* text);

    // One refresh of the whole map (server lock held).
    void syncLocked();
    // Reads what the master has sent, without waiting, and serves a request once its frame is whole;
    // false when the connection is to be closed.
    bool serveMaster(MasterLink& master);
    // Answers one whole request frame of the master on `socket`; false when the connection is to be
    // closed.
    bool serveRequest(int socket, uint8_t const* query, int length);
    // Acts on the holding registers that one request wrote.
    void applyWrites(uint16_t address, uint16_t count);

    mutable stl::Mutex m_lock{stl::String("ModbusTCPService")};
    stl::String m_listenAddress{"0.0.0.0"};
    uint16_t m_port = kDefaultPort;
    stl::UniquePtr<ModbusTCPContext> m_context;
    stl::String m_lastError;
    uint16_t m_boundPort = 0;
    // The charging point of each published block, from the last refresh (worker only).
    std::vector<cp::InternalId> m_blockIds;
};

} // namespace qelt::modbus
