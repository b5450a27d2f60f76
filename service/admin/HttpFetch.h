#pragma once

#include "core/Exception.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace snipwise::service {

// A page could not be fetched: a bad URL, no connection, a time limit or a
// size bound passed, a TLS certificate not trusted.
class EFetchError final : public Exception
{
public:
    using Exception::Exception;
};

struct FetchedPage
{
    int status = 0;
    std::string contentType;
    std::string body;
};

struct FetchLimits
{
    std::chrono::milliseconds timeout { 30000 }; // for the whole exchange
    size_t bodyBytes = 32 << 20;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One blocking GET of an http:// or https:// URL (certificates checked
// against the system's trusted ones and the host's name), HTTP/1.1, no
// redirect followed. Throws EFetchError.
FetchedPage HttpGet(
    const std::string &url, const HeaderList &headers, const FetchLimits &limits = {});

// Where a source's pages are fetched from; tests of the import's logic
// substitute their own.
class PageFetcher
{
public:
    virtual ~PageFetcher() = default;
    virtual FetchedPage get(const std::string &url, const HeaderList &headers) = 0;
};

class HttpFetcher final : public PageFetcher
{
public:
    FetchedPage get(const std::string &url, const HeaderList &headers) override
    {
        return HttpGet(url, headers);
    }
};

} // namespace snipwise::service
