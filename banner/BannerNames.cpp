/*
 * Text helpers that cut URLs and paths down to a bare file name and take a lower-cased extension
 * from it.
 */
#include "banner/BannerNames.h"

#include "core/AsciiText.h"

namespace snipwise::branding {

namespace {

constexpr std::string_view PathDelimiters = "\\:/";

} // namespace

std::string UrlFileName(std::string_view url)
{
    const auto slash = url.rfind('/');
    if (slash == std::string_view::npos) return std::string(url);
    // For "a/b.gif?x=1" this gives "b.gif?x=1".
    return std::string(url.substr(slash + 1));
}

std::string BareFileName(std::string_view name)
{
    const auto delimiter = name.find_last_of(PathDelimiters);
    if (delimiter == std::string_view::npos) return std::string(name);
    return std::string(name.substr(delimiter + 1));
}

bool NamesNoFile(std::string_view bareName)
{
    return bareName.empty() || bareName == "." || bareName == "..";
}

std::string BannerExtension(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    // A delimiter after the dot means the dot belongs to a folder name, so "v1.2/banner" gives no
    // extension.
    const auto delimiter = name.find_first_of(PathDelimiters, dot);
    if (delimiter != std::string_view::npos) return {};
    // "Banner.GIF" gives ".gif".
    return LowerAscii(name.substr(dot));
}

bool IsGifExtension(std::string_view extension)
{
    return extension == ".gif";
}

} // namespace snipwise::branding
