#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace snipwise::browser {

// Pages nested deeper than this are refused before parsing: gumbo's time
// grows with the number of tags times the depth, it cannot be interrupted,
// and its recursive clean-up overflows the stack on very deep trees, so a
// hostile page could hang or crash the browser. Real pages stay far below it
// (browsers themselves stop nesting at a few hundred levels).
inline constexpr std::size_t MaxNestingDepth = 1024;

// How deeply the elements of a page nest, estimated the way the parser keeps
// its open elements: an end tag closes the innermost open element of its
// name, a stray one is ignored, "/>" closes only inside svg and math, and the
// content of raw-text elements and comments is skipped. Void elements and
// those whose end tag may be left out (p, li, td, ...) are not counted.
std::size_t EstimatedNestingDepth(std::string_view html);

// Parses a whole HTML document (UTF-8) and returns the markup of its body's
// content as a browser serialises it for document.body.innerHTML. A document
// without a body element gives "". Throws EBrowserError for a page nested
// more than MaxNestingDepth deep.
std::string SerializeBodyInnerHtml(std::string_view utf8Html);

} // namespace snipwise::browser
