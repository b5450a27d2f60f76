/*
 * Makes and checks API keys. Keys are stored as SHA-256 hex digests: `check` hashes the presented
 * key, `checkToken` compares YOURLS tokens directly, and `checkSigned` recomputes the timestamped
 * signature against every stored key. Each check reads all keys from the store and compares them
 * with CRYPTO_memcmp. A successful check goes through `touch`, whose mutex-guarded map limits
 * last-use writes to one a minute per key name.
 */
#include "service/api/ApiKeys.h"

#include "core/AsciiText.h"
#include "service/ServiceErrors.h"
#include "service/store/ApiStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

namespace snipwise::service {

namespace {

// A key's last use is written at most this often per instance, so a busy
// client costs no write per request.
constexpr std::int64_t TouchInterval = 60;

std::int64_t unixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool sameText(std::string_view a, std::string_view b)
{
    // Only the length comparison is early; equal-length texts are compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Lets unique_ptr free the digest context on every exit, including the throw below.
struct DigestContextFree
{
    void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
};

} // namespace

std::string NewApiKey()
{
    std::array<unsigned char, 32> bytes {};
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
        throw EStorageError("OpenSSL's random source failed");
    static constexpr std::string_view alphabet
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string key;
    unsigned bits = 0;
    int held = 0;
    for (const unsigned char byte : bytes) {
        // Base64url by bits: each byte adds 8 bits, and each full 6 bits becomes a character. 32
        // bytes make 256 bits, so 42 characters use 252 bits and 4 remain. High bits left in
        // `bits` are masked off, so unsigned wraparound does no harm.
        bits = (bits << 8) | byte;
        held += 8;
        while (held >= 6) {
            held -= 6;
            key += alphabet[(bits >> held) & 0x3F];
        }
    }
    // The last 4 bits are shifted up with two zero bits, giving the 43rd character and no padding.
    if (held > 0) key += alphabet[(bits << (6 - held)) & 0x3F];
    return key;
}

std::optional<std::string> HexDigest(std::string_view algorithm, std::string_view text)
{
    // An unknown algorithm name gives nullptr and so nothing. A known one that fails inside
    // OpenSSL throws instead.
    const EVP_MD *type = algorithm == "md5" ? EVP_md5()
        : algorithm == "sha256"             ? EVP_sha256()
        : algorithm == "sha384"             ? EVP_sha384()
        : algorithm == "sha512"             ? EVP_sha512()
                                            : nullptr;
    if (!type) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned size = 0;
    if (!context || EVP_DigestInit_ex(context.get(), type, nullptr) != 1
        || EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1
        || EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1)
        throw EStorageError("OpenSSL cannot make a digest");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Two lowercase hex characters per byte, so SHA-256 gives 64 characters.
    for (unsigned i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

std::string KeyDigest(std::string_view key)
{
    // "sha256" is in HexDigest's table, so the optional is never empty here.
    return *HexDigest("sha256", key);
}

bool IsKeyName(std::string_view name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return IsAsciiAlphanumeric(c) || c == '.' || c == '_' || c == '-';
    });
}

ApiKeys::ApiKeys(ApiStore &store)
    : m_store(store)
{ }

std::optional<std::string> ApiKeys::check(std::string_view key)
{
    // The length cap comes before hashing, so oversized input costs no digest.
    if (key.empty() || key.size() > 256) return std::nullopt;
    const std::string digest = KeyDigest(key);
    std::optional<std::string> found;
    // Every key is compared, so the time says nothing about which matched.
    for (const ApiKey &stored : m_store.keys())
        if (sameText(stored.digest, digest) && stored.revokedAt == 0) found = stored.name;
    if (found) touch(*found, unixNow());
    return found;
}

std::optional<std::string> ApiKeys::checkToken(std::string_view token)
{
    if (token.empty() || token.size() > 256) return std::nullopt;
    std::optional<std::string> found;
    for (const ApiKey &stored : m_store.keys())
        if (!stored.yourlsToken.empty() && sameText(stored.yourlsToken, token)
            && stored.revokedAt == 0)
            found = stored.name;
    if (found) touch(*found, unixNow());
    return found;
}

std::optional<std::string> ApiKeys::checkSigned(std::string_view signature, std::int64_t timestamp,
    std::string_view algorithm, std::int64_t now, std::int64_t window)
{
    // The skew must be strictly under `window` either way. With a window of 43200, a difference of
    // exactly 43200 is refused. Two subtractions avoid taking an absolute value.
    if (timestamp - now >= window || now - timestamp >= window) return std::nullopt;
    // Hashing an empty text checks that the algorithm is known, so the dereferences in the loop
    // below cannot be empty.
    if (!HexDigest(algorithm, "")) return std::nullopt;
    // HexDigest writes lowercase, so an uppercase signature still matches.
    const std::string wanted = LowerAscii(signature);
    const std::string stamp = std::to_string(timestamp);
    std::optional<std::string> found;
    for (const ApiKey &stored : m_store.keys()) {
        const std::string &token = stored.yourlsToken.empty() ? stored.digest : stored.yourlsToken;
        // Bitwise `|` runs both comparisons instead of stopping after the first.
        const bool matches = sameText(*HexDigest(algorithm, stamp + token), wanted)
            | sameText(*HexDigest(algorithm, token + stamp), wanted);
        if (matches && stored.revokedAt == 0) found = stored.name;
    }
    if (found) touch(*found, now);
    return found;
}

void ApiKeys::touch(const std::string &name, std::int64_t now)
{
    {
        std::lock_guard lock(m_mutex);
        auto &last = m_touched[name];
        // A name not yet in the map starts at 0, so its first use is written. With uses at 1000,
        // 1030 and 1061, the store is written at 1000 and 1061.
        if (now - last < TouchInterval) return;
        last = now;
    }
    // The store write happens outside the lock, so a slow write does not hold up other checks.
    m_store.touchKey(name, now);
}

} // namespace snipwise::service
