#pragma once

#include <string>
#include <vector>

namespace snipwise::service {

// The operator's command on the API keys (the arguments after "keys"):
// `add NAME` prints a new key and, on the next line, its YOURLS token, once,
// and stores only the key's SHA-256 (and the token as it is, see
// YourlsAuth.h), `list` shows names, creation and last use, `revoke NAME`
// ends a key and deletes its token; each takes --db.
// Exit codes as RunAdminCommand's (AdminCommand.h).
int RunKeysCommand(const std::vector<std::string> &arguments, std::string &out, std::string &error);

} // namespace snipwise::service
