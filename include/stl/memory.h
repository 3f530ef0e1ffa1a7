#pragma once
// Owning pointer, its deleters and element-wise memory helpers.

#include <cstddef>
#include <type_traits>
#include <utility>

#include "stl/assert.h"

namespace stl {

template <typename T>
struct DefaultDeleter {
    constexpr DefaultDeleter() noexcept = default;
    // Lets a deleter of a derived type convert to the deleter of its base.
    template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
    DefaultDeleter(DefaultDeleter<U> const&) noexcept
    {
    }
    void operator()(T* ptr) const
    {
        static_assert(sizeof(T) > 0, "cannot delete an incomplete type");
        delete ptr;
    }
};

template <typename T>
struct DefaultDeleter<T[]> {
    constexpr DefaultDeleter() noexcept = default;
    void operator()(T* ptr) const
    {
        static_assert(sizeof(T) > 0, "cannot delete an incomplete type");
        delete[] ptr;
    }
};

// Sole owner of one object; moved, never copied.
template <typename T, typename D = DefaultDeleter<T>>
class UniquePtr {
public:
    using element_type = T;
    using pointer = T*;
    using deleter_type = D;

    constexpr UniquePtr() noexcept = default;
    constexpr UniquePtr(std::nullptr_t) noexcept {}
    explicit UniquePtr(T* ptr) noexcept : m_ptr(ptr) {}
    UniquePtr(T* ptr, D const& deleter) noexcept : m_ptr(ptr), m_deleter(deleter) {}
    UniquePtr(UniquePtr&& other) noexcept : m_ptr(other.release()), m_deleter(std::move(other.m_deleter)) {}
    // From an owner of a derived type.
    template <typename U, typename E,
              typename = std::enable_if_t<std::is_convertible<U*, T*>::value && std::is_convertible<E, D>::value>>
    UniquePtr(UniquePtr<U, E>&& other) noexcept : m_ptr(other.release()), m_deleter(std::move(other.getDeleter()))
    {
    }
    UniquePtr(UniquePtr const&) = delete;
    UniquePtr& operator=(UniquePtr const&) = delete;

    ~UniquePtr() { reset(); }

    UniquePtr& operator=(UniquePtr&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
            m_deleter = std::move(other.m_deleter);
        }
        return *this;
    }
    template <typename U, typename E,
              typename = std::enable_if_t<std::is_convertible<U*, T*>::value && std::is_assignable<D&, E&&>::value>>
    UniquePtr& operator=(UniquePtr<U, E>&& other) noexcept
    {
        reset(other.release());
        m_deleter = std::move(other.getDeleter());
        return *this;
    }
    UniquePtr& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    // Destroys the held object (if any) before taking `ptr`.
    void reset(T* ptr = nullptr) noexcept
    {
        T* old = m_ptr;
        m_ptr = nullptr;
        if (old != nullptr) {
            m_deleter(old);
        }
        m_ptr = ptr;
    }

    T* release() noexcept
    {
        T* ptr = m_ptr;
        m_ptr = nullptr;
        return ptr;
    }

    T* get() const noexcept { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    bool isNull() const noexcept { return m_ptr == nullptr; }

    D& getDeleter() noexcept { return m_deleter; }
    D const& getDeleter() const noexcept { return m_deleter; }

    void swap(UniquePtr& other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_deleter, other.m_deleter);
    }

private:
    T* m_ptr = nullptr;
    D m_deleter{};
};

// Owner of an array made with new[].
template <typename T, typename D>
class UniquePtr<T[], D> {
public:
    using element_type = T;
    using pointer = T*;
    using deleter_type = D;

    constexpr UniquePtr() noexcept = default;
    constexpr UniquePtr(std::nullptr_t) noexcept {}
    explicit UniquePtr(T* ptr) noexcept : m_ptr(ptr) {}
    UniquePtr(T* ptr, D const& deleter) noexcept : m_ptr(ptr), m_deleter(deleter) {}
    UniquePtr(UniquePtr&& other) noexcept : m_ptr(other.release()), m_deleter(std::move(other.m_deleter)) {}
    UniquePtr(UniquePtr const&) = delete;
    UniquePtr& operator=(UniquePtr const&) = delete;

    ~UniquePtr() { reset(); }

    UniquePtr& operator=(UniquePtr&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
            m_deleter = std::move(other.m_deleter);
        }
        return *this;
    }
    UniquePtr& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    void reset(T* ptr = nullptr) noexcept
    {
        T* old = m_ptr;
        m_ptr = nullptr;
        if (old != nullptr) {
            m_deleter(old);
        }
        m_ptr = ptr;
    }

    T* release() noexcept
    {
        T* ptr = m_ptr;
        m_ptr = nullptr;
        return ptr;
    }

    T* get() const noexcept { return m_ptr; }
    T& operator[](std::size_t i) const { return m_ptr[i]; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    bool isNull() const noexcept { return m_ptr == nullptr; }

    D& getDeleter() noexcept { return m_deleter; }
    D const& getDeleter() const noexcept { return m_deleter; }

    void swap(UniquePtr& other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        std::swap(m_deleter, other.m_deleter);
    }

private:
    T* m_ptr = nullptr;
    D m_deleter{};
};

template <typename T, typename D>
bool operator==(UniquePtr<T, D> const& p, std::nullptr_t) noexcept
{
    return p.get() == nullptr;
}
template <typename T, typename D>
bool operator==(std::nullptr_t, UniquePtr<T, D> const& p) noexcept
{
    return p.get() == nullptr;
}
template <typename T, typename D>
bool operator!=(UniquePtr<T, D> const& p, std::nullptr_t) noexcept
{
    return p.get() != nullptr;
}
template <typename T, typename D>
bool operator!=(std::nullptr_t, UniquePtr<T, D> const& p) noexcept
{
    return p.get() != nullptr;
}

namespace detail {
template <typename T>
struct MakeUniqueKind {
    using Single = UniquePtr<T>;
};
template <typename T>
struct MakeUniqueKind<T[]> {
    using Array = UniquePtr<T[]>;
};
} // namespace detail

// Creates the object with new from `args`.
template <typename T, typename... Args>
typename detail::MakeUniqueKind<T>::Single makeUnique(Args&&... args)
{
    return UniquePtr<T>(new T(std::forward<Args>(args)...));
}

// Creates a value-initialised array of `count` elements.
template <typename T>
typename detail::MakeUniqueKind<T>::Array makeUnique(std::size_t count)
{
    return UniquePtr<T>(new std::remove_extent_t<T>[count]());
}

namespace memory {

// Copies the elements of [first, last) to `destination`, lowest address first.
template <typename T>
void copy(T const* first, T const* last, T* destination)
{
    STL_ASSERT(first != nullptr);
    STL_ASSERT(last != nullptr);
    STL_ASSERT(destination != nullptr);
    for (; first < last; ++first, ++destination) {
        *destination = *first;
    }
}

template <typename T>
void fill(T const& value, std::size_t count, T* destination)
{
    STL_ASSERT(destination != nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        destination[i] = value;
    }
}

// True when all `count` elements are equal. Types with their own notion of equality (floats with
// a tolerance, measurement records) provide an overload of equalElement.
template <typename T>
bool equalElement(T const& a, T const& b)
{
    return a == b;
}

template <typename T>
bool compare(T const* a, T const* b, std::size_t count)
{
    STL_ASSERT(a != nullptr);
    STL_ASSERT(b != nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        if (!equalElement(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

} // namespace memory
} // namespace stl
