#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace snipwise::service {

// The host of an http, https or ftp URL in the one form the WHATWG URL
// standard serialises it, so that every spelling of a host compares equal:
// an IPv4 address in dotted decimal (whether written as 127.1, 2130706433,
// 0x7f000001 or 0177.0.0.1), an IPv6 address as "[compressed, lower-case
// hex]", or a domain in lower-case ASCII with its labels IDNA-mapped to
// punycode (UTS #46, nontransitional) and one trailing dot dropped.
// `rawHost` is the URL's host as written: percent-escaped, brackets kept, no
// port. Nothing when it is no valid host. Independent of the locale.
std::optional<std::string> CanonicalHost(std::string_view rawHost);

// Whether a canonical host is a loopback address: 127.0.0.0/8, [::1], or
// 127.0.0.0/8 mapped into IPv6 ([::ffff:7f00:1]).
bool IsLoopbackAddress(std::string_view canonicalHost);

// Whether a canonical host is the unspecified address (0.0.0.0, [::], or
// 0.0.0.0 mapped into IPv6), which a connection takes to this machine.
bool IsUnspecifiedAddress(std::string_view canonicalHost);

} // namespace snipwise::service
