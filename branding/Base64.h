#pragma once

#include <string>
#include <string_view>

namespace snipwise::branding {

// The lenient Base64 reader that brand lines have always been read with; it
// never reports an error:
// - the text is taken in groups of four characters; the last (length mod 4)
//   characters are ignored, whatever they are;
// - "A".."Z", "a".."z", "0".."9", "+", "/" give 0..63, "=" gives the pad
//   marker 255, and any other character (space, tab, other bytes) gives 0;
// - a group yields its first byte always, only that byte when its third slot
//   is the pad marker, two bytes when its fourth slot is, else three bytes;
//   a marker in the first or second slot shortens nothing and its 255 enters
//   the formulas (low 8 bits taken);
// - decoding goes on after a group with "=", so two texts written one after
//   the other decode to their bytes joined.
std::string Base64Decode(std::string_view text);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);

} // namespace snipwise::branding
