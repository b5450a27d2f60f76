#pragma once

#include "browser/HttpClient.h"

#include <string>

namespace snipwise::branding {

// The bounds of the banner download: it blocks start-up, so it must end.
browser::FetchOptions BannerDownloadOptions();

// Fetches `url` into the file at `path` in one synchronous call. Schemes
// http, https, file and ftp; connecting may take 15 s, the whole download
// 60 s, the file at most 16 MiB. True only when the whole body was saved; a
// failed or stopped download leaves no file. A path whose bare name names no
// file ("", ".", "..") fails without touching the disk. Never throws.
bool DownloadFile(const std::string &url, const std::string &path);

// The same with the bounds given (tests use small ones). Of
// `options.protocols`, a file: URL may use only file, any other URL all the
// others, so that no redirect leads to a local file.
bool DownloadFile(
    const std::string &url, const std::string &path, const browser::FetchOptions &options);

} // namespace snipwise::branding
