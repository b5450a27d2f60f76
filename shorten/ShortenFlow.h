#pragma once

#include "shorten/ShortenRequest.h"

#include <chrono>
#include <string>

namespace snipwise::browser {
class WebBrowser;
struct NavigationResult;
} // namespace snipwise::browser

namespace snipwise::shorten {

// One shortening request's steps that need no window, shared by the main
// window (Button1Click) and snipwise-shorten: both start the browser on
// requestUrl(), wait in their own way, and hand what the browser delivered
// to shortUrl().
class ShortenFlow final
{
public:
    ShortenFlow(ServiceSettings service, std::chrono::milliseconds timeout);

    const ServiceSettings &service() const { return m_service; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

    // The service's address for `longUrl`, its text encoded.
    std::string requestUrl(const std::string &longUrl) const;

    // The short URL from the browser's document once `navigation` has ended;
    // null when the request's time ran out first. Throws EShortenError in
    // words a user understands for every failure: the time-out, the transfer,
    // an HTTP error, a page that could not be read or holds no short URL.
    std::string shortUrl(
        const browser::NavigationResult *navigation, const browser::WebBrowser &browser) const;

private:
    ServiceSettings m_service;
    std::chrono::milliseconds m_timeout;
};

} // namespace snipwise::shorten
