/*
 * Counts requests in fixed arrays of relaxed atomics and renders them as Prometheus text
 * exposition, together with counts read from the store and from callbacks at that moment.
 * countRequest picks one cell of a route-by-status grid, where names or codes not listed fall into
 * a last catch-all row or column, and one latency bucket. exposition walks the same grid and
 * buckets, writing each family's HELP and TYPE lines before its samples. The helpers in the
 * anonymous namespace build every line by appending to one string, so the order of calls is the
 * order of the output.
 */
#include "service/ops/Metrics.h"

#include "service/store/CachedLinkStore.h"

#include <algorithm>
#include <cstdio>

namespace snipwise::service {

namespace {

// Prints at most nine significant digits with no trailing zeros, so the bucket bound 0.00025 comes
// out as 0.00025 and 1 as 1; the 32-byte buffer holds the longest such text.
void appendNumber(std::string &out, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    out += text;
}

// Writes the HELP and TYPE lines that open a metric family; callers write them once, before that
// family's samples, even when the family has several samples, as snipwise_refused_total does.
void appendFamily(
    std::string &out, std::string_view name, std::string_view type, std::string_view help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Writes one sample line as name{labels} value; labels come already formatted, without braces, and
// an empty view leaves the braces out: name x, labels le="1" and value 5 give x{le="1"} 5.
void appendSample(std::string &out, std::string_view name, std::string_view labels, double value)
{
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    appendNumber(out, value);
    out += '\n';
}

// A family with a single unlabelled sample under the family's own name.
void appendCounter(std::string &out, std::string_view name, std::string_view help, double value)
{
    appendFamily(out, name, "counter", help);
    appendSample(out, name, {}, value);
}

} // namespace

// The catch-all route is added last, so routes {"a","b"} give 3 rows of 15 status columns, 45
// counters, laid out row by row and value-initialized to zero.
Metrics::Metrics(std::vector<std::string> routes)
    : m_routes(std::move(routes))
{
    m_routes.push_back("other");
    m_requests = std::make_unique<std::atomic<std::uint64_t>[]>(m_routes.size() * Statuses.size());
}

// The search stops before the last route, so a name not listed lands on the end of that range,
// which is the catch-all row: with {"a","b","other"}, "c" gives 2.
size_t Metrics::routeIndex(std::string_view route) const
{
    const auto found = std::find(m_routes.begin(), m_routes.end() - 1, route);
    return size_t(found - m_routes.begin());
}

// Likewise, the trailing 0 in Statuses is never matched by the search, but any unlisted status
// lands on it: 418 gives 14.
size_t Metrics::statusIndex(int status)
{
    const auto found = std::find(Statuses.begin(), Statuses.end() - 1, status);
    return size_t(found - Statuses.begin());
}

void Metrics::countRequest(std::string_view route, int status, std::chrono::nanoseconds elapsed)
{
    // Row-major index: route 1 with status 404 (column 8) gives 1*15+8 = 23.
    m_requests[routeIndex(route) * Statuses.size() + statusIndex(status)].fetch_add(
        1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // lower_bound takes the first bound not below the time, so a time equal to a bound counts in
    // that bucket, as Prometheus' le means: 0.0003 s gives index 2 (0.0005), and anything above 1
    // s gives 12, the extra slot past the last bound.
    const size_t bucket
        = size_t(std::lower_bound(LatencyBuckets.begin(), LatencyBuckets.end(), seconds)
            - LatencyBuckets.begin());
    m_latency[bucket].fetch_add(1, std::memory_order_relaxed);
    m_latencyNanoseconds.fetch_add(std::uint64_t(elapsed.count()), std::memory_order_relaxed);
}

std::string Metrics::exposition(const Sources &sources) const
{
    std::string out;
    out.reserve(4096);
    appendFamily(
        out, "snipwise_requests_total", "counter", "Requests answered, by route and status.");
    for (size_t route = 0; route < m_routes.size(); ++route) {
        for (size_t status = 0; status < Statuses.size(); ++status) {
            const std::uint64_t count
                = m_requests[route * Statuses.size() + status].load(std::memory_order_relaxed);
            // Pairs never counted are left out, so only the route and status pairs seen so far
            // appear.
            if (count == 0) continue;
            // The catch-all column's 0 is shown as the code "other".
            const std::string code
                = Statuses[status] ? std::to_string(Statuses[status]) : std::string("other");
            appendSample(out, "snipwise_requests_total",
                "route=\"" + m_routes[route] + "\",code=\"" + code + "\"", double(count));
        }
    }

    appendFamily(out, "snipwise_request_duration_seconds", "histogram",
        "Time from a request read to its answer ready.");
    // Prometheus buckets are cumulative: per-bucket counts 3, 2, 0 are written as 3, 5, 5, and the
    // last (+Inf) total counts every request, which also serves as the _count.
    std::uint64_t cumulative = 0;
    for (size_t bucket = 0; bucket <= LatencyBuckets.size(); ++bucket) {
        // Each counter is loaded on its own, so a request counted while this runs can show in a
        // bucket but not yet in the sum, or the reverse.
        cumulative += m_latency[bucket].load(std::memory_order_relaxed);
        std::string label = "le=\"";
        if (bucket < LatencyBuckets.size())
            appendNumber(label, LatencyBuckets[bucket]);
        else
            label += "+Inf";
        label += '"';
        appendSample(out, "snipwise_request_duration_seconds_bucket", label, double(cumulative));
    }
    // The nanoseconds, summed as integers, become seconds here: 1500000 ns is written as 0.0015.
    appendSample(out, "snipwise_request_duration_seconds_sum", {},
        double(m_latencyNanoseconds.load(std::memory_order_relaxed)) / 1e9);
    appendSample(out, "snipwise_request_duration_seconds_count", {}, double(cumulative));

    appendCounter(out, "snipwise_links_created_total", "Short links made.", double(linksCreated));
    appendCounter(out, "snipwise_rate_limited_total",
        "Requests for new links refused by the per-client limit.", double(rateLimited));
    appendCounter(out, "snipwise_api_key_failures_total",
        "API requests with a wrong key or signature; each costs its client a creation token.",
        double(keyFailures));
    appendFamily(
        out, "snipwise_refused_total", "counter", "Shortening requests refused, by reason.");
    appendSample(out, "snipwise_refused_total", "reason=\"invalid\"", double(refusedInvalid));
    appendSample(out, "snipwise_refused_total", "reason=\"blocklisted\"", double(refusedBlocked));
    appendSample(out, "snipwise_refused_total", "reason=\"disabled\"", double(refusedDisabled));

    // A family that depends on a source is written only when that source is given; the store's
    // counters and the callbacks are read anew on each call.
    if (const StoreCounters *store = sources.store) {
        appendCounter(out, "snipwise_database_calls_total", "Calls into the link database.",
            double(store->calls));
        appendCounter(out, "snipwise_database_errors_total",
            "Calls into the link database that failed.", double(store->errors));
        appendCounter(out, "snipwise_database_seconds_total", "Time spent in the link database.",
            double(store->nanoseconds) / 1e9);
        appendFamily(out, "snipwise_database_last_error_timestamp_seconds", "gauge",
            "When the link database last failed (Unix time), 0 if never.");
        appendSample(
            out, "snipwise_database_last_error_timestamp_seconds", {}, double(store->lastErrorAt));
        appendCounter(out, "snipwise_cache_hits_total", "Redirects answered from memory.",
            double(store->cacheHits));
        appendCounter(out, "snipwise_cache_misses_total", "Redirects looked up in the database.",
            double(store->cacheMisses));
        appendFamily(out, "snipwise_cache_bytes", "gauge",
            "Memory the links held in the redirect cache take, in bytes.");
        appendSample(out, "snipwise_cache_bytes", {}, double(store->cacheBytes));
        appendFamily(out, "snipwise_cache_entries", "gauge", "Links held in the redirect cache.");
        appendSample(out, "snipwise_cache_entries", {}, double(store->cacheEntries));
    }
    if (sources.openConnections) {
        appendFamily(out, "snipwise_open_connections", "gauge", "Client connections open now.");
        appendSample(out, "snipwise_open_connections", {}, double(sources.openConnections()));
    }
    if (sources.databaseWaiting) {
        appendFamily(out, "snipwise_database_waiting", "gauge",
            "Requests being answered on the database threads, queued for them, or waiting for "
            "their commit.");
        appendSample(out, "snipwise_database_waiting", {}, double(sources.databaseWaiting()));
    }
    return out;
}

} // namespace snipwise::service
