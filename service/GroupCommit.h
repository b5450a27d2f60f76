#pragma once

#include "service/LinkStore.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace snipwise::service {

// Gathers the shortenings of URLs not stored yet, so that one transaction,
// and one wait for the disk, stores all those that queued while the previous
// one ran. The thread that finds no commit under way makes the next one, for
// every shortening queued by then, its own among them; the others wait until
// theirs is done. Each page is still sent only once its own link is
// committed.
class GroupCommit final
{
public:
    struct Pending
    {
        std::string_view longUrl;
        const std::function<std::string()> &newCode;
        std::chrono::steady_clock::time_point deadline;
        // Set by the commit: one or the other.
        std::optional<Shortened> shortened;
        std::exception_ptr error;
        bool done = false;
    };
    // Stores a batch, oldest first, giving each member its outcome; never
    // throws. The members' deadlines bound it.
    using Commit = std::function<void(const std::vector<Pending *> &batch)>;

    explicit GroupCommit(Commit commit);
    GroupCommit(const GroupCommit &) = delete;
    GroupCommit &operator=(const GroupCommit &) = delete;

    // The outcome of longUrl's commit; throws what the commit gave it, or
    // EStorageBusy when it waited `timeout` without a commit taking it.
    Shortened shorten(std::string_view longUrl, const std::function<std::string()> &newCode,
        std::chrono::milliseconds timeout);
    // Shortenings waiting for a commit to take them.
    size_t queued();

private:
    Commit m_commit;
    std::mutex m_mutex;
    std::condition_variable m_committed;
    std::vector<Pending *> m_queued;
    bool m_committing = false;
};

} // namespace snipwise::service
