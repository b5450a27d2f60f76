#pragma once

#include "service/store/ApiStore.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace snipwise::service {

// Whether a User-Agent is a known crawler or link-preview bot. The one list
// of them is in VisitCounter.cpp.
bool IsBotAgent(std::string_view userAgent);

// Days since 1970-01-01 of a Unix time, UTC.
std::int64_t DayOf(std::int64_t unixSeconds);

// Counts redirects in memory and adds them to the store in one transaction
// a second, so a redirect never waits for the database. A crash loses at
// most the counts of the last second (and of a write the database refused,
// which is retried); going away writes everything first, so a SIGTERM loses
// none. Per-day rows older than `keepDays` are dropped once an hour.
// Counts stay in memory until their write commits and leave it in that
// moment, so a reading meets each count once, in memory or in the store.
class VisitCounter final
{
public:
    using Clock = std::chrono::system_clock;

    VisitCounter(
        ApiStore &store, unsigned keepDays, std::function<void(const std::string &)> onError);
    ~VisitCounter();
    VisitCounter(const VisitCounter &) = delete;
    VisitCounter &operator=(const VisitCounter &) = delete;

    void count(std::string_view code, bool bot, std::int64_t now);
    // The store's counts of `code` with those this instance has not written
    // yet. Other instances' show once they wrote them.
    VisitCounts countsOf(std::string_view code);
    // The same per day, in day order.
    std::vector<DayVisits> daysOf(std::string_view code);
    // Writes what is counted; true when it went into the store.
    bool flush();

private:
    void run();
    // Calls visit with each of code's deltas not written yet, under its
    // shard's lock.
    template <typename Visit>
    void forEachUnwritten(std::string_view code, const Visit &visit) const;
    VisitCounts pending(std::string_view code) const;
    std::vector<DayVisits> pendingDays(std::string_view code) const;
    // Runs read until no commit overlapped it (see countsOf).
    template <typename Read> auto readBesideCommits(const Read &read);
    // Takes what a write committed out of memory.
    void forget(const std::vector<VisitDelta> &written);
    // How many commits began and ended; odd while one runs.
    std::uint64_t commitsSoFar(bool waitForTheRunningOne);

    ApiStore &m_store;
    const unsigned m_keepDays;
    std::function<void(const std::string &)> m_onError;
    // Redirects on many threads count at once, each in its code's shard.
    struct Shard
    {
        mutable std::mutex mutex;
        std::unordered_map<std::string, VisitDelta> today; // by code
        // Of days that ended since the last write, by code and day.
        std::map<std::pair<std::string, std::int64_t>, VisitDelta> earlier;
    };
    static constexpr size_t ShardCount = 16;
    Shard &shardOf(std::string_view code);
    const Shard &shardOf(std::string_view code) const;

    std::array<Shard, ShardCount> m_shards;
    std::mutex m_flushMutex; // one write at a time
    std::mutex m_commitMutex;
    std::condition_variable m_commitEnded;
    std::uint64_t m_commits = 0;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::int64_t m_prunedAt = 0;
    std::thread m_thread; // last: started when the rest is ready
};

} // namespace snipwise::service
