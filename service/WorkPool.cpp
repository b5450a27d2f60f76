/*
 * Runs jobs on a fixed set of threads that take them in order from a bounded queue, with the queue
 * and counters guarded by one mutex. trySubmit queues a job and wakes one thread, and each
 * thread's run waits on the condition variable, takes the front job and runs it unlocked while
 * m_running counts it. The destructor raises the stop flag, takes the queue away and joins every
 * thread.
 */
#include "service/WorkPool.h"

#include <algorithm>

namespace snipwise::service {

WorkPool::WorkPool(unsigned threads, size_t queueBound)
    : m_bound(queueBound)
{
    // Zero threads becomes one, so a queued job always has a thread to run it.
    threads = std::max(1u, threads);
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { run(); });
}

WorkPool::~WorkPool()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_jobs);
    }
    m_wake.notify_all();
    for (std::thread &thread : m_threads)
        thread.join();
}

bool WorkPool::trySubmit(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || m_jobs.size() >= m_bound) return false;
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

size_t WorkPool::pending()
{
    std::lock_guard lock(m_mutex);
    return m_jobs.size() + m_running;
}

void WorkPool::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping) return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        ++m_running;
        lock.unlock();
        job();
        job = nullptr; // what it held goes before the next wait
        lock.lock();
        --m_running;
    }
}

} // namespace snipwise::service
