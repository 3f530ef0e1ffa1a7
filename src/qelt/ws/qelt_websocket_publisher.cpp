// The websocket service's publisher: queued events to every client, and the periodic checks of the
// other managers that run on its passes.

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "drivers/rfid/serial/elatec_hid_flasher.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/ws/qelt_websocket_service.h"

namespace qelt::ws {

namespace {

// One check's or send's failure must not end the publisher, nor fill the log every 100 ms: each
// kind of failure is logged once per process.
class FailureOnce {
public:
    explicit FailureOnce(char const* what) : m_what(what) {}
    void report(char const* detail)
    {
        if (!m_logged.exchange(true)) {
            LOG_WARN("Websocket publisher: {} failed: {} (further failures of it are not logged)", m_what, detail);
        }
    }

private:
    char const* m_what;
    std::atomic<bool> m_logged{false};
};

template <typename F>
void guarded(FailureOnce& once, F&& step)
{
    try {
        step();
    } catch (std::exception const& e) {
        once.report(e.what());
    } catch (...) {
        once.report("unknown exception");
    }
}

FailureOnce g_sendFailure("sending an event");
FailureOnce g_checkFailures[] = {
    FailureOnce("the temporary deactivation check"), FailureOnce("the OCPP connection loss check"),
    FailureOnce("the authorization timer check"),    FailureOnce("the pending meter resumes"),
    FailureOnce("the last sessions refresh"),        FailureOnce("the card reader check"),
    FailureOnce("the charging point status push"),
};

} // namespace

bool QELTWebsocketService::_emit(stl::event::EventBase const* event)
{
    if (event == nullptr) {
        LOG_WARN("Cannot emit null event");
        return false;
    }
    LOG_DEBUG("Emitting websocket event: {}", event->eventId());
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    LOG_DEBUG("Event is serializable: {}", event->isSerializable());
    m_eventSource.emit(event->clone());
    return true;
}

void QELTWebsocketService::subscribe(stl::event::channel::EventReceiver& receiver, stl::event::EventFilter filter)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_messageChannel.subscribe(receiver, std::move(filter));
}

void QELTWebsocketService::setAuthCountdowns(std::map<uint32_t, int64_t> countdowns)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_authCountdowns.clear();
    m_authCountdowns = std::move(countdowns);
}

// The publisher paces itself in real time, as the sleeps it replaces did: a test clock that stands
// still must not stop it.
namespace {

int64_t realMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void QELTWebsocketService::publishWorker(QELTWebsocketService* self)
{
    self->m_publishing.store(true);
    int64_t checksDueMs = realMs() + kForcedChecksMs;
    while (!self->m_publishStop.load()) {
        int64_t const passStartMs = realMs();
        if (!self->_publishPass(checksDueMs)) {
            // Nothing to do: sleep until an event is queued, the dirty flag is raised, the stop
            // comes or the checks are due, whichever is first.
            self->m_publishWakeup.waitFor(checksDueMs - passStartMs);
            continue;
        }
        // At most one pass per kPublishPassSleepMs: a burst waits together in the queue, where
        // events of replace mode collapse to their newest. Only the stop ends this pause early.
        int64_t const passEndMs = passStartMs + kPublishPassSleepMs;
        for (int64_t now = realMs(); !self->m_publishStop.load() && now < passEndMs; now = realMs()) {
            self->m_publishWakeup.waitFor(passEndMs - now);
        }
    }
    self->m_publishing.store(false);
}

bool QELTWebsocketService::_publishPass(int64_t& checksDueMs)
{
    stl::Optional<stl::UniquePtr<stl::event::EventBase>> event = m_publishReceiver->receive();
    bool const taken = event.hasValue() && *event;
    bool const dirty = m_dirty.exchange(false);
    bool const forced = realMs() >= checksDueMs;
    if (!taken && !dirty && !forced) {
        return false;
    }
    if (taken && (*event)->isSerializable()) {
        guarded(g_sendFailure, [&] {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            std::string const text = static_cast<stl::event::SerializableEventBase const&>(**event).serialize();
            _sendToClients(stl::String(text.c_str(), text.size()));
        });
    }
    _runPeriodicChecks();
    checksDueMs = realMs() + kForcedChecksMs;
    return true;
}

void QELTWebsocketService::_stopPublisher()
{
    m_publishStop.store(true);
    m_publishWakeup.notify();
    if (m_publishThread.joinable()) {
        try {
            m_publishThread.join();
        } catch (...) {
            LOG_WARN("Websocket publish thread join error");
        }
    }
}

void QELTWebsocketService::_runPeriodicChecks()
{
    DeviceManager& device = DeviceManager::instance();
    guarded(g_checkFailures[0], [&] { device.checkTemporaryDeactivation(); });
    guarded(g_checkFailures[1], [&] { device.checkOcppConnectionLossDeauth(); });
    guarded(g_checkFailures[2], [&] {
        bool const maintenance = device.deviceGet().status.status.get() == device::StateE::Maintenance;
        cp::GeneralCPManager::instance().checkAuthTimers(device.autoAuthorize(), maintenance);
    });
    guarded(g_checkFailures[3], [&] { EnergymeterManager::instance().checkPendingResumes(); });
    guarded(g_checkFailures[4], [&] { cp::GeneralCPManager::instance().refreshLastSessionsFromDb(); });
    guarded(g_checkFailures[5], [&] {
        stl::driver::rfid::ElatecHidFlasher& flasher = stl::driver::rfid::ElatecHidFlasher::instance();
        flasher.scan();
        if (flasher.status().state == stl::driver::rfid::ElatecHidFlashStatus::KeyboardFound) {
            flasher.startFlash();
        }
    });
    guarded(g_checkFailures[6], [&] { emitChargePointStatus(); });
}

} // namespace qelt::ws
