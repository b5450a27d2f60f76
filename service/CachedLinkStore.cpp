/*
 * Wraps another LinkStore with a 16-way sharded map from code to long URL. find looks in the
 * code's shard under that shard's mutex and falls back to the wrapped store. It caches only codes
 * that were found. shorten passes straight through.
 */
#include "service/CachedLinkStore.h"

#include <algorithm>

namespace snipwise::service {

CachedLinkStore::CachedLinkStore(std::unique_ptr<LinkStore> store, size_t capacity)
    : m_store(std::move(store))
    , m_shardCapacity(std::max<size_t>(1, capacity / ShardCount))
{ }

CachedLinkStore::Shard &CachedLinkStore::shardOf(std::string_view code)
{
    return m_shards[std::hash<std::string_view> {}(code) % ShardCount];
}

std::string CachedLinkStore::shorten(
    std::string_view longUrl, const std::function<std::string()> &newCode)
{
    return m_store->shorten(longUrl, newCode);
}

std::optional<std::string> CachedLinkStore::find(std::string_view code)
{
    Shard &shard = shardOf(code);
    {
        std::lock_guard lock(shard.mutex);
        if (const auto known = shard.links.find(std::string(code)); known != shard.links.end())
            return known->second;
    }
    // The wrapped store is queried with the shard unlocked, so a slow lookup does not hold up
    // other codes in that shard. Two threads that miss the same code may both query it, and
    // emplace then keeps the first entry.
    std::optional<std::string> longUrl = m_store->find(code);
    if (longUrl) {
        std::lock_guard lock(shard.mutex);
        // A full shard is emptied whole rather than losing one entry, so no recency bookkeeping is
        // needed.
        if (shard.links.size() >= m_shardCapacity) shard.links.clear();
        shard.links.emplace(code, *longUrl);
    }
    return longUrl;
}

} // namespace snipwise::service
