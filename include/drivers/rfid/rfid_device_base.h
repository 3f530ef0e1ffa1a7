#pragma once
// Every card reader of the station derives from RFIDReaderBase: its identity, three callbacks and its
// connection state.
//
//     reader->cardReadCallback = &Manager::onCard;         // (uid text, user)
//     reader->cardRemovedCallback = &Manager::onRemoved;   // (user)
//     reader->statusCallback = &Manager::onStatus;         // (state, user)
//     reader->callbackUser = this;
//     reader->configureHardwareCustom();
//     ...
//     reader->deinitHardwareCustom();
//
// The owner installs the callbacks and the user pointer before configureHardwareCustom() and leaves
// them alone while the reader runs. A reader calls them on its own thread (a serial reader's worker,
// the RS485 worker of a bus reader) without holding a lock of its own, so the receiver must accept
// calls from several reader threads at once. Every read that yields a UID is reported; a card left on
// a reader is reported again on every read.
//
// An owner that holds a reader in a std::shared_ptr shares it with the reader's own worker: a
// delivery that outlasts a stop (the receiver waits for a slow central system) keeps the reader
// alive until the worker has left it, so the last owner may be that worker.

#include <atomic>
#include <cstdint>
#include <memory>

#include "stl/error.h"
#include "stl/string.h"

namespace stl {
namespace driver {
namespace rfid {

enum class ConnectionTypeE : uint32_t { Unknown = 0, Serial = 1, RS485 = 2, Virtual = 3 };

enum class ManufacturerE : uint32_t { Unknown = 0, Netronix = 1, Elatec = 2, Virtual = 3 };

enum class ModelE : uint32_t { Unknown = 0, D4R = 1, TWN4 = 2, NanoUS = 3, Virtual = 4 };

enum class RFIDConnectionStateE : uint32_t { Offline = 1, Online = 2 };

// Configuration names ("serial", "netronix", "twn4", ...); a value outside the enumeration gives "unknown".
stl::String const& rfidConnectionTypeToString(ConnectionTypeE value);
stl::String const& rfidManufacturerToString(ManufacturerE value);
stl::String const& rfidModelToString(ModelE value);

// The first row equal to the text ignoring case; no match logs "Invalid connection type \"{}\""
// (manufacturer, model) and gives Unknown. "unknown" itself gives Unknown without a warning.
ConnectionTypeE stringToRFIDConnectionType(stl::String const& text);
ManufacturerE stringToRFIDManufacturer(stl::String const& text);
ModelE stringToRFIDModel(stl::String const& text);

using RFIDCardReadCallback = void (*)(stl::String const& uid, void* user);
using RFIDCardRemovedCallback = void (*)(void* user);
using RFIDStatusCallback = void (*)(RFIDConnectionStateE state, void* user);

class RFIDReaderBase : public std::enable_shared_from_this<RFIDReaderBase> {
public:
    RFIDReaderBase(ManufacturerE manufacturer, ModelE model, ConnectionTypeE connectionType)
        : manufacturer(manufacturer), model(model), connectionType(connectionType)
    {
    }
    RFIDReaderBase(RFIDReaderBase const&) = delete;
    RFIDReaderBase& operator=(RFIDReaderBase const&) = delete;
    virtual ~RFIDReaderBase() = default;

    // Starts the reader (worker, bus attachment); the owner calls deinitHardwareCustom() before it
    // destroys the reader.
    virtual stl::ErrorE configureHardwareCustom() = 0;
    virtual void deinitHardwareCustom() = 0;

    // Written by the reader's thread, read by any thread for status reports.
    RFIDConnectionStateE connectionState() const { return m_connectionState.load(); }

    ManufacturerE const manufacturer;
    ModelE const model;
    ConnectionTypeE const connectionType;
    RFIDCardReadCallback cardReadCallback = nullptr;
    RFIDCardRemovedCallback cardRemovedCallback = nullptr;
    RFIDStatusCallback statusCallback = nullptr;
    void* callbackUser = nullptr; // handed unchanged to the callbacks; owned by the installer

protected:
    void storeConnectionState(RFIDConnectionStateE state) { m_connectionState.store(state); }
    // Stores the state and calls the status callback with it, whatever the previous state.
    void reportConnectionState(RFIDConnectionStateE state);
    void reportCard(stl::String const& uid) const;
    void reportCardRemoved() const;

private:
    std::atomic<RFIDConnectionStateE> m_connectionState{RFIDConnectionStateE::Offline};
};

} // namespace rfid
} // namespace driver
} // namespace stl
