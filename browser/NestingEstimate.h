#pragma once

#include <cstddef>
#include <string_view>

namespace snipwise::browser {

// Pages nested deeper than this are refused before parsing: gumbo's time
// grows with the number of tags times the depth, it cannot be interrupted,
// and its recursive clean-up overflows the stack on very deep trees. Real
// pages stay far below it (browsers themselves stop nesting at a few hundred
// levels). The parser runs in a helper process all the same; this refusal
// only answers the plain cases fast and with a clear reason.
inline constexpr std::size_t MaxNestingDepth = 1024;

// How deeply the elements of a page nest, estimated the way the parser keeps
// its open elements: an end tag closes the innermost open element of its
// name, a stray one is ignored, and the content of raw-text elements and
// comments is skipped. Outside svg and math, void elements and those whose
// end tag may be left out (p, li, td, ...) are not counted; inside them every
// start tag nests unless it ends in "/>" or is one of the HTML tags that end
// the foreign content.
std::size_t EstimatedNestingDepth(std::string_view html);

} // namespace snipwise::browser
