#include "stl/mutex.h"

#include <mutex>

#include "stl/assert.h"

namespace stl {

class Mutex::MutexImpl {
public:
    std::mutex m_mutex;
};

Mutex::Mutex() : m_impl(makeUnique<MutexImpl>())
{
    STL_ASSERT(m_impl);
}

Mutex::Mutex(String const& name) : m_impl(makeUnique<MutexImpl>()), m_name(name)
{
    STL_ASSERT(m_impl);
}

Mutex::~Mutex() = default;

void Mutex::lock()
{
    m_impl->m_mutex.lock();
}

bool Mutex::tryLock()
{
    return m_impl->m_mutex.try_lock();
}

void Mutex::unlock()
{
    m_impl->m_mutex.unlock();
}

} // namespace stl
