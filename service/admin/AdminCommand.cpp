/*
 * Dispatches the operator's links and keys commands and holds what they share: the check of an
 * action word, the time text, the wrapper that turns parse and run exceptions into exit codes, and
 * opening a store without making one.
 */
#include "service/admin/AdminCommand.h"

#include "core/UtcTime.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/admin/KeysCommand.h"
#include "service/admin/LinksCommand.h"
#include "service/store/LinkStore.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

namespace snipwise::service {

bool IsAdminCommand(std::string_view name)
{
    return name == "links" || name == "keys";
}

int RunAdminCommand(const std::vector<std::string> &arguments, std::string &out, std::string &error)
{
    // arguments must hold the command's name first; any name but "links" goes to keys.
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    return arguments[0] == "links" ? RunLinksCommand(rest, out, error)
                                   : RunKeysCommand(rest, out, error);
}

std::string AdminTimeText(std::int64_t unixSeconds)
{
    return unixSeconds == 0 ? "never" : UtcTimeText(unixSeconds, "%Y-%m-%dT%H:%M:%SZ");
}

std::string AdminActionOf(const std::vector<std::string> &arguments, std::string_view command,
    const std::vector<std::string_view> &actions)
{
    std::string list;
    // Joins the actions for messages: {"add", "list", "revoke"} gives "add, list or revoke".
    for (size_t i = 0; i < actions.size(); ++i)
        list += std::string(i == 0                ? ""
                        : i + 1 == actions.size() ? " or "
                                                  : ", ")
            + std::string(actions[i]);
    // An option in first place counts as a missing action.
    if (arguments.empty() || arguments[0].starts_with("-"))
        throw EOptionError(std::string(command) + " wants a command: " + list);
    if (std::find(actions.begin(), actions.end(), arguments[0]) == actions.end())
        throw EOptionError(
            "Unknown " + std::string(command) + " command '" + arguments[0] + "' (" + list + ")");
    return arguments[0];
}

int RunParsedCommand(const std::function<AdminAction()> &parse, std::string &error)
{
    // Only a parse failure gets the --help hint. While running, EOptionError still gives 2 and any
    // other Exception gives 1; exceptions of other types pass through.
    AdminAction action;
    try {
        action = parse();
    } catch (const EOptionError &failure) {
        error = failure.message() + " (see snipwise-service --help)";
        return 2;
    }
    try {
        return action();
    } catch (const EOptionError &failure) {
        error = failure.message();
        return 2;
    } catch (const Exception &failure) {
        error = failure.message();
        return 1;
    }
}

std::unique_ptr<LinkStore> OpenOperatorStore(const std::string &given)
{
    std::string database = given;
    if (database.empty()) {
        database = DefaultDatabasePath();
        // The operator's commands never make a database where none was.
        if (!std::filesystem::exists(database))
            throw EStorageError("No link database at " + database + " (name one with --db)");
    }
    // A PostgreSQL URL is passed on unchecked, while a file path must already exist.
    if (!IsPostgresUrl(database) && !std::filesystem::exists(database))
        throw EStorageError("No link database at " + database);
    return OpenLinkStore(database);
}

} // namespace snipwise::service
