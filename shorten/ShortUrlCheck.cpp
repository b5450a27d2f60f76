/*
 * Checks whether a short URL's redirect leads to the URL that was shortened. ComparableUrl brings
 * a URL to one spelling: lower-case scheme and host, one form for each escape, default ports and
 * dot segments removed. SameUrl compares two such forms. JudgeProbe gives a reason when the probe
 * failed or did not redirect; otherwise it resolves the Location against the short URL and
 * compares the result with the long URL. ShortUrlCheck runs one RedirectProbe and emits finished
 * once per start, unless cancelled first.
 */
#include "shorten/ShortUrlCheck.h"

#include "browser/RedirectProbe.h"
#include "browser/Url.h"
#include "core/AsciiText.h"
#include "core/PercentEncoding.h"

#include <QString>
#include <QUrl>

#include <algorithm>

namespace snipwise::shorten {

namespace {

// Bytes no part of a URL may hold as they are, so that a raw one and its
// escape can only mean the same. The backslash is not one of them: browsers
// read it as "/".
bool cannotBeRaw(unsigned char c)
{
    // Control bytes, space, DEL, every non-ASCII byte and the listed characters; all of them are
    // written escaped.
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '^' || c == '`'
        || c == '{' || c == '|' || c == '}';
}

// One spelling for every escape and every byte that must be escaped; an
// escape of a byte for which `decode` holds becomes the byte itself.
template <typename Decode> std::string normaliseEscapes(std::string_view part, Decode decode)
{
    // An escape needs "%" and two hex digits, so a lone "%" or "%zz" is copied as it stands.
    // Example with unreserved decoding: "%7e" becomes "~", "%2f" stays escaped, and a raw space is
    // escaped, so "a b" and "a%20b" come out the same.
    std::string out;
    out.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        const auto c = static_cast<unsigned char>(part[i]);
        if (c == '%' && i + 2 < part.size() && HexDigitValue(part[i + 1]) >= 0
            && HexDigitValue(part[i + 2]) >= 0) {
            const auto value = static_cast<unsigned char>(
                HexDigitValue(part[i + 1]) * 16 + HexDigitValue(part[i + 2]));
            if (decode(value))
                out += static_cast<char>(value);
            else
                AppendPercentEncoded(out, value);
            i += 2;
        } else if (cannotBeRaw(c)) {
            AppendPercentEncoded(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string normaliseEscapes(std::string_view part)
{
    // Only unreserved characters are decoded, because decoding a delimiter such as "/" or "?"
    // would change what the URL means.
    return normaliseEscapes(
        part, [](unsigned char c) { return IsUrlUnreserved(static_cast<char>(c)); });
}

// The parts of a URL reference, split as RFC 3986 (appendix B) does.
struct Parts
{
    std::string scheme;
    bool hasAuthority = false;
    std::string authority;
    std::string path;
    bool hasQuery = false;
    std::string query;
    bool hasFragment = false;
    std::string fragment;
};

Parts split(std::string_view url)
{
    Parts parts;
    if (const auto colon = url.find_first_of(":/?#");
        colon != std::string_view::npos && url[colon] == ':' && IsUrlScheme(url.substr(0, colon))) {
        parts.scheme = url.substr(0, colon);
        url.remove_prefix(colon + 1);
    }
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        const auto end = std::min(url.find_first_of("/?#"), url.size());
        parts.hasAuthority = true;
        parts.authority = url.substr(0, end);
        url.remove_prefix(end);
    }
    const auto pathEnd = std::min(url.find_first_of("?#"), url.size());
    parts.path = url.substr(0, pathEnd);
    url.remove_prefix(pathEnd);
    if (url.starts_with('?')) {
        const auto queryEnd = std::min(url.find('#'), url.size());
        parts.hasQuery = true;
        parts.query = url.substr(1, queryEnd - 1);
        url.remove_prefix(queryEnd);
    }
    if (url.starts_with('#')) {
        parts.hasFragment = true;
        parts.fragment = url.substr(1);
    }
    return parts;
}

// The has-flags keep an empty query or fragment apart from none: "x?" joins back as "x?", not "x".
std::string join(const Parts &parts)
{
    std::string url;
    if (!parts.scheme.empty()) url += parts.scheme + ':';
    if (parts.hasAuthority) url += "//" + parts.authority;
    url += parts.path;
    if (parts.hasQuery) url += '?' + parts.query;
    if (parts.hasFragment) url += '#' + parts.fragment;
    return url;
}

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string input)
{
    // Example: "/a/b/../c/./d" gives "/a", then "/a/b". "/../" drops "/b", then "/a/c", and "/./"
    // is skipped, ending as "/a/c/d".
    std::string output;
    const auto dropLastSegment = [&output] {
        const auto slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.erase(0, 3);
        } else if (input.starts_with("./")) {
            input.erase(0, 2);
        } else if (input.starts_with("/./")) {
            input.replace(0, 3, "/");
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.replace(0, 4, "/");
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // Moves the first segment, with its leading slash, from input to output.
            const auto end = std::min(input.find('/', input.front() == '/' ? 1 : 0), input.size());
            output.append(input, 0, end);
            input.erase(0, end);
        }
    }
    return output;
}

std::string defaultPort(const std::string &scheme)
{
    if (scheme == "http") return "80";
    if (scheme == "https") return "443";
    return {};
}

// Escaped unreserved characters and escaped non-ASCII bytes are decoded first. A name with
// non-ASCII bytes is then turned into its ASCII form by QUrl::toAce, and the decoded name is kept
// when toAce returns nothing. Last, the name is lower-cased and its escapes normalised.
std::string comparableHost(std::string_view host)
{
    // Escaped letters and non-ASCII bytes of a host name are the name itself.
    std::string name;
    for (std::size_t i = 0; i < host.size(); ++i) {
        // high and low are -1 unless a "%" is followed by two hex digits.
        const int high = i + 2 < host.size() && host[i] == '%' ? HexDigitValue(host[i + 1]) : -1;
        const int low = high >= 0 ? HexDigitValue(host[i + 2]) : -1;
        const auto value = static_cast<unsigned char>(high * 16 + low);
        if (low >= 0 && (value >= 0x80 || IsUrlUnreserved(static_cast<char>(value)))) {
            name += static_cast<char>(value);
            i += 2;
        } else {
            name += host[i];
        }
    }
    if (std::any_of(name.begin(), name.end(),
            [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        const QByteArray ace
            = QUrl::toAce(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        if (!ace.isEmpty()) name = ace.toStdString();
    }
    return normaliseEscapes(LowerAscii(name));
}

std::string comparableAuthority(std::string_view authority, const std::string &scheme)
{
    std::string out;
    // User info reaches to the last "@"; only its escapes are normalised, and its case is kept.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out = normaliseEscapes(authority.substr(0, at)) + '@';
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // The port's colon: after the brackets of an IPv6 address, else the last.
    std::size_t colon = std::string_view::npos;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close != std::string_view::npos && authority.substr(close + 1).starts_with(':'))
            colon = close + 1;
    } else {
        colon = authority.rfind(':');
    }
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        hasPort = true;
    }
    out += comparableHost(host);
    if (hasPort) {
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
            // Leading zeros go, but one digit always stays: "0080" becomes "80", and "000" becomes
            // "0". A default port such as 80 for http is then left out.
            std::string digits(port.substr(std::min(port.find_first_not_of('0'), port.size() - 1)));
            if (digits != defaultPort(scheme)) out += ':' + digits;
        } else if (!port.empty()) {
            // A port that is not all digits is kept, escapes normalised. An empty port after the
            // colon is dropped, so "h:" and "h" compare equal.
            out += ':' + normaliseEscapes(port);
        }
    }
    return out;
}

} // namespace

std::string ComparableUrl(std::string_view url)
{
    // Spaces and control bytes around the URL are ignored.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20)
        url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20)
        url.remove_suffix(1);
    Parts parts = split(url);
    parts.scheme = LowerAscii(parts.scheme);
    if (parts.hasAuthority) parts.authority = comparableAuthority(parts.authority, parts.scheme);
    parts.path = normaliseEscapes(parts.path);
    // Dot segments are removed only in a path under an authority or starting with "/"; in a
    // relative path they would change its meaning.
    if (parts.hasAuthority || parts.path.starts_with('/'))
        parts.path = removeDotSegments(std::move(parts.path));
    if (parts.hasAuthority && parts.path.empty()
        && (parts.scheme == "http" || parts.scheme == "https"))
        parts.path = "/";
    parts.query = normaliseEscapes(parts.query);
    parts.fragment = normaliseEscapes(parts.fragment);
    // An empty fragment is dropped, but an empty query stays, so "x?" still differs from "x".
    if (parts.fragment.empty()) parts.hasFragment = false;
    return join(parts);
}

bool SameUrl(std::string_view a, std::string_view b)
{
    return ComparableUrl(a) == ComparableUrl(b);
}

std::string ResolveReference(std::string_view base, std::string_view reference)
{
    while (!reference.empty() && static_cast<unsigned char>(reference.front()) <= 0x20)
        reference.remove_prefix(1);
    while (!reference.empty() && static_cast<unsigned char>(reference.back()) <= 0x20)
        reference.remove_suffix(1);
    const Parts from = split(base);
    Parts to = split(reference);
    if (!to.scheme.empty()) return join(to);
    to.scheme = from.scheme;
    if (to.hasAuthority) return join(to);
    to.hasAuthority = from.hasAuthority;
    to.authority = from.authority;
    if (to.path.empty()) {
        to.path = from.path;
        if (!to.hasQuery) {
            to.hasQuery = from.hasQuery;
            to.query = from.query;
        }
    } else if (!to.path.starts_with('/')) {
        if (from.hasAuthority && from.path.empty())
            to.path = '/' + to.path;
        else
            to.path = from.path.substr(0, from.path.rfind('/') + 1) + to.path;
    }
    return join(to);
}

CheckResult JudgeProbe(
    const browser::ProbeResult &probe, const std::string &shortUrl, const std::string &longUrl)
{
    CheckResult result;
    result.shortUrl = shortUrl;
    result.longUrl = longUrl;
    const long status = probe.httpStatus;
    // Only these status codes count as redirects.
    const bool redirect
        = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // Checked in order: a failed fetch, then a status that is not a redirect, then a missing
    // Location. The first that applies gives the reason, and the verdict is left unset.
    if (probe.status != http::FetchStatus::Ok)
        result.reason = probe.error.empty() ? http::FetchStatusName(probe.status) : probe.error;
    else if (!redirect)
        result.reason = "the short URL answered with HTTP status " + std::to_string(status)
            + ", which is no redirect";
    else if (probe.location.empty())
        result.reason = "the short URL's redirect names no Location";
    if (!result.reason.empty()) return result;

    // A relative Location is resolved against the short URL before it is compared.
    result.target = ResolveReference(shortUrl, probe.location);
    result.verdict = SameUrl(result.target, longUrl) ? CheckResult::Verdict::Same
                                                     : CheckResult::Verdict::Different;
    return result;
}

namespace {

// The comparable form, which is printable ASCII, cut to a size a box shows.
std::string shownUrl(const std::string &url)
{
    // Longer URLs are cut to 300 bytes followed by "...".
    constexpr std::size_t Longest = 300;
    std::string shown = ComparableUrl(url);
    if (shown.size() > Longest) shown = shown.substr(0, Longest) + "...";
    return shown;
}

} // namespace

std::string LeadsElsewhereMessage(const CheckResult &result)
{
    // Each URL appears in its comparable form, which is printable ASCII.
    return "The short URL " + shownUrl(result.shortUrl)
        + " does not lead to the URL you shortened.\n\nIt leads to:\n" + shownUrl(result.target)
        + "\n\nYou shortened:\n" + shownUrl(result.longUrl)
        + "\n\nThe shortening service, or something on the way to it, has changed the URL. "
          "Check where the short URL leads before you share it.";
}

ShortUrlCheck::ShortUrlCheck(std::unique_ptr<browser::RedirectProbe> probe, QObject *parent)
    : QObject(parent)
    , m_probe(std::move(probe))
{
    // Registration lets a CheckResult travel in queued signal connections.
    qRegisterMetaType<CheckResult>();
    if (!m_probe) return;
    // The unique_ptr is the probe's only owner, so no Qt parent deletes it as well.
    m_probe->setParent(nullptr); // owned here, not by a parent as well
    connect(m_probe.get(), &browser::RedirectProbe::probed, this,
        [this](const browser::ProbeResult &probe) {
            // A result that arrives after cancel, or when no check is running, is dropped, so
            // finished is emitted at most once per start.
            if (!m_running) return;
            m_running = false;
            Q_EMIT finished(JudgeProbe(probe, m_shortUrl, m_longUrl));
        });
}

ShortUrlCheck::~ShortUrlCheck()
{
    // A check still running is cancelled, so its probe stops before the object goes.
    cancel();
}

void ShortUrlCheck::start(const std::string &shortUrl, const std::string &longUrl)
{
    // Without a probe, start does nothing and finished is never emitted.
    if (!m_probe) return;
    m_shortUrl = shortUrl;
    m_longUrl = longUrl;
    // The URLs are stored before probing, because the probed handler uses them to judge the
    // result.
    m_running = true;
    m_probe->probe(browser::RequestUrlFromTyped(shortUrl));
}

void ShortUrlCheck::cancel()
{
    // Does nothing when no check is running, which also covers a missing probe.
    if (!m_running) return;
    m_running = false;
    m_probe->cancel();
}

} // namespace snipwise::shorten
