/*
 * Parses and runs the operator's `links` command. `parse` turns the arguments into a Command,
 * checking each option against the action it belongs to. `run` opens the store, finds the link the
 * operator named, and carries out show, list, edit, disable or enable. It writes answers to `out`
 * and a failure to `error`, and returns the exit code. Edit options stay raw name/value pairs
 * until `run` hands them to ReadEditOptions, so a wrong edit value surfaces only then.
 */
#include "service/admin/LinksCommand.h"

#include "core/AsciiText.h"
#include "core/Exception.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/admin/AdminCommand.h"
#include "service/admin/LinkEdits.h"
#include "service/api/Blocklist.h"
#include "service/api/LongUrl.h"
#include "service/store/ApiStore.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

namespace snipwise::service {

namespace {

// Bounds --reason, which is stored with the link and printed on one line by `show`.
constexpr size_t MaxReasonBytes = 500;
// How many links each store query fetches while `list` pages through them.
constexpr size_t ListPage = 500;

struct Command
{
    std::string action;
    std::string link; // CODE|URL
    std::string database;
    std::string host;
    // Read only by `list`; --limit replaces it.
    size_t limit = 100;
    std::string reason;
    // In the order given, as ReadEditOptions receives them.
    std::vector<std::pair<std::string, std::string>> edits;
};

Command parse(const std::vector<std::string> &arguments)
{
    Command command;
    command.action
        = AdminActionOf(arguments, "links", { "show", "list", "edit", "disable", "enable" });
    // The loop starts at index 1 and reads only what follows the action.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const CommandLineOption option = SplitOption(arguments[i]);
        const std::string &name = option.name;
        // A bare word is the CODE|URL. It is taken once, and `list` takes none.
        if (!name.starts_with("--")) {
            if (command.action == "list" || !command.link.empty())
                throw EOptionError("Unexpected argument '" + name + "'");
            command.link = name;
            continue;
        }
        // --db is accepted for every action; each other option only for its own action.
        const bool allowed = name == "--db" || (name == "--host" && command.action == "list")
            || (name == "--limit" && command.action == "list")
            || (name == "--reason" && command.action == "disable")
            || (IsEditOption(name) && command.action == "edit");
        if (!allowed)
            throw EOptionError("Unknown option '" + name + "' for links " + command.action);
        const std::string value = OptionValue(option, arguments, i);
        if (IsEditOption(name)) {
            command.edits.emplace_back(name, value);
        } else if (name == "--db") {
            if (value.empty()) throw EOptionError("--db needs a path or a postgresql:// URL");
            command.database = value;
        } else if (name == "--host") {
            command.host = value;
        } else if (name == "--limit") {
            // Up to 7 digits with no leading zero keeps the value in 1..9999999, so std::stoul
            // cannot overflow. For example, "0" and "012" are refused and "9999999" is accepted.
            if (value.empty() || value.size() > 7 || value[0] == '0'
                || !std::all_of(value.begin(), value.end(), IsAsciiDigit))
                throw EOptionError("--limit wants a number from 1 to 9999999, not '" + value + "'");
            command.limit = size_t(std::stoul(value));
        } else {
            if (value.size() > MaxReasonBytes)
                throw EOptionError(
                    "--reason is longer than " + std::to_string(MaxReasonBytes) + " bytes");
            // The cast makes bytes of 0x80 and above compare as large, so UTF-8 text passes while
            // tabs, line breaks and DEL do not.
            for (const char c : value)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    throw EOptionError("--reason holds control characters, such as a line break");
            command.reason = value;
        }
    }
    // Every action but `list` works on one link.
    if (command.action != "list" && command.link.empty())
        throw EOptionError("links " + command.action + " wants a CODE or a URL");
    if (command.action == "edit" && command.edits.empty())
        throw EOptionError("links edit wants at least one of --long-url, --title, --tags, "
                           "--valid-since, --valid-until, --max-visits, --crawlable, "
                           "--forward-query");
    return command;
}

// Gives "enabled", or for example "disabled <time> (spam)"; the parenthesis is left out when no
// reason was stored.
std::string stateOf(const Link &link)
{
    if (!link.disabled) return "enabled";
    std::string state = "disabled " + AdminTimeText(link.disabledAt);
    if (!link.disabledReason.empty()) state += " (" + link.disabledReason + ")";
    return state;
}

// A code, a long URL, or a short URL that ends in a code.
std::optional<Link> findLink(LinkStore &store, const std::string &text)
{
    if (IsLinkCode(text)) {
        if (auto link = store.find(text)) return link;
    }
    if (auto link = store.findByUrl(text)) return link;
    const size_t slash = text.rfind('/');
    if (ParseAbsoluteUrl(text) && slash != std::string::npos && IsLinkCode(text.substr(slash + 1)))
        return store.find(text.substr(slash + 1));
    return std::nullopt;
}

int run(const Command &command, std::string &out, std::string &error)
{
    // Every action, `list` included, needs the store. A bad --host is reported as an option error
    // only after the store is open.
    const auto store = OpenOperatorStore(command.database);
    if (command.action == "list") {
        // The host filter reuses Blocklist matching, so `--host example.com` also lists links to
        // sub.example.com.
        std::optional<Blocklist> host;
        if (!command.host.empty()) {
            try {
                host = Blocklist::Parse(command.host);
            } catch (const EBlocklistError &) {
                throw EOptionError("--host wants a host name, not '" + command.host + "'");
            }
        }
        size_t shown = 0;
        // Fetches newest links 500 at a time until `limit` links pass the filter or the store runs
        // out. With limit 100 and one link in ten matching, about two pages are read.
        for (size_t skip = 0; shown < command.limit; skip += ListPage) {
            const std::vector<Link> links = store->newest(skip, ListPage);
            for (const Link &link : links) {
                if (host && !host->blocksUrl(link.longUrl)) continue;
                out += link.code + "  " + AdminTimeText(link.createdAt) + "  "
                    + (link.disabled ? "disabled" : "enabled ") + "  " + link.longUrl + "\n";
                // Leaving the inner loop here also ends the outer loop, since its condition then
                // fails.
                if (++shown == command.limit) break;
            }
            // A short page means no older links are left.
            if (links.size() < ListPage) break;
        }
        return 0;
    }
    // Every action but `list` needs the link to exist. Otherwise it exits with 1 and writes
    // nothing to `out`.
    const auto link = findLink(*store, command.link);
    if (!link) {
        error = "No link has the code or URL '" + command.link + "'";
        return 1;
    }
    if (command.action == "show") {
        // The counts come from the store, not from any running service's memory.
        const VisitCounts visits = ApiStoreOf(*store).visitsOf(link->code);
        out += "code: " + link->code + "\nlong URL: " + link->longUrl + "\ncreated: "
            + AdminTimeText(link->createdAt) + "\nstate: " + stateOf(*link) + "\nvisits: "
            + std::to_string(visits.total) + " (" + std::to_string(visits.bots) + " by bots), last "
            + (visits.lastVisitAt ? AdminTimeText(visits.lastVisitAt) : std::string("never"))
            + "\n";
        // The optional fields print only when set; a max-visits value of 0 means no cap and is
        // skipped.
        if (link->title) out += "title: " + *link->title + "\n";
        if (link->validSince) out += "valid since: " + AdminTimeText(link->validSince) + "\n";
        if (link->validUntil) out += "valid until: " + AdminTimeText(link->validUntil) + "\n";
        if (link->maxVisits) out += "max visits: " + std::to_string(link->maxVisits) + "\n";
        return 0;
    }
    if (command.action == "edit") {
        // Every service on the database hears of the change from its log
        // and drops the link from its cache; the link's visits stay.
        switch (LinkCatalog(SqlAccessOf(*store)).edit(link->code, ReadEditOptions(command.edits))) {
        case LinkCatalog::Edited::Done:
            out += "Edited " + link->code + "\n";
            return 0;
        case LinkCatalog::Edited::UrlTaken:
            error = "Another link has that long URL already";
            return 1;
        // Unknown is reported like a missing link; for example, the link went away after findLink.
        case LinkCatalog::Edited::Unknown:
            break;
        }
        error = "No link has the code '" + link->code + "'";
        return 1;
    }
    const bool disable = command.action == "disable";
    // `reason` is empty when enabling, because --reason is accepted only for `disable`.
    switch (store->setDisabled(link->code, disable, command.reason)) {
    case LinkStore::Change::Done:
        out += std::string(disable ? "Disabled " : "Enabled ") + link->code + " (" + link->longUrl
            + ")\n";
        return 0;
    // Repeating a disable or enable succeeds with exit 0, so the command can be rerun.
    case LinkStore::Change::AlreadySo:
        out += link->code + " is already " + (disable ? "disabled" : "enabled") + "\n";
        return 0;
    case LinkStore::Change::Unknown:
        break;
    }
    error = "No link has the code '" + link->code + "'";
    return 1;
}

} // namespace

int RunLinksCommand(const std::vector<std::string> &arguments, std::string &out, std::string &error)
{
    // RunAdminCommand connects `parse` to `run` and fills `out` and `error`.
    return RunAdminCommand(arguments, parse, run, out, error);
}

} // namespace snipwise::service
