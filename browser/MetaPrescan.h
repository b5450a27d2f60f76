#pragma once

#include <string>
#include <string_view>

namespace snipwise::browser {

// The charset named in a Content-Type value or a meta content attribute
// ("text/html; charset=koi8-r" -> "koi8-r"), empty when there is none.
std::string CharsetParameter(std::string_view text);

// The encoding of the first usable <meta charset> or <meta http-equiv> in the
// first 1024 bytes, found the way a browser prescans a page before parsing
// it; empty when there is none.
std::string PrescanMetaEncoding(std::string_view bytes);

} // namespace snipwise::browser
