#pragma once

#include "service/AccessLog.h"
#include "service/HttpMessage.h"
#include "service/IpAddress.h"
#include "service/Metrics.h"
#include "service/Router.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

class ApiKeys;
class ApiStore;
class HealthCheck;
class LinkStore;
class RateLimiter;
class RedirectRules;
class SharedBlocklist;
class VisitCounter;
class VisitLog;

// What the service is: its public host (short URLs are http://<host>/<code>),
// where new codes come from and how it redirects.
struct ServiceConfig
{
    std::string publicHost;
    std::function<std::string()> newCode;
    int redirectStatus = 301;
    unsigned redirectMaxAge = 3600; // seconds a client may keep a redirect
    // Peers whose X-Forwarded-For names the client.
    std::vector<AddressRange> trustedProxies;
    // Peers besides loopback that may read the metrics.
    std::vector<AddressRange> metricsFrom;
};

// What the routes work with; a part left null is not used (no blocklist, no
// limit, no metrics, no health probe).
struct ServiceParts
{
    ServiceParts(LinkStore &store, const ServiceConfig &config)
        : store(store)
        , config(config)
    { }

    LinkStore &store;
    const ServiceConfig &config;
    const SharedBlocklist *blocklist = nullptr;
    RateLimiter *limiter = nullptr;
    Metrics *metrics = nullptr;
    Metrics::Sources metricSources;
    HealthCheck *health = nullptr;
    // Whether a code's link is in memory, so its redirect needs no database.
    std::function<bool(std::string_view code)> isCached;
    // The Shlink and YOURLS APIs, served when both are set.
    ApiStore *api = nullptr;
    ApiKeys *keys = nullptr;
    VisitCounter *visits = nullptr; // counts each redirect into `api`
    VisitLog *visitLog = nullptr; // keeps each redirect as a visit; null: counts only
    RedirectRules *redirectRules = nullptr; // where a visit goes by its device, language, query
};

// The route table: "/" shortens (on the public host and www.), "/{code}"
// redirects, "/banner.gif", "/healthz" and "/metrics", and the APIs' routes
// (ShlinkApi.h, YourlsApi.h). Each route turns a storage failure into 503, one
// that timed out with Retry-After. Shortening and redirects not in memory need
// the database (Route::needsDatabase).
Router ServiceRoutes(ServiceParts &parts);

// Names of the routes and of the answers from no route, as the metrics count
// them.
std::vector<std::string> AnswerNames();

// Cross-cutting rules, each wrapped around a handler:
// Date and the security headers on every answer.
Handler WithStandardHeaders(Handler inner);
// One access log line per answer; a health probe's only when it fails.
Handler WithAccessLog(Handler inner, std::function<void(const AccessRecord &)> log);
// Counts every answer by route and status, and its time.
Handler WithMetrics(Handler inner, Metrics &metrics);

// Where a request comes from: the peer, or the last address of
// X-Forwarded-For when the peer is one of `trustedProxies`. Nothing, and
// `error` says why, when a trusted proxy sent a header that is no list of
// addresses.
std::optional<IpAddress> ClientAddress(const ServiceRequest &request,
    const std::vector<AddressRange> &trustedProxies, std::string *error = nullptr);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

// The short URL of a code on this service.
std::string ShortUrlOf(std::string_view code, const ServiceConfig &config);

// Paths of the service's own that have the form of a short code, so are
// never handed out as one.
bool IsReservedCode(std::string_view code);

} // namespace snipwise::service
