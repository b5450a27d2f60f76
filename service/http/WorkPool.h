#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace snipwise::service {

// A few threads for work that may block (the database), fed from a bounded
// queue, so that the I/O threads never wait on it and a stall holds at most
// `threads + queueBound` requests.
class WorkPool final
{
public:
    WorkPool(unsigned threads, size_t queueBound);
    // Jobs still queued are dropped, not run; running ones are waited for.
    ~WorkPool();
    WorkPool(const WorkPool &) = delete;
    WorkPool &operator=(const WorkPool &) = delete;

    // False, and the job is not kept, when the queue is full.
    bool trySubmit(std::function<void()> job);
    // Jobs queued or running now.
    size_t pending();

private:
    // Each thread sleeps on a semaphore of its own, and a job wakes one idle
    // thread with one call. A condition variable shared by all of them made
    // the I/O thread that signalled it wait, in glibc, until the threads
    // woken before had run.
    struct Worker
    {
        std::binary_semaphore wake { 0 };
        std::thread thread;
    };
    void run(Worker &self);

    size_t m_bound;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    std::vector<Worker *> m_idle; // asleep, or about to be; each woken once
    size_t m_running = 0;
    bool m_stopping = false;
    std::vector<std::unique_ptr<Worker>> m_workers;
};

} // namespace snipwise::service
