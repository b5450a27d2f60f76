#pragma once

#include <string_view>

namespace snipwise {

// The one rule for the service's host wherever it is given (the build's
// SNIPWISE_SERVICE_HOST, snipwise-service --public-host, snipwise-shorten
// --service): a host name of letters, digits, '.' and '-' that starts and
// ends with a letter or digit, and an optional ":port" from 1 to 65535 in
// decimal. It goes into URLs as it is, so nothing else may be in it.
bool IsHostWithPort(std::string_view text);

// How the rule reads in an error message.
inline constexpr std::string_view HostWithPortForm
    = "a host name with an optional :port from 1 to 65535 (letters, digits, '.' and '-', e.g. "
      "short.example or localhost:8808)";

} // namespace snipwise
