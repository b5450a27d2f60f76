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
// ended; each shortening waits for its own, on its thread or (shortenThen)
// holding none. Each page is still sent only once its own link is committed
// (service rule 8 in docs/topics/service-rules.md).
class GroupCommit final
{
public:
    struct Pending
    {
        // Its own copies: a member whose deadline passed is left to its
        // commit, which may still be under way when its caller has gone.
        std::string longUrl;
        std::function<std::string()> newCode;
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
        // Set for a member no thread waits for: called with its outcome
        // instead.
        std::function<void(std::function<Shortened()>)> then;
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
    // EStorageBusy when its commit did not end within `timeout` (waiting to
    // be taken and the commit's own time alike).
    Shortened shorten(std::string_view longUrl, const std::function<std::string()> &newCode,
        std::chrono::milliseconds timeout);
    // Queues longUrl and returns at once: `then` gets a function that gives
    // the outcome or throws, from the committer's thread once its commit
    // ended, or from this one when it fails before it queues. A member whose
    // deadline passed before a commit took it is not stored and gets
    // EStorageBusy. While the committer lasts `then` is called once.
    void shortenThen(std::string longUrl, std::function<std::string()> newCode,
        std::chrono::steady_clock::time_point deadline,
        std::function<void(std::function<Shortened()>)> then);
    // Shortenings waiting for a commit to take them.
    size_t queued();

private:
    void run();
    void enqueue(const std::shared_ptr<Pending> &pending);

    Commit m_commit;
    std::mutex m_mutex;
    std::condition_variable m_work; // the committer's, while nothing is queued
    std::vector<std::shared_ptr<Pending>> m_queued;
    bool m_stopping = false;
    std::thread m_thread; // last: started when the rest is ready
};

} // namespace snipwise::service
