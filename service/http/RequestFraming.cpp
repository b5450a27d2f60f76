/*
 * Checks a request head's Host, target and body framing before anything answers it, and turns an
 * absolute-form target into a path and an authority. FramingProblem runs its checks in a fixed
 * order and returns the message of the first one that fails: the count of Host lines, each Host
 * value, the target's authority, then the Transfer-Encoding rules when any such line exists, or
 * else the Content-Length rules. The helpers all read the same FieldList and match names without
 * regard to case, so "HOST" and "host" lines count together.
 */
#include "service/http/RequestFraming.h"

#include "core/AsciiText.h"
#include "core/PercentEncoding.h"

#include <algorithm>

namespace snipwise::service {

namespace {

// The elements of the comma-separated lists in every line of one field, in
// order; empty elements are skipped, as RFC 9110 5.6.1 asks.
std::vector<std::string_view> listElements(const FieldList &fields, std::string_view name)
{
    std::vector<std::string_view> elements;
    for (const auto &[fieldName, value] : fields) {
        if (!EqualsNoCase(fieldName, name)) continue;
        std::string_view rest = value;
        // Each line is split on commas, so a line "gzip, chunked" followed by a line "chunked"
        // gives gzip, chunked, chunked.
        while (true) {
            const size_t comma = rest.find(',');
            if (const auto element = TrimmedSpacesAndTabs(rest.substr(0, comma)); !element.empty())
                elements.push_back(element);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return elements;
}

// Counts lines, not list elements.
size_t countOf(const FieldList &fields, std::string_view name)
{
    size_t count = 0;
    for (const auto &field : fields)
        count += EqualsNoCase(field.first, name) ? 1 : 0;
    return count;
}

// uri-host [":" port] (RFC 9110 7.2), by its characters: a reg-name, an
// IPv4 address or a bracketed IP literal.
bool isHostValue(std::string_view value)
{
    // An empty value passes here. A space fails, and so does '@', which is in neither set, so user
    // information fails too.
    for (const char c : value)
        if (!IsUrlUnreserved(c)
            && std::string_view("%!$&'()*+,;=:[]").find(c) == std::string_view::npos)
            return false;
    return true;
}

std::optional<std::string> transferEncodingProblem(const FieldList &fields, unsigned version)
{
    // HTTP/1.0 is refused before the other rules are looked at.
    if (version < 11) return "HTTP/1.0 requests cannot have a Transfer-Encoding.";
    if (countOf(fields, "content-length") > 0)
        return "The request has both a Transfer-Encoding and a Content-Length.";
    const auto codings = listElements(fields, "transfer-encoding");
    // "gzip, chunked" passes, while "chunked, gzip" ends in gzip and is refused.
    if (codings.empty() || !EqualsNoCase(codings.back(), "chunked"))
        return "The request's last transfer coding is not chunked.";
    // Only the elements before the last are checked, so "chunked, chunked" is refused here.
    for (size_t i = 0; i + 1 < codings.size(); ++i)
        if (EqualsNoCase(codings[i], "chunked"))
            return "The request's body is chunked more than once.";
    return std::nullopt;
}

std::optional<std::string> contentLengthProblem(const FieldList &fields)
{
    std::optional<std::string_view> length;
    for (const auto &[name, value] : fields) {
        if (!EqualsNoCase(name, "content-length")) continue;
        // An empty element is no length either, unlike in other lists.
        std::string_view rest = value;
        while (true) {
            const size_t comma = rest.find(',');
            std::string_view element = TrimmedSpacesAndTabs(rest.substr(0, comma));
            // Signs, spaces inside the value and an empty element such as the one in "5,,5" are
            // all refused.
            if (element.empty()
                || element.find_first_not_of("0123456789") != std::string_view::npos)
                return "The request's Content-Length is not a number.";
            // Leading zeros are dropped while one digit is kept, so values compare as text and are
            // never parsed or overflowed. "007" becomes "7", because the first non-zero digit is
            // at 2. "000" becomes "0", because npos is clamped to size - 1 = 2.
            element.remove_prefix(std::min(element.find_first_not_of('0'), element.size() - 1));
            // Repeats of one value, as in "5, 05", pass, but "5, 6" is refused.
            if (length && *length != element)
                return "The request has two different Content-Length values.";
            length = element;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    // A head with no Content-Length line passes too.
    return std::nullopt;
}

} // namespace

std::optional<std::string> FramingProblem(
    const FieldList &fields, unsigned version, std::string_view target)
{
    const size_t hosts = countOf(fields, "host");
    if (hosts > 1) return "The request has more than one Host header.";
    // An HTTP/1.0 request may have no Host at all.
    if (hosts == 0 && version >= 11) return "The HTTP/1.1 request has no Host header.";
    for (const auto &[name, value] : fields)
        if (EqualsNoCase(name, "host") && !isHostValue(value))
            return "The request's Host header is not a host name.";
    if (const auto origin = OriginFormOf(target);
        origin && (origin->authority.empty() || !isHostValue(origin->authority)))
        return "The request's target names no valid host.";
    // Any Transfer-Encoding line sends framing to its own rules, which refuse a Content-Length
    // beside it. Content-Length is checked on its own only otherwise.
    if (countOf(fields, "transfer-encoding") > 0) return transferEncodingProblem(fields, version);
    return contentLengthProblem(fields);
}

std::optional<OriginForm> OriginFormOf(std::string_view target)
{
    size_t schemeLength = 0;
    if (StartsWithNoCase(target, 0, "http://"))
        schemeLength = 7;
    else if (StartsWithNoCase(target, 0, "https://"))
        schemeLength = 8;
    else
        return std::nullopt;
    const std::string_view rest = target.substr(schemeLength);
    const size_t authorityEnd = std::min(rest.find_first_of("/?"), rest.size());
    OriginForm origin { std::string(rest.substr(authorityEnd)),
        std::string(rest.substr(0, authorityEnd)) };
    if (!origin.target.starts_with('/')) origin.target.insert(0, 1, '/');
    return origin;
}

} // namespace snipwise::service
