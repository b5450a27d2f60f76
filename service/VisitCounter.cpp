#include "service/VisitCounter.h"

#include "core/AsciiText.h"
#include "core/Exception.h"

#include <array>
#include <vector>

namespace snipwise::service {

namespace {

constexpr auto FlushInterval = std::chrono::seconds(1);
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
        std::lock_guard lock(m_wakeMutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    flush();
}

void VisitCounter::count(std::string_view code, bool bot, std::int64_t now)
{
    const std::int64_t day = DayOf(now);
    std::string key(code);
    key += ' ';
    key += std::to_string(day);
    std::lock_guard lock(m_countMutex);
    VisitDelta &delta = m_counts[key];
    if (delta.code.empty()) {
        delta.code = code;
        delta.day = day;
    }
    ++delta.total;
    if (bot) ++delta.bots;
    delta.lastVisitAt = std::max(delta.lastVisitAt, now);
}

VisitCounts VisitCounter::pending(std::string_view code) const
{
    VisitCounts counts;
    std::lock_guard lock(m_countMutex);
    for (const auto &[key, delta] : m_counts) {
        if (delta.code != code) continue;
        counts.total += delta.total;
        counts.bots += delta.bots;
        counts.lastVisitAt = std::max(counts.lastVisitAt, delta.lastVisitAt);
    }
    return counts;
}

bool VisitCounter::flush()
{
    std::lock_guard writing(m_flushMutex);
    std::unordered_map<std::string, VisitDelta> taken;
    {
        std::lock_guard lock(m_countMutex);
        taken.swap(m_counts);
    }
    if (taken.empty()) return true;
    std::vector<VisitDelta> deltas;
    deltas.reserve(taken.size());
    for (const auto &[key, delta] : taken)
        deltas.push_back(delta);
    try {
        m_store.addVisits(deltas);
        return true;
    } catch (const Exception &error) {
        // Kept for the next write: the transaction added none of them.
        std::lock_guard lock(m_countMutex);
        for (auto &[key, delta] : taken) {
            VisitDelta &kept = m_counts[key];
            if (kept.code.empty()) {
                kept.code = delta.code;
                kept.day = delta.day;
            }
            kept.total += delta.total;
            kept.bots += delta.bots;
            kept.lastVisitAt = std::max(kept.lastVisitAt, delta.lastVisitAt);
        }
        if (m_onError)
            m_onError("visit counts not written, kept for the next try: " + error.message());
        return false;
    }
}

void VisitCounter::run()
{
    std::unique_lock lock(m_wakeMutex);
    while (!m_stopping) {
        m_wake.wait_for(lock, FlushInterval, [this] { return m_stopping; });
        if (m_stopping) break;
        lock.unlock();
        flush();
        const std::int64_t now = unixNow();
        if (m_keepDays > 0 && now - m_prunedAt >= PruneInterval) {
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
