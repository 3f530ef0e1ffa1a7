#pragma once
// A worker pool: a fixed number of threads and a bounded queue of jobs. When the queue is full,
// enqueue() waits for room, so a producer slows down instead of piling jobs up in memory.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace qelt::http {

class BoundedTaskQueue : public httplib::TaskQueue {
public:
    BoundedTaskQueue(std::size_t threads, std::size_t maxQueued);
    ~BoundedTaskQueue() override;
    BoundedTaskQueue(BoundedTaskQueue const&) = delete;
    BoundedTaskQueue& operator=(BoundedTaskQueue const&) = delete;

    void enqueue(std::function<void()> fn) override;
    // Runs what is queued, then ends and joins the threads.
    void shutdown() override;

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_jobReady;
    std::condition_variable m_roomFree;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    std::size_t m_maxQueued;
    bool m_shutdown = false;
};

} // namespace qelt::http
