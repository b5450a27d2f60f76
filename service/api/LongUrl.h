#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace snipwise::service {

// Longest long URL the service stores, in bytes.
inline constexpr size_t MaxLongUrlBytes = 8192;

// The decoded value of the first `name` parameter of a raw query string
// (without '?'), as a form sends it: %XX escapes and '+' for a space.
// Empty optional when the parameter is missing; throws nothing, but sets
// `malformed` when an escape in the value is broken.
std::optional<std::string> QueryValue(
    std::string_view rawQuery, std::string_view name, bool *malformed = nullptr);

// Scheme, host and port of an absolute URL's authority, without user
// information: the scheme lower-cased, the host canonical (see CanonicalHost),
// the port empty when the URL names none. Nothing when the URL is not
// absolute; `badHost` is set when it is, but its host is no valid host.
struct UrlAuthority
{
    std::string scheme;
    std::string host;
    std::string port;
};
std::optional<UrlAuthority> ParseAbsoluteUrl(std::string_view url, bool *badHost = nullptr);

// Why a long URL cannot be shortened, or nothing when it can. publicHost is
// the service's own host (with optional :port): links back to it, however
// its host is spelt, are refused, and so are links to loopback and
// unspecified addresses, which lead to the service's own machine.
std::optional<std::string> RefusalOf(std::string_view longUrl, std::string_view publicHost);

} // namespace snipwise::service
