#pragma once

#include "service/http/HttpMessage.h"

#include <string>
#include <string_view>

namespace snipwise::service {

// Text made safe to stand in HTML content or a quoted attribute.
std::string HtmlEscape(std::string_view text);

// The page of a shortened URL. The short URL comes first in the body, as the
// last attribute of its link, so that the program can cut it out; the long
// URL follows, escaped.
std::string ShortUrlPage(std::string_view shortUrl, std::string_view longUrl);

// A page that says why a URL was not shortened. It holds no short URL. The
// reason, here and on ErrorPage's, is the text of <p id="reason">, which the
// desktop program and snipwise-shorten show after the HTTP status.
std::string RefusalPage(std::string_view reason);

// A page for any other error (unknown code, wrong method, ...), with no link.
std::string ErrorPage(std::string_view title, std::string_view text);

// A page sent as the answer, as text/html.
ServiceAnswer PageAnswer(int status, std::string page);

// 503 with Retry-After: the database did not answer in time, or too many
// requests wait on it already.
ServiceAnswer BusyAnswer();
inline constexpr int BusyRetrySeconds = 5;

// Inline CSS only, pictures from this service only, no scripts, frames or
// forms: the pages hold nothing else. No page may be framed (default-src
// does not cover frame-ancestors), so none can be overlaid to trick a click.
inline constexpr std::string_view PagePolicy
    = "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'";

} // namespace snipwise::service
