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

void GroupCommit::enqueue(const std::shared_ptr<Pending> &pending)
{
    m_queued.push_back(pending);
    // The committer waits for work only while nothing is queued.
    if (m_queued.size() == 1) m_work.notify_one();
}

Shortened GroupCommit::shorten(std::string_view longUrl,
    const std::function<std::string()> &newCode, std::chrono::milliseconds timeout)
{
    // Shared with the committer, which wakes it after letting go of the lock.
    const auto pending = std::make_shared<Pending>();
    pending->longUrl = longUrl;
    pending->newCode = newCode;
    pending->code = newCode();
    pending->deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    enqueue(pending);
    while (!pending->done) {
        if (pending->wake.wait_until(lock, pending->deadline) != std::cv_status::timeout
            || pending->done)
            continue;
        // Still queued, or taken into a commit that stalls (a sync that does
        // not return): the answer is due either way, and the commit, left to
        // end on its own, gives its outcome to nobody.
        const bool queued = std::erase(m_queued, pending) > 0;
        throw EStorageBusy(std::string(queued ? "The link database's writes did not get their turn"
                                              : "The commit of a new link did not end")
            + " within " + std::to_string(timeout.count()) + " ms");
    }
    if (pending->error) std::rethrow_exception(pending->error);
    return *pending->shortened;
}

void GroupCommit::shortenThen(std::string longUrl, std::function<std::string()> newCode,
    std::chrono::steady_clock::time_point deadline,
    std::function<void(std::function<Shortened()>)> then)
{
    const auto pending = std::make_shared<Pending>();
    pending->longUrl = std::move(longUrl);
    pending->newCode = std::move(newCode);
    try {
        pending->code = pending->newCode();
    } catch (...) {
        then([error = std::current_exception()]() -> Shortened { std::rethrow_exception(error); });
        return;
    }
    pending->deadline = deadline;
    pending->then = std::move(then);
    std::lock_guard lock(m_mutex);
    enqueue(pending);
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
        // A member no thread waits for whose deadline passed has had its
        // answer (busy) already: its link is not made behind its back.
        const auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Pending>> late;
        std::erase_if(batch, [&](const std::shared_ptr<Pending> &member) {
            if (!member->then || member->deadline > now) return false;
            member->error = std::make_exception_ptr(
                EStorageBusy("The link database's writes did not get their turn in time"));
            late.push_back(member);
            return true;
        });
        std::vector<Pending *> members;
        members.reserve(batch.size());
        for (const auto &member : batch)
            members.push_back(member.get());
        if (!members.empty()) {
            try {
                m_commit(members);
            } catch (...) {
                // Nothing may end this thread; a member left without an
                // outcome gets the failure.
                for (Pending *member : members)
                    if (!member->shortened && !member->error)
                        member->error = std::current_exception();
            }
        }
        batch.insert(batch.end(), late.begin(), late.end());
        lock.lock();
        for (const auto &member : batch)
            member->done = true;
        // Woken (or called) outside the lock, so that each can take it at
        // once, and the next shortenings can queue meanwhile.
        lock.unlock();
        for (const auto &member : batch) {
            if (!member->then) {
                member->wake.notify_one();
                continue;
            }
            if (member->shortened && !member->error)
                member->then([shortened = *member->shortened] { return shortened; });
            else
                member->then([error = member->error]() -> Shortened {
                    if (error) std::rethrow_exception(error);
                    throw EStorageError("The commit gave a new link no outcome");
                });
        }
        lock.lock();
    }
}

size_t GroupCommit::queued()
{
    std::lock_guard lock(m_mutex);
    return m_queued.size();
}

} // namespace snipwise::service
