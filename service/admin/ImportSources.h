#pragma once

#include "core/Exception.h"
#include "service/admin/HttpFetch.h"
#include "service/store/ApiStore.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

// A source of links cannot be read on: its file or answer is not what it
// should be, or it refused us.
class EImportError final : public Exception
{
public:
    using Exception::Exception;
};

// One link as a source gives it, numbered from 1 in the source's order, or
// why it cannot be imported.
struct SourceRow
{
    size_t number = 0;
    ImportedLink link;
    std::string disabledReason; // not empty: the link comes in disabled
    std::string problem; // not empty: the row is refused
};

// Where links come from, a batch at a time.
class LinkSource
{
public:
    virtual ~LinkSource() = default;
    // The next rows, up to about `count`; none when the source is done.
    // Throws EImportError (or EFetchError) when it cannot go on.
    virtual std::vector<SourceRow> next(size_t count) = 0;
};

// Unix seconds of a time as the sources write it: "2026-12-17 10:25:17"
// (YOURLS, taken as UTC), ISO 8601 "2026-12-17T10:25:17" with "Z", an offset
// or neither (UTC), or Unix seconds. Nothing for anything else.
std::optional<std::int64_t> ParseLinkTime(std::string_view text);

// A CSV file's text (RFC 4180: quoted fields may hold commas, quotes and
// line breaks) whose first row names the columns, in any order: code,
// long_url (or url), title, created, visits (or clicks), and optionally
// disabled and disabled_reason, as `export csv` writes them. Names are
// matched ignoring case, spaces, '_' and '-'. The text must outlive it.
// Throws EImportError when the header names no code or URL column.
std::unique_ptr<LinkSource> CsvSource(std::string_view text);

// What `export json` writes. Throws EImportError when it is not.
std::unique_ptr<LinkSource> JsonExportSource(std::string_view text);

// YOURLS's API at `url` (its yourls-api.php, or the site it is under):
// action=stats, filter=last, paged with limit and start, signed with the
// signature token. Titles and IP addresses are not kept; YOURLS's local
// times are taken as UTC.
std::unique_ptr<LinkSource> YourlsSource(
    PageFetcher &fetcher, std::string url, std::string signature);

// Shlink's REST API v3 at `url` with an API key: GET /rest/v3/short-urls,
// page by page. Kept: code, long URL, creation date and visits in all.
// Tags, titles, the start of validity and the device rules are dropped; a
// link past its end of validity or its most visits comes in disabled; a
// link of a domain other than the default is refused.
std::unique_ptr<LinkSource> ShlinkSource(
    PageFetcher &fetcher, std::string url, std::string apiKey, std::int64_t now);

// Plain functions under the sources, over the bytes of one answer.
struct SourcePage
{
    std::vector<SourceRow> rows;
    size_t total = 0; // YOURLS: links in all; Shlink: pages in all
};
SourcePage ParseYourlsStatsPage(std::string_view body, size_t firstNumber);
SourcePage ParseShlinkPage(std::string_view body, size_t firstNumber, std::int64_t now);

// `export`'s forms: a CSV header line and one line per link, or a JSON
// document {"links":[...]} written in pieces.
std::string ExportCsvHeader();
std::string ExportCsvLine(const ExportedLink &link);
std::string ExportJsonLink(const ExportedLink &link);

} // namespace snipwise::service
