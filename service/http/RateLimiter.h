#pragma once

#include "service/http/IpAddress.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace snipwise::service {

struct RateLimit
{
    unsigned burst = 30; // 0: no limit
    unsigned perMinute = 10;
};

// A token bucket per client: `burst` requests at once, then `perMinute` a
// minute. IPv6 clients count per /64, the block one subscriber usually gets.
// At most `capacity` clients are remembered (their memory: docs/operator-guide.md); when it is
// full the client heard from longest ago is forgotten, which can only give it
// a full bucket again.
class RateLimiter final
{
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(RateLimit limit, size_t capacity = 65536);

    // Takes a token for the client: nothing when it may go ahead, else how
    // long until it may (at least a second). An unnamed client (a proxy's
    // requests that name none) has a bucket of its own beside the proxy's.
    std::optional<std::chrono::seconds> take(
        const IpAddress &client, Clock::time_point now, bool unnamed = false);

    size_t clients() const;
    bool enabled() const { return m_limit.burst > 0; }

private:
    struct Key
    {
        std::array<std::uint8_t, 9> bytes {}; // up to 8 address bytes and the family
        bool operator==(const Key &) const = default;
    };
    struct KeyHash
    {
        size_t operator()(const Key &key) const noexcept;
    };
    struct Bucket
    {
        Key key;
        double tokens;
        Clock::time_point updated;
    };
    struct Shard
    {
        mutable std::mutex mutex;
        std::list<Bucket> byAge; // most recently used first
        std::unordered_map<Key, std::list<Bucket>::iterator, KeyHash> buckets;
    };
    static constexpr size_t ShardCount = 16;

    static Key keyOf(const IpAddress &client, bool unnamed);

    RateLimit m_limit;
    size_t m_shardCapacity;
    std::array<Shard, ShardCount> m_shards;
};

} // namespace snipwise::service
