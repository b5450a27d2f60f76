#pragma once

#include "service/store/LinkStore.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace snipwise::service {

// Gathers the shortenings of URLs not stored yet, so that one transaction,
// and one wait for the disk, stores all those that queued while the previous
// one ran. A thread of its own makes the commits, one after another for as
// long as shortenings queue, so that the next starts as soon as the last
// ended; each shortening waits for its own. Each page is still sent only
// once its own link is committed.
class GroupCommit final
{
public:
    struct Pending
    {
        std::string_view longUrl;
        const std::function<std::string()> &newCode;
        // The first code to try, made before it queued: the commit does not
        // wait for the random source.
        std::string code;
        std::chrono::steady_clock::time_point deadline;
        // Set by the commit: one or the other.
        std::optional<Shortened> shortened;
        std::exception_ptr error;
        bool done = false;
        // Woken alone, when its commit is done: waking every waiter after
        // each commit cost more than the commits' own work at 16 connections.
        std::condition_variable wake;
    };
    // Stores a batch, oldest first, giving each member its outcome; never
    // throws. The members' deadlines bound it.
    using Commit = std::function<void(const std::vector<Pending *> &batch)>;

    explicit GroupCommit(Commit commit);
    // Shortenings still queued then fail as busy at their deadline.
    ~GroupCommit();
    GroupCommit(const GroupCommit &) = delete;
    GroupCommit &operator=(const GroupCommit &) = delete;

    // The outcome of longUrl's commit; throws what the commit gave it, or
    // EStorageBusy when it waited `timeout` without a commit taking it.
    Shortened shorten(std::string_view longUrl, const std::function<std::string()> &newCode,
        std::chrono::milliseconds timeout);
    // Shortenings waiting for a commit to take them.
    size_t queued();

private:
    void run();

    Commit m_commit;
    std::mutex m_mutex;
    std::condition_variable m_work; // the committer's, while nothing is queued
    std::vector<std::shared_ptr<Pending>> m_queued;
    bool m_stopping = false;
    std::thread m_thread; // last: started when the rest is ready
};

} // namespace snipwise::service
