/*
 * Wraps a LinkStore with a sharded, size-bounded cache of found links, and times and counts every
 * call into the store in StoreCounters. Each shard keeps its links in a list ordered from most to
 * least recently found, plus an index from code to list position, both under the shard's own
 * mutex; eviction takes from the list's back. A generation number is bumped whenever cached
 * answers may have gone stale, and it keeps a lookup that raced with a change from storing what it
 * read. The store's watch on disabled links calls refreshDisabled, which drops the codes whose
 * state changed.
 */
#include "service/store/CachedLinkStore.h"

#include "core/Exception.h"
#include "service/ServiceErrors.h"

#include <algorithm>

namespace snipwise::service {

// Each shard gets an equal part of the capacity: 1000 bytes over 4 shards would give 250 each, and
// any remainder of the division goes unused.
CachedLinkStore::CachedLinkStore(std::unique_ptr<LinkStore> store, size_t capacityBytes)
    : m_store(std::move(store))
    , m_shardBytes(capacityBytes / ShardCount)
{
    m_watch = m_store->watchDisabled([this] { refreshDisabled(); });
}

CachedLinkStore::~CachedLinkStore()
{
    // The watch, whose callback uses this object, is released in the body, before any member is
    // destroyed.
    m_watch.reset();
}

CachedLinkStore::Shard &CachedLinkStore::shardOf(std::string_view code)
{
    // A code always maps to the same shard, so that shard's lock alone guards the code's entry.
    return m_shards[std::hash<std::string_view> {}(code) % ShardCount];
}

template <typename Call>
auto CachedLinkStore::timed(const Call &call, std::chrono::steady_clock::time_point start)
{
    // Success and failure both count as a call, with its time; only exceptions derived from
    // Exception are counted as errors, and others pass through uncounted.
    const auto count = [&] {
        m_counters.calls += 1;
        m_counters.nanoseconds
            += std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start)
                                 .count());
    };
    try {
        auto result = call();
        count();
        return result;
    } catch (const Exception &error) {
        count();
        m_counters.errors += 1;
        // Error times are wall-clock Unix seconds, while durations come from the steady clock.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        m_counters.lastErrorAt = now;
        if (dynamic_cast<const EStorageBusy *>(&error)) m_counters.lastBusyAt = now;
        throw;
    }
}

size_t CachedLinkStore::costOf(const Link &link)
{
    // An estimate rather than a measurement: a fixed 96 bytes over the struct, plus the text
    // lengths. A code of 6, a URL of 40 and no reason or title cost sizeof(Link) + 142.
    return sizeof(Link) + 96 + link.code.size() + link.longUrl.size() + link.disabledReason.size()
        + (link.title ? link.title->size() : 0);
}

void CachedLinkStore::forgetAll()
{
    for (Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        // The shared gauges are lowered by the shard's totals before the shard is cleared, so they
        // stay equal to the sum over the shards.
        m_counters.cacheBytes -= std::int64_t(shard.bytes);
        m_counters.cacheEntries -= std::int64_t(shard.links.size());
        shard.index.clear();
        shard.links.clear();
        shard.bytes = 0;
    }
}

// Under the shard's lock.
void CachedLinkStore::forget(Shard &shard, std::string_view code)
{
    const auto found = shard.index.find(code);
    if (found == shard.index.end()) return;
    const auto entry = found->second;
    // The cost is taken while the link still exists, since it reads the link's strings.
    const size_t cost = costOf(*entry);
    shard.index.erase(found);
    shard.links.erase(entry);
    shard.bytes -= cost;
    m_counters.cacheBytes -= std::int64_t(cost);
    m_counters.cacheEntries -= 1;
}

// Under the shard's lock.
void CachedLinkStore::remember(Shard &shard, Link link)
{
    const size_t cost = costOf(link);
    // Links with a visit limit, links too big for a whole shard and codes already held (two misses
    // of one code racing) are not stored. Because the cost never exceeds the budget, the loop
    // below ends at the latest when the shard is empty.
    if (cost > m_shardBytes || link.maxVisits > 0 || shard.index.contains(link.code)) return;
    // Evicts from the back, the least recently found: with a budget of 1000, 900 used and a cost
    // of 300, entries go until at most 700 remain.
    while (shard.bytes + cost > m_shardBytes)
        forget(shard, shard.links.back().code);
    shard.links.push_front(std::move(link));
    shard.index.emplace(shard.links.front().code, shard.links.begin());
    shard.bytes += cost;
    m_counters.cacheBytes += std::int64_t(cost);
    m_counters.cacheEntries += 1;
}

bool CachedLinkStore::holds(std::string_view code)
{
    Shard &shard = shardOf(code);
    std::lock_guard lock(shard.mutex);
    return shard.index.contains(code);
}

void CachedLinkStore::refreshDisabled()
{
    // Refreshes run one at a time, since each compares with m_disabled and m_changeMark and
    // replaces them.
    std::lock_guard refresh(m_refreshMutex);
    std::unordered_set<std::string> disabled;
    try {
        const std::vector<std::string> codes = timed([&] { return m_store->disabledCodes(); });
        disabled.insert(codes.begin(), codes.end());
    } catch (const Exception &) {
        // The state of no link is known: each is read from the store again.
        ++m_generation;
        m_disabled.clear();
        forgetAll();
        return;
    }
    std::vector<std::string> changed;
    try {
        // changedSince takes the mark by reference, so the store can move it on for the next
        // refresh.
        changed = timed([&] { return m_store->changedSince(m_changeMark); });
    } catch (const Exception &) {
        ++m_generation;
        // A failed read of changes resets the mark and drops every cached link, just as a failed
        // read of disabled codes does.
        m_changeMark = -1;
        forgetAll();
        return;
    }
    // Codes that became disabled and codes that stopped being disabled both join those the store
    // reported: old {a,b} and new {b,c} add c and a.
    for (const std::string &code : disabled)
        if (!m_disabled.contains(code)) changed.push_back(code);
    for (const std::string &code : m_disabled)
        if (!disabled.contains(code)) changed.push_back(code);
    m_disabled = std::move(disabled);
    // The watch also wakes for new links; only a change of state may leave
    // a lookup under way with an answer that is out of date.
    if (changed.empty()) return;
    // Bumped before the entries go, so a find whose generation was read before this point does not
    // cache what it read.
    ++m_generation;
    for (const std::string &code : changed) {
        Shard &shard = shardOf(code);
        std::lock_guard lock(shard.mutex);
        forget(shard, code);
    }
}

Shortened CachedLinkStore::shorten(
    std::string_view longUrl, const std::function<std::string()> &newCode)
{
    return timed([&] { return m_store->shorten(longUrl, newCode); });
}

void CachedLinkStore::shortenThen(
    std::string_view longUrl, std::function<std::string()> newCode, ShortenedThen then)
{
    // Counted when its outcome is known, with the time it took.
    const auto start = std::chrono::steady_clock::now();
    // outcome is called here, inside timed, with the start taken before the call, so the time
    // covers the wait. then gets a function that returns the saved result or rethrows the saved
    // exception.
    m_store->shortenThen(longUrl, std::move(newCode),
        [this, start, then = std::move(then)](std::function<Shortened()> outcome) {
            std::function<Shortened()> counted;
            try {
                const Shortened shortened = timed([&] { return outcome(); }, start);
                counted = [shortened] { return shortened; };
            } catch (...) {
                counted = [error = std::current_exception()]() -> Shortened {
                    std::rethrow_exception(error);
                };
            }
            then(std::move(counted));
        });
}

std::optional<Link> CachedLinkStore::find(std::string_view code)
{
    Shard &shard = shardOf(code);
    {
        std::lock_guard lock(shard.mutex);
        if (const auto known = shard.index.find(code); known != shard.index.end()) {
            m_counters.cacheHits.fetch_add(1, std::memory_order_relaxed);
            // splice keeps list iterators valid, so the index needs no change when a hit moves to
            // the front.
            shard.links.splice(shard.links.begin(), shard.links, known->second);
            return *known->second;
        }
    }
    // The shard lock is not held during the store read, so other codes of the shard are not
    // blocked.
    m_counters.cacheMisses.fetch_add(1, std::memory_order_relaxed);
    // Taken before the read: if a refresh or forgetLink bumps it meanwhile, the answer is returned
    // but not cached. A code that is not found is never cached.
    const std::uint64_t generation = m_generation;
    std::optional<Link> link = timed([&] { return m_store->find(code); });
    if (link) {
        std::lock_guard lock(shard.mutex);
        if (generation == m_generation) remember(shard, *link);
    }
    return link;
}

std::optional<Link> CachedLinkStore::findByUrl(std::string_view longUrl)
{
    return timed([&] { return m_store->findByUrl(longUrl); });
}

std::vector<Link> CachedLinkStore::newest(size_t skip, size_t count)
{
    return timed([&] { return m_store->newest(skip, count); });
}

LinkStore::Change CachedLinkStore::setDisabled(
    std::string_view code, bool disabled, std::string_view reason)
{
    // Refreshing right after the change drops the code from this cache without waiting for the
    // watch.
    const Change change = timed([&] { return m_store->setDisabled(code, disabled, reason); });
    refreshDisabled();
    return change;
}

std::vector<std::string> CachedLinkStore::disabledCodes()
{
    return timed([&] { return m_store->disabledCodes(); });
}

std::unique_ptr<StoreWatch> CachedLinkStore::watchDisabled(std::function<void()> onChange)
{
    // Passed through untimed; it only registers a callback.
    return m_store->watchDisabled(std::move(onChange));
}

std::vector<std::string> CachedLinkStore::changedSince(std::int64_t &mark)
{
    return timed([&] { return m_store->changedSince(mark); });
}

void CachedLinkStore::forgetLink(std::string_view code)
{
    // Bumped first, so a lookup in flight does not put the old link back.
    ++m_generation;
    Shard &shard = shardOf(code);
    std::lock_guard lock(shard.mutex);
    forget(shard, code);
}

void CachedLinkStore::ping()
{
    // timed needs a value to return, so the lambda returns 0.
    timed([&] {
        m_store->ping();
        return 0;
    });
}

} // namespace snipwise::service
