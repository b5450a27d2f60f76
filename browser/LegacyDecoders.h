#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace snipwise::browser {

// Whether this build can decode `encoding` (an encoding name as
// EncodingForLabel gives it): glibc must offer the tables it is read with.
bool CanDecode(std::string_view encoding);

// `bytes` in one of the web's legacy encodings (everything but UTF-8), as
// UTF-8; nothing when `encoding` is not one of them or cannot be decoded
// here. Decoded as the Encoding standard's decoders do: glibc's iconv supplies
// the code tables, the standard's own rules say how many bytes make a
// character and how many an error swallows (one U+FFFD each time), and the
// few entries where the standard's tables differ from glibc's are applied
// over them.
std::optional<std::string> DecodeLegacy(std::string_view bytes, std::string_view encoding);

} // namespace snipwise::browser
