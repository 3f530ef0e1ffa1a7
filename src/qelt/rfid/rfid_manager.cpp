// The RFID manager itself: start, the "rfid" section, the readers and their callbacks, the worker
// and the events.

#include "qelt/rfid/rfid_manager.h"

#include <exception>
#include <utility>

#include "drivers/board/rs485_manager.h"
#include "drivers/rfid/netronix_rs485.h"
#include "drivers/rfid/serial/elatec_twn4_serial.h"
#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_rs485_service.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/singleton.h"

namespace qelt {
namespace rfid {

namespace {

using stl::driver::rfid::ConnectionTypeE;
using stl::driver::rfid::ManufacturerE;
using stl::driver::rfid::ModelE;
using stl::driver::rfid::RFIDConnectionStateE;
using stl::driver::rfid::RFIDReaderBase;

constexpr uint32_t kNetronixPollMs = 200; // [ms]
constexpr unsigned int kNetronixChannel = 1;
constexpr uint32_t kMaxSpeakerVolume = 100; // [%]
constexpr long kWorkerPassMs = 100;         // [ms]

uint32_t number(stl::ErrorE result) { return static_cast<uint32_t>(result); }

// The card events also go to the websocket clients.
bool forwardedToClients(stl::event::EventBase const& event)
{
    auto const* rfid = dynamic_cast<RFIDEventBase const*>(&event);
    if (rfid == nullptr) {
        return false;
    }
    RFIDEventTypeE const type = rfid->type();
    return type == RFIDEventTypeE::CardAccepted || type == RFIDEventTypeE::CardRejected ||
           type == RFIDEventTypeE::CardPending;
}

// The reader described by one configuration entry, or null (logged).
std::unique_ptr<RFIDReaderBase> makeReader(RFIDConfig const& entry)
{
    switch (entry.manufacturer.get()) {
    case ManufacturerE::Virtual:
        LOG_INFO("Creating Virtual RFID reader simulator");
        return std::make_unique<stl::driver::rfid::VirtualRFIDReader>();
    case ManufacturerE::Netronix: {
        if (entry.communication.get() != ConnectionTypeE::RS485) {
            LOG_ERROR("Unsupported Netronix connection type: {}", static_cast<uint32_t>(entry.communication.get()));
            return nullptr;
        }
        stl::driver::board::RS485* bus = nullptr;
        if (stl::Singleton<RS485Service>::instance().available()) {
            // The entry's "rs485_channel_id" is kept but not used: the readers share channel 1.
            bus = stl::driver::board::RS485Manager::instance().getChannel(kNetronixChannel);
        }
        if (bus == nullptr) {
            LOG_ERROR("RS485 service not available for Netronix RFID reader");
            return nullptr;
        }
        auto const address = static_cast<uint8_t>(entry.rs485_id.get() & 0xFFu);
        stl::time::Millis const interval(kNetronixPollMs);
        if (entry.model.get() == ModelE::D4R) {
            return std::make_unique<stl::driver::rfid::NetronixD4R_RS485>(*bus, interval, address);
        }
        if (entry.model.get() == ModelE::NanoUS) {
            return std::make_unique<stl::driver::rfid::NetronixNANOUS_RS485>(*bus, interval, address);
        }
        LOG_ERROR("Unsupported Netronix RFID model for RS485: {}", static_cast<uint32_t>(entry.model.get()));
        return nullptr;
    }
    case ManufacturerE::Elatec: {
        if (entry.model.get() != ModelE::TWN4) {
            LOG_ERROR("Unsupported Elatec RFID model: {}", static_cast<uint32_t>(entry.model.get()));
            return nullptr;
        }
        auto reader = std::make_unique<stl::driver::rfid::ElatecTWN4_Serial>(entry.serial.get());
        uint32_t const volume = entry.speaker_volume.get();
        reader->setSpeakerVolume(volume > kMaxSpeakerVolume ? kMaxSpeakerVolume : volume);
        return reader;
    }
    default:
        LOG_ERROR("Unsupported RFID manufacturer: {}", static_cast<uint32_t>(entry.manufacturer.get()));
        return nullptr;
    }
}

// Equal in everything the reader is built from.
bool sameReader(RFIDConfig const& a, RFIDConfig const& b)
{
    return a.manufacturer.get() == b.manufacturer.get() && a.model.get() == b.model.get() &&
           a.communication.get() == b.communication.get() && a.enable.get() == b.enable.get() &&
           a.speaker_volume.get() == b.speaker_volume.get() && a.rs485_id.get() == b.rs485_id.get() &&
           a.rs485_channel_id.get() == b.rs485_channel_id.get() && a.serial.get() == b.serial.get();
}

} // namespace

RFIDManager& RFIDManager::instance()
{
    static RFIDManager manager;
    return manager;
}

RFIDManager::RFIDManager()
    : Runnable(stl::String("RFID-Manager")), m_cardLoadCountdown(stl::time::Millis(kCardLoadTimeMs))
{
    // The bus readers detach from their channel when the manager removes them at exit: the channel
    // registry must outlive the manager, so it is made first.
    stl::driver::board::RS485Manager::instance();
}

RFIDManager::~RFIDManager()
{
    // The worker reads the members: it ends before they go.
    stop();
    LiveReaders readers;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        readers = _takeReaders();
    }
    _destroyReaders(readers);
}

// --- Lifecycle ---------------------------------------------------------------------------------

bool RFIDManager::start()
{
    if (running()) {
        LOG_WARN("RFIDManager is already running");
        return false;
    }
    try {
        stl::ErrorE const result = initialize();
        if (result != stl::ErrorE::Ok) {
            LOG_ERROR("RFIDManager cannot be started, initialization error");
            return false;
        }
        Runnable::start(&RFIDManager::worker, this);
        return true;
    } catch (std::exception const& e) {
        LOG_CRITICAL("RFIDManager start failed: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("RFIDManager start failed");
    }
    return false;
}

stl::ErrorE RFIDManager::initialize()
{
    stl::LockGuard<stl::Mutex> reconfigure(m_reconfigureLock);
    LiveReaders old;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        stl::ErrorE const loaded = _configLoad();
        if (loaded != stl::ErrorE::Ok) {
            LOG_WARN("RFIDManager config load failed, using defaults: {}", number(loaded));
        }
        unsigned long count = 0;
        stl::ErrorE const counted = QELTDatabase::instance().getRFIDCardCount(count);
        if (counted != stl::ErrorE::Ok) {
            LOG_ERROR("RFIDManager cannot get RFID card count from database {}", number(counted));
            return counted;
        }
        m_cardCount = count;
        old = _takeReaders();
    }
    _destroyReaders(old);
    LiveReaders failed;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        _createReaders(failed);
        LOG_INFO("RFIDManager initialized with {} cards and {} readers", m_cardCount, m_live.readers.size());
    }
    _destroyReaders(failed);
    return stl::ErrorE::Ok;
}

stl::ErrorE RFIDManager::_configLoad()
{
    try {
        nlohmann::json const section = ConfigManager::instance().getSection(stl::String("rfid"));
        if (section.empty()) {
            LOG_INFO("RFID config section empty, saving defaults");
            return _configSave();
        }
        return m_config.deserialize(section);
    } catch (std::exception const& e) {
        LOG_CRITICAL("RFID config is not valid. Exception occured: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("RFID config is not valid.");
    }
    return stl::ErrorE::InvalidConfig;
}

stl::ErrorE RFIDManager::_configSave() const
{
    LOG_DEBUG("Saving RFID config");
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        auto section = ConfigManager::instance().edit(stl::String("rfid"));
        *section = m_config.serialize();
        ConfigManager::instance().markDirty();
        result = section.saveIfDirty();
    }
    if (result == stl::ErrorE::Ok) {
        LOG_DEBUG("Saving RFID config DONE");
    } else {
        LOG_ERROR("RFID config cannot be saved: {}", number(result));
    }
    return result;
}

void RFIDManager::configure(RFIDManagerConfig const& config)
{
    stl::LockGuard<stl::Mutex> reconfigure(m_reconfigureLock);
    LiveReaders old;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        std::vector<RFIDConfig> const previous = m_config.readers_config;
        m_config.rfid_authorization_enabled = config.rfid_authorization_enabled;
        m_config.readers_config = config.readers_config;
        m_config.desfire_enabled = config.desfire_enabled;
        m_config.desfire_app_id = config.desfire_app_id;
        m_config.desfire_key_number = config.desfire_key_number;

        for (RFIDConfig& entry : m_config.readers_config) {
            if (!entry.internal_id.get().isValid()) {
                entry.internal_id.set(cp::InternalId::generate());
                entry.sync_version.set(nextSyncVersion());
                continue;
            }
            RFIDConfig const* before = nullptr;
            for (RFIDConfig const& candidate : previous) {
                if (candidate.internal_id.get() == entry.internal_id.get()) {
                    before = &candidate;
                    break;
                }
            }
            if (before != nullptr && sameReader(*before, entry)) {
                entry.sync_version = before->sync_version;
            } else {
                entry.sync_version.set(nextSyncVersion());
            }
        }
        for (RFIDConfig const& gone : previous) {
            if (!gone.internal_id.get().isValid()) {
                continue;
            }
            bool kept = false;
            for (RFIDConfig const& entry : m_config.readers_config) {
                kept = kept || entry.internal_id.get() == gone.internal_id.get();
            }
            if (!kept) {
                addRfidCardReaderTombstone(gone.internal_id.get());
            }
        }
        stl::ErrorE const saved = _configSave();
        if (saved != stl::ErrorE::Ok) {
            LOG_ERROR("Failed to save RFID config: {}", number(saved));
        }
        old = _takeReaders();
    }
    // Stopped without the manager lock: a reader thread that is delivering a card waits for it.
    _destroyReaders(old);
    LiveReaders failed;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        _createReaders(failed);
    }
    _destroyReaders(failed);
}

RFIDManagerConfig RFIDManager::config() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_config;
}

RFIDManagerStatus RFIDManager::status() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    RFIDManagerStatus out;
    out.rfid_authorization_enabled = m_config.rfid_authorization_enabled;
    for (std::size_t i = 0; i < m_live.readers.size(); ++i) {
        RFIDStatus entry;
        if (m_live.contexts[i]->readerId.isValid()) {
            entry.internal_id.set(m_live.contexts[i]->readerId);
        }
        entry.connection_state.set(m_live.readers[i]->connectionState());
        out.status_list.push_back(entry);
    }
    return out;
}

std::shared_ptr<stl::driver::rfid::VirtualRFIDReader> RFIDManager::virtualReader(cp::InternalId const& readerId) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (std::size_t i = 0; i < m_live.readers.size(); ++i) {
        if (m_live.contexts[i]->readerId == readerId && m_live.readers[i]->manufacturer == ManufacturerE::Virtual) {
            return std::static_pointer_cast<stl::driver::rfid::VirtualRFIDReader>(m_live.readers[i]);
        }
    }
    return nullptr;
}

std::shared_ptr<stl::driver::rfid::ElatecTWN4_Serial> RFIDManager::twn4Reader(cp::InternalId const& readerId) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (std::size_t i = 0; i < m_live.readers.size(); ++i) {
        if (m_live.contexts[i]->readerId == readerId && m_live.readers[i]->manufacturer == ManufacturerE::Elatec &&
            m_live.readers[i]->model == stl::driver::rfid::ModelE::TWN4) {
            return std::dynamic_pointer_cast<stl::driver::rfid::ElatecTWN4_Serial>(m_live.readers[i]);
        }
    }
    return nullptr;
}

stl::ErrorE RFIDManager::setReaderSimulatedState(cp::InternalId const& readerId, RFIDConnectionStateE state)
{
    std::shared_ptr<stl::driver::rfid::VirtualRFIDReader> const reader = virtualReader(readerId);
    if (reader == nullptr) {
        return stl::ErrorE::NotFound;
    }
    reader->setSimulatedConnectionState(state);
    return stl::ErrorE::Ok;
}

bool RFIDManager::subscribe(stl::event::channel::EventReceiver& receiver, stl::event::EventFilter filter)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_events.subscribe(receiver, std::move(filter));
}

// --- Readers -------------------------------------------------------------------------------------

void RFIDManager::_createReaders(LiveReaders& failed)
{
    for (RFIDConfig const& entry : m_config.readers_config) {
        stl::String const idText = entry.internal_id.get().toString();
        if (!entry.enable.get()) {
            LOG_INFO("RFID reader {} disabled, skipping", idText);
            continue;
        }
        std::unique_ptr<RFIDReaderBase> made = makeReader(entry);
        if (made == nullptr) {
            LOG_ERROR("Failed to create RFID reader for config {}", idText);
            continue;
        }
        auto context = std::make_shared<ReaderCallbackContext>();
        context->manager = this;
        context->readerId = entry.internal_id.get();
        made->cardReadCallback = &RFIDManager::_cardReadCallback;
        made->cardRemovedCallback = &RFIDManager::_cardRemoveCallback;
        made->statusCallback = &RFIDManager::_statusCallback;
        made->callbackUser = context.get();
        // The reader keeps its context alive for as long as anyone holds the reader.
        std::shared_ptr<RFIDReaderBase> reader(made.release(), [context](RFIDReaderBase* r) { delete r; });
        stl::ErrorE const configured = reader->configureHardwareCustom();
        if (configured != stl::ErrorE::Ok) {
            LOG_ERROR("Failed to configure RFID reader hardware: {}", number(configured));
            failed.readers.push_back(std::move(reader));
            failed.contexts.push_back(std::move(context));
            continue;
        }
        m_live.readers.push_back(std::move(reader));
        m_live.contexts.push_back(std::move(context));
        LOG_INFO("RFID reader {} created and configured", idText);
    }
}

RFIDManager::LiveReaders RFIDManager::_takeReaders()
{
    LiveReaders taken;
    std::swap(taken, m_live);
    return taken;
}

void RFIDManager::_destroyReaders(LiveReaders& readers)
{
    // Stopping a reader waits for its thread, which may be waiting for the manager lock: never
    // called with it held.
    for (auto& reader : readers.readers) {
        reader->deinitHardwareCustom();
    }
    readers.readers.clear();
    readers.contexts.clear();
}

// --- Worker --------------------------------------------------------------------------------------

void RFIDManager::worker(stl::RunnableBase::Params const* params, RFIDManager* self)
{
    if (self != nullptr) {
        self->worker(params);
    }
}

void RFIDManager::worker(stl::RunnableBase::Params const* params)
{
    LOG_INFO("RFID Manager started");
    while (!params->stopRequested.load()) {
        bool learning = false;
        {
            stl::LockGuard<stl::Mutex> lock(m_lock);
            if (m_cardLoadStatus == RFIDCardLoadStatusE::InProgress) {
                m_cardLoadCountdown.check();
                if (m_cardLoadCountdown.isExpired()) {
                    m_cardLoadStatus = RFIDCardLoadStatusE::Timeout;
                    LOG_WARN("RFID card adding timeout expired");
                } else {
                    learning = true;
                }
            }
        }
        // The learning window is the worker's only timed duty: without one it sleeps until
        // cardLoadStart wakes it.
        if (learning) {
            params->sleepFor(kWorkerPassMs);
        } else {
            params->sleep();
        }
    }
    LOG_INFO("RFID Manager stopped");
}

// --- Callbacks and events ------------------------------------------------------------------------

void RFIDManager::_statusCallback(RFIDConnectionStateE state, void* user)
{
    auto* context = static_cast<ReaderCallbackContext*>(user);
    if (context == nullptr) {
        return;
    }
    auto event = stl::makeUnique<RFIDReaderStatusEvent>();
    event->reader.set(context->readerId);
    event->connection_state = state;
    context->manager->m_events.emit(std::move(event));
}

void RFIDManager::_cardRemoveCallback(void* user)
{
    auto* context = static_cast<ReaderCallbackContext*>(user);
    if (context == nullptr) {
        return;
    }
    context->manager->m_events.emit(stl::makeUnique<RFIDCardRemovedEvent>());
}

void RFIDManager::_emitAndForwardToWS(stl::UniquePtr<stl::event::EventBase> event)
{
    if (!event) {
        return;
    }
    stl::UniquePtr<stl::event::EventBase> forClients;
    if (forwardedToClients(*event)) {
        forClients = event->clone();
    }
    m_events.emit(std::move(event));
    if (forClients) {
        // The websocket service logs the hand-over itself.
        ws::QELTWebsocketService::instance().emit(forClients);
    }
}

} // namespace rfid
} // namespace qelt
