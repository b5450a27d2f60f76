#pragma once

#include "service/admin/ImportSources.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

class Blocklist;
class LinkStore;

using TextSink = std::function<void(std::string_view)>;

// The checks every imported link passes, as a new link does.
struct ImportChecks
{
    std::string publicHost;
    const Blocklist *blocklist = nullptr;
};

struct ImportTotals
{
    size_t imported = 0;
    size_t skipped = 0; // the code held the same URL already
    size_t refused = 0;
};

// Brings the source's links into the store, one transaction a batch. A code
// already holding the same URL is skipped, so a second run imports nothing
// twice; a row that is broken, fails the checks, names a code that holds
// another URL or a URL that has another code is refused, each told to
// `report` by its number, and the rest go on. `totals` counts as it goes;
// it throws what the source or the store throws, with the batches before it
// stored and counted. Links without a creation time are made at `now`.
void ImportLinks(LinkSource &source, LinkStore &store, const ImportChecks &checks, std::int64_t now,
    const TextSink &report, ImportTotals &totals);

// `import yourls URL --signature TOKEN`, `import shlink URL --api-key KEY`,
// `import csv FILE`, `import json FILE` (the arguments after "import"),
// each with --db, --public-host and --blocklist; a secret given as "-" is
// the first line of standard input, so it stays out of the process list.
// Writes the report to `out`, a failure to `error`; exit code 0 when every
// row was imported or skipped, 1 when rows were refused or the source or
// the database failed, 2 for a bad command line.
int RunImportCommand(const std::vector<std::string> &arguments, PageFetcher &fetcher,
    const TextSink &out, std::string &error);

// `export csv|json [--db ...]`: every link, disabled ones marked, in the
// form `import csv|json` reads. Exit codes as RunImportCommand's.
int RunExportCommand(
    const std::vector<std::string> &arguments, const TextSink &out, std::string &error);

} // namespace snipwise::service
