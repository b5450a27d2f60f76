/*
 * Builds the service's route table and the wrappers around each answer. It also supplies helpers
 * for short URLs, reserved codes, the client's address behind a proxy and the HTTP Date header.
 * Routes answers shortening, redirects, the banner, the health probe and the metrics from a shared
 * ServiceParts. ServiceRoutes binds these methods, each wrapped by guarded, into a Router with the
 * literal paths first. Every wrapper here is synchronous: it runs the inner handler, then adds to,
 * logs or counts the answer it got back.
 */
#include "service/ServiceRules.h"

#include "core/AsciiText.h"
#include "core/PercentEncoding.h"
#include "service/ApiCreation.h"
#include "service/Banner.h"
#include "service/Blocklist.h"
#include "service/HealthCheck.h"
#include "service/LinkStore.h"
#include "service/LongUrl.h"
#include "service/Pages.h"
#include "service/RateLimiter.h"
#include "service/RedirectRules.h"
#include "service/ServiceErrors.h"
#include "service/ShlinkApi.h"
#include "service/ShlinkInstance.h"
#include "service/ShlinkVisits.h"
#include "service/ShortCode.h"
#include "service/VisitCounter.h"
#include "service/VisitLog.h"
#include "service/YourlsApi.h"

#include <algorithm>
#include <ctime>

namespace snipwise::service {

namespace {

// Limit handed to the health checker on each /healthz request: 1000 ms.
constexpr auto HealthLimit = std::chrono::milliseconds(1000);

// Bumps the chosen Metrics counter, and does nothing when there are no metrics (null). Relaxed
// order keeps only the count itself consistent.
void count(Metrics *metrics, std::atomic<std::uint64_t> Metrics::*counter)
{
    if (metrics) (metrics->*counter).fetch_add(1, std::memory_order_relaxed);
}

// Answer with the given status, one Content-Type header and the text as its body.
ServiceAnswer textAnswer(int status, std::string text, std::string_view type)
{
    ServiceAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", std::string(type));
    answer.body = std::move(text);
    return answer;
}

ServiceAnswer refusal(std::string_view reason)
{
    return PageAnswer(400, RefusalPage(reason));
}

// Shown instead of a creation's reason when CreateLink reports that the URL's link was disabled.
constexpr std::string_view DisabledReason
    = "This URL's short link was disabled by the service's operator; it is not shortened again.";

// A storage failure is the service's, not the client's: 503, and a log line.
Handler guarded(Handler inner)
{
    // Only the inner call is inside the try. EStorageBusy is caught first, so a busy store gets
    // BusyAnswer; any other Exception gets the 503 page. The message goes to problem for the
    // problem log, never into the body.
    return [inner = std::move(inner)](const ServiceRequest &request) {
        try {
            return inner(request);
        } catch (const EStorageBusy &error) {
            ServiceAnswer answer = BusyAnswer();
            answer.problem = error.message();
            return answer;
        } catch (const Exception &error) {
            ServiceAnswer answer = PageAnswer(503,
                ErrorPage("Service unavailable",
                    "The link store cannot be used right now. Try again later."));
            answer.problem = error.message();
            return answer;
        }
    };
}

class Routes final
{
public:
    explicit Routes(ServiceParts &parts)
        : m(parts)
        , m_redirectCaching("private, max-age=" + std::to_string(parts.config.redirectMaxAge))
    { }

    ServiceAnswer shorten(const ServiceRequest &request) const
    {
        const std::string_view host = request.header("Host");
        if (!EqualsNoCase(host, m.config.publicHost)
            && !EqualsNoCase(host, "www." + m.config.publicHost))
            return PageAnswer(404, ErrorPage("Not found", "There is nothing at this address."));
        bool malformed = false;
        const std::string longUrl = QueryValue(request.query(), "url", &malformed).value_or("");
        if (malformed) {
            count(m.metrics, &Metrics::refusedInvalid);
            return refusal("The URL's percent-encoding is broken.");
        }
        // Creation runs synchronously here. Refused shows the creation's own reason, while Blocked
        // and Disabled show the fixed texts given here.
        const Creation made = CreateLink(m, request, longUrl, {});
        switch (made.outcome) {
        case Creation::Outcome::Refused:
            return refusal(made.reason);
        case Creation::Outcome::Blocked:
            return refusal("The address is not accepted by this service.");
        case Creation::Outcome::Disabled:
            return refusal(DisabledReason);
        case Creation::Outcome::Limited: {
            ServiceAnswer answer = PageAnswer(429,
                ErrorPage("Too many new short URLs",
                    "This service refused to make more short URLs for your address for now. "
                    "Try again in "
                        + std::to_string(made.retryAfter) + " seconds."));
            // retryAfter 30 gives the text "Try again in 30 seconds." and the header "Retry-After:
            // 30".
            answer.setHeader("Retry-After", std::to_string(made.retryAfter));
            return answer;
        }
        // Every outcome not listed is taken as success and shows the short URL beside the long
        // one.
        default:
            return PageAnswer(200, ShortUrlPage(ShortUrlOf(made.code, m.config), longUrl));
        }
    }

    // The code is the path without its leading slash: "/abc" looks up "abc". The checks run in
    // order: unknown 404, disabled 410, blocklisted long URL 410. Only after them is a GET
    // recorded and the Location built.
    ServiceAnswer redirect(const ServiceRequest &request) const
    {
        const auto link = m.store.find(request.path().substr(1));
        if (!link)
            return PageAnswer(404, ErrorPage("Unknown short link", "No link has this code."));
        if (link->disabled)
            return PageAnswer(410,
                ErrorPage(
                    "Link disabled", "This short link was disabled by the service's operator."));
        if (m.blocklist && m.blocklist->blocksUrl(link->longUrl))
            return PageAnswer(410,
                ErrorPage("Link disabled",
                    "This short link leads to an address this service no longer accepts."));
        if (request.method == "GET" && (m.visits || m.visitLog)) {
            const bool bot = IsBotAgent(request.header("User-Agent"));
            // The time is read only when a counter or a log will record the visit; HEAD requests
            // record nothing.
            const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch())
                                         .count();
            if (m.visits) m.visits->count(link->code, bot, now);
            if (m.visitLog) m.visitLog->record(link->code, request, bot, now);
        }
        // target points at the stored URL, or at ruled when a redirect rule picks one. ruled lives
        // until the Location header has been built.
        const std::string *target = &link->longUrl;
        std::string ruled;
        if (m.redirectRules && m.redirectRules->pick(link->code, request, ruled)) target = &ruled;
        ServiceAnswer answer;
        answer.status = m.config.redirectStatus;
        answer.headers.reserve(8); // and the standard headers after
        answer.headers.emplace_back("Location", EscapeOutsideUri(*target));
        // "private" lets a browser reuse the redirect for max-age seconds while shared caches must
        // not store it.
        answer.headers.emplace_back("Cache-Control", m_redirectCaching);
        return answer;
    }

    static ServiceAnswer banner(const ServiceRequest &)
    {
        ServiceAnswer answer = textAnswer(200, std::string(BannerGif()), "image/gif");
        answer.headers.emplace_back("Cache-Control", "public, max-age=86400");
        return answer;
    }

    ServiceAnswer health(const ServiceRequest &) const
    {
        // With no health checker configured, the probe always answers 200 "ok". A failure's CR and
        // LF become spaces, so it stays one line in the body and in the problem log.
        const auto failure = m.health ? m.health->check(HealthLimit) : std::nullopt;
        if (!failure) return textAnswer(200, "ok\n", "text/plain; charset=utf-8");
        std::string line = *failure;
        std::replace_if(
            line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        ServiceAnswer answer = textAnswer(503, line + "\n", "text/plain; charset=utf-8");
        answer.setHeader("Cache-Control", "no-store");
        answer.problem = "health check failed: " + line;
        return answer;
    }

    ServiceAnswer metrics(const ServiceRequest &request) const
    {
        // Access is checked before presence, so a client that is not allowed gets 403 even when
        // metrics are off.
        if (!mayReadMetrics(request))
            return PageAnswer(
                403, ErrorPage("Forbidden", "The metrics are not shown to this address."));
        if (!m.metrics)
            return PageAnswer(404, ErrorPage("Not found", "There is nothing at this address."));
        ServiceAnswer answer = textAnswer(200, m.metrics->exposition(m.metricSources),
            "text/plain; version=0.0.4; charset=utf-8");
        answer.setHeader("Cache-Control", "no-store");
        return answer;
    }

private:
    // A request a proxy forwarded has the proxy as its peer, loopback when
    // the proxy runs beside the service: it is judged by the client a
    // trusted proxy names, and refused when the proxy is not trusted.
    bool mayReadMetrics(const ServiceRequest &request) const
    {
        // Starts from the peer. If X-Forwarded-For, Forwarded or X-Real-IP is present, the client
        // becomes what ClientAddress reads when the peer is a trusted proxy, and none otherwise,
        // which refuses the request. The client must then be loopback or in metricsFrom.
        std::optional<IpAddress> client = request.peer;
        const bool forwarded = !request.header("X-Forwarded-For").empty()
            || !request.header("Forwarded").empty() || !request.header("X-Real-IP").empty();
        if (forwarded)
            client = AnyContains(m.config.trustedProxies, request.peer)
                ? ClientAddress(request, m.config.trustedProxies)
                : std::nullopt;
        return client && (client->isLoopback() || AnyContains(m.config.metricsFrom, *client));
    }

    ServiceParts &m;
    const std::string m_redirectCaching;
};

} // namespace

std::string ShortUrlOf(std::string_view code, const ServiceConfig &config)
{
    std::string url = "http://" + config.publicHost + "/";
    url += code;
    return url;
}

// True for codes that match the literal paths healthz and metrics, and for "rest".
bool IsReservedCode(std::string_view code)
{
    // "rest" leads to the Shlink API's paths.
    return code == "healthz" || code == "metrics" || code == "rest";
}

// The router's names for unmatched and unreadable requests are included, and the API routes' names
// are listed whether or not their routes are added.
std::vector<std::string> AnswerNames()
{
    std::vector<std::string> names { "shorten", "redirect", "banner", "healthz", "metrics",
        Router::Unmatched, Router::Unreadable };
    for (const auto &api : { ShlinkRouteNames(), ShlinkInstanceRouteNames(),
             ShlinkVisitRouteNames(), RedirectRuleRouteNames(), YourlsRouteNames() })
        names.insert(names.end(), api.begin(), api.end());
    return names;
}

// The Routes object is shared by the route lambdas through shared_ptr. The API routes need both
// parts.api and parts.keys. The third element of the "/{code}" route skips the database for a code
// the cache reports; parts is captured by reference and must outlive the router.
Router ServiceRoutes(ServiceParts &parts)
{
    auto routes = std::make_shared<Routes>(parts);
    const std::vector<std::string> read { "GET", "HEAD" };
    Router router;
    // Literal paths before "/{code}": "healthz" and "metrics" have a code's form.
    router.add({ "healthz", read, "/healthz",
        guarded([routes](const ServiceRequest &request) { return routes->health(request); }) });
    router.add({ "metrics", read, "/metrics",
        guarded([routes](const ServiceRequest &request) { return routes->metrics(request); }) });
    router.add({ "banner", read, "/banner.gif", &Routes::banner });
    if (parts.api && parts.keys) {
        AddShlinkRoutes(router, parts);
        AddShlinkInstanceRoutes(router, parts);
        AddShlinkVisitRoutes(router, parts);
        AddRedirectRuleRoutes(router, parts);
        AddYourlsRoutes(router, parts);
    }
    router.add({ "shorten", read, "/",
        guarded([routes](const ServiceRequest &request) { return routes->shorten(request); }),
        AlwaysNeedsDatabase });
    router.add({ "redirect", read, "/{code}",
        guarded([routes](const ServiceRequest &request) { return routes->redirect(request); }),
        [&parts](const ServiceRequest &request) {
            return !parts.isCached || !parts.isCached(request.path().substr(1));
        } });
    return router;
}

// Appends Date and four fixed response headers after the route's own, on every answer.
Handler WithStandardHeaders(Handler inner)
{
    return [inner = std::move(inner)](const ServiceRequest &request) {
        ServiceAnswer answer = inner(request);
        auto &headers = answer.headers;
        headers.reserve(headers.size() + 5);
        headers.emplace_back("Date", HttpDate(std::chrono::system_clock::now()));
        headers.emplace_back("Content-Security-Policy", std::string(PagePolicy));
        headers.emplace_back("X-Content-Type-Options", "nosniff");
        headers.emplace_back("Referrer-Policy", "no-referrer");
        headers.emplace_back("X-Robots-Tag", "noindex");
        return answer;
    };
}

// Duration runs from entry until the inner handler returns, in microseconds. An unreadable request
// is logged with "-" as method and path.
Handler WithAccessLog(Handler inner, std::function<void(const AccessRecord &)> log)
{
    return [inner = std::move(inner), log = std::move(log)](const ServiceRequest &request) {
        const auto started = std::chrono::steady_clock::now();
        ServiceAnswer answer = inner(request);
        // A load balancer's probes would fill the log; only their failures count.
        if (answer.route == "healthz" && answer.status == 200) return answer;
        log({ request.unreadable.empty() ? std::string_view(request.method) : "-",
            request.unreadable.empty() ? request.path() : "-", answer.status,
            std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::steady_clock::now() - started) });
        return answer;
    };
}

// Counts every answer by route and status with its elapsed time. metrics is held by reference and
// must outlive the handler.
Handler WithMetrics(Handler inner, Metrics &metrics)
{
    return [inner = std::move(inner), &metrics](const ServiceRequest &request) {
        const auto started = std::chrono::steady_clock::now();
        ServiceAnswer answer = inner(request);
        metrics.countRequest(
            answer.route, answer.status, std::chrono::steady_clock::now() - started);
        return answer;
    };
}

std::optional<IpAddress> ClientAddress(const ServiceRequest &request,
    const std::vector<AddressRange> &trustedProxies, std::string *error)
{
    if (!AnyContains(trustedProxies, request.peer)) return request.peer;
    const auto values = request.headerValues("X-Forwarded-For");
    if (values.empty()) return request.peer;
    // Several headers are one list; the proxy appended the last entry.
    std::string_view last = values.back();
    // rfind returns npos when there is no comma, so the whole value is kept.
    last = last.substr(last.rfind(',') == std::string_view::npos ? 0 : last.rfind(',') + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t'))
        last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t'))
        last.remove_suffix(1);
    if (const auto address = ParseIpAddress(last)) return address;
    if (error)
        *error = "The proxy's X-Forwarded-For header does not end in an IP address, so the "
                 "client cannot be told.";
    return std::nullopt;
}

// Formats the fixed GMT form HTTP uses, with English day and month names that do not depend on the
// locale. The text is cached per thread, keyed by the whole second, so calls within one second
// reuse it. lastSecond starts at -1 so that the first call formats.
std::string HttpDate(std::chrono::system_clock::time_point when)
{
    // Written once a second per thread; every answer carries one.
    thread_local std::time_t lastSecond = -1;
    thread_local std::string lastText;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    if (seconds == lastSecond) return lastText;
    static constexpr const char *days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr const char *months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    std::tm utc {};
    // gmtime_r is the POSIX reentrant form. tm_year counts from 1900 and tm_mon from 0, hence the
    // +1900 and the direct index into months.
    gmtime_r(&seconds, &utc);
    // A four-digit year gives 29 characters, well under 40; snprintf truncates rather than
    // overflowing.
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
        utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    lastSecond = seconds;
    lastText = text;
    return lastText;
}

} // namespace snipwise::service
