#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace snipwise::service {

class LinkStore;

// The operator's commands of snipwise-service: `links ...` and `keys ...`.

// Whether a command line's first argument names one of them.
bool IsAdminCommand(std::string_view name);

// Runs the command `arguments` name (its name first). Writes its answer to
// `out` and a failure, one line, to `error`; returns the exit code every
// command shares: 0 done (also when things already were as asked), 1 the
// database or what the command names cannot be found or used, 2 a bad
// command line, also one found only while running.
int RunAdminCommand(
    const std::vector<std::string> &arguments, std::string &out, std::string &error);

// A command read from its arguments, ready to run: returns its exit code.
using AdminAction = std::function<int()>;

// The runner of each command: `parse` reads the command line (throwing
// EOptionError) and returns what to run; failures become RunAdminCommand's
// exit codes and `error`.
int RunParsedCommand(const std::function<AdminAction()> &parse, std::string &error);

// A time as the commands show it: "2026-12-17T10:25:17Z" (UTC), or "never"
// for 0.
std::string AdminTimeText(std::int64_t unixSeconds);

// A command's action, its first argument, which must be one of `actions`.
// Throws EOptionError that names them ("keys wants a command: add, list or
// revoke").
std::string AdminActionOf(const std::vector<std::string> &arguments, std::string_view command,
    const std::vector<std::string_view> &actions);

// RunParsedCommand of a command's own `parse(arguments)` and
// `run(command, out, error)`.
template <typename Command>
int RunAdminCommand(const std::vector<std::string> &arguments,
    Command (*parse)(const std::vector<std::string> &),
    int (*run)(const Command &, std::string &, std::string &), std::string &out, std::string &error)
{
    return RunParsedCommand(
        [&]() -> AdminAction {
            return [command = parse(arguments), run, &out, &error] {
                return run(command, out, error);
            };
        },
        error);
}

// The database an operator's command names with --db (empty: the default
// file), opened; one that does not exist is never made. Throws EStorageError.
std::unique_ptr<LinkStore> OpenOperatorStore(const std::string &database);

} // namespace snipwise::service
