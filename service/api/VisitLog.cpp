/*
 * Reduces each visit to what is kept of it and writes those visits in the background. FamiliesOf
 * and ReferrerHost cut a User-Agent to browser and system families and a Referer to a bare host.
 * VisitLog::record files a visit in a per-thread shard with a shared arrival number, and a worker
 * thread started by the constructor flushes every shard each second in arrival order and prunes
 * old records hourly. WithOrphanVisits wraps a handler and records, after it answers, the requests
 * that count as orphan visits.
 */
#include "service/api/VisitLog.h"

#include "core/AsciiText.h"
#include "core/Exception.h"
#include "service/api/Cors.h"
#include "service/http/Router.h"
#include "service/store/VisitCounter.h"

#include <algorithm>
#include <functional>

namespace snipwise::service {

namespace {

constexpr auto FlushInterval = std::chrono::seconds(1);
constexpr std::int64_t PruneInterval = 3600;
// Orphan visits keep at most this many bytes of their path.
constexpr size_t MostPathBytes = 256;
constexpr size_t MostAgentBytes = 1024;

bool has(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

std::int64_t unixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

AgentFamilies FamiliesOf(std::string_view userAgent)
{
    // Only the first 1024 bytes are searched.
    const std::string_view agent = userAgent.substr(0, MostAgentBytes);
    AgentFamilies families { "Other", "Other", "desktop" };
    // Order matters: Edge and Opera name Chrome too, Chrome names Safari.
    if (has(agent, "Edg/") || has(agent, "Edge/"))
        families.browser = "Edge";
    else if (has(agent, "OPR/") || has(agent, "Opera"))
        families.browser = "Opera";
    else if (has(agent, "Firefox/") || has(agent, "FxiOS/"))
        families.browser = "Firefox";
    else if (has(agent, "Chrome/") || has(agent, "CriOS/") || has(agent, "Chromium/"))
        families.browser = "Chrome";
    else if (has(agent, "Safari/"))
        families.browser = "Safari";
    // Android agents also name Linux and iOS agents say "like Mac OS X", so both come before Linux
    // and macOS; only these two change the device from desktop.
    if (has(agent, "Android")) {
        families.os = "Android";
        families.device = "android";
    } else if (has(agent, "iPhone") || has(agent, "iPad") || has(agent, "iPod")) {
        families.os = "iOS";
        families.device = "ios";
    } else if (has(agent, "Windows")) {
        families.os = "Windows";
    } else if (has(agent, "Mac OS X") || has(agent, "Macintosh")) {
        families.os = "macOS";
    } else if (has(agent, "CrOS")) {
        families.os = "ChromeOS";
    } else if (has(agent, "Linux")) {
        families.os = "Linux";
    }
    return families;
}

std::string ReferrerHost(std::string_view referer)
{
    const size_t scheme = referer.find("://");
    if (scheme == std::string_view::npos || scheme == 0 || scheme > 32) return {};
    std::string_view rest = referer.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1); // never a user name
    if (!rest.empty() && rest.front() == '[') return {}; // an address
    rest = rest.substr(0, rest.find(':'));
    if (rest.empty() || rest.size() > 253) return {};
    for (const char c : rest)
        if (!IsAsciiAlphanumeric(c) && c != '.' && c != '-') return {};
    // A numeric address is the visitor's network or a proxy's: not kept.
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return IsAsciiDigit(c) || c == '.'; }))
        return {};
    return LowerAscii(rest);
}

VisitLog::VisitLog(
    ApiStore &store, unsigned keepDays, std::function<void(const std::string &)> onError)
    : m_store(store)
    , m_keepDays(keepDays)
    , m_onError(std::move(onError))
    , m_thread([this] { run(); })
{ }

// Setting the flag under the wake mutex before notifying keeps the worker from missing it between
// its check and its wait; joining first means the final flush never overlaps the worker's.
VisitLog::~VisitLog()
{
    {
        std::lock_guard lock(m_wakeMutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    flush();
}

void VisitLog::record(std::string_view code, const ServiceRequest &request, bool bot,
    std::int64_t now, std::string_view orphanType)
{
    // Past the cap the visit is dropped before anything is parsed.
    if (m_held.load(std::memory_order_relaxed) >= MaxHeld) return;
    const AgentFamilies families = FamiliesOf(request.header("User-Agent"));
    VisitRecord visit { std::string(code), now, bot, ReferrerHost(request.header("Referer")),
        std::string(families.browser), std::string(families.os), std::string(orphanType),
        code.empty() ? std::string(request.path().substr(0, MostPathBytes)) : std::string() };
    // A thread always lands in the same shard, so threads mostly lock different mutexes, while one
    // counter shared by all shards numbers their arrivals.
    Shard &shard = m_shards[std::hash<std::thread::id>()(std::this_thread::get_id()) % ShardCount];
    std::lock_guard lock(shard.mutex);
    shard.held.emplace_back(m_arrivals.fetch_add(1, std::memory_order_relaxed), std::move(visit));
    m_held.fetch_add(1, std::memory_order_relaxed);
}

bool VisitLog::flush()
{
    // Serializes the worker's flush with any caller's, so two batches are never written apart or
    // out of order.
    std::lock_guard writing(m_flushMutex);
    std::vector<std::pair<std::uint64_t, VisitRecord>> arrived;
    for (Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        std::move(shard.held.begin(), shard.held.end(), std::back_inserter(arrived));
        shard.held.clear();
    }
    if (arrived.empty()) return true;
    std::sort(arrived.begin(), arrived.end(),
        [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<VisitRecord> visits;
    visits.reserve(arrived.size());
    for (const auto &[order, visit] : arrived)
        visits.push_back(visit);
    try {
        m_store.addVisitRecords(visits);
        // The held count falls only after a successful write, so visits returned after a failure
        // still count toward MaxHeld.
        m_held.fetch_sub(visits.size(), std::memory_order_relaxed);
        return true;
    } catch (const Exception &error) {
        // Kept for the next try, which sorts them ahead of what came since.
        Shard &shard = m_shards[0];
        std::lock_guard lock(shard.mutex);
        shard.held.insert(shard.held.end(), std::make_move_iterator(arrived.begin()),
            std::make_move_iterator(arrived.end()));
        if (m_onError) m_onError("visits not written, kept for the next try: " + error.message());
        return false;
    }
}

void VisitLog::run()
{
    std::unique_lock lock(m_wakeMutex);
    while (!m_stopping) {
        // Waits up to a second, waking at once when the destructor sets m_stopping.
        m_wake.wait_for(lock, FlushInterval, [this] { return m_stopping; });
        if (m_stopping) break;
        // The wake mutex is released during writing and pruning, so the destructor can set
        // m_stopping without waiting for them.
        lock.unlock();
        flush();
        const std::int64_t now = unixNow();
        // m_prunedAt starts at 0, so the first pass prunes; with keepDays 30 the cut-off is now
        // minus 2,592,000 seconds. A failed prune is not retried until the next hour.
        if (m_keepDays > 0 && now - m_prunedAt >= PruneInterval) {
            m_prunedAt = now;
            try {
                m_store.pruneVisitRecords(now - std::int64_t(m_keepDays) * 86400);
            } catch (const Exception &error) {
                if (m_onError) m_onError("old visits not dropped: " + error.message());
            }
        }
        lock.lock();
    }
}

Handler WithOrphanVisits(Handler inner, VisitLog &log)
{
    return [inner = std::move(inner), &log](const ServiceRequest &request) {
        ServiceAnswer answer = inner(request);
        // A later answer is a shortening's, never an orphan visit.
        if (answer.later || request.method != "GET" || !request.unreadable.empty()) return answer;
        std::string_view type;
        // The type comes from the answer's route and status: a 404 from the redirect route, a
        // query-less "/" answered by the shorten route, or an unmatched 404 outside the REST
        // paths; anything else records nothing.
        if (answer.route == "redirect" && answer.status == 404)
            type = "invalid_short_url";
        else if (answer.route == "shorten" && request.path() == "/" && request.query().empty())
            type = "base_url";
        else if (answer.route == Router::Unmatched && answer.status == 404
            && !IsRestPath(request.path()))
            type = "regular_404";
        if (!type.empty())
            log.record({}, request, IsBotAgent(request.header("User-Agent")), unixNow(), type);
        return answer;
    };
}

} // namespace snipwise::service
