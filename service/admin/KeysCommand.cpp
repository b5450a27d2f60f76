/*
 * Parses the arguments after "keys" into a Command and runs it against the store opened from --db,
 * with RunAdminCommand given both functions. parse takes the action first, then reads --db and at
 * most one bare NAME, checking the name's form before any store is opened. run then adds, revokes
 * or lists keys, writing results to out or a message to error, and returns 0 or 1.
 */
#include "service/admin/KeysCommand.h"

#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/admin/AdminCommand.h"
#include "service/api/ApiKeys.h"
#include "service/api/YourlsAuth.h"
#include "service/store/ApiStore.h"

#include <ctime>

namespace snipwise::service {

namespace {

struct Command
{
    std::string action;
    std::string name;
    std::string database;
};

Command parse(const std::vector<std::string> &arguments)
{
    Command command;
    command.action = AdminActionOf(arguments, "keys", { "add", "list", "revoke" });
    // Index 0 holds the action, so options and the name are read from index 1.
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument.starts_with("-")) {
            const CommandLineOption option = SplitOption(argument);
            if (option.name != "--db")
                throw EOptionError("Unknown option '" + argument + "' for keys " + command.action);
            command.database = OptionValue(option, arguments, i);
            if (command.database.empty())
                throw EOptionError("--db needs a path or a postgresql:// URL");
        } else if (command.action == "list" || !command.name.empty()) {
            throw EOptionError("Unexpected argument '" + argument + "'");
        } else {
            command.name = argument;
        }
    }
    if (command.action != "list") {
        if (command.name.empty()) throw EOptionError("keys " + command.action + " wants a NAME");
        if (!IsKeyName(command.name))
            throw EOptionError(
                "A key's name is 1 to 64 of A-Za-z0-9._-, not '" + command.name + "'");
    }
    return command;
}

int run(const Command &command, std::string &out, std::string &error)
{
    const auto engine = OpenOperatorStore(command.database);
    ApiStore &store = ApiStoreOf(*engine);
    if (command.action == "add") {
        // Both secrets are made fresh on each add; the store gets only the key's digest, so the
        // key itself exists only in this call's output.
        const std::string key = NewApiKey();
        const std::string token = NewYourlsToken();
        // A false result means the name is taken, revoked keys included, and nothing is printed.
        if (!store.addKey(command.name, KeyDigest(key), token)) {
            error = "A key named '" + command.name
                + "' exists already (revoked keys keep their name)";
            return 1;
        }
        // The key goes on the first line and the token on the second, since nothing can show them
        // again later.
        out += key + "\n" + token + "\n";
        return 0;
    }
    if (command.action == "revoke") {
        if (store.revokeKey(command.name)) {
            out += "Revoked " + command.name + "\n";
            return 0;
        }
        error = "No key in use is named '" + command.name + "'";
        return 1;
    }
    // Reached only for "list", since parse allows just three actions; a zero revokedAt leaves out
    // the revoked part.
    for (const ApiKey &key : store.keys())
        out += key.name + "  created " + AdminTimeText(key.createdAt) + "  last used "
            + AdminTimeText(key.lastUsedAt)
            + (key.revokedAt ? "  revoked " + AdminTimeText(key.revokedAt) : std::string()) + "\n";
    return 0;
}

} // namespace

int RunKeysCommand(const std::vector<std::string> &arguments, std::string &out, std::string &error)
{
    return RunAdminCommand(arguments, parse, run, out, error);
}

} // namespace snipwise::service
