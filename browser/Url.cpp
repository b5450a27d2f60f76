/*
 * Turns a typed address into the URL handed to the fetcher. It trims leading and trailing bytes up
 * to 0x20 and removes every tab, CR and LF. It then rewrites only what follows the authority: path
 * bytes and query bytes are percent-encoded by different sets, and the fragment is dropped.
 */
#include "browser/Url.h"

#include "core/PercentEncoding.h"

namespace snipwise::browser {

namespace {

bool isControlOrSpace(unsigned char c)
{
    return c <= 0x20;
}

// The URL standard's path and special-query percent-encode sets.
bool encodeInPath(unsigned char c)
{
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?'
        || c == '`' || c == '{' || c == '}';
}

bool encodeInQuery(unsigned char c)
{
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}

} // namespace

std::string RequestUrlFromTyped(std::string_view typed)
{
    while (!typed.empty() && isControlOrSpace(static_cast<unsigned char>(typed.front())))
        typed.remove_prefix(1);
    while (!typed.empty() && isControlOrSpace(static_cast<unsigned char>(typed.back())))
        typed.remove_suffix(1);
    std::string url;
    url.reserve(typed.size());
    for (const char c : typed) {
        if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
    }

    // Scheme and authority are left to libcurl, which rejects what is wrong
    // there.
    const std::size_t schemeEnd = url.find("://");
    // Without "://" there is no authority to find, so the address comes back only trimmed and
    // stripped, with any fragment still in it.
    if (schemeEnd == std::string::npos) return url;
    const std::size_t authorityEnd = url.find_first_of("/?#", schemeEnd + 3);
    if (authorityEnd == std::string::npos) return url;

    std::string out = url.substr(0, authorityEnd);
    bool inQuery = false;
    for (std::size_t i = authorityEnd; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c == '#') break;
        // Only the first '?' opens the query; a later '?' is copied as it stands, since
        // encodeInQuery lets it through.
        if (!inQuery && c == '?') {
            inQuery = true;
            out.push_back('?');
            continue;
        }
        if (inQuery ? encodeInQuery(c) : encodeInPath(c))
            AppendPercentEncoded(out, c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

} // namespace snipwise::browser
