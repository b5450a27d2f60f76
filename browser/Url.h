#pragma once

#include <string>
#include <string_view>

namespace snipwise::browser {

// The request URL a browser makes of a typed address: surrounding spaces and
// controls trimmed, tabs and newlines dropped, the fragment left off (it is
// never sent), and spaces, quotes, angle brackets, controls and non-ASCII
// bytes of the path and query percent-encoded. libcurl refuses a URL with a
// space in it, while a browser sends %20.
std::string RequestUrlFromTyped(std::string_view typed);

} // namespace snipwise::browser
