#pragma once

#include "shorten/ShortenErrors.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace snipwise::browser {
struct NavigationResult;
}

namespace snipwise::shorten {

// The service addresses a request uses; the build settings by default.
struct ServiceSettings
{
    std::string requestBase; // followed by the long URL
    std::string shortLinkPrefix; // begins every short URL in the service's page
    std::string host; // named in messages

    // The service at `host` (a name with an optional :port): requests go to
    // http://www.HOST/?url=, short URLs begin with http://HOST.
    static ServiceSettings forHost(const std::string &host);
    static ServiceSettings fromBuild();
};

// Percent-encodes every byte outside the URL's unreserved characters
// (A-Z a-z 0-9 - . _ ~), so that the service's decoded query value is
// exactly `text`.
std::string PercentEncodeQueryValue(std::string_view text);

// The request URL: the request base followed by the encoded long URL.
std::string BuildRequestUrl(std::string_view requestBase, std::string_view longUrl);

// Cuts the short URL out of the body's markup: from the first occurrence of
// `prefix` (the whole text when absent) up to the first '>' (nothing when
// there is none), less one final double quote.
std::string ExtractShortUrl(std::string_view pageText, std::string_view prefix);

// How long a shortening request may take, from the click to the short URL.
inline constexpr std::chrono::milliseconds DefaultRequestTimeout { 30000 };

// Throws EShortenError, in words a user understands, when the navigation did
// not deliver a usable page (transport failure, HTTP status 400 and above, a
// page that could not be read). A transfer that timed out gets the words of
// TimedOutMessage(service, requestTimeout), as when the request's own wait
// ends first.
// The reason a refusal page of the service gives, in the element
// `<p id="reason">`: its text, entities decoded, spaces folded, at most
// MaxServiceReasonBytes of printable text; empty when there is none.
inline constexpr std::size_t MaxServiceReasonBytes = 300;
std::string ServiceReason(std::string_view pageText);

// `serviceReason`, the service's own reason (ServiceReason), ends the
// message of a refusal when it is not empty.
void CheckNavigation(const browser::NavigationResult &result, const ServiceSettings &service,
    std::chrono::milliseconds requestTimeout = DefaultRequestTimeout,
    std::string_view serviceReason = {});

// The longest short URL accepted. Real ones are a few dozen bytes; a page
// that yields megabytes would freeze the window while the label lays it out.
inline constexpr std::size_t MaxShortUrlBytes = 2048;

// The short URL of a delivered page; throws EShortenError when the page holds
// no short URL, when the extraction gives the empty text, or when it is longer
// than MaxShortUrlBytes. `contentType` (the answer's Content-Type, when known)
// only sharpens the message for an answer that was no web page at all.
std::string ShortUrlFromPage(
    std::string_view pageText, const ServiceSettings &service, std::string_view contentType = {});

// The message of a request that did not end in time.
std::string TimedOutMessage(const ServiceSettings &service, int seconds);
// The same for a time limit, given in whole seconds (at least one).
std::string TimedOutMessage(const ServiceSettings &service, std::chrono::milliseconds limit);

} // namespace snipwise::shorten
