#pragma once

#include <string>
#include <vector>

namespace snipwise::service {

// The operator's command on the API keys (the arguments after "keys"):
// `add NAME` prints a new key once and stores only its SHA-256, `list` shows
// names, creation and last use, `revoke NAME` ends a key; each takes --db.
// Exit codes as RunAdminCommand's (AdminCommand.h).
int RunKeysCommand(const std::vector<std::string> &arguments, std::string &out, std::string &error);

} // namespace snipwise::service
