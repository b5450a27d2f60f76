/*
 * Makes random short codes and tests whether text may name a link. NewShortCode takes bytes from
 * getrandom through fillRandom and keeps only those that map evenly onto the alphabet. The other
 * functions check only length and characters, never the store.
 */
#include "service/store/ShortCode.h"

#include "core/AsciiText.h"
#include "service/ServiceErrors.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace snipwise::service {

namespace {

void fillRandom(unsigned char *bytes, size_t count)
{
    // getrandom may hand back fewer bytes than asked, or fail with EINTR when a signal interrupts
    // it. The loop moves past the bytes that arrived and retries interrupted calls.
    while (count > 0) {
        const ssize_t got = getrandom(bytes, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw EStorageError(
                std::string("The system's random source failed: ") + std::strerror(errno));
        }
        bytes += got;
        count -= size_t(got);
    }
}

} // namespace

std::string NewShortCode()
{
    // Bytes at or above the largest multiple of the alphabet's size are
    // dropped, so no character is more likely than another.
    constexpr unsigned alphabetSize = ShortCodeAlphabet.size();
    // With 62 characters the limit is 4 × 62 = 248. Bytes 248 to 255 are skipped, and byte 247
    // maps to 247 % 62 = 61, the alphabet's last character.
    constexpr unsigned limit = 256 / alphabetSize * alphabetSize;
    std::string code;
    code.reserve(ShortCodeLength);
    std::array<unsigned char, 32> bytes {};
    // One batch of 32 bytes nearly always yields 7 characters; another batch is drawn only when
    // too many bytes were skipped.
    while (code.size() < ShortCodeLength) {
        fillRandom(bytes.data(), bytes.size());
        for (const unsigned char byte : bytes) {
            if (byte >= limit) continue;
            code += ShortCodeAlphabet[byte % alphabetSize];
            if (code.size() == ShortCodeLength) break;
        }
    }
    return code;
}

bool IsShortCode(std::string_view text)
{
    return text.size() == ShortCodeLength
        && text.find_first_not_of(ShortCodeAlphabet) == std::string_view::npos;
}

bool IsCustomSlug(std::string_view text)
{
    return text.size() >= MinSlugLength && text.size() <= MaxSlugLength
        && std::all_of(text.begin(), text.end(),
            [](char c) { return IsAsciiAlphanumeric(c) || c == '_' || c == '-'; });
}

bool IsLinkCode(std::string_view text)
{
    // Every short code also passes IsCustomSlug (7 alphanumerics), so the first test only returns
    // earlier.
    return IsShortCode(text) || IsCustomSlug(text);
}

} // namespace snipwise::service
