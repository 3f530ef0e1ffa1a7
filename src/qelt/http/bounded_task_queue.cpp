#include "qelt/http/bounded_task_queue.h"

namespace qelt::http {

BoundedTaskQueue::BoundedTaskQueue(std::size_t threads, std::size_t maxQueued) : m_maxQueued(maxQueued)
{
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { work(); });
    }
}

BoundedTaskQueue::~BoundedTaskQueue()
{
    shutdown();
}

void BoundedTaskQueue::enqueue(std::function<void()> fn)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_roomFree.wait(lock, [this] { return m_jobs.size() < m_maxQueued || m_shutdown; });
        // After shutdown the job still runs here: it owns an accepted socket that only it closes.
        if (m_shutdown) {
            lock.unlock();
            fn();
            return;
        }
        m_jobs.push_back(std::move(fn));
    }
    m_jobReady.notify_one();
}

void BoundedTaskQueue::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
    }
    m_jobReady.notify_all();
    m_roomFree.notify_all();
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void BoundedTaskQueue::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_jobReady.wait(lock, [this] { return !m_jobs.empty() || m_shutdown; });
            if (m_jobs.empty()) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        m_roomFree.notify_one();
        job();
    }
}

} // namespace qelt::http
