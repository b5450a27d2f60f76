#pragma once

#include "service/http/HttpMessage.h"
#include "service/http/IpAddress.h"
#include "service/ops/Metrics.h"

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
    // Peers whose Forwarded, X-Forwarded-For or X-Real-IP names the client
    // (ForwardedHeader.h).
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
    // Drops a link edited or removed here from memory at once.
    std::function<void(std::string_view code)> forgetCached;
    // The Shlink and YOURLS APIs, served when both are set.
    ApiStore *api = nullptr;
    ApiKeys *keys = nullptr;
    VisitCounter *visits = nullptr; // counts each redirect into `api`
    VisitLog *visitLog = nullptr; // keeps each redirect as a visit; null: counts only
    RedirectRules *redirectRules = nullptr; // where a visit goes by its device, language, query
};

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

// The short URL of a code on this service.
std::string ShortUrlOf(std::string_view code, const ServiceConfig &config);

// Paths of the service's own that have the form of a short code, and
// YOURLS's "admin", so are never handed out as one.
bool IsReservedCode(std::string_view code);

} // namespace snipwise::service
