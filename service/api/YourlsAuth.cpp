/*
 * Checks who is asking for YOURLS-style requests and makes the random tokens clients sign with.
 * YourlsRefusal tries a timestamp with a signature first, then a signature alone, then a username
 * with a password. It returns nothing on success and YOURLS's 403 message otherwise.
 */
#include "service/api/YourlsAuth.h"

#include "core/AsciiText.h"
#include "service/ServiceErrors.h"
#include "service/api/ApiKeys.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

namespace snipwise::service {

namespace {

constexpr std::string_view InvalidLogin = "Invalid username or password";

} // namespace

std::string NewYourlsToken()
{
    std::array<unsigned char, 16> bytes {};
    // 16 random bytes give a 32-character lowercase hex token, each byte's high nibble first.
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1)
        throw EStorageError("OpenSSL's random source failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        token += hex[byte >> 4];
        token += hex[byte & 0xF];
    }
    return token;
}

std::optional<std::string> YourlsRefusal(
    ApiKeys &keys, const YourlsCredentials &credentials, std::int64_t now)
{
    const std::string signature = credentials.signature.value_or("");
    if (!signature.empty() && credentials.timestamp) {
        const std::string &timestamp = *credentials.timestamp;
        // The twelve-digit cap keeps stoll from overflowing.
        if (timestamp.empty() || timestamp.size() > 12
            || !std::all_of(timestamp.begin(), timestamp.end(), IsAsciiDigit))
            return "The timestamp must be Unix seconds";
        const std::int64_t stamp = std::stoll(timestamp);
        // The timestamp must be strictly less than YourlsNonceLife away from now, in either
        // direction.
        if (stamp - now >= YourlsNonceLife || now - stamp >= YourlsNonceLife)
            return "The timestamp is more than 12 hours from the server's time";
        // A missing hash means md5.
        const std::string hash = credentials.hash.value_or("md5");
        if (hash != "md5" && hash != "sha256" && hash != "sha384" && hash != "sha512")
            return "The hash must be md5, sha256, sha384 or sha512";
        if (keys.checkSigned(signature, stamp, hash, now, YourlsNonceLife)) return std::nullopt;
        return std::string(InvalidLogin);
    }
    if (!signature.empty()) {
        if (keys.checkToken(signature) || keys.check(signature)) return std::nullopt;
        return std::string(InvalidLogin);
    }
    if (credentials.username && credentials.password) {
        // Every key is compared whatever the name, so that the time taken
        // does not tell names in use from others.
        const auto name = keys.check(*credentials.password);
        if (name && *name == *credentials.username) return std::nullopt;
        return std::string(InvalidLogin);
    }
    // A username without a password gets InvalidLogin; anything else gets "Please log in".
    return std::string(credentials.username ? InvalidLogin : "Please log in");
}

} // namespace snipwise::service
