#pragma once

#include <string>
#include <vector>

namespace snipwise::service {

// The operator's command on the link database, usable while services run
// on it: `links show|list|disable|enable ...` (the arguments after "links").
// Writes its answer to `out` and a failure, one line, to `error`; returns the
// exit code (AdminCommand.h).
int RunLinksCommand(
    const std::vector<std::string> &arguments, std::string &out, std::string &error);

} // namespace snipwise::service
