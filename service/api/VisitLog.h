#pragma once

#include "service/http/HttpMessage.h"
#include "service/store/ApiStore.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace snipwise::service {

// What a visit keeps of a User-Agent: its browser's and its system's family
// ("Firefox", "Android", "Other"), and the device kind of redirect rules
// ("android", "ios", "desktop").
struct AgentFamilies
{
    std::string_view browser;
    std::string_view os;
    std::string_view device;
};
AgentFamilies FamiliesOf(std::string_view userAgent);
// The host of a Referer (lower case, no port, path or query); empty when it
// names none.
std::string ReferrerHost(std::string_view referer);

// Single visits held in memory and written in one transaction a second, off
// the redirect's path, as VisitCounter writes the counts; those older than
// `keepDays` (0: kept) are dropped once an hour. At most MaxHeld wait at a
// time: beyond that (a database that refuses writes for long) new visits
// are counted but not kept one by one. Going away writes what is held.
class VisitLog final
{
public:
    static constexpr size_t MaxHeld = 200000;

    VisitLog(ApiStore &store, unsigned keepDays, std::function<void(const std::string &)> onError);
    ~VisitLog();
    VisitLog(const VisitLog &) = delete;
    VisitLog &operator=(const VisitLog &) = delete;

    // A redirect of `code`, or an orphan visit when code is empty.
    void record(std::string_view code, const ServiceRequest &request, bool bot, std::int64_t now,
        std::string_view orphanType = {});
    // Writes what is held; true when it went into the store.
    bool flush();

private:
    void run();

    ApiStore &m_store;
    const unsigned m_keepDays;
    std::function<void(const std::string &)> m_onError;
    // Redirects on many threads record at once, each thread in its shard;
    // each visit has its place in the order of arrival, so that a batch is
    // written in that order whichever shards it came from (single visits are
    // listed by their id).
    struct Shard
    {
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, VisitRecord>> held;
    };
    static constexpr size_t ShardCount = 16;
    std::array<Shard, ShardCount> m_shards;
    std::atomic<size_t> m_held { 0 };
    std::atomic<std::uint64_t> m_arrivals { 0 };
    std::mutex m_flushMutex;
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::int64_t m_prunedAt = 0;
    std::thread m_thread; // last: started when the rest is ready
};

// Records the orphan visits among the answers: a redirect of an unknown
// code (invalid_short_url), the base URL without a query (base_url) and any
// other 404 outside /rest/ (regular_404).
Handler WithOrphanVisits(Handler inner, VisitLog &log);

} // namespace snipwise::service
