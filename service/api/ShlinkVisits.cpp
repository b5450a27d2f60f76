/*
 * Serves Shlink's visit endpoints from the service's stores. AddShlinkVisitRoutes registers each
 * method of one shared Visits object under /rest/v1, v2 and v3, wrapped in the key and error
 * checks. Every list endpoint goes through Visits::list, which reads the date filter, the orphan
 * type and the page, counts the matching records, fetches one page and builds Shlink's
 * visits/data/pagination JSON; ofLink extends that JSON through a callback. Stored visits keep
 * only browser and system families and a referrer host, so visitJson rebuilds a userAgent with
 * AgentOfFamilies and a referer URL from them.
 */
#include "service/api/ShlinkVisits.h"

#include "core/AsciiText.h"
#include "service/ServiceContext.h"
#include "service/api/ApiCreation.h"
#include "service/api/LongUrl.h"
#include "service/api/ShlinkAnswers.h"
#include "service/api/ShlinkLinks.h"
#include "service/api/VisitLog.h"
#include "service/store/ApiStore.h"
#include "service/store/LinkCatalog.h"
#include "service/store/LinkStore.h"
#include "service/store/VisitCounter.h"

#include <ctime>

namespace snipwise::service {

namespace {

// The client asks 5,000 a page; Shlink's default is all of them.
constexpr std::int64_t MostPerPage = 5000;

// nonBots is derived rather than stored: a total of 12 with 3 bots gives nonBots 9.
std::string summaryJson(const VisitCounts &counts)
{
    return JsonObject()
        .number("total", counts.total)
        .number("nonBots", counts.total - counts.bots)
        .number("bots", counts.bots)
        .str();
}

// The part of the query a visit list takes; nothing, and `field` says
// which, when one is malformed.
std::optional<VisitQuery> filterOf(std::string_view query, std::string &field)
{
    VisitQuery filter;
    // Each bound is set through a member pointer, so one loop reads both dates; an absent or empty
    // value leaves that bound at its default.
    for (const auto &[name, bound] :
        { std::pair { "startDate", &VisitQuery::from }, { "endDate", &VisitQuery::until } }) {
        const auto text = QueryValue(query, name);
        if (!text || text->empty()) continue;
        const auto when = ParseIsoTime(*text);
        if (!when) {
            // Only the first bad date is reported; a bad startDate returns before endDate is read.
            field = name;
            return std::nullopt;
        }
        filter.*bound = *when;
    }
    const auto bots = QueryValue(query, "excludeBots");
    // Any other value, such as "TRUE" or "yes", keeps bots in the list.
    filter.excludeBots = bots && (*bots == "true" || *bots == "1");
    return filter;
}

// Holds only a reference to the service parts, so it must not outlive them; its handlers are const
// and keep nothing between requests.
class Visits final
{
public:
    explicit Visits(ServiceParts &parts)
        : m(parts)
    { }

    ServiceAnswer ofLink(const ServiceRequest &request) const
    {
        const std::string code = segment(request, "/short-urls/");
        const auto link = m.store.find(code);
        // A missing link and a disabled one get the same not-found answer.
        if (!link || link->disabled) return shlink::shortUrlNotFound(code);
        std::string days = "[";
        // A day number times 86400 is its midnight in Unix seconds, and the first ten characters
        // of that ISO time are the date: day 1 gives "1970-01-02". The comma goes before every
        // element once the string holds more than "[".
        for (const DayVisits &day : VisitDaysOf(m, code))
            days += (days.size() > 1 ? "," : "")
                + JsonObject()
                      .text("date", IsoTime(day.day * 86400).substr(0, 10))
                      .number("total", day.total)
                      .number("nonBots", day.total - day.bots)
                      .number("bots", day.bots)
                      .str();
        days += "]";
        // The list's body ends with the closing brace of its outer object; dropping that one
        // character lets the two fields join the same object, so {"visits":{...}} becomes
        // {"visits":{...},"visitsSummary":{...},"visitsByDay":[...]}.
        return list(request, VisitQuery::Of::Link, code, [&](std::string lists) {
            // visitsSummary: the counts, which outlive the single visits'
            // days and cover visits the service kept no details of.
            return lists.substr(0, lists.size() - 1) + ",\"visitsSummary\":"
                + summaryJson(VisitsOf(m, code)) + ",\"visitsByDay\":" + days + "}";
        });
    }

    // The visits of the links that carry the tag.
    ServiceAnswer ofTag(const ServiceRequest &request) const
    {
        std::string tag = segment(request, "/tags/");
        // Passing the segment through the query decoder as the value of a made-up parameter turns
        // its percent escapes into the tag's bytes; the raw segment is used when that yields
        // nothing.
        tag = QueryValue("t=" + tag, "t").value_or(tag);
        // The length is checked before the catalog is asked, and the name echoed back is cut to
        // 128 bytes.
        if (tag.size() > LinkCatalog::MaxTagBytes
            || !LinkCatalog(dynamic_cast<SqlAccess &>(*m.api)).hasTag(tag))
            return shlink::problem(404, "tag-not-found", "Tag not found",
                "Tag with name \"" + tag.substr(0, 128) + "\" could not be found",
                std::move(JsonObject().text("tag", tag.substr(0, 128))));
        return list(request, VisitQuery::Of::Tag, std::move(tag));
    }

    ServiceAnswer ofDomain(const ServiceRequest &request) const
    {
        const std::string domain = segment(request, "/domains/");
        // Only "DEFAULT" or the configured public host, in any letter case, is accepted, and
        // either lists the non-orphan visits.
        if (domain != "DEFAULT" && !EqualsNoCase(domain, m.config.publicHost))
            return shlink::problem(404, "domain-not-found", "Domain not found",
                "Domain with authority \"" + domain.substr(0, 128) + "\" could not be found",
                std::move(JsonObject().text("authority", domain.substr(0, 128))));
        return list(request, VisitQuery::Of::NonOrphans, {});
    }

    ServiceAnswer orphans(const ServiceRequest &request) const
    {
        return list(request, VisitQuery::Of::Orphans, {});
    }

    ServiceAnswer nonOrphans(const ServiceRequest &request) const
    {
        return list(request, VisitQuery::Of::NonOrphans, {});
    }

    ServiceAnswer overview(const ServiceRequest &) const
    {
        // Non-orphan totals come from the kept counts, orphan totals from counting the single
        // orphan records.
        VisitQuery orphans;
        orphans.of = VisitQuery::Of::Orphans;
        return shlink::jsonAnswer(200,
            JsonObject()
                .raw("visits",
                    JsonObject()
                        .raw("nonOrphanVisits", summaryJson(m.api->allVisits()))
                        .raw("orphanVisits", summaryJson(m.api->countVisitRecords(orphans)))
                        .str())
                .str());
    }

    // The single visits go, and with them the counts (the store drops
    // both), so that visitsSummary agrees with the list.
    ServiceAnswer deleteOfLink(const ServiceRequest &request) const
    {
        const std::string code = segment(request, "/short-urls/");
        const auto link = m.store.find(code);
        if (!link || link->disabled) return shlink::shortUrlNotFound(code);
        // What is held in memory goes too, not after.
        if (m.visits) m.visits->flush();
        if (m.visitLog) m.visitLog->flush();
        // Only the code is set, so no date or bot filter narrows what is deleted.
        VisitQuery query;
        query.code = code;
        return deleted(m.api->deleteVisitRecords(query));
    }

    ServiceAnswer deleteOrphans(const ServiceRequest &) const
    {
        VisitQuery query;
        query.of = VisitQuery::Of::Orphans;
        // No flush comes first here, so orphan visits still held in memory are written after the
        // delete.
        return deleted(m.api->deleteVisitRecords(query));
    }

private:
    static ServiceAnswer deleted(std::int64_t count)
    {
        return shlink::jsonAnswer(200, JsonObject().number("deletedVisits", count).str());
    }

    // The segment after `before` in the path, as it came.
    static std::string segment(const ServiceRequest &request, std::string_view before)
    {
        std::string_view path = request.path();
        // When `before` is found, everything through its end is removed and the segment stops at
        // the next slash: "/rest/v3/short-urls/abc/visits" with "/short-urls/" gives "abc", not
        // percent-decoded.
        path.remove_prefix(std::min(path.size(), path.find(before) + before.size()));
        return std::string(path.substr(0, path.find('/')));
    }

    // `finish` receives the built body and may rewrite it; by default it returns the body
    // unchanged, the capture-less lambda converting to the function-pointer type.
    template <typename Finish = std::string (*)(std::string)>
    ServiceAnswer list(
        const ServiceRequest &request, VisitQuery::Of of, std::string code,
        const Finish &finish = [](std::string body) { return body; }) const
    {
        std::string field;
        auto query = filterOf(request.query(), field);
        if (!query) return shlink::invalidData(field + " must be an ISO-8601 date.", { field });
        query->of = of;
        query->code = std::move(code);
        // Only orphan lists take a type, which must be one of the three names; an empty value
        // means all types.
        if (of == VisitQuery::Of::Orphans) {
            const auto type = QueryValue(request.query(), "type");
            if (type && !type->empty()) {
                if (*type != "invalid_short_url" && *type != "base_url" && *type != "regular_404")
                    return shlink::invalidData(
                        "type must be invalid_short_url, base_url or regular_404.", { "type" });
                query->orphanType = *type;
            }
        }
        // MostPerPage is passed for both page-size limits, matching the range the error message
        // states.
        const auto page = shlink::PageOf(request.query(), MostPerPage, MostPerPage);
        if (!page)
            return shlink::invalidData("page must be a number from 1, itemsPerPage from 1 to "
                    + std::to_string(MostPerPage) + ".",
                { "page", "itemsPerPage" });
        // The total counts every match for the pagination, not just this page; the page begins at
        // (number - 1) × size, so page 3 of 5000 begins at record 10000.
        const VisitCounts total = m.api->countVisitRecords(*query);
        const std::vector<VisitRecord> visits
            = m.api->visitRecords(*query, (page->number - 1) * page->size, page->size);
        std::string data = "[";
        for (const VisitRecord &visit : visits)
            data += (data.size() > 1 ? "," : "") + visitJson(visit);
        data += "]";
        return shlink::jsonAnswer(200,
            finish(JsonObject()
                       .raw("visits",
                           JsonObject()
                               .raw("data", data)
                               .raw("pagination",
                                   shlink::PaginationJson(
                                       *page, std::int64_t(visits.size()), total.total))
                               .str())
                       .str()));
    }

    std::string visitJson(const VisitRecord &visit) const
    {
        JsonObject json;
        json.text("referer", visit.referrerHost.empty() ? "" : "https://" + visit.referrerHost)
            .text("date", IsoTime(visit.at))
            .text("userAgent", AgentOfFamilies(visit.browser, visit.os))
            .null("visitLocation")
            .boolean("potentialBot", visit.bot);
        // An empty code marks an orphan visit: its visited URL is the public host plus the stored
        // path and it carries its orphan type, while a link's visit shows its short URL.
        if (visit.code.empty()) {
            json.text("visitedUrl", "http://" + m.config.publicHost + visit.path)
                .null("redirectUrl")
                .text("type", visit.orphanType);
        } else {
            json.text("visitedUrl", ShortUrlOf(visit.code, m.config)).null("redirectUrl");
        }
        return json.str();
    }

    ServiceParts &m;
};

} // namespace

// Each listed family maps to a User-Agent that FamiliesOf reads back as the same families:
// "Firefox" on "Linux" gives "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/128.0". An
// unlisted system becomes "Unknown" and an unlisted browser "Other", both read back as Other.
std::string AgentOfFamilies(std::string_view browser, std::string_view os)
{
    std::string system = "Unknown";
    if (os == "Windows")
        system = "Windows NT 10.0; Win64; x64";
    else if (os == "macOS")
        system = "Macintosh; Intel Mac OS X 10_15_7";
    else if (os == "Linux")
        system = "X11; Linux x86_64";
    else if (os == "Android")
        system = "Linux; Android 14";
    else if (os == "iOS")
        system = "iPhone; CPU iPhone OS 17_0 like Mac OS X";
    else if (os == "ChromeOS")
        system = "X11; CrOS x86_64";
    std::string engine = "Other";
    if (browser == "Firefox")
        engine = "Gecko/20100101 Firefox/128.0";
    else if (browser == "Chrome")
        engine = "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0 Safari/537.36";
    else if (browser == "Safari")
        engine = "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";
    else if (browser == "Edge")
        engine = "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0 Safari/537.36 Edg/128.0";
    else if (browser == "Opera")
        engine = "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/128.0 Safari/537.36 OPR/110.0";
    return "Mozilla/5.0 (" + system + ") " + engine;
}

// Must name the same eight routes that AddShlinkVisitRoutes registers.
std::vector<std::string> ShlinkVisitRouteNames()
{
    return { "shlink-visits", "shlink-tag-visits", "shlink-domain-visits", "shlink-orphan-visits",
        "shlink-non-orphan-visits", "shlink-visit-overview", "shlink-delete-visits",
        "shlink-delete-orphan-visits" };
}

void AddShlinkVisitRoutes(Router &router, ServiceParts &parts)
{
    // Every handler copies the shared pointer to one Visits; `parts` is captured by reference and
    // must outlive the router's handlers.
    auto visits = std::make_shared<Visits>(parts);
    const auto call = [visits, &parts](
                          ServiceAnswer (Visits::*method)(const ServiceRequest &) const) {
        return shlink::withErrors(shlink::withKey(
            [visits, method](const ServiceRequest &request) { return (*visits.*method)(request); },
            parts));
    };
    const std::vector<std::string> read { "GET", "HEAD" };
    const std::vector<std::string> remove { "DELETE" };
    // The same eight routes are added under each of the three prefixes, 24 in all.
    for (const std::string version : { "1", "2", "3" }) {
        const std::string base = "/rest/v" + version;
        // Every request with a key reads the keys, so it waits on the database.
        for (const auto &[name, methods, path, method] :
            std::initializer_list<std::tuple<const char *, const std::vector<std::string> &,
                std::string, ServiceAnswer (Visits::*)(const ServiceRequest &) const>> {
                { "shlink-visits", read, "/short-urls/{code}/visits", &Visits::ofLink },
                { "shlink-delete-visits", remove, "/short-urls/{code}/visits",
                    &Visits::deleteOfLink },
                { "shlink-tag-visits", read, "/tags/{tag}/visits", &Visits::ofTag },
                { "shlink-domain-visits", read, "/domains/{domain}/visits", &Visits::ofDomain },
                { "shlink-visit-overview", read, "/visits", &Visits::overview },
                { "shlink-orphan-visits", read, "/visits/orphan", &Visits::orphans },
                { "shlink-delete-orphan-visits", remove, "/visits/orphan", &Visits::deleteOrphans },
                { "shlink-non-orphan-visits", read, "/visits/non-orphan", &Visits::nonOrphans } })
            router.add({ name, methods, base + path, call(method), AlwaysNeedsDatabase });
    }
}

} // namespace snipwise::service
