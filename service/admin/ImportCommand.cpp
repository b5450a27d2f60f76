/*
 * Runs the operator's import and export commands. An import parses its command line and builds a
 * LinkSource: a YOURLS or Shlink service read through the PageFetcher, or a CSV or JSON file read
 * whole. It then opens the store and hands both to ImportLinks, which pulls batches, checks each
 * row as a new link is checked, stores the rest in one importLinks call and reports each outcome
 * against its row's number. An export pages through the store by code and writes CSV or JSON in
 * the form the import reads. Both go through RunParsedCommand for the shared exit codes.
 */
#include "service/admin/ImportCommand.h"

#include "core/AsciiText.h"
#include "core/ServiceHost.h"
#include "service/ServiceContext.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/admin/AdminCommand.h"
#include "service/admin/LinksCommand.h"
#include "service/api/ApiCreation.h"
#include "service/api/Blocklist.h"
#include "service/api/LongUrl.h"
#include "service/store/ApiStore.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace snipwise::service {

namespace {

// Rows asked of the source at a time, and so the most rows one importLinks call stores.
constexpr size_t BatchRows = 500;
// 1 GiB, checked before a file is read into memory whole.
constexpr std::uintmax_t MaxFileBytes = std::uintmax_t(1) << 30;
constexpr size_t MaxReasonBytes = 500;
// Links read per linksAfter call during an export.
constexpr size_t ExportPage = 1000;

std::string rowText(size_t number)
{
    return "row " + std::to_string(number) + ": ";
}

// A reason as `links disable` takes it: one line, bounded.
std::string reasonText(std::string reason)
{
    // Control bytes become spaces so the reason stays one line, then it is cut to 500 bytes.
    for (char &c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (reason.size() > MaxReasonBytes) reason.resize(MaxReasonBytes);
    return reason;
}

// Why a row cannot come in, checked as a new link is.
std::string problemOf(const SourceRow &row, const ImportChecks &checks)
{
    // A problem the source found wins. After that the code, the URL's refusal and the blocklist
    // are tried in that order, and the first failure is the one reported.
    if (!row.problem.empty()) return row.problem;
    const ImportedLink &link = row.link;
    if (!IsLinkCode(link.code) || IsReservedCode(link.code))
        return "the code '" + link.code
            + "' is none this service serves (1 to 64 of 0-9A-Za-z_-, not one of its own paths)";
    if (const auto why = RefusalOf(link.longUrl, checks.publicHost)) return *why;
    if (checks.blocklist && checks.blocklist->blocksUrl(link.longUrl))
        return "the URL's host is on the blocklist";
    return {};
}

struct Command
{
    std::string action; // import or export
    std::string source; // yourls, shlink, csv, json
    std::string location;
    std::string secret;
    std::string database;
    std::string publicHost = std::string(ServiceHost);
    std::string blocklist;
};

Command parse(const std::string &action, const std::vector<std::string> &arguments)
{
    Command command;
    command.action = action;
    const bool importing = action == "import";
    if (arguments.empty() || arguments[0].starts_with("-"))
        throw EOptionError(importing ? "import wants a source: yourls, shlink, csv or json"
                                     : "export wants a form: csv or json");
    command.source = arguments[0];
    const bool known = importing ? command.source == "yourls" || command.source == "shlink"
            || command.source == "csv" || command.source == "json"
                                 : command.source == "csv" || command.source == "json";
    if (!known) throw EOptionError("Unknown " + action + " form '" + command.source + "'");
    // csv and json take no secret, so --signature and --api-key are unknown options for them.
    const std::string secretOption = command.source == "yourls" ? "--signature"
        : command.source == "shlink"                            ? "--api-key"
                                                                : "";
    for (size_t i = 1; i < arguments.size(); ++i) {
        const CommandLineOption option = SplitOption(arguments[i]);
        const std::string &name = option.name;
        // An argument not starting with "--" is the import's one location; export takes none, and
        // a second one is refused.
        if (!name.starts_with("--")) {
            if (!importing || !command.location.empty())
                throw EOptionError("Unexpected argument '" + name + "'");
            command.location = name;
            continue;
        }
        // --db goes with both actions, the other options only with import.
        const bool allowed = name == "--db"
            || (importing
                && (name == "--public-host" || name == "--blocklist"
                    || (!secretOption.empty() && name == secretOption)));
        if (!allowed)
            throw EOptionError(
                "Unknown option '" + name + "' for " + action + " " + command.source);
        const std::string value = OptionValue(option, arguments, i);
        // An empty value is refused rather than taken as keeping the default.
        if (value.empty()) throw EOptionError(name + " wants a value");
        if (name == "--db")
            command.database = value;
        else if (name == "--public-host")
            command.publicHost = value;
        else if (name == "--blocklist")
            command.blocklist = value;
        else
            command.secret = value;
    }
    if (importing && command.location.empty())
        throw EOptionError("import " + command.source
            + (command.source == "csv" || command.source == "json" ? " wants a FILE"
                                                                   : " wants the service's URL"));
    if (!secretOption.empty() && command.secret.empty())
        throw EOptionError("import " + command.source + " wants " + secretOption);
    return command;
}

std::string secretOf(const std::string &given)
{
    // "-" reads the first line of standard input, with a trailing CR dropped for CRLF input.
    if (given != "-") return given;
    std::string line;
    std::getline(std::cin, line);
    if (line.ends_with("\r")) line.pop_back();
    if (line.empty()) throw EOptionError("No secret on the first line of standard input");
    return line;
}

std::string fileText(const std::string &path)
{
    std::error_code failed;
    // The size is read first, so an oversized file fails before any memory is taken; a short read
    // fails too.
    const std::uintmax_t size = std::filesystem::file_size(path, failed);
    if (failed) throw EImportError("Cannot read " + path + ": " + failed.message());
    if (size > MaxFileBytes) throw EImportError(path + " is larger than 1 GiB");
    std::ifstream file(path, std::ios::binary);
    std::string text(size_t(size), '\0');
    if (!file.read(text.data(), std::streamsize(size))) throw EImportError("Cannot read " + path);
    return text;
}

std::string totalsText(const ImportTotals &totals)
{
    return "imported " + std::to_string(totals.imported) + ", skipped "
        + std::to_string(totals.skipped) + " (already here), refused "
        + std::to_string(totals.refused) + "\n";
}

// The blocklist, the secret and the file are read before the store is opened, so a failure among
// them leaves the database untouched.
int runImport(const Command &command, PageFetcher &fetcher, const TextSink &out)
{
    std::optional<Blocklist> blocklist;
    if (!command.blocklist.empty()) blocklist = Blocklist::Load(command.blocklist);
    // text must outlive source, as CsvSource keeps a view into it; declared first, it is destroyed
    // last.
    std::string text;
    std::unique_ptr<LinkSource> source;
    if (command.source == "yourls") {
        source = YourlsSource(fetcher, command.location, secretOf(command.secret));
    } else if (command.source == "shlink") {
        source = ShlinkSource(fetcher, command.location, secretOf(command.secret), UnixNow());
    } else {
        text = fileText(command.location);
        source = command.source == "csv" ? CsvSource(text) : JsonExportSource(text);
    }
    const auto store = OpenOperatorStore(command.database);
    ImportChecks checks;
    checks.publicHost = command.publicHost;
    // Points into the optional above, which lives for the whole import.
    checks.blocklist = blocklist ? &*blocklist : nullptr;
    ImportTotals totals;
    try {
        ImportLinks(*source, *store, checks, UnixNow(), out, totals);
    } catch (const Exception &failure) {
        out("stopped: " + failure.message() + "\n");
        out(totalsText(totals));
        return 1;
    }
    out(totalsText(totals));
    // Any refused row makes the exit code 1, even when the rest came in.
    return totals.refused == 0 ? 0 : 1;
}

int runExport(const Command &command, const TextSink &out)
{
    const auto store = OpenOperatorStore(command.database);
    // Pages through links in code order, each page starting after the last code of the one before;
    // a page shorter than ExportPage is the last. An empty store gives just the CSV header or an
    // empty links array.
    ApiStore &api = ApiStoreOf(*store);
    const bool csv = command.source == "csv";
    out(csv ? ExportCsvHeader() : "{\"links\":[\n");
    std::string after;
    bool first = true;
    while (true) {
        const std::vector<ExportedLink> links = api.linksAfter(after, ExportPage);
        std::string page;
        for (const ExportedLink &link : links) {
            if (csv) {
                page += ExportCsvLine(link);
            } else {
                // first lasts across pages, so commas separate all links and none comes before the
                // first.
                page += (first ? "" : ",\n") + ExportJsonLink(link);
                first = false;
            }
        }
        out(page);
        if (links.size() < ExportPage) break;
        after = links.back().link.code;
    }
    if (!csv) out("\n]}\n");
    return 0;
}

template <typename Run>
// On the operators' one runner (AdminCommand.h): the same exit codes as
// `links` and `keys`.
int guarded(const std::string &action, const std::vector<std::string> &arguments,
    std::string &error, const Run &run)
{
    // Parsing inside the parse callback gives its EOptionError the --help hint; the parsed Command
    // is copied into the action it returns.
    return RunParsedCommand(
        [&]() -> AdminAction {
            const Command command = parse(action, arguments);
            return [command, &run] { return run(command); };
        },
        error);
}

} // namespace

void ImportLinks(LinkSource &source, LinkStore &store, const ImportChecks &checks, std::int64_t now,
    const TextSink &report, ImportTotals &totals)
{
    // An empty batch ends the import, whatever paging the source has.
    ApiStore &api = ApiStoreOf(store);
    while (true) {
        const std::vector<SourceRow> rows = source.next(BatchRows);
        if (rows.empty()) return;
        // valid[i] and links[i] are the same row, so the i-th outcome is reported against that
        // row's number.
        std::vector<const SourceRow *> valid;
        std::vector<ImportedLink> links;
        for (const SourceRow &row : rows) {
            if (const std::string problem = problemOf(row, checks); !problem.empty()) {
                ++totals.refused;
                report(rowText(row.number) + problem + "\n");
                continue;
            }
            valid.push_back(&row);
            links.push_back(row.link);
            // A creation time of 0 counts as none given.
            if (links.back().createdAt == 0) links.back().createdAt = now;
        }
        // Called even when every row of the batch was refused.
        const std::vector<ApiStore::Import> outcomes = api.importLinks(links);
        for (size_t i = 0; i < outcomes.size(); ++i) {
            const SourceRow &row = *valid[i];
            switch (outcomes[i]) {
            case ApiStore::Import::Imported:
                ++totals.imported;
                // Only a newly imported link is disabled; one already present keeps its state.
                if (!row.disabledReason.empty())
                    store.setDisabled(row.link.code, true, reasonText(row.disabledReason));
                break;
            case ApiStore::Import::Present:
                ++totals.skipped;
                break;
            case ApiStore::Import::CodeTaken:
                ++totals.refused;
                report(rowText(row.number) + "the code '" + row.link.code
                    + "' holds another URL here; not imported\n");
                break;
            case ApiStore::Import::UrlTaken: {
                ++totals.refused;
                // Looks up which code holds the URL, for the report; "?" when none is found.
                const auto other = store.findByUrl(row.link.longUrl);
                report(rowText(row.number) + "the URL has the code '"
                    + (other ? other->code : std::string("?")) + "' here, not '" + row.link.code
                    + "'; not imported\n");
                break;
            }
            }
        }
    }
}

int RunImportCommand(const std::vector<std::string> &arguments, PageFetcher &fetcher,
    const TextSink &out, std::string &error)
{
    return guarded("import", arguments, error,
        [&](const Command &command) { return runImport(command, fetcher, out); });
}

int RunExportCommand(
    const std::vector<std::string> &arguments, const TextSink &out, std::string &error)
{
    return guarded("export", arguments, error,
        [&](const Command &command) { return runExport(command, out); });
}

} // namespace snipwise::service
