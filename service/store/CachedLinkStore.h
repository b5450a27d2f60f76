#pragma once

#include "service/store/LinkStore.h"

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace snipwise::service {

// What the cache tells the metrics about itself and the store behind it.
struct StoreCounters
{
    std::atomic<std::uint64_t> cacheHits { 0 };
    std::atomic<std::uint64_t> cacheMisses { 0 };
    std::atomic<std::uint64_t> calls { 0 };
    std::atomic<std::uint64_t> errors { 0 };
    std::atomic<std::uint64_t> nanoseconds { 0 }; // spent in the store
    std::atomic<std::int64_t> lastErrorAt { 0 }; // Unix seconds, 0: none yet
    std::atomic<std::int64_t> lastBusyAt { 0 }; // a call over its time limit
    std::atomic<std::int64_t> cacheBytes { 0 };
    std::atomic<std::int64_t> cacheEntries { 0 };
};

// Keeps recently redirected links in memory in front of another store, so a
// popular short link costs no database round trip. A link's code and long
// URL never change; whether it is disabled does, so the cache watches the
// store's disabled links and its log of edits and removals, and drops every
// link whose state changed (within the watch's delay, well under a second).
// A link with a cap of visits is never kept: its redirect reads the counts. Unknown codes are not
// cached, so a link made on another instance is found at once. The cache is bounded by the bytes
// its links take; each shard drops its least recently used first.
class CachedLinkStore final : public LinkStore
{
public:
    explicit CachedLinkStore(
        std::unique_ptr<LinkStore> store, size_t capacityBytes = DefaultCapacityBytes);
    ~CachedLinkStore() override;

    Shortened shorten(
        std::string_view longUrl, const std::function<std::string()> &newCode) override;
    void shortenThen(std::string_view longUrl, std::function<std::string()> newCode,
        ShortenedThen then) override;
    std::optional<Link> find(std::string_view code) override;
    std::optional<Link> findByUrl(std::string_view longUrl) override;
    std::vector<Link> newest(size_t skip, size_t count) override;
    Change setDisabled(std::string_view code, bool disabled, std::string_view reason) override;
    std::vector<std::string> disabledCodes() override;
    std::unique_ptr<StoreWatch> watchDisabled(std::function<void()> onChange) override;
    void ping() override;
    std::vector<std::string> changedSince(std::int64_t &mark) override;

    // Drops the link of `code`, edited or removed here a moment ago; other
    // instances drop it when their watch hears of the change.
    void forgetLink(std::string_view code);

    const StoreCounters &counters() const { return m_counters; }
    // Whether the link of `code` is in memory now; counts nothing.
    bool holds(std::string_view code);

    static constexpr size_t DefaultCapacityBytes = size_t(64) << 20;
    // What one cached link costs beyond its text: the link, a list node and
    // an index entry.
    static size_t costOf(const Link &link);

private:
    struct Shard
    {
        std::mutex mutex;
        std::list<Link> links; // most recently used first
        // Keys are the codes of the links in the list, which never move.
        std::unordered_map<std::string_view, std::list<Link>::iterator> index;
        size_t bytes = 0;
    };
    static constexpr size_t ShardCount = 16;

    Shard &shardOf(std::string_view code);
    void refreshDisabled();
    void forgetAll();
    void forget(Shard &shard, std::string_view code);
    void remember(Shard &shard, Link link);
    template <typename Call>
    auto timed(const Call &call,
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

    std::unique_ptr<LinkStore> m_store;
    size_t m_shardBytes;
    std::array<Shard, ShardCount> m_shards;
    StoreCounters m_counters;
    // Bumped when a refresh finds links whose state changed, before it drops
    // them: a lookup that began before does not cache what it read, which may
    // already be out of date.
    std::atomic<std::uint64_t> m_generation { 0 };
    std::mutex m_refreshMutex;
    std::unordered_set<std::string> m_disabled;
    std::int64_t m_changeMark = -1; // of the store's log of edits and removals
    std::unique_ptr<StoreWatch> m_watch; // last: it ends before the rest goes
};

} // namespace snipwise::service
