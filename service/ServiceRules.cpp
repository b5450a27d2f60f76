#include "service/ServiceRules.h"

#include "core/AsciiText.h"
#include "service/Banner.h"
#include "service/LinkStore.h"
#include "service/LongUrl.h"
#include "service/Pages.h"
#include "service/ServiceErrors.h"
#include "service/ShortCode.h"

#include <algorithm>

namespace snipwise::service {

namespace {

constexpr std::string_view HtmlType = "text/html; charset=utf-8";

ServiceAnswer html(int status, std::string body)
{
    ServiceAnswer answer;
    answer.status = status;
    answer.contentType = HtmlType;
    answer.body = std::move(body);
    return answer;
}

ServiceAnswer notFound()
{
    return html(404, ErrorPage("Not found", "There is nothing at this address."));
}

ServiceAnswer shortenAnswer(
    std::string_view rawQuery, LinkStore &store, const ServiceConfig &config)
{
    bool malformed = false;
    const std::string longUrl = QueryValue(rawQuery, "url", &malformed).value_or("");
    if (malformed) return html(400, RefusalPage("The URL's percent-encoding is broken."));
    if (const auto refusal = RefusalOf(longUrl, config.publicHost))
        return html(400, RefusalPage(*refusal));
    const std::string code = store.shorten(longUrl, config.newCode);
    return html(200, ShortUrlPage(ShortUrlOf(code, config), longUrl));
}

ServiceAnswer redirect(std::string_view code, LinkStore &store)
{
    const auto longUrl = store.find(code);
    if (!longUrl) return html(404, ErrorPage("Unknown short link", "No link has this code."));
    ServiceAnswer answer;
    answer.status = 301;
    answer.location = *longUrl;
    return answer;
}

} // namespace

std::string ShortUrlOf(std::string_view code, const ServiceConfig &config)
{
    std::string url = "http://" + config.publicHost + "/";
    url += code;
    return url;
}

ServiceAnswer Answer(const ServiceRequest &request, LinkStore &store, const ServiceConfig &config)
{
    if (request.method != "GET" && request.method != "HEAD")
        return html(405, ErrorPage("Method not allowed", "Only GET and HEAD are answered here."));
    const size_t question = std::min(request.target.find('?'), request.target.size());
    const std::string_view path = request.target.substr(0, question);
    const std::string_view query
        = request.target.substr(std::min(question + 1, request.target.size()));
    try {
        if (path == "/") {
            const bool ours = EqualsNoCase(request.host, config.publicHost)
                || EqualsNoCase(request.host, "www." + config.publicHost);
            return ours ? shortenAnswer(query, store, config) : notFound();
        }
        if (path == "/banner.gif") {
            ServiceAnswer answer;
            answer.contentType = "image/gif";
            answer.body = std::string(BannerGif());
            answer.cacheable = true;
            return answer;
        }
        if (path.size() == ShortCodeLength + 1 && IsShortCode(path.substr(1)))
            return redirect(path.substr(1), store);
        return notFound();
    } catch (const Exception &error) {
        ServiceAnswer answer = html(503,
            ErrorPage("Service unavailable",
                "The link store cannot be used right now. Try again later."));
        answer.problem = error.message();
        return answer;
    }
}

} // namespace snipwise::service
