/*
 * Runs jobs on a fixed set of threads, taking them from a queue that is bounded and guarded by one
 * mutex. trySubmit queues a job and hands it to one idle thread, which run() put into m_idle
 * before sleeping on that thread's own semaphore. The destructor marks the pool as stopping, wakes
 * every sleeper and joins them all.
 */
#include "service/http/WorkPool.h"

#include <algorithm>

namespace snipwise::service {

WorkPool::WorkPool(unsigned threads, size_t queueBound)
    : m_bound(queueBound)
{
    threads = std::max(1u, threads);
    m_workers.reserve(threads);
    m_idle.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        // Each Worker lives on the heap, so the reference its thread holds and the pointers kept
        // in m_idle stay valid while m_workers grows.
        m_workers.push_back(std::make_unique<Worker>());
        Worker &worker = *m_workers.back();
        worker.thread = std::thread([this, &worker] { run(worker); });
    }
}

WorkPool::~WorkPool()
{
    std::deque<std::function<void()>> dropped;
    std::vector<Worker *> sleeping;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_jobs);
        sleeping.swap(m_idle);
    }
    for (Worker *worker : sleeping)
        worker->wake.release();
    for (const auto &worker : m_workers)
        worker->thread.join();
}

bool WorkPool::trySubmit(std::function<void()> job)
{
    Worker *idle = nullptr;
    {
        std::lock_guard lock(m_mutex);
        // A queueBound of 0 accepts nothing.
        if (m_stopping || m_jobs.size() >= m_bound) return false;
        m_jobs.push_back(std::move(job));
        if (!m_idle.empty()) {
            // The worker is taken out of m_idle under the lock, so it gets one release per sleep,
            // as its binary semaphore needs.
            idle = m_idle.back();
            m_idle.pop_back();
        }
    }
    // With none idle, every thread looks at the queue before it sleeps.
    if (idle) idle->wake.release();
    return true;
}

size_t WorkPool::pending()
{
    std::lock_guard lock(m_mutex);
    return m_jobs.size() + m_running;
}

void WorkPool::run(Worker &self)
{
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        if (m_jobs.empty()) {
            m_idle.push_back(&self);
            lock.unlock();
            self.wake.acquire();
            lock.lock();
            // After waking, the thread looks at the queue again, because another thread may have
            // taken the job first.
            continue;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // The job is counted under the same lock that removes it from the queue, so pending()
        // never misses a job between the queue and its run.
        ++m_running;
        lock.unlock();
        job();
        job = nullptr; // what it held goes before the next wait
        lock.lock();
        --m_running;
    }
}

} // namespace snipwise::service
