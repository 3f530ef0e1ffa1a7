#include "qelt/cloud/ws_memory_budget.h"

#include <algorithm>

namespace qelt::ws {

void WSMemoryBudget::setLimit(uint64_t limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = limit;
}

bool WSMemoryBudget::take(uint64_t least, uint64_t most, uint64_t& taken)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t const free = m_used < m_limit ? m_limit - m_used : 0;
    if (free < least) {
        return false;
    }
    taken = std::max(least, std::min(most, free));
    m_used += taken;
    m_peak = std::max(m_peak, m_used);
    return true;
}

void WSMemoryBudget::give(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_used -= std::min(bytes, m_used);
}

uint64_t WSMemoryBudget::limit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_limit;
}

uint64_t WSMemoryBudget::used() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_used;
}

uint64_t WSMemoryBudget::peak() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_peak;
}

} // namespace qelt::ws
