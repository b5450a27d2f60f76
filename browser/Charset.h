#pragma once

#include <string>
#include <string_view>

namespace snipwise::browser {

// The encoding name a label stands for, lower case as browsers name them
// ("latin1" -> "windows-1252", "UTF8" -> "utf-8"); empty when the label is
// unknown or this build cannot decode it.
std::string EncodingForLabel(std::string_view label);

// The encoding a browser would use for a page: byte order mark, then the
// charset of the Content-Type header, then a <meta> in the first 1024 bytes,
// else "windows-1252", as a browser in an English locale does.
std::string DetectEncoding(std::string_view bytes, std::string_view contentTypeHeader);

// The page as UTF-8, each invalid sequence in its encoding replaced by one
// U+FFFD, as the Encoding standard's decoders do. Never throws on content.
std::string DecodeToUtf8(std::string_view bytes, std::string_view contentTypeHeader);

} // namespace snipwise::browser
