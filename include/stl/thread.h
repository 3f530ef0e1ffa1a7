#pragma once
// Operating-system threads and the sleeps of polling workers.
//
// stl::Thread owns one POSIX thread that runs a callable with its arguments. A Thread that still
// holds its thread when destroyed joins it with a 5 s deadline and detaches it when the deadline
// passes, so a stuck thread never blocks its owner for longer than that.

#include <cstdint>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include <pthread.h>

namespace stl {

class Thread {
public:
    Thread() noexcept = default;

    // Starts a thread running f(args...). Throws std::system_error when the thread cannot be
    // created. An exception escaping f is logged and ends only that thread.
    template <typename F, typename... Args,
              typename = std::enable_if_t<!std::is_same<std::decay_t<F>, Thread>::value>>
    explicit Thread(F&& f, Args&&... args)
    {
        using Call = StartCall<std::decay_t<F>, std::decay_t<Args>...>;
        launch(new Call(std::forward<F>(f), std::forward<Args>(args)...));
    }

    Thread(Thread&& other) noexcept;
    // A still joinable thread of this object is detached, with a warning, before it takes over.
    Thread& operator=(Thread&& other) noexcept;
    Thread(Thread const&) = delete;
    Thread& operator=(Thread const&) = delete;

    virtual ~Thread();

    // Whether a thread is held (not yet joined or detached).
    bool joinable() const noexcept { return m_held; }
    // Nothing happens when no thread is held.
    void join();
    void detach();

private:
    class Start {
    public:
        virtual ~Start() = default;
        virtual void run() = 0;
    };

    template <typename F, typename... Args>
    class StartCall : public Start {
    public:
        template <typename G, typename... A>
        explicit StartCall(G&& g, A&&... a) : m_call(std::forward<G>(g), std::forward<A>(a)...)
        {
        }
        void run() override { std::apply([](auto& f, auto&... a) { f(a...); }, m_call); }

    private:
        std::tuple<F, Args...> m_call;
    };

    static void* entry(void* start);
    // Takes ownership of `start`, also when it throws.
    void launch(Start* start);

    pthread_t m_handle{};
    bool m_held = false;
};

namespace thread {

// Sleep for that long; nothing happens for 0 or less. A signal does not cut the sleep short.
void sleepFor(int64_t milliseconds);
void sleepForUs(int64_t microseconds);
void sleepForNs(int64_t nanoseconds);

// Busy-waits, keeping the processor, until at least that much real time has passed; for pauses
// far below the scheduler's resolution. Reads the real clock, never a replaced clock source.
void delayForNs(int64_t nanoseconds);

// Gives up the processor once.
void yield();

} // namespace thread
} // namespace stl
