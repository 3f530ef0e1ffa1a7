#pragma once
// The lock of the system's own code.
//
//     stl::Mutex m_mutex{"DeviceManager"};
//     ...
//     stl::LockGuard<stl::Mutex> lock(m_mutex);
//
// Mutex is not recursive: a thread must never lock a mutex it already holds.

#include "stl/memory.h"
#include "stl/string.h"

namespace stl {

class Lockable {
public:
    virtual void lock() = 0;
    virtual bool tryLock() = 0;
    virtual void unlock() = 0;
    virtual ~Lockable() = default;
};

class Mutex : public Lockable {
public:
    Mutex();
    // The name serves diagnosis only.
    explicit Mutex(String const& name);
    Mutex(Mutex const&) = delete;
    Mutex& operator=(Mutex const&) = delete;

    // Blocks until held; a lock the system refuses throws std::system_error with its code.
    void lock() override;
    // Takes the mutex when free; false at once when another thread holds it.
    bool tryLock() override;
    void unlock() override;
    ~Mutex() override;

private:
    class MutexImpl;
    UniquePtr<MutexImpl> m_impl;
    String m_name;
};

// Holds any Lockable for its scope, through the virtual operations.
template <typename M>
class LockGuard {
public:
    explicit LockGuard(Lockable& lockable) : m_lockable(lockable) { m_lockable.lock(); }
    LockGuard(LockGuard const&) = delete;
    LockGuard& operator=(LockGuard const&) = delete;
    ~LockGuard() { m_lockable.unlock(); }

private:
    Lockable& m_lockable;
};

} // namespace stl
