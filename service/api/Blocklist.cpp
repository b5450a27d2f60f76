/*
 * Reads blocklist text into a set of canonical host names and answers whether a URL's host, or any
 * domain above it, is listed. Each line goes through ComparableHostOf, the same parse the URL
 * checks use, so listed names and URL hosts compare in one form. Load adds file reading and its
 * errors around Parse.
 */
#include "service/api/Blocklist.h"

#include "core/AsciiText.h"
#include "core/ReadFile.h"
#include "service/ServiceErrors.h"
#include "service/api/LongUrl.h"
#include "service/http/IpAddress.h"

#include <algorithm>
#include <cstring>

namespace snipwise::service {

namespace {

// 16 << 20 bytes is the 16 MiB the error message names.
constexpr size_t MaxFileBytes = 16 << 20;

bool isHostName(std::string_view host)
{
    // Accepts dot-separated labels of 1 to 63 characters, made of letters, digits, '-' and '_',
    // not starting or ending with '-', up to 253 in all. "a..b" fails on its empty label.
    if (host.empty() || host.size() > 253) return false;
    while (true) {
        const size_t dot = std::min(host.find('.'), host.size());
        const std::string_view label = host.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (const char c : label)
            if (!IsAsciiAlphanumeric(c) && c != '-' && c != '_') return false;
        if (dot == host.size()) return true;
        host.remove_prefix(dot + 1);
    }
}

bool isAddressLiteral(std::string_view host)
{
    if (host.starts_with('[') && host.ends_with(']'))
        return ParseIpAddress(host.substr(1, host.size() - 2)).has_value();
    return ParseIpAddress(host).has_value();
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && IsAsciiWhitespace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsAsciiWhitespace(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::optional<std::string> ComparableHostOf(std::string_view url)
{
    // The URL checks give the host in its one canonical form (case, trailing
    // dot, percent-escapes, IDNA and every spelling of an address settled).
    const auto parsed = ParseAbsoluteUrl(url);
    if (!parsed) return std::nullopt;
    return parsed->host;
}

Blocklist Blocklist::Parse(std::string_view text)
{
    Blocklist list;
    size_t lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        // A last line without '\n' is handled through the std::min on `end`.
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        line = trimmed(line.substr(0, std::min(line.find('#'), line.size())));
        if (line.empty()) continue;
        std::string name(line);
        // A bare IPv6 address gets brackets so it can stand in a URL: "::1" becomes "[::1]". IPv4
        // needs none.
        if (const auto address = ParseIpAddress(line); address && !address->v4)
            name = "[" + name + "]";
        // Refuses anything with a path, query, backslash, user part or space, and any ':' outside
        // an address literal, so "example.com:8080" is an error rather than a silently different
        // host.
        const bool plain = name.find_first_of("/?\\@ \t") == std::string::npos
            && (name.find(':') == std::string::npos || isAddressLiteral(name));
        const auto host
            = plain ? ComparableHostOf("http://" + name + "/") : std::optional<std::string>();
        // Even after parsing, the host must be a plain name or address, so a line that parses to
        // some other host form is refused.
        if (!host || !(isHostName(*host) || isAddressLiteral(*host)))
            throw EBlocklistError("line " + std::to_string(lineNumber) + ": '"
                + std::string(line.substr(0, 100)) + "' is not a host name");
        list.m_hosts.insert(*host);
    }
    return list;
}

Blocklist Blocklist::Load(const std::string &path)
{
    const ReadFileResult file = ReadFile(path, MaxFileBytes, FileKinds::RegularOnly);
    switch (file.error) {
    case ReadFileError::None:
        break;
    case ReadFileError::TooLarge:
        throw EBlocklistError("The blocklist " + path + " is larger than 16 MiB");
    case ReadFileError::Open:
    case ReadFileError::Read:
        throw EBlocklistError(
            "Cannot read the blocklist " + path + ": " + std::strerror(file.systemError));
    default:
        throw EBlocklistError("Cannot read the blocklist " + path + ": not a regular file");
    }
    try {
        return Parse(file.bytes);
    } catch (const EBlocklistError &error) {
        throw EBlocklistError("The blocklist " + path + ", " + error.message());
    }
}

bool Blocklist::blocksHost(std::string_view host) const
{
    if (m_hosts.empty()) return false;
    std::string name(host);
    while (true) {
        // Drops one label at a time from the left: "a.b.example.com" tries itself, then
        // "b.example.com", "example.com" and "com".
        if (m_hosts.contains(name)) return true;
        const size_t dot = name.find('.');
        if (dot == std::string::npos) return false;
        name.erase(0, dot + 1);
    }
}

bool Blocklist::blocksUrl(std::string_view url) const
{
    // An empty list answers at once, without parsing the URL.
    if (m_hosts.empty()) return false;
    const auto host = ComparableHostOf(url);
    return host && blocksHost(*host);
}

} // namespace snipwise::service
