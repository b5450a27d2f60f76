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
#include "service/http/Pages.h"
#include "service/store/ApiStore.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"

#include <ctime>
#include <memory>
#include <variant>

namespace snipwise::service {

namespace {

// YOURLS_NONCE_LIFE: how far a signed timestamp may be from now.
constexpr std::int64_t SignatureWindow = 12 * 3600;
// The YOURLS release whose answers these are.
constexpr std::string_view YourlsVersion = "1.10.4";
constexpr std::string_view StatsInSimple = "Need either XML or JSON format for stats";

// One member of an answer: text, a number, or members of its own.
struct Field
{
    std::string name;
    std::variant<std::string, std::int64_t, std::vector<Field>> value;
};
using Fields = std::vector<Field>;

struct Result
{
    int status = 200;
    Fields fields;
    std::string simple; // the whole answer in the simple format
    std::int64_t retryAfter = 0;
};

enum class Format { Xml, Json, Simple };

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

ServiceAnswer answerOf(const Result &result, Format format)
{
    ServiceAnswer answer;
    answer.status = result.status;
    answer.headers.emplace_back("Cache-Control", "no-store");
    if (result.retryAfter > 0)
        answer.headers.emplace_back("Retry-After", std::to_string(result.retryAfter));
    switch (format) {
    case Format::Json:
        answer.headers.emplace_back("Content-Type", "application/json");
        answer.body = jsonOf(result.fields);
        break;
    case Format::Xml:
        answer.headers.emplace_back("Content-Type", "application/xml");
        answer.body = "<?xml version=\"1.0\"?>\n<root>" + xmlOf(result.fields) + "</root>\n";
        break;
    case Format::Simple:
        answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        answer.body = result.simple;
        break;
    }
    return answer;
}

Result failure(int status, std::string message)
{
    Result result;
    result.status = status;
    result.fields = { { "message", message }, { "errorCode", std::to_string(status) },
        { "callback", std::string() } };
    result.simple = std::move(message);
    return result;
}

// "2026-12-17 10:25:17", as YOURLS writes dates (in UTC here).
std::string yourlsDate(std::int64_t unixSeconds)
{
    return UtcTimeText(unixSeconds, "%Y-%m-%d %H:%M:%S");
}

// The request's parameters, as PHP's $_REQUEST has them: a form body's over
// the query's.
class Parameters final
{
public:
    explicit Parameters(const ServiceRequest &request)
        : m_query(request.query())
    {
        std::string_view type = request.header("Content-Type");
        type = type.substr(0, type.find(';'));
        if (request.method == "POST" && EqualsNoCase(type, "application/x-www-form-urlencoded"))
            m_form = request.body;
    }

    std::optional<std::string> get(std::string_view name)
    {
        bool broken = false;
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

    ServiceAnswer answer(const ServiceRequest &request) const
    {
        Parameters parameters(request);
        const std::optional<std::string> formatName = parameters.get("format");
        Format format = Format::Xml;
        if (formatName && *formatName == "json")
            format = Format::Json;
        else if (formatName && *formatName == "simple")
            format = Format::Simple;
        else if (formatName && *formatName != "xml") {
            ServiceAnswer answer;
            answer.status = 400;
            answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
            answer.body = "Unknown \"format\" parameter: this service answers xml, json or simple";
            return answer;
        }
        if (!request.unreadable.empty())
            return answerOf(failure(413,
                                "The request is larger than "
                                    + std::to_string(MaxApiBodyBytes / 1024) + " KiB"),
                format);
        if (parameters.broken())
            return answerOf(failure(400, "A parameter's percent-encoding is broken"), format);
        try {
            if (auto refused = authenticate(parameters)) return answerOf(*refused, format);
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
            else if (action == "version")
                result = version();
            else {
                result = failure(400, "Unknown or missing \"action\" parameter");
                result.fields.pop_back(); // no callback here
                std::swap(result.fields[0], result.fields[1]);
            }
            return answerOf(result, format);
        } catch (const Exception &error) {
            Result result;
            result.status = 503;
            result.fields
                = { { "status", std::string("fail") }, { "code", std::string("error:db") },
                      { "message", std::string("The link store cannot be used right now") },
                      { "errorCode", std::string("503") }, { "statusCode", std::string("503") } };
            ServiceAnswer answer = answerOf(result, format);
            answer.problem = error.message();
            if (dynamic_cast<const EStorageBusy *>(&error))
                answer.setHeader("Retry-After", std::to_string(BusyRetrySeconds));
            return answer;
        }
    }

private:
    std::optional<Result> authenticate(Parameters &parameters) const
    {
        const std::string signature = parameters.text("signature");
        if (signature.empty())
            return failure(
                403, parameters.get("username") ? "Invalid username or password" : "Please log in");
        const std::optional<std::string> timestamp = parameters.get("timestamp");
        if (!timestamp) {
            if (m.keys->check(signature)) return std::nullopt;
            return failure(403, "Invalid username or password");
        }
        if (timestamp->empty() || timestamp->size() > 12
            || !std::all_of(timestamp->begin(), timestamp->end(), IsAsciiDigit))
            return failure(403, "The timestamp must be Unix seconds");
        const std::int64_t stamp = std::stoll(*timestamp);
        const std::int64_t now = UnixNow();
        if (stamp - now >= SignatureWindow || now - stamp >= SignatureWindow)
            return failure(403, "The timestamp is more than 12 hours from the server's time");
        const std::string hash = parameters.get("hash").value_or("md5");
        if (!HexDigest(hash, ""))
            return failure(403, "The hash must be md5, sha256, sha384 or sha512");
        if (m.keys->checkSigned(signature, stamp, hash, now, SignatureWindow)) return std::nullopt;
        return failure(403, "Invalid username or password");
    }

    Result shorten(const ServiceRequest &request, Parameters &parameters) const
    {
        const std::string url = parameters.text("url");
        std::string keyword;
        // As YOURLS does, characters outside the code's set are dropped.
        for (const char c : parameters.text("keyword"))
            if (IsAsciiAlphanumeric(c) || c == '_' || c == '-') keyword += c;
        const std::string title = parameters.get("title").value_or(url);
        const auto fail = [](int status, std::string code, std::string message) {
            Result result;
            result.status = status;
            result.fields = { { "status", std::string("fail") }, { "code", std::move(code) },
                { "message", std::move(message) }, { "errorCode", std::to_string(status) },
                { "statusCode", std::to_string(status) } };
            return result;
        };
        if (parameters.broken())
            return fail(400, "error:nourl", "A parameter's percent-encoding is broken");
        if (url.empty()) return fail(400, "error:nourl", "Missing or malformed URL");
        if (!keyword.empty() && !IsCustomSlug(keyword))
            return fail(400, "error:keyword",
                "Short URL " + keyword + " must be " + std::to_string(MinSlugLength) + " to "
                    + std::to_string(MaxSlugLength) + " characters of 0-9A-Za-z_-");
        const Creation made = CreateLink(m, request, url, keyword);
        using Outcome = Creation::Outcome;
        switch (made.outcome) {
        case Outcome::Created: {
            const auto link = m.store.find(made.code);
            if (!link) break;
            Result result;
            const std::string shortUrl = ShortUrlOf(link->code, m.config);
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
        throw EStorageError("A link just made cannot be read back");
    }

    // A bare code, or this service's short URL of one.
    std::optional<Link> linkNamed(const std::string &shortUrl) const
    {
        std::string code = shortUrl;
        for (const std::string scheme : { "http://", "https://" }) {
            const std::string prefix = scheme + m.config.publicHost + "/";
            if (code.starts_with(prefix)) code = code.substr(prefix.size());
        }
        if (!IsLinkCode(code)) return std::nullopt;
        auto link = m.store.find(code);
        if (!link || link->disabled) return std::nullopt;
        return link;
    }

    Result expand(Parameters &parameters) const
    {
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
        Result result;
        result.simple = StatsInSimple;
        result.fields = { { "db-stats",
                              Fields { { "total_links", m.api->enabledCount() },
                                  { "total_clicks", m.api->totalVisits() } } },
            { "statusCode", std::string("200") }, { "message", std::string("success") } };
        return result;
    }

    static Result version()
    {
        Result result;
        result.simple = YourlsVersion;
        result.fields = { { "version", std::string(YourlsVersion) },
            { "statusCode", std::string("200") }, { "message", std::string("success") } };
        return result;
    }

    ServiceParts &m;
};

} // namespace

std::vector<std::string> YourlsRouteNames()
{
    return { "yourls" };
}

void AddYourlsRoutes(Router &router, ServiceParts &parts)
{
    auto api = std::make_shared<Yourls>(parts);
    router.add({ "yourls", { "GET", "HEAD", "POST" }, "/yourls-api.php",
        [api](const ServiceRequest &request) { return api->answer(request); }, AlwaysNeedsDatabase,
        true });
}

} // namespace snipwise::service
