/*
 * Encodes and decodes single brand lines with the brand cipher, and checks texts, keys and IVs
 * before use. Each direction pads the key text to a 32-byte buffer and the IV to 16 bytes. It then
 * runs the cipher in place over the data inside a scoped CipherState and wipes the key buffer.
 * Encoding then Base64-encodes the result, while decoding trims the decrypted bytes. The problem
 * functions report in readable sentences what would stop a text, key or IV from working, so
 * callers can check before encoding.
 */
#include "branding/BrandLine.h"

#include "branding/Base64.h"
#include "branding/BrandKeys.h"
#include "branding/Cipher.h"
#include "core/Exception.h"

#include <openssl/crypto.h>

namespace snipwise::branding {

namespace {

// Only the first 16 bytes of this 32-byte buffer serve as the key, since the cipher is set up for
// 128 bits.
constexpr std::size_t KeyBufferLength = 32;
constexpr std::size_t IVBufferLength = 16;
constexpr int KeySizeBits = 128;

bool isBlankByte(char c)
{
    // The byte is compared unsigned, so bytes 0x80 and above count as text, not as blanks.
    return static_cast<unsigned char>(c) <= 0x20;
}

std::optional<std::string> printableProblem(
    std::string_view what, std::string_view value, std::size_t length)
{
    // Length is checked before content, so a 3-character key gives "The key must be exactly 6
    // characters long; it has 3" even when some characters are unprintable.
    if (value.size() != length)
        return std::string(what) + " must be exactly " + std::to_string(length)
            + " characters long; it has " + std::to_string(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            return std::string(what) + " must consist of printable ASCII characters only";
    }
    return std::nullopt;
}

// Key and IV buffers are at least 16 bytes long, beyond the short-string
// buffer, so moving PadWithZeros' result into a SecureBytes hands over the
// heap block and leaves no unwiped copy behind.
SecureBytes keyBufferFor(std::string_view keyText)
{
    return SecureBytes(PadWithZeros(keyText, KeyBufferLength));
}

SecureBytes ivBufferFor(std::string_view ivText)
{
    return SecureBytes(PadWithZeros(ivText, IVBufferLength));
}

unsigned char *writableBytes(std::string &data)
{
    return reinterpret_cast<unsigned char *>(data.data());
}

} // namespace

std::string_view BuildBrandKey()
{
    return detail::BuildBrandKey;
}
std::string_view BuildBrandIV()
{
    return detail::BuildBrandIV;
}

std::string PadWithZeros(std::string_view text, std::size_t blockLength)
{
    if (blockLength == 0) throw Exception("PadWithZeros: the block length must be positive");
    const std::size_t length = text.size();
    // For example, 16 bytes with a block of 16 stay as they are, while an empty text falls through
    // and becomes one whole block of zeros.
    if (length != 0 && length % blockLength == 0) return std::string(text);
    // Example: 20 bytes with a block of 16 give 16 * (20 / 16 + 1) = 32 bytes, the last 12 of them
    // zero.
    std::string result(blockLength * (length / blockLength + 1), '\0');
    text.copy(result.data(), length);
    return result;
}

std::string TrimBrandText(std::string_view bytes)
{
    std::size_t begin = 0;
    std::size_t end = bytes.size();
    while (begin < end && isBlankByte(bytes[begin]))
        ++begin;
    // This loop stops at begin, so an all-blank input gives an empty string.
    while (end > begin && isBlankByte(bytes[end - 1]))
        --end;
    return std::string(bytes.substr(begin, end - begin));
}

std::string DecodeBrandLine(
    std::string_view line, std::string_view keyText, std::string_view ivText)
{
    SecureBytes keyBuffer = keyBufferFor(keyText);
    const SecureBytes ivBuffer = ivBufferFor(ivText);
    // Decryption works in place on this buffer, so its size is the length the cipher runs over.
    std::string data = Base64Decode(line);
    {
        CipherState state;
        state.setUp(
            keyBuffer.data(), keyBuffer.size(), KeySizeBits, ivBuffer.data(), ivBuffer.size());
        CbcDecrypt(state, writableBytes(data), data.size());
        state.free();
    } // the state also wipes itself here when CbcDecrypt raises
    keyBuffer.wipe();
    // Trimming strips bytes of 0x20 or below at both ends of the decrypted data, which is why
    // BrandTextProblem refuses texts with such ends.
    return TrimBrandText(data);
}

std::string DecodeBrandLine(std::string_view line)
{
    return DecodeBrandLine(line, detail::BuildBrandKey, detail::BuildBrandIV);
}

std::string EncodeBrandLine(
    std::string_view text, std::string_view keyText, std::string_view ivText)
{
    SecureBytes keyBuffer = keyBufferFor(keyText);
    const SecureBytes ivBuffer = ivBufferFor(ivText);
    std::string data(text);
    {
        CipherState state;
        state.setUp(
            keyBuffer.data(), keyBuffer.size(), KeySizeBits, ivBuffer.data(), ivBuffer.size());
        // The text is encrypted at its own length with nothing appended, and Base64 then makes it
        // a printable line.
        CbcEncrypt(state, writableBytes(data), data.size());
        state.free();
    }
    keyBuffer.wipe();
    return Base64Encode(data);
}

std::optional<std::string> BrandTextProblem(std::string_view text)
{
    // An empty text comes back empty, so it raises no problem.
    if (text.empty()) return std::nullopt;
    if (isBlankByte(text.front()))
        return std::string("the text begins with a space or control character, which decoding "
                           "would remove");
    if (isBlankByte(text.back()))
        return std::string("the text ends with a space or control character, which decoding "
                           "would remove");
    return std::nullopt;
}

std::optional<std::string> BrandKeyProblem(std::string_view keyText)
{
    return printableProblem("The key", keyText, BrandKeyLength);
}

std::optional<std::string> BrandIVProblem(std::string_view ivText)
{
    return printableProblem("The IV", ivText, BrandIVLength);
}

} // namespace snipwise::branding
