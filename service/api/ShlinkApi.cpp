/*
 * Serves Shlink's REST API for short URLs and tags on top of this service's link store and
 * catalog, plus the health probe and robots.txt. AddShlinkRoutes builds one shared Shlink object
 * and registers its handler methods under /rest/v1, v2 and v3 alike. Every handler is wrapped by
 * withErrors, and every one but health and robots.txt is also wrapped by withKey. A handler
 * validates its input with the readers from ShlinkLinks, reads or changes links through
 * LinkCatalog (fields, tags, listing) and through the store in ServiceParts (single-link lookups),
 * and answers with JSON built by JsonObject. Creation goes through CreateLink and then writes the
 * extra fields in a second step, and it removes the link again if that step throws.
 */
#include "service/api/ShlinkApi.h"

#include "core/AsciiText.h"
#include "core/Exception.h"
#include "service/ServiceContext.h"
#include "service/ServiceErrors.h"
#include "service/api/ApiCreation.h"
#include "service/api/ApiKeys.h"
#include "service/api/Blocklist.h"
#include "service/api/Json.h"
#include "service/api/LongUrl.h"
#include "service/api/RedirectRules.h"
#include "service/api/ShlinkAnswers.h"
#include "service/api/ShlinkLinks.h"
#include "service/api/VisitLog.h"
#include "service/http/Pages.h"
#include "service/ops/HealthCheck.h"
#include "service/store/ApiStore.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"
#include "service/store/VisitCounter.h"

#include <memory>

namespace snipwise::service {

namespace {

// What /rest/health says it is: the Shlink release whose API this speaks.
constexpr std::string_view ShlinkVersion = "4.0.0";
// Tries of a fresh code of the length a creation asked for.
constexpr int CodeLengthAttempts = 8;

using shlink::invalidData;
using shlink::jsonAnswer;
using shlink::problem;

// Shared by read, edit and remove, so an unknown code and a disabled one get the same answer.
ServiceAnswer notFound(std::string_view code)
{
    return shlink::shortUrlNotFound(code);
}

// The {code} segment of /rest/vN/short-urls/{code}[/visits].
std::string codeOf(const ServiceRequest &request)
{
    // Only the length of the v3 prefix is removed. /rest/v1/ and /rest/v2/ are just as long, so
    // the cut lands after the prefix for every version. For /rest/v2/short-urls/abc/visits the
    // code is abc, because everything from the next slash on is dropped.
    std::string_view path = request.path();
    path.remove_prefix(std::string_view("/rest/v3/short-urls/").size());
    return std::string(path.substr(0, path.find('/')));
}

// Its handlers are all const, which is why the catalog is mutable. It keeps a reference to
// ServiceParts, so those parts must outlive every route handler that holds this object.
class Shlink final
{
public:
    // The catalog is built on the API store seen as SqlAccess. A reference dynamic_cast throws
    // std::bad_cast for any other kind of store, so construction fails before any route is added.
    explicit Shlink(ServiceParts &parts)
        : m(parts)
        , m_catalog(dynamic_cast<SqlAccess &>(*parts.api))
    { }

    // Every route but health wants a key.
    Handler withKey(Handler inner) const { return shlink::withKey(std::move(inner), m); }

    // Before the body: the key is checked around this, the type here.
    ServiceAnswer createHead(const ServiceRequest &request) const
    {
        // A wrong type ends the request here with 415. ContinueStatus lets the body be read, and
        // create then checks the same type again, answering 400 invalidData on a mismatch.
        if (!isJson(request))
            return problem(415, "invalid-data", "Unsupported media type",
                "The body must be JSON, sent with Content-Type: application/json.");
        ServiceAnswer go;
        go.status = ContinueStatus;
        return go;
    }

    // Compares only the media type. Parameters after the first ';' and trailing spaces are cut, so
    // both "application/json; charset=utf-8" and "Application/JSON " pass.
    static bool isJson(const ServiceRequest &request)
    {
        std::string_view type = request.header("Content-Type");
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ')
            type.remove_suffix(1);
        return EqualsNoCase(type, "application/json");
    }

    ServiceAnswer create(const ServiceRequest &request) const
    {
        // A non-empty unreadable is answered 413 before any parsing. The limit is reported in
        // whole KiB, rounded down by the integer division.
        if (!request.unreadable.empty())
            return problem(413, "invalid-data", "Invalid data",
                "The request body is larger than " + std::to_string(MaxApiBodyBytes / 1024)
                    + " KiB.");
        if (!isJson(request))
            return invalidData(
                "The body must be JSON, sent with Content-Type: application/json.", {});
        std::string error;
        // A parse failure fills error, and that text goes to the client; valid JSON that is not an
        // object gets its own message.
        const auto body = ParseJson(request.body, &error);
        if (!body || !body->object())
            return invalidData(
                body ? "The body must be a JSON object." : "The body is no valid JSON: " + error,
                {});
        // Only checked here for being a non-empty string; CreateLink receives it exactly as sent.
        const JsonValue *longUrl = body->member("longUrl");
        if (!longUrl || !longUrl->string() || longUrl->string()->empty())
            return invalidData("longUrl must be a URL, as a string.", { "longUrl" });
        // An empty slug means none was given. The same emptiness test below picks between a custom
        // slug and a generated code.
        std::string slug;
        if (const JsonValue *custom = body->member("customSlug"); custom && !custom->isNull()) {
            if (!custom->string())
                return invalidData("customSlug must be a string.", { "customSlug" });
            slug = *custom->string();
            // Spaces become dashes before validation, so "my link" is checked and stored as
            // "my-link".
            std::replace(slug.begin(), slug.end(), ' ', '-');
            if (!IsCustomSlug(slug))
                return invalidData("customSlug must be " + std::to_string(MinSlugLength) + " to "
                        + std::to_string(MaxSlugLength) + " characters of 0-9A-Za-z_-.",
                    { "customSlug" });
        }
        // Only the type of findIfExists is checked; its value is not passed on to CreateLink.
        if (const JsonValue *find = body->member("findIfExists");
            find && !find->isNull() && !find->boolean())
            return invalidData("findIfExists must be true or false.", { "findIfExists" });
        // Refused rather than ignored: the link would not behave as asked.
        for (const char *unsupported : { "pathPrefix", "domain" }) {
            const JsonValue *value = body->member(unsupported);
            if (value && !value->isNull())
                return invalidData(std::string(unsupported) + " is not supported by this service.",
                    { unsupported });
        }
        // With creation set, ReadLinkFields skips longUrl (already read above) and reads
        // shortCodeLength.
        LinkFieldsRead read = ReadLinkFields(*body, true);
        if (!read.error.empty()) return invalidData(read.error, { read.field });
        // Shlink forwards the query unless told not to.
        if (!read.fields.forwardQuery) read.fields.forwardQuery = true;
        // Evaluated on each try, so every retry at a requested length draws a fresh code. With
        // neither a slug nor a length it yields the empty slug.
        const auto chosen = [&] { return read.codeLength ? codeOfLength(*read.codeLength) : slug; };
        // An explicit customSlug wins over shortCodeLength.
        Creation made = CreateLink(m, request, *longUrl->string(), slug.empty() ? chosen() : slug);
        // Retries only generated codes of a requested length that collide. With CodeLengthAttempts
        // at 8, that is the first call plus up to seven more, after which CodeTaken reaches the
        // switch.
        for (int attempt = 1; slug.empty() && read.codeLength
             && made.outcome == Creation::Outcome::CodeTaken && attempt < CodeLengthAttempts;
             ++attempt)
            made = CreateLink(m, request, *longUrl->string(), chosen());
        using Outcome = Creation::Outcome;
        // Each outcome maps to a Shlink answer. Leaving the switch means a created or existing
        // link could not be read back.
        switch (made.outcome) {
        case Outcome::Created:
            try {
                // Title, tags, validity dates, visit cap and flags are stored in a second write
                // after CreateLink has made the link.
                m_catalog.edit(made.code, read.fields);
            } catch (const Exception &) {
                // A link without the bounds it was asked for would answer
                // where it should not: it goes (if it can) and the client
                // is told of the failure.
                try {
                    m_catalog.remove(made.code);
                } catch (const Exception &) { }
                // The storage exception goes on to withErrors, so the client never sees a 200 for
                // a half-made link.
                throw;
            }
            [[fallthrough]];
        // Both a new link and an existing one answer 200 with the link as stored, so the answer
        // shows the fields just written.
        case Outcome::Existing:
            if (const auto link = m.store.find(made.code))
                return jsonAnswer(200, shortUrlJson(*link, tagsOf(link->code)));
            break;
        case Outcome::Disabled:
        case Outcome::Refused:
        case Outcome::Blocked:
            return invalidData(made.reason, { "longUrl" });
        // Answered 429, with Retry-After set from the creation's retryAfter.
        case Outcome::Limited: {
            ServiceAnswer answer
                = problem(429, "too-many-requests", "Too many new short URLs", made.reason);
            answer.setHeader("Retry-After", std::to_string(made.retryAfter));
            return answer;
        }
        // The problem carries the slug and a null domain as extra members.
        case Outcome::CodeTaken:
            return problem(400, "non-unique-slug", "Invalid custom slug",
                "Provided slug \"" + slug + "\" is already in use.",
                std::move(JsonObject().text("customSlug", slug).null("domain")));
        // Each long URL maps to one code here, so a second code for it is refused and the existing
        // code is named.
        case Outcome::UrlHasCode:
            return invalidData("This long URL has the short code \"" + made.code
                    + "\" already; each long URL has one short code here.",
                { "customSlug" });
        }
        throw EStorageError("A link just made cannot be read back");
    }

    ServiceAnswer list(const ServiceRequest &request) const
    {
        // The current time goes into the query. An error names the offending parameter.
        const LinkQueryRead read = ReadLinkQuery(request.query(), UnixNow());
        if (!read.error.empty()) return invalidData(read.error, { read.field });
        const LinkPage page = m_catalog.list(read.query);
        std::vector<std::string> codes;
        for (const Link &link : page.links)
            codes.push_back(link.code);
        // Tags for the whole page come from one catalog call keyed by code; a link with no entry
        // gets an empty list.
        const auto tags = m_catalog.tagsOf(codes);
        std::string data = "[";
        for (const Link &link : page.links) {
            const auto found = tags.find(link.code);
            // The comma goes before every item but the first, since the string is longer than "["
            // only once an item is in.
            data += (data.size() > 1 ? "," : "")
                + shortUrlJson(
                    link, found == tags.end() ? std::vector<std::string>() : found->second);
        }
        data += "]";
        // Built from the requested page and page size, the number of links on this page and the
        // catalog's total.
        const std::string pagination
            = shlink::PaginationJson({ std::int64_t(read.page), std::int64_t(read.perPage) },
                std::int64_t(page.links.size()), page.total);
        return jsonAnswer(200,
            JsonObject()
                .raw(
                    "shortUrls", JsonObject().raw("data", data).raw("pagination", pagination).str())
                .str());
    }

    ServiceAnswer read(const ServiceRequest &request) const
    {
        const std::string code = codeOf(request);
        const auto link = m.store.find(code);
        // Disabled links answer 404 exactly as unknown ones do.
        if (!link || link->disabled) return notFound(code);
        return jsonAnswer(200, shortUrlJson(*link, tagsOf(code)));
    }

    // Removes the link as Shlink does: its code and long URL may be used
    // again. A link the operator disabled stays (its code is never reused).
    ServiceAnswer remove(const ServiceRequest &request) const
    {
        const std::string code = codeOf(request);
        // Counts and visits still in memory go with the link, not to a link
        // made again under its code.
        if (m.visits) m.visits->flush();
        if (m.visitLog) m.visitLog->flush();
        // remove returns false for an unknown code, and then nothing more is touched, although the
        // flushes above have already run.
        if (!m_catalog.remove(code)) return notFound(code);
        // Dropping the cached copy and emptying the redirect rules leaves nothing of the code
        // behind for a link later made under it.
        if (m.forgetCached) m.forgetCached(code);
        if (m.redirectRules) m.redirectRules->set(code, {});
        ServiceAnswer answer;
        answer.status = 204;
        return answer;
    }

    ServiceAnswer edit(const ServiceRequest &request) const
    {
        if (!request.unreadable.empty())
            return problem(413, "invalid-data", "Invalid data",
                "The request body is larger than " + std::to_string(MaxApiBodyBytes / 1024)
                    + " KiB.");
        const std::string code = codeOf(request);
        // A wrong Content-Type, bad JSON and a non-object body all collapse into this one 400.
        const auto body = jsonBody(request);
        if (!body)
            return invalidData("The body must be a JSON object, sent as application/json.", {});
        // Unlike creation, this reads longUrl and ignores shortCodeLength. Members that are absent
        // leave their fields untouched.
        const LinkFieldsRead read = ReadLinkFields(*body, false);
        if (!read.error.empty()) return invalidData(read.error, { read.field });
        // Fields are validated before the lookup, so a bad body answers 400 even for an unknown
        // code.
        const auto link = m.store.find(code);
        if (!link || link->disabled) return notFound(code);
        // A new long URL must pass RefusalOf against the public host and then the blocklist before
        // anything is written.
        if (read.fields.longUrl) {
            if (const auto why = RefusalOf(*read.fields.longUrl, m.config.publicHost))
                return invalidData(*why, { "longUrl" });
            if (m.blocklist && m.blocklist->get()->blocksUrl(*read.fields.longUrl))
                return invalidData("The address is not accepted by this service.", { "longUrl" });
        }
        // Unknown can still come back here if the link went away between the lookup above and this
        // write.
        switch (m_catalog.edit(code, read.fields)) {
        case LinkCatalog::Edited::Unknown:
            return notFound(code);
        case LinkCatalog::Edited::UrlTaken:
            return invalidData("Another short URL has this long URL already; each long URL has "
                               "one short code here.",
                { "longUrl" });
        case LinkCatalog::Edited::Done:
            break;
        }
        if (m.forgetCached) m.forgetCached(code);
        // Read again after the edit so the answer shows the stored values.
        const auto edited = m.store.find(code);
        if (!edited) return notFound(code);
        return jsonAnswer(200, shortUrlJson(*edited, tagsOf(code)));
    }

    ServiceAnswer tags(const ServiceRequest &) const
    {
        std::string data = "[";
        // Each tag is quoted by JsonQuote, so names with quotes or backslashes stay valid JSON.
        for (const std::string &tag : m_catalog.tags())
            data += (data.size() > 1 ? "," : "") + JsonQuote(tag);
        return jsonAnswer(
            200, JsonObject().raw("tags", JsonObject().raw("data", data + "]").str()).str());
    }

    ServiceAnswer tagStats(const ServiceRequest &) const
    {
        std::string data = "[";
        const std::vector<TagStats> stats = m_catalog.tagStats();
        // The third visit count is passed as 0, so summaryJson derives nonBots from the first two
        // alone.
        for (const TagStats &tag : stats)
            data += (data.size() > 1 ? "," : "")
                + JsonObject()
                      .text("tag", tag.tag)
                      .number("shortUrlsCount", tag.links)
                      .raw("visitsSummary", summaryJson({ tag.visits, tag.bots, 0 }))
                      .str();
        // All tags come as one page, so each count equals the number of tags. For example, 7 tags
        // give page 1 of 1 with 7 per page, 7 on the page and 7 in total.
        JsonObject pagination;
        pagination.number("currentPage", 1)
            .number("pagesCount", 1)
            .number("itemsPerPage", std::int64_t(stats.size()))
            .number("itemsInCurrentPage", std::int64_t(stats.size()))
            .number("totalItems", std::int64_t(stats.size()));
        return jsonAnswer(200,
            JsonObject()
                .raw("tags",
                    JsonObject().raw("data", data + "]").raw("pagination", pagination.str()).str())
                .str());
    }

    ServiceAnswer renameTag(const ServiceRequest &request) const
    {
        const auto body = jsonBody(request);
        const JsonValue *from = body ? body->member("oldName") : nullptr;
        const JsonValue *to = body ? body->member("newName") : nullptr;
        // A tag name is a non-empty string of at most MaxTagBytes bytes with no byte below 0x20
        // and no 0x7F. ReadLinkFields applies the same rule to link tags.
        const auto valid = [](const JsonValue *name) {
            return name && name->string() && !name->string()->empty()
                && name->string()->size() <= LinkCatalog::MaxTagBytes
                && std::none_of(name->string()->begin(), name->string()->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
        };
        // A missing or non-JSON body leaves both pointers null and fails here, naming both fields.
        if (!valid(from) || !valid(to))
            return invalidData("oldName and newName must be tags: strings of 1 to "
                    + std::to_string(LinkCatalog::MaxTagBytes) + " bytes.",
                { "oldName", "newName" });
        // Renaming to a name already in use answers 409 instead of merging the two tags.
        switch (m_catalog.renameTag(*from->string(), *to->string())) {
        case LinkCatalog::Renamed::Unknown:
            return problem(404, "tag-not-found", "Tag not found",
                "Tag with name \"" + *from->string() + "\" could not be found",
                std::move(JsonObject().text("tag", *from->string())));
        case LinkCatalog::Renamed::NameTaken:
            return problem(409, "tag-conflict", "Tag conflict",
                "You cannot rename tag " + *from->string() + " to " + *to->string()
                    + ", because it already exists",
                std::move(
                    JsonObject().text("oldName", *from->string()).text("newName", *to->string())));
        case LinkCatalog::Renamed::Done:
            break;
        }
        ServiceAnswer answer;
        answer.status = 204;
        return answer;
    }

    ServiceAnswer deleteTags(const ServiceRequest &request) const
    {
        // Only the tags[] form is read here, while listing also accepts tags. Too many names are
        // refused before anything is deleted.
        const std::vector<std::string> names = QueryValues(request.query(), "tags[]");
        if (names.size() > LinkCatalog::MaxTags)
            return invalidData(
                "At most " + std::to_string(LinkCatalog::MaxTags) + " tags at once.", { "tags" });
        // Its result is not looked at, so the answer is 204 whether or not the names existed.
        m_catalog.deleteTags(names);
        ServiceAnswer answer;
        answer.status = 204;
        return answer;
    }

    ServiceAnswer robots(const ServiceRequest &) const
    {
        ServiceAnswer answer;
        answer.status = 200;
        answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        // Only codes the catalog reports as crawlable get an Allow line; everything else falls
        // under the closing Disallow.
        answer.body = RobotsText(m_catalog.crawlableCodes());
        return answer;
    }

    ServiceAnswer health(const ServiceRequest &) const
    {
        // Waits up to one second. A true result from check means failing and answers 503, and a
        // service without a health part always passes.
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
    // nonBots is derived, not stored. For example, 10 visits with 3 from bots give nonBots 7.
    static std::string summaryJson(const VisitCounts &counts)
    {
        return JsonObject()
            .number("total", counts.total)
            .number("nonBots", counts.total - counts.bots)
            .number("bots", counts.bots)
            .str();
    }

    std::string shortUrlJson(const Link &link, const std::vector<std::string> &tags) const
    {
        std::string tagList = "[";
        for (const std::string &tag : tags)
            tagList += (tagList.size() > 1 ? "," : "") + JsonQuote(tag);
        // A time of 0 means unset and is written as null; any other value is written as an ISO
        // time.
        const auto time = [](JsonObject &object, std::string_view name, std::int64_t when) {
            if (when)
                object.text(name, IsoTime(when));
            else
                object.null(name);
        };
        JsonObject meta;
        time(meta, "validSince", link.validSince);
        time(meta, "validUntil", link.validUntil);
        // A cap of 0 means none and is written as null, the same rule ReadLinkFields uses when
        // maxVisits is null.
        if (link.maxVisits)
            meta.number("maxVisits", link.maxVisits);
        else
            meta.null("maxVisits");
        JsonObject json;
        json.text("shortCode", link.code)
            .text("shortUrl", ShortUrlOf(link.code, m.config))
            .text("longUrl", link.longUrl)
            .text("dateCreated", IsoTime(link.createdAt))
            .raw("visitsSummary", summaryJson(VisitsOf(m, link.code)))
            .raw("tags", tagList + "]")
            .raw("meta", meta.str())
            .null("domain");
        if (link.title)
            json.text("title", *link.title);
        else
            json.null("title");
        return json.boolean("crawlable", link.crawlable)
            .boolean("forwardQuery", link.forwardQuery)
            .boolean("hasRedirectRules", m.redirectRules && m.redirectRules->has(link.code))
            .str();
    }

    std::vector<std::string> tagsOf(const std::string &code) const
    {
        auto tags = m_catalog.tagsOf({ code });
        // With a single code asked for, the first map entry is taken as its tags; an empty map
        // means the link has none.
        return tags.empty() ? std::vector<std::string>() : std::move(tags.begin()->second);
    }

    // A JSON object sent as application/json, or nothing.
    static std::optional<JsonValue> jsonBody(const ServiceRequest &request)
    {
        std::string_view type = request.header("Content-Type");
        type = type.substr(0, type.find(';'));
        while (!type.empty() && type.back() == ' ')
            type.remove_suffix(1);
        if (!EqualsNoCase(type, "application/json")) return std::nullopt;
        // The parse error text is dropped; callers only learn that the body was unusable.
        auto body = ParseJson(request.body);
        if (!body || !body->object()) return std::nullopt;
        return body;
    }

    // Joins fresh codes until the length is reached, then cuts the rest. If each call gave 6
    // characters, a length of 10 would take two calls and drop 2 characters.
    static std::string codeOfLength(size_t length)
    {
        std::string code;
        while (code.size() < length)
            code += NewShortCode();
        code.resize(length);
        return code;
    }

    ServiceParts &m;
    // Mutable because every handler is const but the catalog is written through.
    mutable LinkCatalog m_catalog;
};

} // namespace

// Each name appears once, although AddShlinkRoutes registers most of them under three versions.
std::vector<std::string> ShlinkRouteNames()
{
    return { "shlink-create", "shlink-list", "shlink-read", "shlink-edit", "shlink-delete",
        "shlink-tags", "shlink-tag-stats", "shlink-tag-rename", "shlink-tag-delete",
        "shlink-health", "shlink-preflight", "robots" };
}

void AddShlinkRoutes(Router &router, ServiceParts &parts)
{
    // Storage failures as problems around each route; CORS and the
    // preflights come from WithShlinkCors around the whole table.
    auto api = std::make_shared<Shlink>(parts);
    // Turns a const member handler into a plain request handler bound to the shared object.
    const auto call = [api](ServiceAnswer (Shlink::*method)(const ServiceRequest &) const) {
        return [api, method](const ServiceRequest &request) { return (*api.*method)(request); };
    };
    const std::vector<std::string> read { "GET", "HEAD" };
    // The probe may wait: on a database thread (service rule 1).
    router.add({ "shlink-health", read, "/rest/health", shlink::withErrors(call(&Shlink::health)),
        AlwaysNeedsDatabase });
    router.add({ "robots", read, "/robots.txt", shlink::withErrors(call(&Shlink::robots)),
        AlwaysNeedsDatabase });
    // The same handlers answer under every version, so the v1, v2 and v3 paths behave alike.
    for (const std::string version : { "1", "2", "3" }) {
        router.add({ "shlink-health", read, "/rest/v" + version + "/health",
            shlink::withErrors(call(&Shlink::health)), AlwaysNeedsDatabase });
        // Creation is the only route given a head handler. createHead runs inside the same key and
        // error wrappers before the body is read, and the body is capped at MaxApiBodyBytes.
        const std::string base = "/rest/v" + version + "/short-urls";
        // Every request with a key reads the keys, so it waits on the database.
        router.add({ "shlink-create", { "POST" }, base,
            shlink::withErrors(api->withKey(call(&Shlink::create))), AlwaysNeedsDatabase, true,
            MaxApiBodyBytes, shlink::withErrors(api->withKey(call(&Shlink::createHead))) });
        router.add({ "shlink-list", read, base,
            shlink::withErrors(api->withKey(call(&Shlink::list))), AlwaysNeedsDatabase });
        router.add({ "shlink-read", read, base + "/{code}",
            shlink::withErrors(api->withKey(call(&Shlink::read))), AlwaysNeedsDatabase });
        router.add({ "shlink-edit", { "PATCH" }, base + "/{code}",
            shlink::withErrors(api->withKey(call(&Shlink::edit))), AlwaysNeedsDatabase, true,
            MaxApiBodyBytes });
        router.add({ "shlink-delete", { "DELETE" }, base + "/{code}",
            shlink::withErrors(api->withKey(call(&Shlink::remove))), AlwaysNeedsDatabase });
        const std::string tags = "/rest/v" + version + "/tags";
        router.add({ "shlink-tags", read, tags,
            shlink::withErrors(api->withKey(call(&Shlink::tags))), AlwaysNeedsDatabase });
        router.add({ "shlink-tag-rename", { "PUT" }, tags,
            shlink::withErrors(api->withKey(call(&Shlink::renameTag))), AlwaysNeedsDatabase, true,
            MaxApiBodyBytes });
        // Deletion takes its tag names from the query string, so this route is registered without
        // a body size.
        router.add({ "shlink-tag-delete", { "DELETE" }, tags,
            shlink::withErrors(api->withKey(call(&Shlink::deleteTags))), AlwaysNeedsDatabase });
        router.add({ "shlink-tag-stats", read, tags + "/stats",
            shlink::withErrors(api->withKey(call(&Shlink::tagStats))), AlwaysNeedsDatabase });
    }
}

} // namespace snipwise::service
