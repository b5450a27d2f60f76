/*
 * Decides what becomes of an API request for a short link, and holds small helpers the APIs share.
 * checkCreation runs the checks in a fixed order: URL refusal, blocklist, reserved custom code,
 * existing link, then rate limit. CreateLink and CreateLinkThen store a link only when those
 * checks decide nothing. `outcome` keeps the refusal wording the same across APIs. When
 * `parts.metrics` is set, each refusal, creation, rate limit and failed key adds to its counter.
 */
#include "service/api/ApiCreation.h"

#include "core/UtcTime.h"
#include "service/ServiceContext.h"
#include "service/api/Blocklist.h"
#include "service/api/LongUrl.h"
#include "service/http/ForwardedHeader.h"
#include "service/http/RateLimiter.h"
#include "service/store/ApiStore.h"
#include "service/store/LinkStore.h"
#include "service/store/VisitCounter.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>

namespace snipwise::service {

namespace {

// A null `metrics` makes counting a no-op. The member pointer picks the counter, and relaxed order
// is enough because the counters are only tallies.
void count(Metrics *metrics, std::atomic<std::uint64_t> Metrics::*counter)
{
    if (metrics) (metrics->*counter).fetch_add(1, std::memory_order_relaxed);
}

// Each outcome that makes no link says why in the same words in every API.
Creation outcome(Creation::Outcome what, std::string code = {})
{
    // Only Blocked and Disabled get a fixed reason here. Refused and Limited callers write their
    // own reason afterwards.
    Creation creation;
    creation.outcome = what;
    creation.code = std::move(code);
    if (what == Creation::Outcome::Blocked)
        creation.reason = "The address is not accepted by this service.";
    else if (what == Creation::Outcome::Disabled)
        creation.reason = "This URL's short link was disabled by the service's operator; it is "
                          "not shortened again.";
    return creation;
}

// The link longUrl has already, as a creation; nothing when it has none.
std::optional<Creation> knownLink(
    ServiceParts &parts, std::string_view longUrl, std::string_view customCode)
{
    using Outcome = Creation::Outcome;
    // A disabled link wins even when the custom code matches. Otherwise, a URL stored as "abc"
    // answers Existing for custom code "" or "abc", and UrlHasCode carrying "abc" for custom code
    // "xyz".
    const auto link = parts.store.findByUrl(longUrl);
    if (!link) return std::nullopt;
    if (link->disabled) {
        count(parts.metrics, &Metrics::refusedDisabled);
        return outcome(Outcome::Disabled, link->code);
    }
    if (customCode.empty() || customCode == link->code)
        return outcome(Outcome::Existing, link->code);
    return outcome(Outcome::UrlHasCode, link->code);
}

// What the checks before storing decide; nothing when the link may be made.
std::optional<Creation> checkCreation(ServiceParts &parts, const ServiceRequest &request,
    std::string_view longUrl, std::string_view customCode)
{
    using Outcome = Creation::Outcome;
    // The cheap checks that need no store come first. A reserved custom code is refused before any
    // lookup, and the existing-link lookup comes before the limiter, so asking again for a known
    // URL costs no token.
    if (const auto why = RefusalOf(longUrl, parts.config.publicHost)) {
        count(parts.metrics, &Metrics::refusedInvalid);
        Creation refused = outcome(Outcome::Refused);
        refused.reason = *why;
        return refused;
    }
    if (parts.blocklist && parts.blocklist->get()->blocksUrl(longUrl)) {
        count(parts.metrics, &Metrics::refusedBlocked);
        return outcome(Outcome::Blocked);
    }
    if (!customCode.empty() && IsReservedCode(customCode)) return outcome(Outcome::CodeTaken);
    // A URL that has its link already is no creation, so never limited.
    if (auto existing = knownLink(parts, longUrl, customCode)) return existing;
    if (parts.limiter && parts.limiter->enabled()) {
        std::string error;
        const auto client = ClientOf(request, parts.config.trustedProxies, &error);
        // A client the forwarding rules cannot settle is refused with ClientOf's own error text
        // rather than charged.
        if (!client) {
            Creation refused = outcome(Outcome::Refused);
            refused.reason = error;
            return refused;
        }
        // `take` returns a wait only when the client's bucket is empty. Its count becomes
        // `retryAfter`, which the message reports in seconds.
        if (const auto wait
            = parts.limiter->take(client->address, RateLimiter::Clock::now(), !client->named)) {
            count(parts.metrics, &Metrics::rateLimited);
            Creation limited = outcome(Outcome::Limited);
            limited.retryAfter = wait->count();
            limited.reason = "This service refused to make more short URLs for your address for "
                             "now. Try again in "
                + std::to_string(limited.retryAfter) + " seconds.";
            return limited;
        }
    }
    return std::nullopt;
}

std::function<std::string()> codeMaker(ServiceParts &parts)
{
    // Draws codes until one is not reserved. The lambda holds `parts` by reference, so `parts`
    // must outlive every call, including calls the store makes after CreateLinkThen has returned.
    return [&parts] {
        std::string code = parts.config.newCode();
        while (IsReservedCode(code))
            code = parts.config.newCode();
        return code;
    };
}

Creation creationOf(ServiceParts &parts, const Shortened &shortened)
{
    using Outcome = Creation::Outcome;
    // Maps the store's answer: a disabled link is Disabled, a link that already existed is
    // Existing, and only a new link counts as created.
    if (shortened.disabled) {
        count(parts.metrics, &Metrics::refusedDisabled);
        return outcome(Outcome::Disabled, shortened.code);
    }
    if (!shortened.created) return outcome(Outcome::Existing, shortened.code);
    count(parts.metrics, &Metrics::linksCreated);
    return outcome(Outcome::Created, shortened.code);
}

} // namespace

Creation CreateLink(ServiceParts &parts, const ServiceRequest &request, std::string_view longUrl,
    std::string_view customCode)
{
    using Outcome = Creation::Outcome;
    if (auto decided = checkCreation(parts, request, longUrl, customCode)) return *decided;
    // Without a custom code, the store picks the code and settles a URL that is already present.
    if (customCode.empty())
        return creationOf(parts, parts.store.shorten(longUrl, codeMaker(parts)));
    switch (parts.api->createWithCode(customCode, longUrl)) {
    case ApiStore::Made::Created:
        count(parts.metrics, &Metrics::linksCreated);
        return outcome(Outcome::Created, std::string(customCode));
    case ApiStore::Made::CodeTaken:
        return outcome(Outcome::CodeTaken);
    // UrlTaken means another row already holds this long URL.
    case ApiStore::Made::UrlTaken:
        break;
    }
    // Another request stored this URL a moment ago.
    if (auto existing = knownLink(parts, longUrl, customCode)) return *existing;
    // If the re-read finds no link for the URL, the answer falls back to CodeTaken.
    return outcome(Outcome::CodeTaken);
}

std::int64_t ChargeFailedKey(ServiceParts &parts, const ServiceRequest &request)
{
    // Every failed key is counted, even when rate limiting is off.
    count(parts.metrics, &Metrics::keyFailures);
    if (!parts.limiter || !parts.limiter->enabled()) return 0;
    // A proxy header that names no address charges the proxy's unnamed client.
    const auto client = ClientOf(request, parts.config.trustedProxies)
                            .value_or(RequestClient { request.peer, false, {} });
    // The returned wait is the caller's Retry-After; 0 lets the caller answer as usual.
    const auto wait = parts.limiter->take(client.address, RateLimiter::Clock::now(), !client.named);
    return wait ? wait->count() : 0;
}

void CreateLinkThen(ServiceParts &parts, const ServiceRequest &request, std::string_view longUrl,
    std::function<void(std::function<Creation()>)> then)
{
    std::optional<Creation> decided;
    // Checks run before anything is stored. A thrown exception is captured and rethrown from the
    // function handed to `then`, so in both shown branches `then` receives a function instead of
    // the exception escaping.
    try {
        decided = checkCreation(parts, request, longUrl, {});
    } catch (...) {
        return then(
            [error = std::current_exception()]() -> Creation { std::rethrow_exception(error); });
    }
    if (decided) return then([creation = *decided] { return creation; });
    // `parts` is captured by reference in the callback, so it must stay alive until the store
    // answers.
    parts.store.shortenThen(longUrl, codeMaker(parts),
        [&parts, then = std::move(then)](std::function<Shortened()> outcome) {
            then([&parts, outcome = std::move(outcome)] { return creationOf(parts, outcome()); });
        });
}

VisitCounts VisitsOf(ServiceParts &parts, std::string_view code)
{
    // An instance with its own visit counter asks it; otherwise only the store's totals are read.
    return parts.visits ? parts.visits->countsOf(code) : parts.api->visitsOf(code);
}

std::vector<DayVisits> VisitDaysOf(ServiceParts &parts, std::string_view code)
{
    return parts.visits ? parts.visits->daysOf(code) : parts.api->visitsByDay(code);
}

std::int64_t UnixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string IsoTime(std::int64_t unixSeconds)
{
    // Always writes the "+00:00" suffix, because the time text is UTC.
    return UtcTimeText(unixSeconds, "%Y-%m-%dT%H:%M:%S+00:00");
}

} // namespace snipwise::service
