#pragma once

#include <string>
#include <string_view>

namespace snipwise::service {

// Characters of a short code, and how many.
inline constexpr std::string_view ShortCodeAlphabet
    = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr size_t ShortCodeLength = 7;

// A fresh code from the system's random source (getrandom), each character
// equally likely. Throws EStorageError when the random source fails.
std::string NewShortCode();

// Whether text has the form of a short code.
bool IsShortCode(std::string_view text);

// A code a client chose (an API's custom slug or keyword): 1 to 64 of
// 0-9A-Za-z_-. The service's own paths (see IsReservedCode) are longer
// than 3 characters or hold a dot, so short codes meet none of them.
inline constexpr size_t MinSlugLength = 1;
inline constexpr size_t MaxSlugLength = 64;
bool IsCustomSlug(std::string_view text);

// Whether text may name a link: a short code or a custom slug.
bool IsLinkCode(std::string_view text);

} // namespace snipwise::service
