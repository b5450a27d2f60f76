#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace snipwise::browser {

// Pages nested deeper than this are refused before parsing: gumbo's time
// grows with the square of the depth, and its recursive clean-up overflows
// the stack some way above it, so a hostile page could hang or crash us.
inline constexpr std::size_t MaxNestingDepth = 100000;

// An upper estimate of how deeply the elements of a page nest: start tags
// counted up, end tags down, leaving out void elements, self-closing tags and
// the elements whose end tag may be left out (p, li, td, ...), which never
// build deep trees by themselves.
std::size_t EstimatedNestingDepth(std::string_view html);

// Parses a whole HTML document (UTF-8) and returns the markup of its body's
// content as a browser serialises it for document.body.innerHTML. A document
// without a body element gives "". Throws EBrowserError for a page nested
// more than MaxNestingDepth deep.
std::string SerializeBodyInnerHtml(std::string_view utf8Html);

} // namespace snipwise::browser
