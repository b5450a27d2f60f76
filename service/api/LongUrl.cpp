/*
 * Checks and takes apart the long URLs that users submit. QueryValue reads a raw query string, and
 * ParseAbsoluteUrl reads a URL's authority. RefusalOf runs a fixed chain of checks (size, control
 * characters, UTF-8, host, scheme, loopback, own host) and returns the message of the first check
 * that fails. It relies on ParseAbsoluteUrl's canonical host and port to compare a URL with the
 * service's own public host, however either is spelt.
 */
#include "service/api/LongUrl.h"

#include "core/AsciiText.h"
#include "core/PercentEncoding.h"
#include "service/api/HostName.h"

#include <algorithm>
#include <array>

namespace snipwise::service {

namespace {

// Decodes %XX escapes (and '+' when asked); false when one is broken.
bool percentDecode(std::string_view text, bool plusIsSpace, std::string &out)
{
    // The input length is an upper bound on the output, since each three-character escape becomes
    // one byte.
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A '%' with fewer than two characters after it, or with a non-hex digit, gives -1
            // here. So "%4" at the end or "%zz" makes the whole decode fail.
            const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) return false;
            out += char(high * 16 + low);
            // Skips the two hex digits just used; the loop's ++i then steps past the last one.
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

// Accepts only well-formed UTF-8: sequences of 1 to 4 bytes whose continuation bytes have the form
// 10xxxxxx, with no overlong forms, no surrogates and nothing above U+10FFFF.
bool isValidUtf8(std::string_view text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        size_t length = 0;
        uint32_t value = 0;
        if (lead < 0x80) {
            ++p;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is invalid.
        if (size_t(end - p) < length) return false;
        for (size_t k = 1; k < length; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            value = (value << 6) | (p[k] & 0x3F);
        }
        // Holds the smallest code point each sequence length may carry, indexed by length. For
        // example, C0 80 decodes to 0, which is below 0x80 and so is refused as overlong.
        static constexpr std::array<uint32_t, 5> smallest { 0, 0, 0x80, 0x800, 0x10000 };
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

std::string defaultPort(std::string_view scheme)
{
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

} // namespace

// Walks the '&'-separated pairs in order and returns the first whose decoded key equals name. A
// pair whose key fails to decode is skipped. A pair without '=' yields an empty value, so
// "a=1&flag" gives "" for flag.
std::optional<std::string> QueryValue(
    std::string_view rawQuery, std::string_view name, bool *malformed)
{
    if (malformed) *malformed = false;
    while (true) {
        const size_t end = std::min(rawQuery.find('&'), rawQuery.size());
        const std::string_view pair = rawQuery.substr(0, end);
        const size_t equals = std::min(pair.find('='), pair.size());
        std::string key;
        if (percentDecode(pair.substr(0, equals), true, key) && key == name) {
            std::string value;
            // When an escape in the value is broken, the value decoded up to that point is
            // returned and malformed is set.
            if (!percentDecode(pair.substr(std::min(equals + 1, pair.size())), true, value)
                && malformed)
                *malformed = true;
            return value;
        }
        // After the last pair nothing was found; otherwise the pair and its '&' are dropped and
        // the search goes on.
        if (end == rawQuery.size()) return std::nullopt;
        rawQuery.remove_prefix(end + 1);
    }
}

// Needs "scheme:" with a non-empty valid scheme, followed by "//". For example, "mailto:a@b" has
// no authority, so it gives nothing and badHost stays false.
std::optional<UrlAuthority> ParseAbsoluteUrl(std::string_view url, bool *badHost)
{
    if (badHost) *badHost = false;
    const size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view scheme = url.substr(0, colon);
    if (!IsUrlScheme(scheme)) return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    // A backslash ends the authority too: browsers read it as a slash.
    std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#\\"), rest.size()));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host keeps its brackets. Anything after ']' must be ':' and a port, or the
    // host is bad.
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        // The min keeps the index in range when there is no ']'; that case is then refused just
        // below.
        const std::string_view after = authority.substr(std::min(close, authority.size() - 1) + 1);
        if (close == std::string_view::npos || (!after.empty() && after[0] != ':')) {
            if (badHost) *badHost = true;
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        if (!after.empty()) port = after.substr(1);
    } else if (const size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
    }
    // The port may be empty, as in "host:", but must contain digits only.
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    if (host.empty()) return std::nullopt;
    auto canonicalHost = CanonicalHost(host);
    if (!canonicalHost) {
        if (badHost) *badHost = true;
        return std::nullopt;
    }
    return UrlAuthority { LowerAscii(scheme), std::move(*canonicalHost), std::string(port) };
}

// The checks on raw bytes run before ParseAbsoluteUrl and CanonicalHost see the text.
std::optional<std::string> RefusalOf(std::string_view longUrl, std::string_view publicHost)
{
    if (longUrl.empty()) return "No URL was given to shorten.";
    if (longUrl.size() > MaxLongUrlBytes)
        return "The URL is longer than 8 KiB (" + std::to_string(MaxLongUrlBytes) + " bytes).";
    for (const char c : longUrl)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "The URL holds control characters, such as a line break.";
    if (!isValidUtf8(longUrl)) return "The URL is not valid UTF-8 text.";
    bool badHost = false;
    const auto url = ParseAbsoluteUrl(longUrl, &badHost);
    // Checked before the scheme test, because ParseAbsoluteUrl returns nothing in both cases and
    // only badHost tells them apart.
    if (badHost) return "The URL's host is neither a valid domain name nor an IP address.";
    if (!url || (url->scheme != "http" && url->scheme != "https" && url->scheme != "ftp"))
        return "Only absolute http, https and ftp URLs can be shortened.";
    if (IsLoopbackAddress(url->host) || IsUnspecifiedAddress(url->host))
        return "The URL leads to a loopback or unspecified address: back to this machine.";

    // A publicHost of "s.test:8080" splits into "s.test" and "8080". Without ':' the whole text is
    // the name and the own port is empty.
    const std::string_view ownName = publicHost.substr(0, publicHost.rfind(':'));
    // Falls back to the lower-cased name when CanonicalHost gives nothing for it.
    const std::string ownHost = CanonicalHost(ownName).value_or(LowerAscii(ownName));
    const std::string ownPort = publicHost.rfind(':') == std::string_view::npos
        ? std::string()
        : std::string(publicHost.substr(publicHost.rfind(':') + 1));
    const bool sameName = url->host == ownHost || url->host == "www." + ownHost;
    // Leading zeros are dropped on both sides, so "0080" equals "80"; a port made only of zeros
    // becomes empty.
    const auto withoutZeros = [](std::string_view digits) {
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        return std::string(digits);
    };
    const std::string port = withoutZeros(url->port.empty() ? defaultPort(url->scheme) : url->port);
    if (sameName && (ownPort.empty() || port == withoutZeros(ownPort)))
        return "The URL leads back to this shortening service.";
    return std::nullopt;
}

} // namespace snipwise::service
