#pragma once
// A value guarded by its own mutex; every load and store takes it.

#include "stl/mutex.h"

namespace stl {

template <typename T>
class Atomic {
public:
    Atomic() : m_value() {}
    explicit Atomic(T value) : m_value(value) {}
    Atomic(Atomic const&) = delete;
    Atomic& operator=(Atomic const&) = delete;

    T load() const
    {
        LockGuard<Mutex> lock(m_mutex);
        return m_value;
    }

    void store(T value)
    {
        LockGuard<Mutex> lock(m_mutex);
        m_value = value;
    }

    // Stores `value` and gives the previous one, in one hold of the lock.
    T exchange(T value)
    {
        LockGuard<Mutex> lock(m_mutex);
        T previous = m_value;
        m_value = value;
        return previous;
    }

private:
    mutable Mutex m_mutex;
    T m_value;
};

} // namespace stl
