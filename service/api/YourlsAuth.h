#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace snipwise::service {

class ApiKeys;

// A new key's YOURLS token: 16 bytes from OpenSSL's random source in hex,
// 32 characters, as long as YOURLS's own. A client signs timestamps with it
// (or sends it as `signature`); the service keeps it as it is, since such a
// signature can only be checked with the token itself. Throws EStorageError
// when the random source fails.
std::string NewYourlsToken();

// YOURLS's request parameters that say who is asking.
struct YourlsCredentials
{
    std::optional<std::string> signature;
    std::optional<std::string> timestamp;
    std::optional<std::string> hash;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// How far a signed timestamp may be from now (YOURLS_NONCE_LIFE).
inline constexpr std::int64_t YourlsNonceLife = 12 * 3600;

// Checks a YOURLS request's credentials as YOURLS does, in its order:
// `timestamp` with `signature`, the hex md5 (or `hash`=sha256, sha384,
// sha512) of the timestamp and the key's token in either order, within
// YourlsNonceLife of `now`; `signature` alone, the key's token or the key
// itself; `username` and `password`, a key's name and the key. Nothing when
// a key that is in use matches, else the message of YOURLS's 403 answer.
std::optional<std::string> YourlsRefusal(
    ApiKeys &keys, const YourlsCredentials &credentials, std::int64_t now);

} // namespace snipwise::service
