/*
 * Runs an object's jobs on one lazily started thread, keeping only the newest. Each submitted job
 * carries its own cancel flag. The flag of the running job is held in m_runningCancel, so submit,
 * cancel and the destructor can set it under m_mutex while the job runs unlocked.
 */
#include "browser/LatestJobWorker.h"

namespace snipwise::browser {

LatestJobWorker::LatestJobWorker(QObject *receiver)
    : m_receiver(receiver)
{ }

LatestJobWorker::~LatestJobWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_pending.reset();
        // Sets the running job's flag so that it can stop early; the worker then sees m_quit and
        // exits without delivering.
        if (m_runningCancel) m_runningCancel->store(true);
    }
    m_wake.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

void LatestJobWorker::submit(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_runningCancel) m_runningCancel->store(true);
        // A fresh flag for each job, so cancelling the old job never touches the new one.
        m_pending = Pending { std::move(job), std::make_shared<std::atomic<bool>>(false) };
    }
    m_wake.notify_all();
    if (!m_worker.joinable()) m_worker = std::thread([this] { work(); });
}

void LatestJobWorker::cancel()
{
    std::lock_guard lock(m_mutex);
    m_pending.reset();
    if (m_runningCancel) m_runningCancel->store(true);
}

void LatestJobWorker::work()
{
    while (true) {
        Pending pending;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_quit || m_pending.has_value(); });
            if (m_quit) return;
            pending = std::move(*m_pending);
            m_pending.reset();
            m_runningCancel = pending.cancel;
        }
        // Runs without the lock, so that submit and cancel can flag it meanwhile.
        std::function<void()> delivery = pending.job(*pending.cancel);
        std::lock_guard lock(m_mutex);
        m_runningCancel.reset();
        if (m_quit) return;
        // A job flagged while it ran, or one that returned an empty delivery, posts nothing.
        if (pending.cancel->load() || !delivery) continue;
        // Posted under the lock, so the destructor cannot finish joining in
        // between; the event dies with the receiver if it is destroyed before
        // the event loop gets to it.
        QMetaObject::invokeMethod(m_receiver, std::move(delivery), Qt::QueuedConnection);
    }
}

} // namespace snipwise::browser
