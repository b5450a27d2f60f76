#pragma once

#include <string>
#include <string_view>

namespace snipwise::browser {

// Parses a whole HTML document (UTF-8) and returns the markup of its body's
// content as a browser serialises it for document.body.innerHTML. A document
// without a body element gives "".
std::string SerializeBodyInnerHtml(std::string_view utf8Html);

} // namespace snipwise::browser
