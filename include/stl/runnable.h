#pragma once
// Base of every long-running activity: an object that owns one worker thread.
//
//     class Poller : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, Poller*), Poller*> {
//     public:
//         Poller() : Runnable("Poller") {}
//         ~Poller() override { stop(); }
//         void begin() { start(&Poller::worker, this); }
//     private:
//         static void worker(stl::RunnableBase::Params const* params, Poller* self)
//         {
//             while (!params->stopRequested.load()) {
//                 self->poll();
//                 params->sleepFor(100);       // ends at once on stop() or wake()
//             }
//         }
//     };
//
// A worker sleeps through its Params: stop() and wake() end the sleep at once, so a stop never
// waits for a worker's pause to run out, and a worker with nothing to do can sleep until an owner
// wakes it with work (Params::sleep) instead of looking for work in short steps.
//
// start() returns once the new thread runs, so a stop() right after it always reaches the worker.
// The flags and the stop request live in a control block that the runnable and its thread own
// together. A worker detached after a timed-out stop() keeps its block (its stop request stays
// raised) until it ends, also when the runnable is destroyed first; the runnable goes on with a
// fresh block, so it may be started again. running() may be called from any thread. The object
// the worker was given stays the owner's: an owner stops its runnable before it destroys what the
// worker uses.

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "stl/memory.h"
#include "stl/string.h"
#include "stl/thread.h"
#include "stl/time.h"
#include "stl/wakeup.h"

namespace stl {

class RunnableBase {
public:
    struct Params {
        // Raised by stop() and the destructor; the worker ends when it reads true.
        std::atomic<bool> stopRequested{false};

        // Sleeps `milliseconds` of real time, as stl::thread::sleepFor, or less when a stop is
        // requested or the runnable is woken. False once a stop is requested.
        bool sleepFor(int64_t milliseconds) const;
        // Sleeps until the monotonic clock of stl::time reaches `deadline` (a test clock is
        // followed as it moves), a stop request or a wake. False once a stop is requested.
        bool sleepUntil(time::TimeValue deadline) const;
        // Sleeps until a stop request or a wake, without a time limit. False once a stop is
        // requested.
        bool sleep() const;

    private:
        friend class RunnableBase;
        mutable Wakeup m_wakeup; // notified by stop and wake
    };

    explicit RunnableBase(String const& name);
    RunnableBase(RunnableBase const&) = delete;
    RunnableBase& operator=(RunnableBase const&) = delete;
    // Stops a started worker as stop() does (5000 ms, then detach).
    virtual ~RunnableBase();

    // Raises the stop request, which ends the worker's sleep, and waits up to 5000 ms for the
    // worker to end; then joins the thread or, when the worker has not ended, detaches it with a
    // warning. Either way the runnable is stopped afterwards and may be started again.
    void stop();
    // Ends the worker's current sleep through its Params, or else its next one: for an owner that
    // gave the worker something to do. Any thread; nothing happens while no worker runs.
    void wake();
    // True while the worker function runs.
    bool running() const;
    // Waits until the worker no longer runs, at most `milliseconds` (rounded up to a multiple of
    // 50) of real time; true when it no longer runs. Returns as soon as the worker ends.
    bool waitForStop(int64_t milliseconds);

protected:
    class Invoker {
    public:
        virtual ~Invoker() = default;
        virtual void run(Params const* params) = 0;
    };

    // Starts the thread and returns once it runs; every failure ends the process.
    void _start(UniquePtr<Invoker> invoker);

private:
    class Control;

    static void _threadBody(Control* control);
    // Raises the stop request of the current block and ends the worker's sleep.
    static void _requestStop(Control* control);
    bool _started() const;
    // After a detach: the worker keeps the current block, the runnable goes on with a new one.
    void _abandonControl();

    Thread m_thread;                    // empty until the first start
    std::atomic<Control*> m_control;    // state of the current or next start; never null
    Control* m_abandoned = nullptr;     // blocks left to detached workers, freed with the runnable
    String m_name;                      // label for log lines only
};

// WorkerFn: a plain function taking the read-only Params and the object pointer.
template <typename WorkerFn, typename ObjectPtr>
class Runnable : public RunnableBase {
public:
    explicit Runnable(String const& name) : RunnableBase(name) {}
    ~Runnable() override = default;

    void start(WorkerFn worker, ObjectPtr object)
    {
        bool present = true;
        if constexpr (std::is_pointer<WorkerFn>::value) {
            present = worker != nullptr;
        }
        if (!present) {
            _start(UniquePtr<Invoker>());
            return;
        }
        _start(UniquePtr<Invoker>(makeUnique<Call>(worker, object)));
    }

private:
    class Call : public Invoker {
    public:
        Call(WorkerFn worker, ObjectPtr object) : m_worker(worker), m_object(object) {}
        void run(Params const* params) override { m_worker(params, m_object); }

    private:
        WorkerFn m_worker;
        ObjectPtr m_object;
    };
};

} // namespace stl
