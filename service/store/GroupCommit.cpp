#include "service/store/GroupCommit.h"

#include "service/ServiceErrors.h"

#include <algorithm>
#include <memory>
#include <string>

namespace snipwise::service {

GroupCommit::GroupCommit(Commit commit)
    : m_commit(std::move(commit))
    , m_thread([this] { run(); })
{ }

GroupCommit::~GroupCommit()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_one();
    m_thread.join();
}

Shortened GroupCommit::shorten(std::string_view longUrl,
    const std::function<std::string()> &newCode, std::chrono::milliseconds timeout)
{
    // Shared with the committer, which wakes it after letting go of the lock.
    // Braces, not make_shared's parentheses: clang 14 (the fuzz build) makes
    // no aggregate from those.
    const std::shared_ptr<Pending> pending(new Pending { longUrl, newCode, newCode(),
        std::chrono::steady_clock::now() + timeout, std::nullopt, nullptr, false, {} });
    std::unique_lock lock(m_mutex);
    m_queued.push_back(pending);
    // The committer waits for work only while nothing is queued.
    if (m_queued.size() == 1) m_work.notify_one();
    while (!pending->done) {
        if (std::find(m_queued.begin(), m_queued.end(), pending) == m_queued.end()) {
            // Taken into the commit under way, which its oldest member's
            // deadline bounds.
            pending->wake.wait(lock);
        } else if (pending->wake.wait_until(lock, pending->deadline) == std::cv_status::timeout
            && std::erase(m_queued, pending) > 0) {
            throw EStorageBusy("The link database's writes did not get their turn within "
                + std::to_string(timeout.count()) + " ms");
        }
    }
    if (pending->error) std::rethrow_exception(pending->error);
    return *pending->shortened;
}

void GroupCommit::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_work.wait(lock, [this] { return m_stopping || !m_queued.empty(); });
        if (m_stopping) return;
        std::vector<std::shared_ptr<Pending>> batch;
        batch.swap(m_queued);
        lock.unlock();
        std::vector<Pending *> members;
        members.reserve(batch.size());
        for (const auto &member : batch)
            members.push_back(member.get());
        try {
            m_commit(members);
        } catch (...) {
            // Nothing may end this thread; a member left without an outcome
            // gets the failure.
            for (Pending *member : members)
                if (!member->shortened && !member->error) member->error = std::current_exception();
        }
        lock.lock();
        for (Pending *member : members)
            member->done = true;
        // Woken outside the lock, so that each can take it at once, and the
        // next shortenings can queue meanwhile.
        lock.unlock();
        for (Pending *member : members)
            member->wake.notify_one();
        lock.lock();
    }
}

size_t GroupCommit::queued()
{
    std::lock_guard lock(m_mutex);
    return m_queued.size();
}

} // namespace snipwise::service
