#pragma once

#include <string>
#include <string_view>

// File-name rules for the banner picture: which name a downloaded banner gets
// and which decoder its name selects. Pure text functions, no file system.
namespace snipwise::branding {

// The part of a URL after its last "/"; the whole URL when it has none.
// Nothing is decoded: percent escapes, query and fragment stay in the result.
std::string UrlFileName(std::string_view url);

// Drops everything up to and including the last "\", ":" or "/", so that the
// file always lies directly in the banner folder.
std::string BareFileName(std::string_view name);

// True for a bare name that names no file in a folder: empty, "." or "..".
bool NamesNoFile(std::string_view bareName);

// The text from the last "." to the end, the dot included, unless a "\", ":"
// or "/" follows that dot (then empty). Only ASCII A-Z are lower-cased.
std::string BannerExtension(std::string_view name);

// True when the extension selects the GIF decoder.
bool IsGifExtension(std::string_view extension);

} // namespace snipwise::branding
