#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace snipwise::service {

class ApiStore;

// A new API key: 32 random bytes (OpenSSL's RAND_bytes) as URL-safe base64
// without padding, 43 characters. Throws EStorageError when the random
// source fails.
std::string NewApiKey();

// The hex digest of text with one of OpenSSL's digests ("md5", "sha256",
// "sha384", "sha512"); nothing for another name.
std::optional<std::string> HexDigest(std::string_view algorithm, std::string_view text);

// What is stored of a key: its SHA-256, hex.
std::string KeyDigest(std::string_view key);

// Whether a key name is usable: 1 to 64 of A-Za-z0-9._-
bool IsKeyName(std::string_view name);

// Tells the keys a request carries from the others. Keys are read from the
// store on every check, so a key made or revoked on any instance counts at
// once; the digests are compared in constant time (CRYPTO_memcmp).
class ApiKeys final
{
public:
    explicit ApiKeys(ApiStore &store);

    // The name of the unrevoked key `key`, or nothing.
    std::optional<std::string> check(std::string_view key);

    // The name of the unrevoked key whose YOURLS token is `token`, or nothing.
    std::optional<std::string> checkToken(std::string_view token);

    // YOURLS's timestamped signature: the hex `algorithm` digest of the
    // timestamp and the key's YOURLS token, in either order; a key made
    // before keys had tokens signs with its stored digest instead. `now` and
    // `timestamp` are Unix seconds, at most `window` apart.
    std::optional<std::string> checkSigned(std::string_view signature, std::int64_t timestamp,
        std::string_view algorithm, std::int64_t now, std::int64_t window);

private:
    void touch(const std::string &name, std::int64_t now);

    ApiStore &m_store;
    std::mutex m_mutex;
    std::unordered_map<std::string, std::int64_t> m_touched; // last use written, per name
};

} // namespace snipwise::service
