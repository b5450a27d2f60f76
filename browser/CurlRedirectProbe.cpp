#include "browser/RedirectProbe.h"

// The in-process probe over libcurl, in a file of its own: a program that
// uses only the page helper's probe does not link libcurl.
namespace snipwise::browser {

ProbeResult ProbeRedirect(
    const std::string &url, const ProbeOptions &options, const std::atomic<bool> *cancel)
{
    return ProbeRedirectBy(&http::FetchToMemory, url, options, cancel);
}

CurlRedirectProbe::CurlRedirectProbe(ProbeOptions options, QObject *parent)
    : ThreadedRedirectProbe(&ProbeRedirect, options, parent)
{ }

} // namespace snipwise::browser
