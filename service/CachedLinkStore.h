#pragma once

#include "service/LinkStore.h"

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace snipwise::service {

// Keeps the long URLs of recently redirected codes in memory in front of
// another store, so a popular short link costs no database round trip. A link
// never changes once made, so a cached one is never stale; unknown codes are
// not cached, so a link made on another instance is found at once.
class CachedLinkStore final : public LinkStore
{
public:
    // At most `capacity` links are held; a full shard starts over empty.
    explicit CachedLinkStore(std::unique_ptr<LinkStore> store, size_t capacity = 100000);

    std::string shorten(
        std::string_view longUrl, const std::function<std::string()> &newCode) override;
    std::optional<std::string> find(std::string_view code) override;

private:
    struct Shard
    {
        std::mutex mutex;
        std::unordered_map<std::string, std::string> links;
    };
    static constexpr size_t ShardCount = 16;

    Shard &shardOf(std::string_view code);

    std::unique_ptr<LinkStore> m_store;
    size_t m_shardCapacity;
    std::array<Shard, ShardCount> m_shards;
};

} // namespace snipwise::service
