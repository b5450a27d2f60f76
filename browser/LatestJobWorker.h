#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace snipwise::browser {

// A worker thread for the latest of an object's jobs: a new job cancels the
// one in flight and replaces one still waiting, so only the newest runs to
// its end. The thread starts with the first job, so that an object that is
// never asked costs nothing. What a job returns is run on the thread of
// `receiver`, unless the job was cancelled or the worker is going away.
class LatestJobWorker final
{
public:
    // Runs on the worker thread and must not throw; `cancel` turns true when
    // the job is abandoned. The returned delivery runs on the receiver's
    // thread.
    using Job = std::function<std::function<void()>(const std::atomic<bool> &cancel)>;

    explicit LatestJobWorker(QObject *receiver);
    // Cancels the job in flight and joins the worker; deliveries it posted
    // before it ended die with the receiver's pending events.
    ~LatestJobWorker();
    LatestJobWorker(const LatestJobWorker &) = delete;
    LatestJobWorker &operator=(const LatestJobWorker &) = delete;

    void submit(Job job);
    // Drops the waiting job and cancels the one in flight.
    void cancel();

private:
    struct Pending
    {
        Job job;
        std::shared_ptr<std::atomic<bool>> cancel;
    };

    void work();

    QObject *const m_receiver;
    // Shared with the worker, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<Pending> m_pending;
    std::shared_ptr<std::atomic<bool>> m_runningCancel;
    bool m_quit = false;

    std::thread m_worker; // last: started by the first job
};

} // namespace snipwise::browser
