#pragma once

#include "http/HttpClient.h"

#include <string>

namespace snipwise::branding {

// The bounds of the banner download: it blocks start-up, so it must end.
// Connecting may take 15 s, the whole download 60 s, the file at most
// 16 MiB, and a host that sends less than 1 KiB/s for 10 s is given up.
http::FetchOptions BannerDownloadOptions();

// How a download ended; `error` says why when it failed.
struct DownloadOutcome
{
    bool ok = false;
    std::string error;
};

// Fetches `url` into the file at `path`, which it creates or truncates (pass
// a file of your own: see BannerFile). Schemes of `options.protocols`; a
// file: URL may use only file, any other URL all the others, so that no
// redirect leads to a local file. A file: URL is read only when it names a
// regular file (never a FIFO or device, whose open could block start-up).
// True only when the whole body was saved; a failed or stopped download
// leaves no file. A path whose bare name names no file ("", ".", "..") fails
// without touching the disk. Never throws.
DownloadOutcome FetchBannerFile(
    const std::string &url, const std::string &path, const http::FetchOptions &options);

// FetchBannerFile with BannerDownloadOptions(), or the bounds given (tests
// use small ones); only whether it succeeded.
bool DownloadFile(const std::string &url, const std::string &path);
bool DownloadFile(
    const std::string &url, const std::string &path, const http::FetchOptions &options);

} // namespace snipwise::branding
