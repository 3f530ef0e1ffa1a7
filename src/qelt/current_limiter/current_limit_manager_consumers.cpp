// Registration of current consumers with the current-limit manager.

#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"

namespace qelt {

void CurrentLimitManager::registerConsumer(CurrentConsumerBase& consumer)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_sharedVars.m_consumers.insert(&consumer);
    if (m_limiter) {
        m_limiter->_eventUpdate();
    }
}

void CurrentLimitManager::unregisterConsumer(CurrentConsumerBase& consumer)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    consumer.setAvailablePower(0.0f);
    if (m_sharedVars.m_consumers.erase(&consumer) == 0) {
        return;
    }
    if (m_limiter) {
        m_limiter->_eventUpdate();
    }
}

bool CurrentLimitManager::consumerRegistered(CurrentConsumerBase& consumer)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_sharedVars.m_consumers.count(&consumer) != 0;
}

} // namespace qelt
