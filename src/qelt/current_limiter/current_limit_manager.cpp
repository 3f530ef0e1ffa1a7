#include "qelt/current_limiter/current_limit_manager.h"

namespace qelt {

CurrentLimitManager& CurrentLimitManager::instance()
{
    static CurrentLimitManager manager;
    return manager;
}

void CurrentLimitManager::eventUpdate()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_limiter) {
        m_limiter->_eventUpdate();
    }
}

} // namespace qelt
