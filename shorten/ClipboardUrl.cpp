/*
 * Trims the clipboard text and accepts it only as one http or https URL with a non-empty host,
 * else throws an error phrased for the user.
 */
#include "shorten/ClipboardUrl.h"

#include "core/AsciiText.h"

#include <algorithm>

namespace snipwise::shorten {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

} // namespace

std::string UrlFromClipboardText(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    if (text.empty()) throw EClipboardUrlError("The clipboard holds no text");
    // Any byte that is a space or control character, or DEL, inside the trimmed text refuses it;
    // this also refuses two URLs on two lines.
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= ' ' || byte == 127;
        }))
        throw EClipboardUrlError(
            "The clipboard holds more than one URL, or text with blanks or control characters, "
            "not one URL");
    std::size_t schemeEnd = 0;
    // The scheme is matched without regard to case; schemeEnd is the length of the prefix it
    // matched.
    if (StartsWithNoCase(text, 0, "http://"))
        schemeEnd = 7;
    else if (StartsWithNoCase(text, 0, "https://"))
        schemeEnd = 8;
    else
        throw EClipboardUrlError("The clipboard holds no http or https URL");
    const std::string_view rest = text.substr(schemeEnd);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.front() == ':' || host.front() == '@')
        throw EClipboardUrlError("The URL on the clipboard has no host");
    // Returns the trimmed text as it was, case and escapes unchanged.
    return std::string(text);
}

} // namespace snipwise::shorten
