/*
 * Counts link visits in memory and writes them to the API store in batches. Counts are kept per
 * code and per day in shards, each with its own lock, so concurrent redirects rarely contend. A
 * background thread flushes every second and, when keepDays is set, drops old visit days about
 * once an hour. A batch that fails to write goes back into the shards for the next flush. pending
 * reports the counts not yet written for a code, and destruction stops the thread and then flushes
 * once more.
 */
#include "service/VisitCounter.h"

#include "core/AsciiText.h"
#include "core/Exception.h"

#include <array>
#include <vector>

namespace snipwise::service {

namespace {

constexpr auto FlushInterval = std::chrono::seconds(1);
// In seconds, compared against the unix-time difference in run.
constexpr std::int64_t PruneInterval = 3600;

// Parts of the User-Agent of crawlers and of the bots that fetch a link to
// show its preview (chat programs, social networks), lower-case.
constexpr std::array<std::string_view, 16> BotMarks { "bot", "crawl", "spider", "slurp",
    "facebookexternalhit", "facebookcatalog", "whatsapp", "embedly", "preview", "vkshare",
    "pinterest", "mastodon", "bitlybot", "ia_archiver", "google-inspectiontool", "feedfetcher" };

std::int64_t unixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        VisitCounter::Clock::now().time_since_epoch())
        .count();
}

} // namespace

// Matches substrings after lower-casing, so "Twitterbot/1.0" counts as a bot through "bot". Only
// the first 1024 characters are searched.
bool IsBotAgent(std::string_view userAgent)
{
    if (userAgent.empty()) return false;
    const std::string agent = LowerAscii(userAgent.substr(0, 1024));
    for (const std::string_view mark : BotMarks)
        if (agent.find(mark) != std::string::npos) return true;
    return false;
}

std::int64_t DayOf(std::int64_t unixSeconds)
{
    // Rounds down for times before the epoch: -1 gives (-1 - 86399) / 86400 = -1, while 86399
    // gives 0 and 86400 gives 1.
    return unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
}

VisitCounter::VisitCounter(
    ApiStore &store, unsigned keepDays, std::function<void(const std::string &)> onError)
    : m_store(store)
    , m_keepDays(keepDays)
    , m_onError(std::move(onError))
    , m_thread([this] { run(); })
{ }

VisitCounter::~VisitCounter()
{
    {
        // Set under the wake mutex, so the thread cannot check the flag and then start waiting
        // after the notify.
        std::lock_guard lock(m_wakeMutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    // Runs after the join, to write counts made since the thread's last flush.
    flush();
}

VisitCounter::Shard &VisitCounter::shardOf(std::string_view code)
{
    // The same code always lands in the same shard, so count, pending and keep all lock just that
    // shard.
    return m_shards[std::hash<std::string_view>()(code) % ShardCount];
}

const VisitCounter::Shard &VisitCounter::shardOf(std::string_view code) const
{
    return m_shards[std::hash<std::string_view>()(code) % ShardCount];
}

void VisitCounter::count(std::string_view code, bool bot, std::int64_t now)
{
    const std::int64_t day = DayOf(now);
    Shard &shard = shardOf(code);
    std::lock_guard lock(shard.mutex);
    // `today` holds one delta per code. When a visit falls on a new day, the old day's delta moves
    // to `earlier`, so each delta covers exactly one day.
    auto found = shard.today.find(std::string(code));
    if (found == shard.today.end()) {
        found = shard.today.emplace(std::string(code), VisitDelta { std::string(code), day }).first;
    } else if (found->second.day != day) {
        shard.earlier.push_back(std::move(found->second));
        found->second = VisitDelta { std::string(code), day };
    }
    VisitDelta &delta = found->second;
    ++delta.total;
    if (bot) ++delta.bots;
    // The max keeps a visit with an earlier `now` from moving the last visit time backwards.
    delta.lastVisitAt = std::max(delta.lastVisitAt, now);
}

VisitCounts VisitCounter::pending(std::string_view code) const
{
    VisitCounts counts;
    const Shard &shard = shardOf(code);
    std::lock_guard lock(shard.mutex);
    const auto add = [&](const VisitDelta &delta) {
        // `earlier` holds deltas of every code in the shard, and sometimes several of the same
        // code, so each one is checked and summed.
        if (delta.code != code) return;
        counts.total += delta.total;
        counts.bots += delta.bots;
        counts.lastVisitAt = std::max(counts.lastVisitAt, delta.lastVisitAt);
    };
    if (const auto found = shard.today.find(std::string(code)); found != shard.today.end())
        add(found->second);
    for (const VisitDelta &delta : shard.earlier)
        add(delta);
    return counts;
}

// Deltas a failed write took back, to go with the next one.
void VisitCounter::keep(std::vector<VisitDelta> deltas)
{
    // Each delta is returned to its own code's shard.
    for (VisitDelta &delta : deltas) {
        Shard &shard = shardOf(delta.code);
        std::lock_guard lock(shard.mutex);
        shard.earlier.push_back(std::move(delta));
    }
}

bool VisitCounter::flush()
{
    // Lets only one flush run at a time, so two flushes cannot interleave their deltas.
    std::lock_guard writing(m_flushMutex);
    std::vector<VisitDelta> deltas;
    // Deltas are moved out under each shard's lock. The database write below happens with no shard
    // locked, so counting goes on during it.
    for (Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        for (auto &[code, delta] : shard.today)
            deltas.push_back(std::move(delta));
        shard.today.clear();
        for (VisitDelta &delta : shard.earlier)
            deltas.push_back(std::move(delta));
        shard.earlier.clear();
    }
    // No write when nothing was counted.
    if (deltas.empty()) return true;
    try {
        m_store.addVisits(deltas);
        return true;
    } catch (const Exception &error) {
        // The transaction added none of them: they go with the next write.
        keep(std::move(deltas));
        if (m_onError)
            m_onError("visit counts not written, kept for the next try: " + error.message());
        return false;
    }
}

void VisitCounter::run()
{
    std::unique_lock lock(m_wakeMutex);
    while (!m_stopping) {
        // Wakes after a second, or at once when stopping is set.
        m_wake.wait_for(lock, FlushInterval, [this] { return m_stopping; });
        if (m_stopping) break;
        // Unlocked during the flush and the prune, so the destructor can set the stop flag without
        // waiting for the database.
        lock.unlock();
        flush();
        const std::int64_t now = unixNow();
        // A keepDays of 0 never prunes. m_prunedAt is updated even if the prune fails, so a
        // failure is retried about an hour later.
        if (m_keepDays > 0 && now - m_prunedAt >= PruneInterval) {
            m_prunedAt = now;
            try {
                // With keepDays 30 on day 19000, the store is given day 18970.
                m_store.pruneVisitDays(DayOf(now) - std::int64_t(m_keepDays));
            } catch (const Exception &error) {
                if (m_onError) m_onError("old visit days not dropped: " + error.message());
            }
        }
        lock.lock();
    }
}

} // namespace snipwise::service
