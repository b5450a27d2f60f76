/*
 * Counts redirects per code in memory and writes them to the store from a background thread once a
 * second. Each code always maps to one of 16 shards, each with its own lock: the shard holds the
 * current day's delta per code and the deltas of days that ended before the next write. flush
 * copies every delta, sorts them and hands them to ApiStore::addVisits; inside the commit callback
 * it removes the written amounts from memory. The commit is bracketed by m_commits going odd and
 * then even again, and countsOf and daysOf re-read when a commit overlapped their read, so a count
 * is seen in memory or in the store but not both.
 */
#include "service/store/VisitCounter.h"

#include "core/AsciiText.h"
#include "core/Exception.h"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <vector>

namespace snipwise::service {

namespace {

// The background thread writes after this long, or sooner when it is stopping.
constexpr auto FlushInterval = std::chrono::seconds(1);
// Seconds between prunes of old day rows; m_prunedAt starts at 0, so the first pass after start
// prunes.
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

// Substring match on a lower-cased copy of at most 1024 bytes, so "Googlebot/2.1" matches "bot";
// an empty agent counts as a person.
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
    // Rounds toward minus infinity for times before 1970: DayOf(-1) is (-1 - 86399) / 86400 = -1,
    // where plain division would give day 0.
    return unixSeconds >= 0 ? unixSeconds / 86400 : (unixSeconds - 86399) / 86400;
}

// m_thread is declared last, so the counter's other members are built before run starts using
// them.
VisitCounter::VisitCounter(
    ApiStore &store, unsigned keepDays, std::function<void(const std::string &)> onError)
    : m_store(store)
    , m_keepDays(keepDays)
    , m_onError(std::move(onError))
    , m_thread([this] { run(); })
{ }

// The flag is set under m_wakeMutex so run's wait predicate cannot miss it. After the join no
// thread flushes any more, and the last flush writes what is left. When that write fails, the
// error goes to onError and those counts go away with the object.
VisitCounter::~VisitCounter()
{
    {
        std::lock_guard lock(m_wakeMutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    flush();
}

VisitCounter::Shard &VisitCounter::shardOf(std::string_view code)
{
    // Hashing the code alone puts all of a code's today and earlier entries under one shard lock.
    return m_shards[std::hash<std::string_view>()(code) % ShardCount];
}

const VisitCounter::Shard &VisitCounter::shardOf(std::string_view code) const
{
    return m_shards[std::hash<std::string_view>()(code) % ShardCount];
}

// Counts one visit on the day of `now`. If the code's today entry belongs to an older day, that
// entry is first merged into earlier under (code, day) and then restarted. Example: today holds
// day 19000 with total 5, and a visit comes on day 19001. earlier[{code, 19000}] gains 5, and
// today becomes day 19001 with total 1.
void VisitCounter::count(std::string_view code, bool bot, std::int64_t now)
{
    const std::int64_t day = DayOf(now);
    Shard &shard = shardOf(code);
    std::lock_guard lock(shard.mutex);
    auto found = shard.today.find(std::string(code));
    if (found == shard.today.end()) {
        found = shard.today.emplace(std::string(code), VisitDelta { std::string(code), day }).first;
    } else if (found->second.day != day) {
        VisitDelta &ended = found->second;
        VisitDelta &kept = shard.earlier[{ ended.code, ended.day }];
        kept.code = ended.code;
        kept.day = ended.day;
        kept.total += ended.total;
        kept.bots += ended.bots;
        kept.lastVisitAt = std::max(kept.lastVisitAt, ended.lastVisitAt);
        ended = VisitDelta { std::string(code), day };
    }
    VisitDelta &delta = found->second;
    ++delta.total;
    if (bot) ++delta.bots;
    delta.lastVisitAt = std::max(delta.lastVisitAt, now);
}

template <typename Visit>
void VisitCounter::forEachUnwritten(std::string_view code, const Visit &visit) const
{
    const Shard &shard = shardOf(code);
    std::lock_guard lock(shard.mutex);
    // The map is ordered by (code, day), so starting at (code, lowest int64) reaches this code's
    // earlier entries one after another in day order; the loop stops at the first key of another
    // code.
    for (auto at = shard.earlier.lower_bound(
             { std::string(code), std::numeric_limits<std::int64_t>::min() });
         at != shard.earlier.end() && at->first.first == code; ++at)
        visit(at->second);
    // The today entry comes after the earlier days.
    if (const auto found = shard.today.find(std::string(code)); found != shard.today.end())
        visit(found->second);
}

VisitCounts VisitCounter::pending(std::string_view code) const
{
    VisitCounts counts;
    forEachUnwritten(code, [&](const VisitDelta &delta) {
        counts.total += delta.total;
        counts.bots += delta.bots;
        counts.lastVisitAt = std::max(counts.lastVisitAt, delta.lastVisitAt);
    });
    return counts;
}

std::uint64_t VisitCounter::commitsSoFar(bool waitForTheRunningOne)
{
    std::unique_lock lock(m_commitMutex);
    // m_commits is odd while a commit runs, so waiting for an even value waits for that commit to
    // end.
    if (waitForTheRunningOne) m_commitEnded.wait(lock, [this] { return m_commits % 2 == 0; });
    return m_commits;
}

std::vector<DayVisits> VisitCounter::pendingDays(std::string_view code) const
{
    std::vector<DayVisits> days;
    forEachUnwritten(code, [&](const VisitDelta &delta) {
        days.push_back({ delta.day, delta.total, delta.bots });
    });
    return days;
}

template <typename Read> auto VisitCounter::readBesideCommits(const Read &read)
{
    // Read while no write commits, a count is in exactly one of the two
    // places; a reading that a commit overlapped is taken again. Only a
    // store that takes seconds to answer sees a commit every time, and then
    // the last reading, off by at most a second's counts, has to do.
    decltype(read()) result;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::uint64_t before = commitsSoFar(true);
        result = read();
        // before is even, so an unchanged value means no commit began or ended during the read.
        if (commitsSoFar(false) == before) break;
    }
    return result;
}

VisitCounts VisitCounter::countsOf(std::string_view code)
{
    return readBesideCommits([&] {
        // The store is read before memory; a commit between the two reads would move a count from
        // memory to the store, and readBesideCommits then reads again.
        VisitCounts counts = m_store.visitsOf(code);
        const VisitCounts unwritten = pending(code);
        counts.total += unwritten.total;
        counts.bots += unwritten.bots;
        counts.lastVisitAt = std::max(counts.lastVisitAt, unwritten.lastVisitAt);
        return counts;
    });
}

std::vector<DayVisits> VisitCounter::daysOf(std::string_view code)
{
    return readBesideCommits([&] {
        std::vector<DayVisits> days = m_store.visitsByDay(code);
        for (const DayVisits &unwritten : pendingDays(code)) {
            // lower_bound assumes the store returns its days in day order; inserting at the found
            // place keeps that order. Example: store days 10 and 12, plus pending 11 and 12, give
            // 10, 11, and a 12 that holds both counts.
            const auto at = std::lower_bound(days.begin(), days.end(), unwritten.day,
                [](const DayVisits &day, std::int64_t value) { return day.day < value; });
            if (at != days.end() && at->day == unwritten.day) {
                at->total += unwritten.total;
                at->bots += unwritten.bots;
            } else {
                days.insert(at, unwritten);
            }
        }
        return days;
    });
}

// Subtracts rather than erases: visits counted after flush took its copy stay. Example: the copy
// held total 5; two more visits on that day make 7; after the commit 2 remain. An entry goes only
// when its total reaches zero.
void VisitCounter::forget(const std::vector<VisitDelta> &written)
{
    for (const VisitDelta &delta : written) {
        Shard &shard = shardOf(delta.code);
        std::lock_guard lock(shard.mutex);
        // Visits counted since the write was taken stay; lastVisitAt is a
        // maximum, which the store now holds as well.
        const auto less = [&](VisitDelta &counted) {
            counted.total -= delta.total;
            counted.bots -= delta.bots;
            return counted.total <= 0;
        };
        const auto today = shard.today.find(delta.code);
        // If the code's today entry moved to a new day after the copy was taken, count put the
        // written day into earlier, which the else branch looks in.
        if (today != shard.today.end() && today->second.day == delta.day) {
            if (less(today->second)) shard.today.erase(today);
        } else if (const auto earlier = shard.earlier.find({ delta.code, delta.day });
                   earlier != shard.earlier.end()) {
            if (less(earlier->second)) shard.earlier.erase(earlier);
        }
    }
}

bool VisitCounter::flush()
{
    // A flush called from outside the thread waits for one that is running, so the same copy is
    // not written twice.
    std::lock_guard writing(m_flushMutex);
    // Copies: the counts stay readable in memory until the write commits.
    std::vector<VisitDelta> deltas;
    for (Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        for (const auto &[code, delta] : shard.today)
            deltas.push_back(delta);
        for (const auto &[key, delta] : shard.earlier)
            deltas.push_back(delta);
    }
    // Nothing counted: nothing to write, which counts as success.
    if (deltas.empty()) return true;
    // In key order: the rows are updated page after page, and two instances
    // writing the same links take their locks in the same order.
    std::sort(deltas.begin(), deltas.end(), [](const VisitDelta &a, const VisitDelta &b) {
        return std::tie(a.code, a.day) < std::tie(b.code, b.day);
    });
    // While the commit runs, readings wait; the counts leave memory before
    // they go on.
    struct CommitWindow
    {
        VisitCounter &counter;
        explicit CommitWindow(VisitCounter &c)
            : counter(c)
        {
            std::lock_guard lock(counter.m_commitMutex);
            ++counter.m_commits;
        }
        ~CommitWindow()
        {
            {
                std::lock_guard lock(counter.m_commitMutex);
                ++counter.m_commits;
            }
            counter.m_commitEnded.notify_all();
        }
        CommitWindow(const CommitWindow &) = delete;
        CommitWindow &operator=(const CommitWindow &) = delete;
    };
    try {
        // Readers wait between the two increments, so they see neither the store before the commit
        // together with memory after forget, nor the reverse.
        m_store.addVisits(deltas, [&](const std::function<void()> &commit) {
            CommitWindow window(*this);
            commit();
            forget(deltas);
        });
        return true;
    } catch (const Exception &error) {
        // The transaction added none of them: they go with the next write.
        if (m_onError)
            m_onError("visit counts not written, kept for the next try: " + error.message());
        // The counts stayed in memory; the next flush writes them along with newer ones.
        return false;
    }
}

void VisitCounter::run()
{
    std::unique_lock lock(m_wakeMutex);
    while (!m_stopping) {
        // Returns after FlushInterval, or at once when the destructor sets m_stopping.
        m_wake.wait_for(lock, FlushInterval, [this] { return m_stopping; });
        if (m_stopping) break;
        // The wake lock is released while writing, so the destructor can set m_stopping while a
        // flush runs.
        lock.unlock();
        flush();
        const std::int64_t now = unixNow();
        // A keepDays of 0 turns pruning off. With keepDays 30 on day 19000, day rows older than
        // day 18970 go.
        if (m_keepDays > 0 && now - m_prunedAt >= PruneInterval) {
            // Set before the attempt, so a failed prune is tried again after the next
            // PruneInterval, not once a second.
            m_prunedAt = now;
            try {
                m_store.pruneVisitDays(DayOf(now) - std::int64_t(m_keepDays));
            } catch (const Exception &error) {
                if (m_onError) m_onError("old visit days not dropped: " + error.message());
            }
        }
        lock.lock();
    }
}

} // namespace snipwise::service
