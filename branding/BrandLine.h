#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace snipwise::branding {

// Key and IV lengths of the brand cipher settings.
inline constexpr std::size_t BrandKeyLength = 6;
inline constexpr std::size_t BrandIVLength = 16;

// The key text and IV this program was built with (fixed at build time).
std::string_view BuildBrandKey();
std::string_view BuildBrandIV();

// The text followed by zero bytes up to the next multiple of blockLength; a
// text whose length is already a non-zero multiple stays unchanged, and an
// empty text gives blockLength zero bytes. Raises Exception for a block
// length of 0.
std::string PadWithZeros(std::string_view text, std::size_t blockLength);

// The bytes without all leading and trailing bytes of value 0x20 or below
// (compared unsigned, so 0x80..0xFF stay).
std::string TrimBrandText(std::string_view bytes);

// Decodes one brand line: key buffer PadWithZeros(key, 32), IV buffer
// PadWithZeros(iv, 16), Base64Decode, AES-128 CBC with the tail rule (first
// 16 key-buffer bytes as the key), then TrimBrandText. Never fails on
// content: a damaged line or one made with another key gives some text. The
// key buffer is wiped on every path.
std::string DecodeBrandLine(
    std::string_view line, std::string_view keyText, std::string_view ivText);

// DecodeBrandLine with the build's key and IV.
std::string DecodeBrandLine(std::string_view line);

// Makes a brand line: the text's bytes, AES-128 CBC with the tail rule,
// standard Base64. Checks nothing; see BrandTextProblem.
std::string EncodeBrandLine(
    std::string_view text, std::string_view keyText, std::string_view ivText);

// Why a text cannot be put on a brand line (it would not decode to itself
// because decoding trims bytes <= 0x20 at both ends), or nothing when it can.
std::optional<std::string> BrandTextProblem(std::string_view text);

// Why a key text or IV is unusable (wrong length, a character outside
// printable ASCII 0x20..0x7E), or nothing when it is fine.
std::optional<std::string> BrandKeyProblem(std::string_view keyText);
std::optional<std::string> BrandIVProblem(std::string_view ivText);

} // namespace snipwise::branding
