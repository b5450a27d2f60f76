#include "branding/Download.h"

#include "branding/BannerLimits.h"
#include "branding/BannerNames.h"

#include <string_view>

namespace snipwise::branding {

namespace {

using namespace std::chrono_literals;

bool IsFileUrl(std::string_view url)
{
    const auto colon = url.find(':');
    if (colon != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = url[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != "file"[i]) return false;
    }
    return true;
}

// A banner address may be a local file, but a web server must not be able to
// redirect the download to one: libcurl applies the list to redirects too. So
// a file: address allows only file, any other address every scheme but file.
std::string ProtocolsFor(std::string_view url, std::string_view allowed)
{
    const bool fileUrl = IsFileUrl(url);
    std::string protocols;
    while (!allowed.empty()) {
        const auto comma = allowed.find(',');
        const std::string_view scheme = allowed.substr(0, comma);
        allowed = comma == std::string_view::npos ? std::string_view() : allowed.substr(comma + 1);
        if (scheme.empty() || (scheme == "file") != fileUrl) continue;
        if (!protocols.empty()) protocols += ',';
        protocols += scheme;
    }
    return protocols;
}

} // namespace

browser::FetchOptions BannerDownloadOptions()
{
    browser::FetchOptions options;
    options.connectTimeout = 15s;
    options.totalTimeout = 60s;
    options.maxBytes = kMaxBannerFileBytes;
    options.protocols = "http,https,file,ftp";
    return options;
}

bool DownloadFile(const std::string &url, const std::string &path)
{
    return DownloadFile(url, path, BannerDownloadOptions());
}

bool DownloadFile(
    const std::string &url, const std::string &path, const browser::FetchOptions &options)
{
    try {
        if (NamesNoFile(BareFileName(path))) return false;
        browser::FetchOptions narrowed = options;
        narrowed.protocols = ProtocolsFor(url, options.protocols);
        if (narrowed.protocols.empty()) return false;
        const browser::FetchResult result = browser::FetchToFile(url, path, narrowed);
        return result.status == browser::FetchStatus::Ok && result.httpStatus < 400;
    } catch (...) {
        return false;
    }
}

} // namespace snipwise::branding
