#pragma once

#include <string>
#include <string_view>

namespace snipwise::browser {

inline constexpr char32_t ReplacementCharacter = 0xFFFD;

// Appends the UTF-8 form of a Unicode scalar value.
void AppendUtf8(std::string &out, char32_t codePoint);

// The bytes read as UTF-8 by the Encoding standard's decoder: each maximal
// invalid subpart becomes one U+FFFD, so the result is always valid UTF-8.
std::string ToValidUtf8(std::string_view bytes);

} // namespace snipwise::browser
