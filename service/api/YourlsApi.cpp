/*
 * Serves YOURLS-style API requests on one route. AddYourlsRoutes hands every request to one shared
 * Yourls object. Its answer method reads the parameters, with a form body's taking precedence over
 * the query's, and picks the format and callback. It then checks credentials through YourlsRefusal
 * and dispatches on `action` to a method that builds a Result. A Result carries a status, a tree
 * of named Fields and a separate simple-text body; answerOf renders it as XML, JSON or JSONP, or
 * sends the simple text. Store exceptions raised after the parameters are read become a
 * YOURLS-style 503, and a head alone may be answered with a continue status.
 */
#include "service/api/YourlsApi.h"

#include "core/AsciiText.h"
#include "core/Exception.h"
#include "core/MarkupEscape.h"
#include "core/UtcTime.h"
#include "service/ServiceContext.h"
#include "service/ServiceErrors.h"
#include "service/api/ApiCreation.h"
#include "service/api/ApiKeys.h"
#include "service/api/Json.h"
#include "service/api/LongUrl.h"
#include "service/api/YourlsAuth.h"
#include "service/http/Pages.h"
#include "service/store/ApiStore.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"

#include <ctime>
#include <memory>
#include <variant>

namespace snipwise::service {

namespace {

// The YOURLS release whose answers these are, and its database's version.
constexpr std::string_view YourlsVersion = "1.10.4";
// Sent as db_version only when the version action is asked with db=1.
constexpr std::string_view YourlsDbVersion = "507";
// Most links one `stats` answer lists (YOURLS sets no bound).
constexpr std::int64_t MaxStatsLinks = 1000;
// The simple body for url-stats, db-stats and stats, which have no simple form; the answer's
// status still comes from the Result.
constexpr std::string_view StatsInSimple = "Need either XML or JSON format for stats";

// One member of an answer: text, a number, or members of its own.
struct Field
{
    std::string name;
    // A nested Fields list renders as a nested JSON object in jsonOf and as nested elements in
    // xmlOf.
    std::variant<std::string, std::int64_t, std::vector<Field>> value;
};
using Fields = std::vector<Field>;

// Only `simple` is used for the simple format, and only `fields` for the others; a positive
// retryAfter adds a Retry-After header.
struct Result
{
    int status = 200;
    Fields fields;
    std::string simple; // the whole answer in the simple format
    std::int64_t retryAfter = 0;
};

enum class Format { Xml, Json, Jsonp, Simple };

// What YOURLS accepts as a JSONP callback: ^[a-zA-Z0-9_$.]+$
bool isCallback(std::string_view name)
{
    // Empty names and names over 256 characters are refused, as well as any character outside the
    // listed set.
    return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
        return IsAsciiAlphanumeric(c) || c == '_' || c == '$' || c == '.';
    });
}

// A title as YOURLS keeps it: markup dropped, each run of white space one
// space, none at either end.
std::string plainTitle(std::string_view title)
{
    // Example: "  <b>Hi</b>\n there " gives "Hi there": the leading spaces are skipped because out
    // is still empty, both tags are dropped, and the newline and space become one pending space,
    // written before "t". The trailing space is never written.
    std::string out;
    bool inTag = false;
    bool space = false;
    for (const char c : title) {
        if (inTag) {
            // An unclosed '<' drops everything after it.
            inTag = c != '>';
            continue;
        }
        if (c == '<') {
            inTag = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            // A pending space is written only before a later visible character, so trailing white
            // space never reaches the output.
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Fields keep the order they were built in; a nested list is rendered recursively and inserted as
// raw JSON.
std::string jsonOf(const Fields &fields)
{
    JsonObject object;
    for (const Field &field : fields) {
        if (const auto *text = std::get_if<std::string>(&field.value))
            object.text(field.name, *text);
        else if (const auto *number = std::get_if<std::int64_t>(&field.value))
            object.number(field.name, *number);
        else
            object.raw(field.name, jsonOf(std::get<Fields>(field.value)));
    }
    return object.str();
}

// Element names are written as they are; only text values go through XmlEscapes.
std::string xmlOf(const Fields &fields)
{
    std::string out;
    for (const Field &field : fields) {
        out += "<" + field.name + ">";
        if (const auto *text = std::get_if<std::string>(&field.value))
            AppendMarkupEscaped(out, *text, XmlEscapes);
        else if (const auto *number = std::get_if<std::int64_t>(&field.value))
            out += std::to_string(*number);
        else
            out += xmlOf(std::get<Fields>(field.value));
        out += "</" + field.name + ">";
    }
    return out;
}

// The answer in `format`; a callback the request named is one more field,
// as YOURLS adds it.
ServiceAnswer answerOf(Result result, Format format, const std::optional<std::string> &callback)
{
    // The callback goes last, after every other field, and appears in both XML and JSON; the
    // simple format never carries it.
    if (callback && format != Format::Simple) result.fields.push_back({ "callback", *callback });
    ServiceAnswer answer;
    answer.status = result.status;
    answer.headers.emplace_back("Cache-Control", "no-store");
    if (result.retryAfter > 0)
        answer.headers.emplace_back("Retry-After", std::to_string(result.retryAfter));
    switch (format) {
    case Format::Json:
        answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        answer.body = jsonOf(result.fields);
        break;
    case Format::Jsonp:
        answer.headers.emplace_back("Content-Type", "application/javascript; charset=utf-8");
        // A Jsonp request reaches here only after answer has checked its callback with isCallback.
        answer.body = callback.value_or("") + "(" + jsonOf(result.fields) + ")";
        break;
    case Format::Xml:
        answer.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
        answer.body = "<?xml version=\"1.0\"?>\n<root>" + xmlOf(result.fields) + "</root>\n";
        break;
    case Format::Simple:
        answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        answer.body = result.simple;
        break;
    }
    return answer;
}

// The fields hold the status as text in errorCode; the simple body is the message alone.
Result failure(int status, std::string message)
{
    Result result;
    result.status = status;
    result.fields = { { "message", message }, { "errorCode", std::to_string(status) } };
    result.simple = std::move(message);
    return result;
}

// "2026-12-17 10:25:17", as YOURLS writes dates (in UTC here).
std::string yourlsDate(std::int64_t unixSeconds)
{
    // Uses strftime-style conversions on the UTC time.
    return UtcTimeText(unixSeconds, "%Y-%m-%d %H:%M:%S");
}

// The request's parameters, as PHP's $_REQUEST has them: a form body's over
// the query's.
class Parameters final
{
public:
    // Both members are views into the request, so a Parameters must not outlive it; the body is
    // read only for a form POST.
    explicit Parameters(const ServiceRequest &request)
        : m_query(request.query())
    {
        if (readsBody(request)) m_form = request.body;
    }

    // Only the media type before any ';' is compared, case-insensitively, so
    // "Application/X-WWW-Form-Urlencoded; charset=utf-8" counts as a form.
    static bool readsBody(const ServiceRequest &request)
    {
        std::string_view type = request.header("Content-Type");
        type = type.substr(0, type.find(';'));
        return request.method == "POST" && EqualsNoCase(type, "application/x-www-form-urlencoded");
    }

    std::optional<std::string> get(std::string_view name)
    {
        bool broken = false;
        // The form is searched first and the query only if the form lacks the name. A broken
        // encoding seen in either lookup is remembered for the rest of the request.
        auto value = QueryValue(m_form, name, &broken);
        if (!value) value = QueryValue(m_query, name, &broken);
        m_broken = m_broken || broken;
        return value;
    }
    std::string text(std::string_view name) { return get(name).value_or(""); }
    bool broken() const { return m_broken; }

private:
    std::string_view m_query;
    std::string_view m_form;
    bool m_broken = false;
};

class Yourls final
{
public:
    explicit Yourls(ServiceParts &parts)
        : m(parts)
    { }

    // Also for the head alone (ServiceRequest::awaitingBody): a body that is
    // no form leaves the query as every parameter, so the head decides a
    // wrong signature at once; a form may hold them, so it is waited for.
    ServiceAnswer answer(const ServiceRequest &request) const
    {
        // A form POST whose body has not arrived yet may carry any parameter, so nothing is
        // decided before the body is read.
        if (request.awaitingBody && Parameters::readsBody(request)) return continueAnswer();
        Parameters parameters(request);
        // No format parameter means XML.
        const std::string formatName = parameters.get("format").value_or("xml");
        // As YOURLS does, a format it does not know is taken as simple.
        const Format format = formatName == "xml" ? Format::Xml
            : formatName == "json"                ? Format::Json
            : formatName == "jsonp"               ? Format::Jsonp
                                                  : Format::Simple;
        // The `jsonp` parameter is read only when `callback` is absent.
        std::optional<std::string> callback = parameters.get("callback");
        if (!callback) callback = parameters.get("jsonp");
        // No callback can be trusted to wrap the error here, so a fixed JSON body is sent whatever
        // the format.
        if (format == Format::Jsonp && !isCallback(callback.value_or(""))) {
            ServiceAnswer answer;
            answer.status = 400;
            answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
            answer.headers.emplace_back("Cache-Control", "no-store");
            answer.body = R"({"errorCode":"400","error":"Invalid callback parameter"})";
            return answer;
        }
        // The limit is stated in whole KiB, rounded down from MaxApiBodyBytes.
        if (!request.unreadable.empty())
            return answerOf(failure(413,
                                "The request is larger than "
                                    + std::to_string(MaxApiBodyBytes / 1024) + " KiB"),
                format, callback);
        // This is checked after format and callback have been read, since those lookups can set
        // the broken flag.
        if (parameters.broken())
            return answerOf(
                failure(400, "A parameter's percent-encoding is broken"), format, callback);
        try {
            // A 403 that came with a non-empty signature is charged to the client. When
            // ChargeFailedKey returns a non-zero wait, a 429 with Retry-After replaces the 403.
            if (auto refused = authenticate(parameters)) {
                if (refused->status == 403 && !parameters.text("signature").empty())
                    if (const auto wait = ChargeFailedKey(m, request)) {
                        Result limited = failure(429,
                            "Too many wrong signatures from this address; try again in "
                                + std::to_string(wait) + " seconds");
                        limited.retryAfter = wait;
                        return answerOf(limited, format, callback.value_or(""));
                    }
                return answerOf(*refused, format, callback.value_or(""));
            }
            // A head whose query already authenticates still waits for its body before any action
            // runs.
            if (request.awaitingBody) return continueAnswer();
            const std::string action = parameters.text("action");
            Result result;
            if (action == "shorturl")
                result = shorten(request, parameters);
            else if (action == "expand")
                result = expand(parameters);
            else if (action == "url-stats")
                result = urlStats(parameters);
            else if (action == "db-stats")
                result = dbStats();
            else if (action == "stats")
                result = stats(parameters);
            else if (action == "version")
                result = version(parameters.text("db") == "1");
            else {
                result = failure(400, "Unknown or missing \"action\" parameter");
                // Puts errorCode before message for this answer alone.
                std::swap(result.fields[0], result.fields[1]);
            }
            return answerOf(result, format, callback);
        } catch (const Exception &error) {
            // Any Exception from the actions becomes a 503 in the requested format. The error text
            // goes into answer.problem rather than the body, and a busy store also gets a
            // Retry-After of BusyRetrySeconds.
            Result result;
            result.status = 503;
            result.fields
                = { { "status", std::string("fail") }, { "code", std::string("error:db") },
                      { "message", std::string("The link store cannot be used right now") },
                      { "errorCode", std::string("503") }, { "statusCode", std::string("503") } };
            ServiceAnswer answer = answerOf(result, format, callback);
            answer.problem = error.message();
            if (dynamic_cast<const EStorageBusy *>(&error))
                answer.setHeader("Retry-After", std::to_string(BusyRetrySeconds));
            return answer;
        }
    }

private:
    static ServiceAnswer continueAnswer()
    {
        // Only the status is set; no headers or body.
        ServiceAnswer go;
        go.status = ContinueStatus;
        return go;
    }

    std::optional<Result> authenticate(Parameters &parameters) const
    {
        // An absent parameter stays nullopt, which YourlsRefusal tells apart from an empty one.
        // Returns nullopt when access is allowed, else a 403 failure carrying the refusal's
        // message.
        YourlsCredentials credentials;
        credentials.signature = parameters.get("signature");
        credentials.timestamp = parameters.get("timestamp");
        credentials.hash = parameters.get("hash");
        credentials.username = parameters.get("username");
        credentials.password = parameters.get("password");
        if (auto refusal = YourlsRefusal(*m.keys, credentials, UnixNow()))
            return failure(403, *refusal);
        return std::nullopt;
    }

    Result shorten(const ServiceRequest &request, Parameters &parameters) const
    {
        // For example, a keyword of "my key!" becomes "mykey"; the url is passed on unchanged.
        const std::string url = parameters.text("url");
        std::string keyword;
        // As YOURLS does, characters outside the code's set are dropped.
        for (const char c : parameters.text("keyword"))
            if (IsAsciiAlphanumeric(c) || c == '_' || c == '-') keyword += c;
        // With no title parameter the url serves as the title; an empty title parameter stays
        // empty.
        const std::string title = plainTitle(parameters.get("title").value_or(url));
        // Failures here carry five fields in this order, with the status repeated as errorCode and
        // statusCode.
        const auto fail = [](int status, std::string code, std::string message) {
            Result result;
            result.status = status;
            result.fields = { { "status", std::string("fail") }, { "code", std::move(code) },
                { "message", std::move(message) }, { "errorCode", std::to_string(status) },
                { "statusCode", std::to_string(status) } };
            return result;
        };
        // This is checked after every parameter shorten reads has been looked up.
        if (parameters.broken())
            return fail(400, "error:nourl", "A parameter's percent-encoding is broken");
        if (url.empty()) return fail(400, "error:nourl", "Missing or malformed URL");
        // An empty keyword, including one emptied by the filter, skips this check.
        if (!keyword.empty() && !IsCustomSlug(keyword))
            return fail(400, "error:keyword",
                "Short URL " + keyword + " must be " + std::to_string(MinSlugLength) + " to "
                    + std::to_string(MaxSlugLength) + " characters of 0-9A-Za-z_-");
        // A URL refused only for leading back here is one of this service's
        // own short URLs.
        if (RefusalOf(url, m.config.publicHost) && !RefusalOf(url, ""))
            return fail(400, "error:noloop", "URL is a short URL");
        // Every Outcome below returns, except that Created, Existing and UrlHasCode fall through
        // to the throw when the link cannot be found again.
        const Creation made = CreateLink(m, request, url, keyword);
        using Outcome = Creation::Outcome;
        switch (made.outcome) {
        case Outcome::Created: {
            const auto link = m.store.find(made.code);
            if (!link) break;
            Result result;
            const std::string shortUrl = ShortUrlOf(link->code, m.config);
            // The nested url object comes first and the top-level fields follow in YOURLS's order;
            // the simple body is the short URL.
            result.fields = { { "url",
                                  Fields { { "keyword", link->code }, { "url", link->longUrl },
                                      { "title", title }, { "date", yourlsDate(link->createdAt) },
                                      { "ip", std::string() } } },
                { "status", std::string("success") }, { "message", url + " added to database" },
                { "title", title }, { "shorturl", shortUrl }, { "code", std::string() },
                { "errorCode", std::string() }, { "statusCode", std::string("200") } };
            result.simple = shortUrl;
            return result;
        }
        case Outcome::Existing:
        // A URL already stored is a 400 error:url, as in YOURLS. The url object, now with clicks,
        // is put before the failure fields, and title and shorturl are appended after them.
        case Outcome::UrlHasCode: {
            const auto link = m.store.find(made.code);
            if (!link) break;
            const std::string shortUrl = ShortUrlOf(link->code, m.config);
            Result result = fail(400, "error:url",
                url + " already exists in database (short URL: " + m.config.publicHost + "/"
                    + link->code + ")");
            result.fields.insert(result.fields.begin(),
                { "url",
                    Fields { { "keyword", link->code }, { "url", link->longUrl },
                        { "title", title }, { "date", yourlsDate(link->createdAt) },
                        { "ip", std::string() }, { "clicks", VisitsOf(m, link->code).total } } });
            result.fields.push_back({ "title", title });
            result.fields.push_back({ "shorturl", shortUrl });
            result.simple = shortUrl;
            return result;
        }
        // A Disabled outcome keeps error:url, while a Refused or Blocked one becomes error:nourl;
        // both pass on CreateLink's own reason.
        case Outcome::Disabled:
            return fail(400, "error:url", made.reason);
        case Outcome::Refused:
        case Outcome::Blocked:
            return fail(400, "error:nourl", made.reason);
        case Outcome::Limited: {
            Result result
                = fail(429, "error:flood", "Too many URLs added too fast. Slow down please.");
            result.retryAfter = made.retryAfter;
            return result;
        }
        case Outcome::CodeTaken:
            return fail(400, "error:keyword",
                "Short URL " + keyword + " already exists in database or is reserved");
        }
        // Reached only when a link reported as created or existing cannot be read back. answer
        // catches this and returns the 503.
        throw EStorageError("A link just made cannot be read back");
    }

    // A bare code, or this service's short URL of one.
    std::optional<Link> linkNamed(const std::string &shortUrl) const
    {
        // Each scheme's prefix of publicHost plus '/' is stripped if present, so a full short URL
        // and a bare code lead to the same lookup. Anything else must already be a valid code.
        std::string code = shortUrl;
        for (const std::string scheme : { "http://", "https://" }) {
            const std::string prefix = scheme + m.config.publicHost + "/";
            if (code.starts_with(prefix)) code = code.substr(prefix.size());
        }
        if (!IsLinkCode(code)) return std::nullopt;
        auto link = m.store.find(code);
        // A disabled link is treated as not found.
        if (!link || link->disabled) return std::nullopt;
        return link;
    }

    Result expand(Parameters &parameters) const
    {
        // When no link is found, the shorturl text is echoed as keyword with a 404 and the simple
        // body "not found". A found link's long URL also fills the title field.
        const std::string shortUrl = parameters.text("shorturl");
        if (parameters.broken()) return failure(400, "A parameter's percent-encoding is broken");
        const auto link = linkNamed(shortUrl);
        Result result;
        if (!link) {
            result.status = 404;
            result.fields = { { "keyword", shortUrl },
                { "message", std::string("Error: short URL not found") },
                { "errorCode", std::string("404") } };
            result.simple = "not found";
            return result;
        }
        result.fields
            = { { "keyword", link->code }, { "shorturl", ShortUrlOf(link->code, m.config) },
                  { "longurl", link->longUrl }, { "title", link->longUrl },
                  { "message", std::string("success") }, { "statusCode", std::string("200") } };
        result.simple = link->longUrl;
        return result;
    }

    Result urlStats(Parameters &parameters) const
    {
        // Both outcomes answer the simple format with StatsInSimple; a missing or disabled link is
        // a 404.
        const std::string shortUrl = parameters.text("shorturl");
        if (parameters.broken()) return failure(400, "A parameter's percent-encoding is broken");
        const auto link = linkNamed(shortUrl);
        Result result;
        result.simple = StatsInSimple;
        if (!link) {
            result.status = 404;
            result.fields = { { "statusCode", std::string("404") },
                { "message", std::string("Error: short URL not found") } };
            return result;
        }
        result.fields = { { "statusCode", std::string("200") },
            { "message", std::string("success") },
            { "link",
                Fields { { "shorturl", ShortUrlOf(link->code, m.config) }, { "url", link->longUrl },
                    { "title", link->longUrl }, { "timestamp", yourlsDate(link->createdAt) },
                    { "ip", std::string() }, { "clicks", VisitsOf(m, link->code).total } } } };
        return result;
    }

    Result dbStats() const
    {
        // Both totals come from the ApiStore, not from the link store.
        Result result;
        result.simple = StatsInSimple;
        result.fields = { { "db-stats",
                              Fields { { "total_links", m.api->enabledCount() },
                                  { "total_clicks", m.api->totalVisits() } } },
            { "statusCode", std::string("200") }, { "message", std::string("success") } };
        return result;
    }

    // `filter` top (the default), bottom, rand or last; `limit` links from
    // `start`, none without a limit, as YOURLS answers.
    Result stats(Parameters &parameters) const
    {
        // An unknown or absent filter ranks by most visits; both "rand" and "random" pick Random.
        const std::string filter = parameters.text("filter");
        const ApiStore::Ranking ranking = filter == "bottom" ? ApiStore::Ranking::LeastVisited
            : filter == "last"                               ? ApiStore::Ranking::Newest
            : filter == "rand" || filter == "random"         ? ApiStore::Ranking::Random
                                                             : ApiStore::Ranking::MostVisited;
        // For example, limit=5000 is capped at 1000, and limit=abc gives 0, so no links are
        // listed. start has no cap beyond leadingNumber's nine digits.
        const std::int64_t limit = std::min(leadingNumber(parameters.text("limit")), MaxStatsLinks);
        const std::int64_t start = leadingNumber(parameters.text("start"));
        Result result;
        result.simple = StatsInSimple;
        // Links are named link_1, link_2 and so on in ranking order; the links field is left out
        // when none come back.
        if (limit > 0) {
            Fields links;
            for (const ExportedLink &entry :
                m.api->rankedEnabled(ranking, size_t(start), size_t(limit))) {
                const Link &link = entry.link;
                links.push_back({ "link_" + std::to_string(links.size() + 1),
                    Fields { { "shorturl", ShortUrlOf(link.code, m.config) },
                        { "url", link.longUrl }, { "title", link.longUrl },
                        { "timestamp", yourlsDate(link.createdAt) }, { "ip", std::string() },
                        { "clicks", entry.visits } } });
            }
            if (!links.empty()) result.fields.push_back({ "links", std::move(links) });
        }
        // The totals are always included, even when no links are listed.
        result.fields.push_back({ "stats",
            Fields { { "total_links", m.api->enabledCount() },
                { "total_clicks", m.api->totalVisits() } } });
        result.fields.push_back({ "statusCode", std::string("200") });
        result.fields.push_back({ "message", std::string("success") });
        return result;
    }

    // PHP's intval of a parameter: its leading digits (at most 9 of them),
    // 0 when there are none.
    static std::int64_t leadingNumber(std::string_view text)
    {
        // For example, "12abc" gives 12, "-5" gives 0, and "1234567890" gives 123456789, since
        // only the first nine characters are read.
        std::int64_t value = 0;
        for (size_t i = 0; i < text.size() && i < 9 && IsAsciiDigit(text[i]); ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    }

    static Result version(bool withDatabase)
    {
        Result result;
        // The simple body is the version alone, even when db=1 is asked.
        result.simple = YourlsVersion;
        result.fields = { { "version", std::string(YourlsVersion) } };
        if (withDatabase) result.fields.push_back({ "db_version", std::string(YourlsDbVersion) });
        result.fields.push_back({ "statusCode", std::string("200") });
        result.fields.push_back({ "message", std::string("success") });
        return result;
    }

    // A reference into the service's parts, which must outlive every handler made by
    // AddYourlsRoutes.
    ServiceParts &m;
};

} // namespace

std::vector<std::string> YourlsRouteNames()
{
    return { "yourls" };
}

void AddYourlsRoutes(Router &router, ServiceParts &parts)
{
    // One Yourls object is shared by every request through the handler's copy of the pointer. The
    // same handler is registered twice, and answer tells a head alone by request.awaitingBody.
    auto api = std::make_shared<Yourls>(parts);
    const Handler answer = [api](const ServiceRequest &request) { return api->answer(request); };
    router.add({ "yourls", { "GET", "HEAD", "POST" }, "/yourls-api.php", answer,
        AlwaysNeedsDatabase, true, MaxApiBodyBytes, answer });
}

} // namespace snipwise::service
