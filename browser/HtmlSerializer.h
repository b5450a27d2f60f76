#pragma once

#include "browser/NestingEstimate.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace snipwise::browser {

// Parses a whole HTML document (UTF-8) and returns the markup of its body's
// content as a browser serialises it for document.body.innerHTML. A document
// without a body element gives "". Throws EBrowserError for a page nested
// more than MaxNestingDepth deep.
std::string SerializeBodyInnerHtml(std::string_view utf8Html);

} // namespace snipwise::browser
