#pragma once
// A value that may be absent.

#include <new>
#include <type_traits>
#include <utility>

namespace stl {

// Thrown by Optional::value() on an empty optional.
class BadOptionalAccess {
};

template <typename T>
class Optional {
public:
    Optional() noexcept {}
    Optional(T const& value) { construct(value); }
    Optional(T&& value) { construct(std::move(value)); }
    Optional(Optional const& other)
    {
        if (other.m_hasValue) {
            construct(other.ref());
        }
    }
    // The source keeps its presence flag; its value is moved from.
    Optional(Optional&& other) noexcept(std::is_nothrow_move_constructible<T>::value)
    {
        if (other.m_hasValue) {
            construct(std::move(other.ref()));
        }
    }
    ~Optional() { reset(); }

    Optional& operator=(Optional const& other)
    {
        if (this == &other) {
            return *this;
        }
        if (other.m_hasValue) {
            if (m_hasValue) {
                ref() = other.ref();
            } else {
                construct(other.ref());
            }
        } else {
            reset();
        }
        return *this;
    }
    Optional& operator=(Optional&& other) noexcept(std::is_nothrow_move_assignable<T>::value &&
                                                   std::is_nothrow_move_constructible<T>::value)
    {
        if (this == &other) {
            return *this;
        }
        if (other.m_hasValue) {
            if (m_hasValue) {
                ref() = std::move(other.ref());
            } else {
                construct(std::move(other.ref()));
            }
        } else {
            reset();
        }
        return *this;
    }
    Optional& operator=(T const& value)
    {
        if (m_hasValue) {
            ref() = value;
        } else {
            construct(value);
        }
        return *this;
    }
    Optional& operator=(T&& value)
    {
        if (m_hasValue) {
            ref() = std::move(value);
        } else {
            construct(std::move(value));
        }
        return *this;
    }

    template <typename... Args>
    T& emplace(Args&&... args)
    {
        reset();
        construct(std::forward<Args>(args)...);
        return ref();
    }

    void reset() noexcept
    {
        if (m_hasValue) {
            ref().~T();
            m_hasValue = false;
        }
    }

    bool hasValue() const noexcept { return m_hasValue; }
    explicit operator bool() const noexcept { return m_hasValue; }

    // Throws BadOptionalAccess when empty.
    T& value()
    {
        if (!m_hasValue) {
            throw BadOptionalAccess();
        }
        return ref();
    }
    T const& value() const
    {
        if (!m_hasValue) {
            throw BadOptionalAccess();
        }
        return ref();
    }
    template <typename U>
    T valueOr(U&& fallback) const
    {
        return m_hasValue ? ref() : static_cast<T>(std::forward<U>(fallback));
    }

    // Unchecked access; only for a full optional.
    T& operator*() noexcept { return ref(); }
    T const& operator*() const noexcept { return ref(); }
    T* operator->() noexcept { return &ref(); }
    T const* operator->() const noexcept { return &ref(); }

    friend bool operator==(Optional const& a, Optional const& b)
    {
        if (a.m_hasValue != b.m_hasValue) {
            return false;
        }
        return !a.m_hasValue || a.ref() == b.ref();
    }
    friend bool operator!=(Optional const& a, Optional const& b) { return !(a == b); }

private:
    template <typename... Args>
    void construct(Args&&... args)
    {
        ::new (static_cast<void*>(&m_storage)) T(std::forward<Args>(args)...);
        m_hasValue = true;
    }
    T& ref() noexcept { return *std::launder(reinterpret_cast<T*>(&m_storage)); }
    T const& ref() const noexcept { return *std::launder(reinterpret_cast<T const*>(&m_storage)); }

    alignas(T) unsigned char m_storage[sizeof(T)];
    bool m_hasValue = false;
};

} // namespace stl
