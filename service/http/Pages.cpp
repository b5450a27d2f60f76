/*
 * Builds the service's HTML pages and wraps them as answers. Text from callers is escaped here;
 * htmlPage inserts its body as given, so each body is assembled from escaped pieces before it
 * arrives.
 */
#include "service/http/Pages.h"

#include "core/MarkupEscape.h"

namespace snipwise::service {

namespace {

std::string htmlPage(std::string_view title, std::string_view body)
{
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
    page += HtmlEscape(title);
    page += "</title></head>\n<body>";
    // Unescaped: callers pass markup already built from escaped text.
    page += body;
    page += "</body></html>\n";
    return page;
}

// The desktop program shows this paragraph's text beside the status.
std::string ReasonParagraph(std::string_view reason)
{
    return "<p id=\"reason\">" + HtmlEscape(reason) + "</p>";
}

} // namespace

std::string HtmlEscape(std::string_view text)
{
    return MarkupEscaped(text, HtmlEscapes);
}

std::string ShortUrlPage(std::string_view shortUrl, std::string_view longUrl)
{
    // Escaped once and used both as the quoted href and as the link text.
    const std::string link = HtmlEscape(shortUrl);
    std::string body = "<p><a href=\"" + link + "\">" + link + "</a></p>\n<p>leads to <code>";
    body += HtmlEscape(longUrl);
    body += "</code></p>";
    return htmlPage("Your short URL", body);
}

std::string RefusalPage(std::string_view reason)
{
    return htmlPage("URL not shortened", "<h1>URL not shortened</h1>\n" + ReasonParagraph(reason));
}

std::string ErrorPage(std::string_view title, std::string_view text)
{
    return htmlPage(title, "<h1>" + HtmlEscape(title) + "</h1>\n" + ReasonParagraph(text));
}

ServiceAnswer PageAnswer(int status, std::string page)
{
    ServiceAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    answer.body = std::move(page);
    return answer;
}

ServiceAnswer BusyAnswer()
{
    // The seconds in the text and in Retry-After both come from BusyRetrySeconds, so the two
    // agree.
    ServiceAnswer answer = PageAnswer(503,
        ErrorPage("Service busy",
            "The service is busy and cannot answer this request right now. Try again in "
                + std::to_string(BusyRetrySeconds) + " seconds."));
    answer.setHeader("Retry-After", std::to_string(BusyRetrySeconds));
    // no-store keeps caches from serving this refusal again later.
    answer.setHeader("Cache-Control", "no-store");
    return answer;
}

} // namespace snipwise::service
