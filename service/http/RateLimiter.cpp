/*
 * Keeps a token bucket per client key, spread over 16 shards chosen by hash, each with its own
 * mutex so clients in different shards do not contend. A shard pairs a most-recent-first list of
 * buckets with a map from key to list node; the list's tail is the bucket recycled when the shard
 * is full.
 */
#include "service/http/RateLimiter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace snipwise::service {

size_t RateLimiter::KeyHash::operator()(const Key &key) const noexcept
{
    // FNV-1a over the few bytes.
    std::uint64_t hash = 1469598103934665603ull;
    for (const std::uint8_t byte : key.bytes)
        hash = (hash ^ byte) * 1099511628211ull;
    return size_t(hash);
}

RateLimiter::RateLimiter(RateLimit limit, size_t capacity)
    : m_limit(limit)
    , m_shardCapacity(std::max<size_t>(1, capacity / ShardCount))
{ }

RateLimiter::Key RateLimiter::keyOf(const IpAddress &client, bool unnamed)
{
    Key key;
    // IPv6 keeps only its first 8 bytes, so one /64 shares a bucket; byte 8 tags the family and
    // adds 100 for unnamed, so 4, 6, 104 and 106 never collide.
    const size_t length = client.v4 ? 4 : 8;
    std::memcpy(key.bytes.data(), client.bytes.data(), length);
    key.bytes[8] = std::uint8_t((client.v4 ? 4 : 6) + (unnamed ? 100 : 0));
    return key;
}

std::optional<std::chrono::seconds> RateLimiter::take(
    const IpAddress &client, Clock::time_point now, bool unnamed)
{
    if (!enabled()) return std::nullopt;
    const Key key = keyOf(client, unnamed);
    Shard &shard = m_shards[KeyHash {}(key) % ShardCount];
    const double perSecond = m_limit.perMinute / 60.0;
    std::lock_guard lock(shard.mutex);
    Bucket *bucket = nullptr;
    if (const auto found = shard.buckets.find(key); found != shard.buckets.end()) {
        shard.byAge.splice(shard.byAge.begin(), shard.byAge, found->second);
        bucket = &*found->second;
        const double elapsed = std::chrono::duration<double>(now - bucket->updated).count();
        // Refill: at 10 a minute, 30 seconds add 5 tokens, capped at burst; a time before the last
        // update adds nothing.
        if (elapsed > 0)
            bucket->tokens = std::min<double>(m_limit.burst, bucket->tokens + elapsed * perSecond);
        bucket->updated = std::max(bucket->updated, now);
    } else {
        if (shard.buckets.size() >= m_shardCapacity) {
            // The oldest bucket becomes the new client's, in place.
            shard.buckets.erase(shard.byAge.back().key);
            shard.byAge.splice(shard.byAge.begin(), shard.byAge, std::prev(shard.byAge.end()));
            shard.byAge.front() = Bucket { key, double(m_limit.burst), now };
        } else {
            shard.byAge.push_front(Bucket { key, double(m_limit.burst), now });
        }
        shard.buckets.emplace(key, shard.byAge.begin());
        bucket = &shard.byAge.front();
    }
    if (bucket->tokens >= 1) {
        bucket->tokens -= 1;
        return std::nullopt;
    }
    if (perSecond <= 0) return std::chrono::seconds(24 * 3600);
    // With 0.4 tokens at 10 a minute: (1 - 0.4) / (1/6) = 3.6, rounded up to 4 seconds.
    const double wait = std::ceil((1 - bucket->tokens) / perSecond);
    return std::chrono::seconds(std::max<long long>(1, (long long)(wait)));
}

size_t RateLimiter::clients() const
{
    size_t count = 0;
    for (const Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        count += shard.buckets.size();
    }
    return count;
}

} // namespace snipwise::service
