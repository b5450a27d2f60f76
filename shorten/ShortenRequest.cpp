/*
 * Builds the service's request URL and judges what comes back. CheckNavigation turns a failed
 * transfer or an HTTP error into an EShortenError, using the refusal text that ServiceReason reads
 * from the error page. ShortUrlFromPage cuts the short URL out of a good page through
 * ExtractShortUrl and rejects an empty or oversized result. TimedOutMessage gives one wording both
 * for a transfer that timed out and for a caller whose own wait ended first.
 */
#include "shorten/ShortenRequest.h"

#include "browser/WebBrowser.h"
#include "core/AsciiText.h"
#include "core/PercentEncoding.h"
#include "core/ServiceHost.h"

#include <algorithm>
#include <cstdint>

namespace snipwise::shorten {

using http::FetchStatus;

ServiceSettings ServiceSettings::forHost(const std::string &host)
{
    return { "http://www." + host + "/?url=", "http://" + host, host };
}

ServiceSettings ServiceSettings::fromBuild()
{
    return forHost(std::string(ServiceHost));
}

std::string PercentEncodeQueryValue(std::string_view text)
{
    std::string out;
    // Each byte becomes at most three bytes (a percent escape), so this is the largest size the
    // output can reach.
    out.reserve(text.size() * 3);
    for (const char c : text) {
        if (IsUrlUnreserved(c))
            out += c;
        else
            AppendPercentEncoded(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string BuildRequestUrl(std::string_view requestBase, std::string_view longUrl)
{
    std::string url(requestBase);
    url += PercentEncodeQueryValue(longUrl);
    return url;
}

std::string ExtractShortUrl(std::string_view pageText, std::string_view prefix)
{
    if (const auto start = pageText.find(prefix); start != std::string_view::npos)
        pageText.remove_prefix(start);
    const auto close = pageText.find('>');
    if (close == std::string_view::npos) return {};
    pageText = pageText.substr(0, close);
    // Only one trailing double quote is removed; a single quote or a blank before the '>' stays in
    // the result.
    if (!pageText.empty() && pageText.back() == '"') pageText.remove_suffix(1);
    return std::string(pageText);
}

namespace {

struct Entity
{
    std::string_view name;
    std::string_view text;
};

// The entity the serialised page text starts with, or an empty one.
Entity entityAt(std::string_view text)
{
    // Only these six spellings are decoded. Any other '&' sequence, such as a numeric entity,
    // passes through byte by byte as literal text.
    static constexpr Entity entities[] = { { "&amp;", "&" }, { "&lt;", "<" }, { "&gt;", ">" },
        { "&quot;", "\"" }, { "&#39;", "'" }, { "&nbsp;", " " } };
    for (const Entity &entity : entities)
        if (text.starts_with(entity.name)) return entity;
    return {};
}

} // namespace

std::string ServiceReason(std::string_view pageText)
{
    constexpr std::string_view open = "<p id=\"reason\">";
    const auto start = pageText.find(open);
    if (start == std::string_view::npos) return {};
    pageText.remove_prefix(start + open.size());
    // The reason ends at the first '<', so any markup nested inside the element cuts it short.
    pageText = pageText.substr(0, pageText.find('<'));
    std::string reason;
    bool blank = false;
    while (!pageText.empty() && reason.size() < MaxServiceReasonBytes) {
        Entity piece = entityAt(pageText);
        // When no entity matches, one raw byte is both the piece consumed and the text added.
        if (piece.name.empty()) piece = { pageText.substr(0, 1), pageText.substr(0, 1) };
        pageText.remove_prefix(piece.name.size());
        const auto c = static_cast<unsigned char>(piece.text.front());
        // A blank only marks that a space is owed once something has been kept. Leading blanks are
        // dropped, runs fold to one space, and trailing blanks are never written. Example: "
        // too&nbsp;\n many " gives "too many".
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = !reason.empty();
            continue;
        }
        // Printable ASCII only: the page's words go into our own message.
        if (c < ' ' || c >= 127) continue;
        if (blank) reason += ' ';
        blank = false;
        reason += piece.text;
    }
    return reason;
}

void CheckNavigation(const browser::NavigationResult &result, const ServiceSettings &service,
    std::chrono::milliseconds requestTimeout, std::string_view serviceReason)
{
    const std::string &host = service.host;
    // Every status except Ok throws here; an unlisted value takes the Failed wording.
    switch (result.status) {
    case FetchStatus::Ok:
        break;
    case FetchStatus::Unreachable:
        throw EShortenError("Could not reach the shortening service at " + host
            + ". Check the network connection and try again");
    case FetchStatus::TimedOut:
        // The transfer's own bound and the request's wait say the same.
        throw EShortenError(TimedOutMessage(service, requestTimeout));
    case FetchStatus::TooLarge:
        // The size limit shown is the default FetchOptions maxBytes shifted right by 20, that is,
        // whole MiB rounded down.
        throw EShortenError("The shortening service at " + host + " sent a page larger than "
            + std::to_string(http::FetchOptions {}.maxBytes >> 20)
            + " MiB, which cannot be a result page");
    case FetchStatus::TooManyRedirects:
        throw EShortenError("The shortening service at " + host + " redirected too many times");
    case FetchStatus::Cancelled:
        throw EShortenError("The request to the shortening service was cancelled");
    case FetchStatus::Failed:
    default:
        throw EShortenError("The request to the shortening service at " + host + " failed"
            + (result.error.empty() ? std::string() : ": " + result.error));
    }
    // 429 is tested before the general 400-and-above case, so it gets its own advice and no
    // service reason.
    if (result.httpStatus == 429)
        throw EShortenError("The shortening service at " + host
            + " refused to make more short URLs for now (too many requests). Try again later");
    if (result.httpStatus >= 400)
        throw EShortenError("The shortening service at " + host + " answered with HTTP status "
            + std::to_string(result.httpStatus) + " instead of a short URL"
            + (serviceReason.empty() ? std::string()
                                     : ". The service says: " + std::string(serviceReason)));
    // A page error counts only after the transfer and status have passed.
    if (!result.pageError.empty())
        throw EShortenError("The shortening service's page could not be read. " + result.pageError);
}

namespace {

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaTypeOf(std::string_view contentType)
{
    // Example: " Text/HTML ; charset=utf-8" is cut at ';', trimmed and lower-cased to "text/html".
    contentType = contentType.substr(0, contentType.find(';'));
    while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t'))
        contentType.remove_prefix(1);
    while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t'))
        contentType.remove_suffix(1);
    return LowerAscii(contentType);
}

bool isWebPageType(const std::string &mediaType)
{
    // An empty media type counts as a web page, so an unknown Content-Type leads to the generic
    // message.
    return mediaType.empty() || mediaType == "text/html" || mediaType == "application/xhtml+xml";
}

} // namespace

std::string ShortUrlFromPage(
    std::string_view pageText, const ServiceSettings &service, std::string_view contentType)
{
    if (pageText.find(service.shortLinkPrefix) == std::string_view::npos) {
        const std::string mediaType = mediaTypeOf(contentType);
        // Only printable ASCII of it reaches the message.
        const bool printable = std::all_of(
            mediaType.begin(), mediaType.end(), [](char c) { return c > ' ' && c < 127; });
        // The type is named only when it is no web page, printable and at most 100 bytes; for
        // "application/json" the message says that type was sent.
        if (!isWebPageType(mediaType) && printable && mediaType.size() <= 100)
            throw EShortenError("The shortening service at " + service.host + " sent " + mediaType
                + " instead of a web page, so there is no short URL to read");
        throw EShortenError("The shortening service's page holds no short URL");
    }
    std::string shortUrl = ExtractShortUrl(pageText, service.shortLinkPrefix);
    // The prefix is known to be present, so this is empty only when no '>' follows it.
    if (shortUrl.empty())
        throw EShortenError("No short URL could be read from the shortening service's page");
    if (shortUrl.size() > MaxShortUrlBytes)
        throw EShortenError("The shortening service's page holds a short URL of "
            + std::to_string(shortUrl.size()) + " bytes; a short URL may have at most "
            + std::to_string(MaxShortUrlBytes) + " bytes");
    return shortUrl;
}

std::string TimedOutMessage(const ServiceSettings &service, int seconds)
{
    // Example: 1 gives "1 second", 30 gives "30 seconds".
    return "The shortening service at " + service.host + " did not answer within "
        + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string TimedOutMessage(const ServiceSettings &service, std::chrono::milliseconds limit)
{
    // duration_cast truncates, and max raises zero to one. So 400 ms and 1500 ms both read "1
    // second", and DefaultRequestTimeout reads "30 seconds".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return TimedOutMessage(service, static_cast<int>(std::max<std::int64_t>(1, seconds)));
}

} // namespace snipwise::shorten
