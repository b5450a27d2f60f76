/*
 * Serves Shlink's REST routes for short URLs and health over the service's link store, API store
 * and keys. Each route calls one method of a single shared Shlink object that holds the
 * ServiceParts. Every route is wrapped in withErrors, which turns a storage failure into a 503
 * problem. The short-URL routes also pass through withKey, so a request without a valid key never
 * reaches its method. Creation first checks the JSON body, then hands it to CreateLink and maps
 * each outcome to an answer. Reads, lists and creations all describe a link through shortUrlJson,
 * which adds its visit counts and whether it has redirect rules.
 */
#include "service/ShlinkApi.h"

#include "core/AsciiText.h"
#include "core/Exception.h"
#include "service/ApiCreation.h"
#include "service/ApiKeys.h"
#include "service/ApiStore.h"
#include "service/HealthCheck.h"
#include "service/Json.h"
#include "service/LinkStore.h"
#include "service/LongUrl.h"
#include "service/Pages.h"
#include "service/RedirectRules.h"
#include "service/ServiceErrors.h"
#include "service/ServiceRules.h"
#include "service/ShlinkAnswers.h"
#include "service/ShortCode.h"
#include "service/VisitCounter.h"

#include <memory>

namespace snipwise::service {

namespace {

// The largest itemsPerPage that list accepts.
constexpr size_t MaxItemsPerPage = 100;
// What /rest/health says it is: the Shlink release whose API this speaks.
constexpr std::string_view ShlinkVersion = "4.0.0";
// Stored as the disable reason on each link removed through DELETE.
constexpr std::string_view DeletedReason = "Deleted through the Shlink API.";

using shlink::invalidData;
using shlink::jsonAnswer;
using shlink::problem;

// Shlink's short-url-not-found problem for `code`.
ServiceAnswer notFound(std::string_view code)
{
    return shlink::shortUrlNotFound(code);
}

// The {code} segment of /rest/vN/short-urls/{code}[/visits].
std::string codeOf(const ServiceRequest &request)
{
    // The prefix length is that of "/rest/v3/short-urls/". It is the same for v1 and v2, because
    // each version is one digit, so one removal serves all three route sets.
    std::string_view path = request.path();
    // For "/rest/v2/short-urls/abc/visits" this leaves "abc/visits", and the substr below cuts it
    // at the slash to "abc".
    path.remove_prefix(std::string_view("/rest/v3/short-urls/").size());
    return std::string(path.substr(0, path.find('/')));
}

// Holds the route methods that need the service parts. It is shared by every handler made in
// AddShlinkRoutes.
class Shlink final
{
public:
    // Keeps a reference, so `parts` must outlive every route made from this object.
    explicit Shlink(ServiceParts &parts)
        : m(parts)
    { }

    // Every route but health wants a key.
    Handler withKey(Handler inner) const { return shlink::withKey(std::move(inner), *m.keys); }

    // Checks the body in order: its size, Content-Type, JSON shape, longUrl, customSlug,
    // findIfExists, then the refused options. The first failure is the answer.
    ServiceAnswer create(const ServiceRequest &request) const
    {
        // A non-empty `unreadable` marks a body too large to read, reported against
        // MaxApiBodyBytes.
        if (!request.unreadable.empty())
            return problem(413, "invalid-data", "Invalid data",
                "The request body is larger than " + std::to_string(MaxApiBodyBytes / 1024)
                    + " KiB.");
        std::string_view type = request.header("Content-Type");
        // Media-type parameters are dropped, so "application/json; charset=utf-8" becomes
        // "application/json", and any spaces before the ';' are trimmed next.
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ')
            type.remove_suffix(1);
        if (!EqualsNoCase(type, "application/json"))
            return invalidData(
                "The body must be JSON, sent with Content-Type: application/json.", {});
        std::string error;
        const auto body = ParseJson(request.body, &error);
        if (!body || !body->object())
            return invalidData(
                body ? "The body must be a JSON object." : "The body is no valid JSON: " + error,
                {});
        const JsonValue *longUrl = body->member("longUrl");
        if (!longUrl || !longUrl->string() || longUrl->string()->empty())
            return invalidData("longUrl must be a URL, as a string.", { "longUrl" });
        std::string slug;
        // A null customSlug counts as absent, which leaves `slug` empty.
        if (const JsonValue *custom = body->member("customSlug"); custom && !custom->isNull()) {
            if (!custom->string())
                return invalidData("customSlug must be a string.", { "customSlug" });
            slug = *custom->string();
            // Spaces become dashes before the check, so "my link" is tested and stored as
            // "my-link".
            std::replace(slug.begin(), slug.end(), ' ', '-');
            if (!IsCustomSlug(slug))
                return invalidData("customSlug must be " + std::to_string(MinSlugLength) + " to "
                        + std::to_string(MaxSlugLength) + " characters of 0-9A-Za-z_-.",
                    { "customSlug" });
        }
        // findIfExists is only checked for its type here. Its value is not passed on to
        // CreateLink.
        if (const JsonValue *find = body->member("findIfExists");
            find && !find->isNull() && !find->boolean())
            return invalidData("findIfExists must be true or false.", { "findIfExists" });
        // Refused rather than ignored: the link would not behave as asked.
        for (const char *unsupported :
            { "validSince", "validUntil", "maxVisits", "pathPrefix", "domain" }) {
            const JsonValue *value = body->member(unsupported);
            if (value && !value->isNull())
                return invalidData(std::string(unsupported) + " is not supported by this service.",
                    { unsupported });
        }
        // An empty array is accepted as no tags. Any other non-null value is refused.
        if (const JsonValue *tags = body->member("tags"); tags && !tags->isNull()
            && !(std::holds_alternative<JsonValue::Array>(tags->value)
                && std::get<JsonValue::Array>(tags->value).empty()))
            return invalidData("tags are not supported by this service.", { "tags" });

        // The slug is empty when none was given.
        const Creation made = CreateLink(m, request, *longUrl->string(), slug);
        using Outcome = Creation::Outcome;
        switch (made.outcome) {
        case Outcome::Created:
        case Outcome::Existing:
            // The link is read back so the answer shows its stored state. If it is not found, the
            // switch falls through to the throw below.
            if (const auto link = m.store.find(made.code))
                return jsonAnswer(200, shortUrlJson(*link));
            break;
        case Outcome::Disabled:
            return invalidData("This long URL's short link was disabled by the service's "
                               "operator; it is not shortened again.",
                { "longUrl" });
        case Outcome::Refused:
            return invalidData(made.reason, { "longUrl" });
        case Outcome::Blocked:
            return invalidData("The address is not accepted by this service.", { "longUrl" });
        case Outcome::Limited: {
            ServiceAnswer answer = problem(429, "too-many-requests", "Too many new short URLs",
                "This service refused to make more short URLs for your address for now. Try "
                "again in "
                    + std::to_string(made.retryAfter) + " seconds.");
            // Retry-After repeats the seconds already given in the detail text.
            answer.setHeader("Retry-After", std::to_string(made.retryAfter));
            return answer;
        }
        case Outcome::CodeTaken:
            // Only this outcome uses Shlink's non-unique-slug type. Its extras repeat the slug and
            // a null domain.
            return problem(400, "non-unique-slug", "Invalid custom slug",
                "Provided slug \"" + slug + "\" is already in use.",
                std::move(JsonObject().text("customSlug", slug).null("domain")));
        case Outcome::UrlHasCode:
            return invalidData("This long URL has the short code \"" + made.code
                    + "\" already; each long URL has one short code here.",
                { "customSlug" });
        }
        // Reached only when a Created or Existing link cannot be found again.
        throw EStorageError("A link just made cannot be read back");
    }

    ServiceAnswer list(const ServiceRequest &request) const
    {
        // Reads a positive query number. It returns `fallback` when the parameter is absent or
        // empty, and nothing when it is not all digits or is outside 1..most.
        const auto number
            = [&](std::string_view name, size_t fallback, size_t most) -> std::optional<size_t> {
            const auto text = QueryValue(request.query(), name);
            if (!text || text->empty()) return fallback;
            // At most seven digits keeps stoul within range and well below any overflow.
            if (text->size() > 7 || !std::all_of(text->begin(), text->end(), IsAsciiDigit))
                return std::nullopt;
            const size_t value = std::stoul(*text);
            if (value < 1 || value > most) return std::nullopt;
            return value;
        };
        const auto page = number("page", 1, 1000000);
        if (!page) return invalidData("page must be a number from 1.", { "page" });
        const auto perPage = number("itemsPerPage", 10, MaxItemsPerPage);
        if (!perPage)
            return invalidData(
                "itemsPerPage must be a number from 1 to " + std::to_string(MaxItemsPerPage) + ".",
                { "itemsPerPage" });
        // The total and the page are read by two separate calls.
        const std::int64_t total = m.api->enabledCount();
        // The offset is zero-based. Page 3 with 10 per page skips 20 links.
        const std::vector<Link> links = m.api->newestEnabled((*page - 1) * *perPage, *perPage);
        std::string data = "[";
        for (const Link &link : links)
            data += (data.size() > 1 ? "," : "") + shortUrlJson(link);
        data += "]";
        JsonObject pagination;
        // pagesCount is rounded up: 25 links at 10 per page give (25 + 9) / 10 = 3 pages, and 0
        // links give 0 pages.
        pagination.number("currentPage", std::int64_t(*page))
            .number("pagesCount", (total + std::int64_t(*perPage) - 1) / std::int64_t(*perPage))
            .number("itemsPerPage", std::int64_t(*perPage))
            .number("itemsInCurrentPage", std::int64_t(links.size()))
            .number("totalItems", total);
        return jsonAnswer(200,
            JsonObject()
                .raw("shortUrls",
                    JsonObject().raw("data", data).raw("pagination", pagination.str()).str())
                .str());
    }

    // A disabled link answers as not found, the same as an unknown code.
    ServiceAnswer read(const ServiceRequest &request) const
    {
        const std::string code = codeOf(request);
        const auto link = m.store.find(code);
        if (!link || link->disabled) return notFound(code);
        return jsonAnswer(200, shortUrlJson(*link));
    }

    // Disables the link: its code is never handed out again.
    ServiceAnswer remove(const ServiceRequest &request) const
    {
        const std::string code = codeOf(request);
        // Any result other than Done, such as an unknown code, answers 404.
        if (m.store.setDisabled(code, true, DeletedReason) != LinkStore::Change::Done)
            return notFound(code);
        ServiceAnswer answer;
        // 204 with no body, as Shlink answers a deletion.
        answer.status = 204;
        return answer;
    }

    // Served without a key. The check is given up to one second.
    ServiceAnswer health(const ServiceRequest &) const
    {
        // No health part means passing. A true result from check counts as failing.
        const bool failing = m.health && m.health->check(std::chrono::milliseconds(1000));
        return jsonAnswer(failing ? 503 : 200,
            JsonObject()
                .text("status", failing ? "fail" : "pass")
                .text("version", ShlinkVersion)
                .raw("links",
                    JsonObject()
                        .text("about", "https://shlink.io")
                        .text("project", "https://github.com/shlinkio/shlink")
                        .str())
                .str(),
            "application/health+json");
    }

private:
    // nonBots is derived: 12 visits with 3 bots give nonBots 9.
    static std::string summaryJson(const VisitCounts &counts)
    {
        return JsonObject()
            .number("total", counts.total)
            .number("nonBots", counts.total - counts.bots)
            .number("bots", counts.bots)
            .str();
    }

    // Tags, the meta limits, domain and title are fixed values, because creation refuses to set
    // them. forwardQuery is always true and crawlable always false.
    std::string shortUrlJson(const Link &link) const
    {
        return JsonObject()
            .text("shortCode", link.code)
            .text("shortUrl", ShortUrlOf(link.code, m.config))
            .text("longUrl", link.longUrl)
            .text("dateCreated", IsoTime(link.createdAt))
            .raw("visitsSummary", summaryJson(VisitsOf(m, link.code)))
            .raw("tags", "[]")
            .raw("meta", JsonObject().null("validSince").null("validUntil").null("maxVisits").str())
            .null("domain")
            .null("title")
            .boolean("crawlable", false)
            .boolean("forwardQuery", true)
            .boolean("hasRedirectRules", m.redirectRules && m.redirectRules->has(link.code))
            .str();
    }

    // Shared with the rest of the service, not owned here.
    ServiceParts &m;
};

// Storage failures as problems, and the request id echoed. CORS and the
// preflights come from WithShlinkCors around the whole table.
Handler withCors(Handler inner)
{
    // Only the error wrapping is added here.
    return shlink::withErrors(std::move(inner));
}

} // namespace

// The route names used by this file's routes, plus "shlink-preflight".
std::vector<std::string> ShlinkRouteNames()
{
    return { "shlink-create", "shlink-list", "shlink-read", "shlink-delete", "shlink-health",
        "shlink-preflight" };
}

// Adds the unversioned health route, then health and short-url routes for each of v1 to v3.
void AddShlinkRoutes(Router &router, ServiceParts &parts)
{
    // Shared so that every handler copy keeps the one Shlink object alive.
    auto api = std::make_shared<Shlink>(parts);
    // Turns a member function pointer into a Handler that calls it on the shared object.
    const auto call = [api](ServiceAnswer (Shlink::*method)(const ServiceRequest &) const) {
        return [api, method](const ServiceRequest &request) { return (*api.*method)(request); };
    };
    const std::vector<std::string> read { "GET", "HEAD" };
    router.add({ "shlink-health", read, "/rest/health", withCors(call(&Shlink::health)) });
    // Health is added under each version, so all of its routes share the "shlink-health" name.
    for (const std::string version : { "1", "2", "3" }) {
        router.add({ "shlink-health", read, "/rest/v" + version + "/health",
            withCors(call(&Shlink::health)) });
        const std::string base = "/rest/v" + version + "/short-urls";
        // Every request with a key reads the keys, so it waits on the database.
        router.add({ "shlink-create", { "POST" }, base,
            withCors(api->withKey(call(&Shlink::create))), AlwaysNeedsDatabase, true });
        router.add({ "shlink-list", read, base, withCors(api->withKey(call(&Shlink::list))),
            AlwaysNeedsDatabase });
        router.add({ "shlink-read", read, base + "/{code}",
            withCors(api->withKey(call(&Shlink::read))), AlwaysNeedsDatabase });
        router.add({ "shlink-delete", { "DELETE" }, base + "/{code}",
            withCors(api->withKey(call(&Shlink::remove))), AlwaysNeedsDatabase });
    }
}

} // namespace snipwise::service
