/*
 * Batches concurrent shortenings into one call of the Commit function. Each caller queues a
 * Pending that lives on its own stack. Whichever waiting thread finds no commit running takes the
 * whole queue and runs the commit outside the lock. m_queued and m_committing, guarded by m_mutex,
 * are the shared state, and m_committed wakes every waiter after each commit.
 */
#include "service/GroupCommit.h"

#include "service/ServiceErrors.h"

#include <algorithm>
#include <string>

namespace snipwise::service {

GroupCommit::GroupCommit(Commit commit)
    : m_commit(std::move(commit))
{ }

Shortened GroupCommit::shorten(std::string_view longUrl,
    const std::function<std::string()> &newCode, std::chrono::milliseconds timeout)
{
    // The pointer pushed into m_queued stays valid because this call returns only once a commit
    // has marked it done, or after erasing it from the queue.
    Pending pending { longUrl, newCode, std::chrono::steady_clock::now() + timeout, std::nullopt,
        nullptr, false };
    std::unique_lock lock(m_mutex);
    m_queued.push_back(&pending);
    while (!pending.done) {
        if (!m_committing) {
            std::vector<Pending *> batch;
            // Swapping empties the queue, so shortenings that arrive during this commit form the
            // next batch.
            batch.swap(m_queued);
            m_committing = true;
            // The lock is released for the commit so that other threads can keep queueing
            // meanwhile.
            lock.unlock();
            m_commit(batch);
            lock.lock();
            m_committing = false;
            // Every batch member is marked done under the lock after the commit has filled in its
            // shortened or error.
            for (Pending *member : batch)
                member->done = true;
            m_committed.notify_all();
        } else if (std::find(m_queued.begin(), m_queued.end(), &pending) == m_queued.end()) {
            // Taken into the commit under way, which its oldest member's
            // deadline bounds.
            m_committed.wait(lock);
        } else if (m_committed.wait_until(lock, pending.deadline) == std::cv_status::timeout
            && std::erase(m_queued, &pending) > 0) {
            // This throws only if the Pending was still queued. When erase removes nothing, a
            // commit already took it, and the loop goes on to wait for that commit instead.
            throw EStorageBusy("The link database's writes did not get their turn within "
                + std::to_string(timeout.count()) + " ms");
        }
    }
    if (pending.error) std::rethrow_exception(pending.error);
    return *pending.shortened;
}

size_t GroupCommit::queued()
{
    std::lock_guard lock(m_mutex);
    return m_queued.size();
}

} // namespace snipwise::service
