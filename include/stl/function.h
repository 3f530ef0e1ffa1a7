#pragma once
// Type-erased callable over a call signature: the type of every callback. The callable is stored
// inline and never on the heap, so registering and calling a callback costs no allocation: it must
// be copyable, fit into 128 bytes (alignment up to max_align_t) and move without throwing, or the
// construction does not compile. Calling an empty function ends the process with "Function is not
// initialized".

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include "stl/assert.h"

namespace stl {

template <typename Signature>
class Function;

template <typename R, typename... Args>
class Function<R(Args...)> {
public:
    static constexpr std::size_t kInlineSize = 128; // inline storage [bytes]

    // Whether a callable of type F can be stored: only such a callable may be given to the
    // constructor.
    template <typename F>
    static constexpr bool fits = sizeof(F) <= kInlineSize && alignof(F) <= alignof(std::max_align_t) &&
        std::is_nothrow_move_constructible<F>::value;

    Function() noexcept = default;
    Function(std::nullptr_t) noexcept {}

    template <typename F, typename Fn = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same<Fn, Function>::value &&
                                          std::is_invocable_r<R, Fn&, Args...>::value>>
    Function(F&& callable)
    {
        static_assert(std::is_copy_constructible<Fn>::value, "stl::Function needs a copyable callable");
        if constexpr ((std::is_pointer<Fn>::value || std::is_member_pointer<Fn>::value) && !std::is_function<std::remove_reference_t<F>>::value) {
            if (callable == nullptr) {
                return;
            }
        }
        store<Fn>(std::forward<F>(callable));
    }

    Function(Function const& other) { copyFrom(other); }
    // Leaves `other` empty.
    Function(Function&& other) noexcept { moveFrom(other); }

    ~Function() { reset(); }

    Function& operator=(Function const& other)
    {
        if (this != &other) {
            reset();
            copyFrom(other);
        }
        return *this;
    }
    Function& operator=(Function&& other) noexcept
    {
        if (this != &other) {
            reset();
            moveFrom(other);
        }
        return *this;
    }
    Function& operator=(std::nullptr_t) noexcept
    {
        reset();
        return *this;
    }

    R operator()(Args... args) const
    {
        STL_ASSERT_MSG(m_ops != nullptr, "Function is not initialized");
        return m_ops->invoke(m_storage, std::forward<Args>(args)...);
    }

    // Destroys the stored callable, if any; the function is empty afterwards.
    void reset() noexcept
    {
        if (m_ops != nullptr) {
            Ops const* ops = m_ops;
            m_ops = nullptr;
            ops->destroy(m_storage);
        }
    }

    bool isEmpty() const noexcept { return m_ops == nullptr; }
    explicit operator bool() const noexcept { return m_ops != nullptr; }

private:
    struct Ops {
        R (*invoke)(void* storage, Args&&... args);
        void (*destroy)(void* storage) noexcept;
        void (*clone)(void const* from, void* to);
        void (*move)(void* from, void* to) noexcept; // leaves `from` destroyed
    };

    template <typename F>
    struct InlineOps {
        static F* get(void* storage) noexcept { return std::launder(reinterpret_cast<F*>(storage)); }
        static R invoke(void* storage, Args&&... args) { return (*get(storage))(std::forward<Args>(args)...); }
        static void destroy(void* storage) noexcept { get(storage)->~F(); }
        static void clone(void const* from, void* to)
        {
            ::new (to) F(*std::launder(reinterpret_cast<F const*>(from)));
        }
        static void move(void* from, void* to) noexcept
        {
            ::new (to) F(std::move(*get(from)));
            get(from)->~F();
        }
        static constexpr Ops ops{&invoke, &destroy, &clone, &move};
    };

    template <typename Fn, typename F>
    void store(F&& callable)
    {
        static_assert(sizeof(Fn) <= kInlineSize,
                      "stl::Function never allocates: the callable must fit into its 128 bytes (capture less, "
                      "or capture a pointer to the state)");
        static_assert(alignof(Fn) <= alignof(std::max_align_t),
                      "stl::Function never allocates: the callable needs more alignment than its storage has");
        static_assert(std::is_nothrow_move_constructible<Fn>::value,
                      "stl::Function never allocates: the callable must be nothrow move constructible");
        ::new (static_cast<void*>(m_storage)) Fn(std::forward<F>(callable));
        m_ops = &InlineOps<Fn>::ops;
    }

    void copyFrom(Function const& other)
    {
        if (other.m_ops != nullptr) {
            other.m_ops->clone(other.m_storage, m_storage);
            m_ops = other.m_ops;
        }
    }

    void moveFrom(Function& other) noexcept
    {
        if (other.m_ops != nullptr) {
            other.m_ops->move(other.m_storage, m_storage);
            m_ops = other.m_ops;
            other.m_ops = nullptr;
        }
    }

    alignas(std::max_align_t) mutable unsigned char m_storage[kInlineSize];
    Ops const* m_ops = nullptr;
};

} // namespace stl
