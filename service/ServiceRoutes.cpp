/*
 * Builds the service's route table and the chain of wrappers that every answer passes through.
 * Routes holds the shared ServiceParts by reference and answers shortening, redirects, the banner,
 * the health probe and the metrics. ServiceRoutes binds these methods, each wrapped by guarded,
 * into a Router, adding literal paths before "/{code}". ServiceHandler then nests the router
 * inside the cross-cutting layers. An answer may carry a pending LaterAnswer, so each wrapper
 * either wraps its maker or goes through Then. That way headers, logging, metrics and
 * storage-failure handling also reach answers that are settled after the handler has returned.
 */
#include "service/ServiceRoutes.h"

#include "core/AsciiText.h"
#include "core/PercentEncoding.h"
#include "service/Banner.h"
#include "service/RequestScope.h"
#include "service/ServiceErrors.h"
#include "service/api/ApiCreation.h"
#include "service/api/Blocklist.h"
#include "service/api/Cors.h"
#include "service/api/LongUrl.h"
#include "service/api/RedirectRules.h"
#include "service/api/ShlinkApi.h"
#include "service/api/ShlinkInstance.h"
#include "service/api/ShlinkVisits.h"
#include "service/api/VisitLog.h"
#include "service/api/YourlsApi.h"
#include "service/http/ForwardedHeader.h"
#include "service/http/LaterAnswer.h"
#include "service/http/Pages.h"
#include "service/http/RateLimiter.h"
#include "service/ops/HealthCheck.h"
#include "service/store/LinkCatalog.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"
#include "service/store/VisitCounter.h"

#include <algorithm>

namespace snipwise::service {

namespace {

// Limit handed to the health checker on each /healthz request: 1000 ms.
constexpr auto HealthLimit = std::chrono::milliseconds(1000);

// Bumps one Metrics counter chosen by member pointer, e.g. &Metrics::refusedInvalid, and does
// nothing when the service runs without metrics (null). Relaxed order only keeps the count itself
// consistent and orders no other memory by it.
void count(Metrics *metrics, std::atomic<std::uint64_t> Metrics::*counter)
{
    if (metrics) (metrics->*counter).fetch_add(1, std::memory_order_relaxed);
}

// Answer with the given status, a single Content-Type header and the text as its body, used by the
// banner, the probe and the metrics.
ServiceAnswer textAnswer(int status, std::string text, std::string_view type)
{
    ServiceAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", std::string(type));
    answer.body = std::move(text);
    return answer;
}

// A 400 page that shows the reason to the client, used both for a malformed query and for a
// refused creation.
ServiceAnswer refusal(std::string_view reason)
{
    return PageAnswer(400, RefusalPage(reason));
}

// A storage failure is the service's, not the client's: 503, and a log line
// (service rule 10 in docs/topics/service-rules.md).
template <typename Make> ServiceAnswer guardedCall(const Make &make)
{
    try {
        // EStorageBusy is caught before the general Exception, so a busy store gets BusyAnswer
        // rather than the generic 503 page below. In both cases the error's message goes only to
        // problem, for WithProblemLog, and never into the body the client sees.
        return make();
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
}

// The try in guardedCall covers only the synchronous call. A LaterAnswer's maker runs after this
// lambda returns, so it is wrapped as well, and an exception it throws when finally made gets the
// same 503 handling.
Handler guarded(Handler inner)
{
    return [inner = std::move(inner)](const ServiceRequest &request) {
        ServiceAnswer answer = guardedCall([&] { return inner(request); });
        // A later answer's failure is guarded where it is made.
        if (answer.later)
            answer.later->wrap([](const LaterAnswer::Make &make) { return guardedCall(make); });
        return answer;
    };
}

// Handlers for the service's own routes, all sharing one ServiceParts by reference, so the parts
// must outlive this object and every route built from it. The redirect's Cache-Control value is
// built once, and each redirect copies the ready string.
class Routes final
{
public:
    // With redirectMaxAge 300 this gives "private, max-age=300".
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
        // A broken %-escape sets malformed and is refused here, before any creation, and counted
        // as refusedInvalid.
        std::string longUrl = QueryValue(request.query(), "url", &malformed).value_or("");
        if (malformed) {
            count(m.metrics, &Metrics::refusedInvalid);
            return refusal("The URL's percent-encoding is broken.");
        }
        // Without later answers the creation is awaited on this thread and its outcome becomes the
        // page at once.
        if (!RequestScope::laterAllowed())
            return shortened(CreateLink(m, request, longUrl, {}), longUrl);
        // A new link's page once its commit ends, with no thread held
        // meanwhile (service rule 1 in docs/topics/service-rules.md).
        auto later = std::make_shared<LaterAnswer>();
        // The callback captures this, so the Routes object must live until the commit ends; each
        // route lambda holds it by shared_ptr. longUrl is captured by value, not by reference to
        // this frame. made() runs only when the settled maker is called, so its exceptions reach
        // the handling that guarded installs around it.
        CreateLinkThen(m, request, longUrl, [this, later, longUrl](std::function<Creation()> made) {
            later->settle(
                [this, made = std::move(made), longUrl] { return shortened(made(), longUrl); });
        });
        // If the callback already ran before CreateLinkThen returned, the maker is called now and
        // an ordinary answer goes back. Otherwise the empty answer carries only the pending
        // LaterAnswer.
        if (const auto made = later->settledMaker()) return made();
        ServiceAnswer answer;
        answer.later = std::move(later);
        return answer;
    }

    // Maps a creation's outcome to a page. Refused, Blocked and Disabled all give 400 with the
    // creation's own reason, and Limited gives 429. Every other outcome is taken as success and
    // shows the short URL beside the long one.
    ServiceAnswer shortened(const Creation &made, const std::string &longUrl) const
    {
        switch (made.outcome) {
        case Creation::Outcome::Refused:
        case Creation::Outcome::Blocked:
        case Creation::Outcome::Disabled:
            return refusal(made.reason);
        case Creation::Outcome::Limited: {
            ServiceAnswer answer
                = PageAnswer(429, ErrorPage("Too many new short URLs", made.reason));
            // retryAfter is in seconds, so 30 gives "Retry-After: 30".
            answer.setHeader("Retry-After", std::to_string(made.retryAfter));
            return answer;
        }
        default:
            return PageAnswer(200, ShortUrlPage(ShortUrlOf(made.code, m.config), longUrl));
        }
    }

    // Path "/abc" looks up code "abc", since substr(1) drops the leading slash. The checks run in
    // order: unknown code 404, disabled by the operator 410, long URL now blocklisted 410, then
    // outside validity or cap reached 404. Only after all of them is a GET recorded and the
    // redirect built.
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
        // Seconds since the Unix epoch, shared by the validity test and the visit records so both
        // see the same instant.
        const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        // Out of its validity or past its cap, a link answers as an unknown
        // code does (links with a cap are never cached, so this reads the
        // counts on a database thread).
        if (!IsWithinValidity(*link, now)
            || (link->maxVisits > 0 && m.api && VisitsOf(m, link->code).total >= link->maxVisits))
            return PageAnswer(404, ErrorPage("Unknown short link", "No link has this code."));
        // HEAD requests record nothing, and neither does a GET when there is no counter and no
        // log. The bot flag taken from the User-Agent goes to both sinks.
        if (request.method == "GET" && (m.visits || m.visitLog)) {
            const bool bot = IsBotAgent(request.header("User-Agent"));
            if (m.visits) m.visits->count(link->code, bot, now);
            if (m.visitLog) m.visitLog->record(link->code, request, bot, now);
        }
        ServiceAnswer answer;
        answer.status = m.config.redirectStatus;
        answer.headers.reserve(8); // and the standard headers after
        // A redirect rule's target gets the query as the link's own would.
        std::string ruled;
        if (m.redirectRules && m.redirectRules->pick(link->code, request, ruled)) {
            // The link is copied so the stored one keeps its own long URL. Only the copy's longUrl
            // is replaced by the rule's target.
            Link ruledLink = *link;
            ruledLink.longUrl = std::move(ruled);
            answer.headers.emplace_back(
                "Location", EscapeOutsideUri(RedirectTarget(ruledLink, request.query())));
        } else {
            answer.headers.emplace_back(
                "Location", EscapeOutsideUri(RedirectTarget(*link, request.query())));
        }
        // "private" lets a browser reuse the redirect for max-age seconds while shared caches must
        // not store it.
        answer.headers.emplace_back("Cache-Control", m_redirectCaching);
        return answer;
    }

    // Static because it needs no parts. The route stores &Routes::banner directly, without
    // guarded. Clients may cache it publicly for a day (86400 s).
    static ServiceAnswer banner(const ServiceRequest &)
    {
        ServiceAnswer answer = textAnswer(200, std::string(BannerGif()), "image/gif");
        answer.headers.emplace_back("Cache-Control", "public, max-age=86400");
        return answer;
    }

    // With no health checker configured, the probe always answers 200 "ok". A failure text has CR
    // and LF turned into spaces, so it stays one body line and one problem-log line. no-store
    // keeps a failed probe's answer out of caches.
    ServiceAnswer health(const ServiceRequest &) const
    {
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

    // Access is checked before the metrics' presence, so a client that is not allowed gets 403
    // even when metrics are off; only an allowed client can see the 404. The body is the
    // Prometheus text exposition format, as the content type declares.
    ServiceAnswer metrics(const ServiceRequest &request) const
    {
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
    // trusted proxy names, and refused when the proxy is not trusted or
    // names no client.
    bool mayReadMetrics(const ServiceRequest &request) const
    {
        // Only a peer listed in trustedProxies may speak for a client. Any other peer that sends
        // forwarding headers is refused outright. Then the client ClientOf finds must be named and
        // must be loopback or in metricsFrom.
        const bool trusted = AnyContains(m.config.trustedProxies, request.peer);
        if (!trusted && HasForwardingHeaders(request)) return false;
        const auto client = ClientOf(request, m.config.trustedProxies);
        return client && client->named
            && (client->address.isLoopback() || AnyContains(m.config.metricsFrom, client->address));
    }

    ServiceParts &m;
    const std::string m_redirectCaching;
};

} // namespace

// Lists every route name an answer can carry, plus the router's names for unmatched and unreadable
// requests. The API routes' names are listed whether or not ServiceRoutes adds those routes.
std::vector<std::string> AnswerNames()
{
    std::vector<std::string> names { "shorten", "redirect", "banner", "healthz", "metrics",
        Router::Unmatched, Router::Unreadable };
    for (const auto &api : { ShlinkRouteNames(), ShlinkInstanceRouteNames(),
             ShlinkVisitRouteNames(), RedirectRuleRouteNames(), YourlsRouteNames() })
        names.insert(names.end(), api.begin(), api.end());
    return names;
}

// One Routes object is shared by the route lambdas through shared_ptr, so it lives as long as any
// copy of the router. The routes are added in a fixed order: the literal paths, then the API
// routes, then "/" and finally "/{code}".
Router ServiceRoutes(ServiceParts &parts)
{
    auto routes = std::make_shared<Routes>(parts);
    const std::vector<std::string> read { "GET", "HEAD" };
    Router router(IsLinkCode);
    // Literal paths before "/{code}": "healthz" and "metrics" have a code's form.
    // The probe may wait up to its limit: on a database thread, never on an
    // I/O thread (service rule 1).
    router.add({ "healthz", read, "/healthz",
        guarded([routes](const ServiceRequest &request) { return routes->health(request); }),
        AlwaysNeedsDatabase });
    router.add({ "metrics", read, "/metrics",
        guarded([routes](const ServiceRequest &request) { return routes->metrics(request); }) });
    // The banner is neither guarded nor marked as needing the database.
    router.add({ "banner", read, "/banner.gif", &Routes::banner });
    // The API routes need both parts.api and parts.keys. Without either one, only the five routes
    // added here exist.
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
    // The third element decides whether a redirect needs the database. It does not when a cache
    // lookup exists and reports the code as cached. parts is captured by reference, so it must
    // outlive the router.
    router.add({ "redirect", read, "/{code}",
        guarded([routes](const ServiceRequest &request) { return routes->redirect(request); }),
        [&parts](const ServiceRequest &request) {
            return !parts.isCached || !parts.isCached(request.path().substr(1));
        } });
    return router;
}

// Appends Date and six fixed response headers after the inner handler has run, so they follow the
// route's own headers. A pending answer gets them through Then once it is made. add takes the
// answer by value and returns it.
Handler WithStandardHeaders(Handler inner)
{
    const auto add = [](ServiceAnswer answer) {
        auto &headers = answer.headers;
        headers.reserve(headers.size() + 6);
        headers.emplace_back("Date", HttpDate(std::chrono::system_clock::now()));
        headers.emplace_back("Content-Security-Policy", std::string(PagePolicy));
        // For browsers that know no frame-ancestors.
        headers.emplace_back("X-Frame-Options", "DENY");
        headers.emplace_back("X-Content-Type-Options", "nosniff");
        headers.emplace_back("Referrer-Policy", "no-referrer");
        headers.emplace_back("X-Robots-Tag", "noindex");
        return answer;
    };
    return [inner = std::move(inner), add](const ServiceRequest &request) {
        ServiceAnswer answer = inner(request);
        if (answer.later) return Then(std::move(answer), add);
        return add(std::move(answer));
    };
}

// The start time is captured in write, so a later answer's logged duration runs until it is made,
// not only until the handler returned. The method and path are copied into strings for that case,
// because the views point into a request the later lambda does not hold. An unreadable request is
// logged with "-" for both.
Handler WithAccessLog(Handler inner, std::function<void(const AccessRecord &)> log)
{
    return [inner = std::move(inner), log = std::move(log)](const ServiceRequest &request) {
        const auto started = std::chrono::steady_clock::now();
        ServiceAnswer answer = inner(request);
        // A load balancer's probes would fill the log; only their failures
        // count. A 100 Continue is no answer yet: the request's comes later.
        if (answer.status == ContinueStatus) return answer;
        const auto write
            = [started](const std::function<void(const AccessRecord &)> &log,
                  const ServiceAnswer &answer, std::string_view method, std::string_view path) {
                  // Only a healthz answer of 200 is dropped; a failing probe, e.g. 503, is still
                  // logged.
                  if (answer.route == "healthz" && answer.status == 200) return;
                  log({ method, path, answer.status,
                      std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started) });
              };
        const std::string_view method
            = request.unreadable.empty() ? std::string_view(request.method) : "-";
        const std::string_view path = request.unreadable.empty() ? request.path() : "-";
        if (answer.later)
            return Then(std::move(answer),
                [write, log, method = std::string(method), path = std::string(path)](
                    ServiceAnswer answer) {
                    write(log, answer, method, path);
                    return answer;
                });
        write(log, answer, method, path);
        return answer;
    };
}

// Counts each answer with its route, status and elapsed time. A 100 Continue is skipped, and a
// later answer is counted only when made, so its time includes the wait. metrics is held by
// reference and must outlive the handler.
Handler WithMetrics(Handler inner, Metrics &metrics)
{
    return [inner = std::move(inner), &metrics](const ServiceRequest &request) {
        const auto started = std::chrono::steady_clock::now();
        const auto counted = [&metrics, started](ServiceAnswer answer) {
            metrics.countRequest(
                answer.route, answer.status, std::chrono::steady_clock::now() - started);
            return answer;
        };
        ServiceAnswer answer = inner(request);
        if (answer.status == ContinueStatus) return answer;
        if (answer.later) return Then(std::move(answer), counted);
        return counted(std::move(answer));
    };
}

// Then is used for every answer, pending or not. An answer whose problem is non-empty is reported
// to say, once per answer.
Handler WithProblemLog(Handler inner, std::function<void(const std::string &)> say)
{
    return [inner = std::move(inner), say = std::move(say)](const ServiceRequest &request) {
        return Then(inner(request), [say](ServiceAnswer answer) {
            if (!answer.problem.empty()) say(answer.problem);
            return answer;
        });
    };
}

// The loop applies the layers from last to first, each wrapping the handler built so far.
// layers[0] (the standard headers) thus ends up outermost and the CORS layer sits right around the
// router. With metrics and the visit log present, the order is headers, access log, metrics,
// unnamed-client notice, problem log, orphan visits, CORS. parts, metrics and visitLog are
// captured by reference and must outlive the returned handler.
Handler ServiceHandler(const ServiceParts &parts, std::shared_ptr<const Router> router,
    std::function<void(const AccessRecord &)> log,
    std::function<void(const std::string &)> sayProblem)
{
    using Layer = std::function<Handler(Handler)>;
    // Outermost first, as a request meets them: the headers go on every
    // answer, also one the log or the metrics saw.
    std::vector<Layer> layers;
    layers.emplace_back(WithStandardHeaders);
    layers.emplace_back([log](Handler inner) { return WithAccessLog(std::move(inner), log); });
    if (parts.metrics)
        layers.emplace_back([&metrics = *parts.metrics](
                                Handler inner) { return WithMetrics(std::move(inner), metrics); });
    layers.emplace_back([&parts, sayProblem](Handler inner) {
        return WithUnnamedClientNotice(std::move(inner), parts.config.trustedProxies, sayProblem);
    });
    layers.emplace_back(
        [sayProblem](Handler inner) { return WithProblemLog(std::move(inner), sayProblem); });
    if (parts.visitLog)
        layers.emplace_back([&visitLog = *parts.visitLog](Handler inner) {
            return WithOrphanVisits(std::move(inner), visitLog);
        });
    // Innermost, as the preflights answer from the route table itself.
    layers.emplace_back(
        [router](Handler inner) { return WithShlinkCors(std::move(inner), router); });

    // The router's shared_ptr is copied into the innermost handler, which keeps the router alive
    // as long as the handler.
    Handler handler = [router](const ServiceRequest &request) { return (*router)(request); };
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer)
        handler = (*layer)(std::move(handler));
    return handler;
}

} // namespace snipwise::service
