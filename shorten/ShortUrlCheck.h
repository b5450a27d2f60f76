#pragma once

#include <QMetaType>
#include <QObject>

#include <memory>
#include <string>
#include <string_view>

namespace snipwise::browser {
class RedirectProbe;
struct ProbeResult;
} // namespace snipwise::browser

namespace snipwise::shorten {

// The form in which two URLs are compared; equal forms name the same
// address. Equal are only spellings that no browser or server can tell
// apart:
//  - blanks and controls around the URL (every URL parser drops them);
//  - the letter case of the scheme and host, an IDN host and its xn-- form,
//    the scheme's default port, an empty port, and an empty path and "/"
//    (http and https);
//  - "%2b" and "%2B": the hex digits of an escape;
//  - "%7E" and "~": an escaped letter, digit or - . _ ~;
//  - "a b" and "a%20b": bytes a URL cannot carry raw (blanks, controls,
//    non-ASCII, " < > ^ ` { | }) and their escapes;
//  - "." and ".." segments of the path and the path without them;
//  - an empty fragment ("#") and none.
// Everything else differs: "&" and "%26", "+" and "%2B" or a blank, "#" and
// "%23", a lost or changed fragment or query, "%E9" and "%C3%A9", a stray "%"
// and "%25", "\" and "/" or "%5C".
std::string ComparableUrl(std::string_view url);

bool SameUrl(std::string_view a, std::string_view b);

// `reference` (a Location header) resolved against the absolute URL `base`.
std::string ResolveReference(std::string_view base, std::string_view reference);

// What checking a short URL found out.
struct CheckResult
{
    enum class Verdict {
        Same, // it redirects to the long URL
        Different, // it redirects somewhere else
        Unknown // no redirect, an error or a time-out: nothing can be said
    };
    Verdict verdict = Verdict::Unknown;
    std::string shortUrl;
    std::string longUrl; // as it was sent to the service
    std::string target; // where it leads (Same, Different)
    std::string reason; // why nothing can be said (Unknown)
};

// The verdict on a probe of `shortUrl`: a 301, 302, 303, 307 or 308 answer
// with a Location is compared with `longUrl`; anything else is Unknown.
CheckResult JudgeProbe(
    const browser::ProbeResult &probe, const std::string &shortUrl, const std::string &longUrl);

// The user's message for a Different verdict: the URLs in their comparable
// form (escaped, so no control or look-alike character hides the difference),
// each cut to a few hundred bytes.
std::string LeadsElsewhereMessage(const CheckResult &result);

// Checks short URLs in the background through a probe it owns: one at a
// time, a newer check or cancel() abandoning the one in flight.
class ShortUrlCheck final : public QObject
{
    Q_OBJECT
public:
    explicit ShortUrlCheck(
        std::unique_ptr<browser::RedirectProbe> probe, QObject *parent = nullptr);
    ~ShortUrlCheck() override;
    ShortUrlCheck(const ShortUrlCheck &) = delete;
    ShortUrlCheck &operator=(const ShortUrlCheck &) = delete;

    // Asks the short URL where it leads; finished follows.
    void start(const std::string &shortUrl, const std::string &longUrl);
    void cancel();
    bool running() const { return m_running; }

Q_SIGNALS:
    void finished(const snipwise::shorten::CheckResult &result);

private:
    std::unique_ptr<browser::RedirectProbe> m_probe;
    std::string m_shortUrl;
    std::string m_longUrl;
    bool m_running = false;
};

} // namespace snipwise::shorten

Q_DECLARE_METATYPE(snipwise::shorten::CheckResult)
