#include "stl/thread.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include <cxxabi.h>
#include <sched.h>

#include "log/logger.h"

namespace stl {

namespace {

constexpr int64_t kNsPerSec = 1000000000;
constexpr int kJoinDeadlineSec = 5;

void sleepNs(int64_t nanoseconds)
{
    if (nanoseconds <= 0) {
        return;
    }
    timespec remaining{static_cast<time_t>(nanoseconds / kNsPerSec), static_cast<long>(nanoseconds % kNsPerSec)};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

void* Thread::entry(void* start)
{
    std::unique_ptr<Start> call(static_cast<Start*>(start));
    try {
        call->run();
    } catch (abi::__forced_unwind&) {
        throw; // thread cancellation must unwind to its end
    } catch (std::exception const& e) {
        LOG_CRITICAL("Thread std exception occured: {}", e.what());
    } catch (...) {
        LOG_CRITICAL("Thread exception occured!");
    }
    return nullptr;
}

void Thread::launch(Start* start)
{
    std::unique_ptr<Start> call(start);
    // The logger's first use creates it unguarded; make that happen before a second thread can log.
    logging::getLogger();
    int rc = pthread_create(&m_handle, nullptr, &Thread::entry, call.get());
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    call.release(); // the new thread owns it now
    m_held = true;
}

Thread::Thread(Thread&& other) noexcept : m_handle(other.m_handle), m_held(other.m_held)
{
    other.m_held = false;
}

Thread& Thread::operator=(Thread&& other) noexcept
{
    if (this == &other) {
        return *this;
    }
    if (m_held) {
        LOG_WARN("Thread move assignment: replacing joinable thread, detaching");
        detach();
    }
    m_handle = other.m_handle;
    m_held = other.m_held;
    other.m_held = false;
    return *this;
}

Thread::~Thread()
{
    if (!m_held) {
        return;
    }
    if (pthread_equal(m_handle, pthread_self()) != 0) {
        // Destroyed by its own thread: a join could never succeed.
        detach();
        return;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kJoinDeadlineSec;
    if (pthread_timedjoin_np(m_handle, nullptr, &deadline) == 0) {
        m_held = false;
        return;
    }
    LOG_WARN("Thread destructor: join timed out, detaching thread");
    detach();
}

void Thread::join()
{
    if (!m_held) {
        return;
    }
    if (pthread_equal(m_handle, pthread_self()) != 0) {
        LOG_ERROR("Thread cannot join itself, detaching");
        detach();
        return;
    }
    pthread_join(m_handle, nullptr);
    m_held = false;
}

void Thread::detach()
{
    if (!m_held) {
        return;
    }
    pthread_detach(m_handle);
    m_held = false;
}

namespace thread {

void sleepFor(int64_t milliseconds)
{
    if (milliseconds <= 0) {
        return;
    }
    sleepNs(milliseconds * 1000000);
}

void sleepForUs(int64_t microseconds)
{
    if (microseconds <= 0) {
        return;
    }
    sleepNs(microseconds * 1000);
}

void sleepForNs(int64_t nanoseconds)
{
    sleepNs(nanoseconds);
}

void delayForNs(int64_t nanoseconds)
{
    timespec begin{};
    clock_gettime(CLOCK_MONOTONIC, &begin);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t passed = (static_cast<int64_t>(now.tv_sec) - begin.tv_sec) * kNsPerSec + (now.tv_nsec - begin.tv_nsec);
        if (passed >= nanoseconds) {
            return;
        }
    }
}

void yield()
{
    sched_yield();
}

} // namespace thread
} // namespace stl
