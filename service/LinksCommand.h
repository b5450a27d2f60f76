#pragma once

#include <memory>
#include <string>
#include <vector>

namespace snipwise::service {

class LinkStore;

// The database an operator's command names with --db (empty: the default
// file), opened; one that does not exist is never made. Throws EStorageError.
std::unique_ptr<LinkStore> OpenOperatorStore(const std::string &database);

// The operator's command on the link database, usable while services run
// on it: `links show|list|disable|enable ...` (the arguments after "links").
// Writes its answer to `out` and a failure, one line, to `error`; returns the
// exit code: 0 done (also when the link already was as asked), 1 the
// database or the link cannot be found, 2 a bad command line.
int RunLinksCommand(
    const std::vector<std::string> &arguments, std::string &out, std::string &error);

} // namespace snipwise::service
