#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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
    void run();

    size_t m_bound;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    size_t m_running = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace snipwise::service
