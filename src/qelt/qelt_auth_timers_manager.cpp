#include "qelt/qelt_auth_timers_manager.h"

#include <algorithm>

#include "log/logger.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"

namespace qelt {

stl::Mutex AuthTimerManager::m_lock{stl::String("AuthTimerManager")};
std::vector<AuthTimer> AuthTimerManager::m_authTimerList;
bool AuthTimerManager::m_timerActiveFlag = false;

namespace {

stl::String daysText(std::vector<uint32_t> const& days)
{
    stl::String text;
    for (uint32_t day : days) {
        text.append(stl::string::toString(day));
        text.append(" ");
    }
    return text;
}

} // namespace

stl::ErrorE AuthTimerManager::loadTimerList()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    std::vector<AuthTimer> timers;
    stl::ErrorE const result = QELTDatabase::instance().getAuthTimerList(timers);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to get auth timers");
        return result;
    }
    m_authTimerList = std::move(timers);
    return result;
}

stl::ErrorE AuthTimerManager::addAuthTimer(AuthTimer& timer, cp::InternalId& newId)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    AuthTimer copy(timer);
    copy.sync_version.set(nextSyncVersion());
    stl::ErrorE const result = QELTDatabase::instance().addAuthTimer(copy, newId);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to add auth timer");
        return result;
    }
    copy.internal_id.set(newId);
    m_authTimerList.push_back(std::move(copy));
    return result;
}

stl::ErrorE AuthTimerManager::editAuthTimer(AuthTimer& timer)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    AuthTimer copy(timer);
    copy.sync_version.set(nextSyncVersion());
    stl::ErrorE const result = QELTDatabase::instance().editAuthTimer(copy);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to edit auth timer");
        return result;
    }
    for (AuthTimer& entry : m_authTimerList) {
        if (entry.internal_id.get() == copy.internal_id.get()) {
            entry = copy;
            entry.print();
            break;
        }
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE AuthTimerManager::deleteAuthTimer(cp::InternalId id)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto const entry = std::find_if(m_authTimerList.begin(), m_authTimerList.end(),
                                    [&id](AuthTimer const& timer) { return timer.internal_id.get() == id; });
    if (!id.isValid() || entry == m_authTimerList.end()) {
        // Nothing to delete, and no deletion to report to the cloud.
        LOG_WARN("Auth timer {} not found", id.value());
        return stl::ErrorE::ItemDoesNotExist;
    }
    stl::ErrorE const result = QELTDatabase::instance().deleteAuthTimer(id);
    if (result != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to delete auth timer");
        return result;
    }
    addTimerTombstone(id);
    cp::InternalId::release(id);
    m_authTimerList.erase(entry);
    return stl::ErrorE::Ok;
}

bool AuthTimerManager::enabled()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (AuthTimer const& timer : m_authTimerList) {
        if (timer.enable.get()) {
            return true;
        }
    }
    return false;
}

bool AuthTimerManager::_mayAuthorize(cp::InternalId& id)
{
    id = cp::InternalId();
    if (m_authTimerList.empty()) {
        if (m_timerActiveFlag) {
            LOG_DEBUG("No timers to check");
            m_timerActiveFlag = false;
        }
        return false;
    }
    stl::time::DateTime const now;
    for (AuthTimer const& timer : m_authTimerList) {
        if (!timer.active(now)) {
            continue;
        }
        // Every caller gets the id: the core, the board poll and the control packet each authorize with it.
        id = timer.internal_id.get();
        if (!m_timerActiveFlag) {
            LOG_DEBUG("Timer {} is active", timer.internal_id.get().toString());
            m_timerActiveFlag = true;
        }
        return true;
    }
    if (m_timerActiveFlag) {
        LOG_DEBUG("No active timers");
        m_timerActiveFlag = false;
    }
    return false;
}

void AuthTimerManager::printTimers()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    LOG_INFO("Auth timers:");
    for (AuthTimer const& timer : m_authTimerList) {
        LOG_DEBUG("  Auth timer {} enabled: {} start: {} stop: {} days of week: {}",
                  timer.internal_id.get().toString(), timer.enable.get(), timer.start_time.value(),
                  timer.stop_time.value(), daysText(timer.day_of_week));
    }
}

std::vector<AuthTimer> AuthTimerManager::timerListCopy()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_authTimerList;
}

std::vector<AuthTimer> AuthTimerManager::timerListTakeChanges()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    std::vector<AuthTimer> copy = m_authTimerList;
    for (AuthTimer& timer : m_authTimerList) {
        timer.internal_id.clearChanged();
        timer.schedule_changed = false;
        timer.enable.clearChanged();
        timer.name.clearChanged();
    }
    return copy;
}

} // namespace qelt
