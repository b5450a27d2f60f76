/*
 * Turns one shortening request into a short URL or an EShortenError. requestUrl gives the address
 * the caller sends the browser to. Once the navigation has ended, shortUrl reads the browser's
 * document: it first takes the service's refusal reason from an error page, then lets
 * CheckNavigation reject any failure, then extracts the short URL.
 */
#include "shorten/ShortenFlow.h"

#include "browser/WebBrowser.h"

#include <utility>

namespace snipwise::shorten {

ShortenFlow::ShortenFlow(ServiceSettings service, std::chrono::milliseconds timeout)
    : m_service(std::move(service))
    , m_timeout(timeout)
{ }

std::string ShortenFlow::requestUrl(const std::string &longUrl) const
{
    return BuildRequestUrl(m_service.requestBase, longUrl);
}

std::string ShortenFlow::shortUrl(
    const browser::NavigationResult *navigation, const browser::WebBrowser &browser) const
{
    // A null navigation means the caller's own wait ran out first, so the message names m_timeout
    // in whole seconds.
    if (!navigation) throw EShortenError(TimedOutMessage(m_service, m_timeout));
    std::string reason;
    if (navigation->status == http::FetchStatus::Ok && navigation->httpStatus >= 400) {
        try {
            reason = ServiceReason(browser.bodyInnerHtml());
        } catch (const std::exception &) {
            // No page to read a reason from: the status alone says it.
        }
    }
    CheckNavigation(*navigation, m_service, m_timeout, reason);
    return ShortUrlFromPage(browser.bodyInnerHtml(), m_service, navigation->contentType);
}

} // namespace snipwise::shorten
