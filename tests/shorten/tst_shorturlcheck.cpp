/*
 * Tests the short-URL check against its rules. The first pair of slots checks that two spellings
 * of an address compare equal with SameUrl and that ComparableUrl yields printable ASCII. The next
 * pairs check that ResolveReference resolves a Location against the short URL, and that JudgeProbe
 * turns one probe result into a verdict. LeadsElsewhereMessage must escape and bound what it
 * shows. The last slot drives ShortUrlCheck through ScriptedProbe, which records each request and
 * answers only when the test calls answer(), so the test decides exactly when a result arrives
 * relative to start() and cancel().
 */
#include "browser/RedirectProbe.h"
#include "shorten/ShortUrlCheck.h"

#include <QSignalSpy>
#include <QTest>

#include <deque>

using namespace snipwise;
using namespace snipwise::shorten;
using Verdict = CheckResult::Verdict;

// QTest columns and QFETCH need Verdict registered as a metatype before addColumn<Verdict> can
// hold it.
Q_DECLARE_METATYPE(CheckResult::Verdict)

namespace {

// Answers each probe with the next result given, when the test says so.
class ScriptedProbe final : public browser::RedirectProbe
{
public:
    // Every URL handed to probe(), in order; the test reads back() to see the form actually sent.
    std::vector<std::string> asked;
    // Counts calls to cancel(), so the test can see that ShortUrlCheck::cancel reaches the probe.
    int cancels = 0;
    void probe(const std::string &url) override { asked.push_back(url); }
    void cancel() override { ++cancels; }
    // The test counts finished signals right after this call, so it expects the answer to be
    // handled before answer() returns.
    void answer(browser::ProbeResult result) { Q_EMIT probed(result); }
};

// A completed fetch with the given HTTP status and Location; verdicts() overwrites the fetch
// status afterwards for the failure rows.
browser::ProbeResult redirectTo(const std::string &location, long status = 301)
{
    browser::ProbeResult probe;
    probe.status = http::FetchStatus::Ok;
    probe.httpStatus = status;
    probe.location = location;
    return probe;
}

} // namespace

class TestShortUrlCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs the URL the user shortened with a Location a redirect could give; same says
    // whether the two must compare equal, checked in both orders.
    void equivalence_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<bool>("same");

        // The same address, spelt differently.
        QTest::newRow("identical") << QByteArray("https://example.org/a?b=c#d")
                                   << QByteArray("https://example.org/a?b=c#d") << true;
        // Hex digits in a percent-escape are case-insensitive, so %2b and %2B name the same byte.
        QTest::newRow("hex digits' case") << QByteArray("https://example.org/a%2bb")
                                          << QByteArray("https://example.org/a%2Bb") << true;
        QTest::newRow("blank and its escape")
            << QByteArray("https://example.org/a b?q=x y")
            << QByteArray("https://example.org/a%20b?q=x%20y") << true;
        QTest::newRow("non-ASCII and its UTF-8 escapes")
            << QByteArray("https://example.org/caf\xc3\xa9?q=\xe2\x82\xac")
            << QByteArray("https://example.org/caf%C3%A9?q=%E2%82%AC") << true;
        QTest::newRow("a control and its escape")
            << QByteArray("https://example.org/a\x01z") << QByteArray("https://example.org/a%01z")
            << true;
        QTest::newRow("quotes, brackets and braces escaped")
            << QByteArray("https://example.org/\"<>^`{|}")
            << QByteArray("https://example.org/%22%3C%3E%5E%60%7B%7C%7D") << true;
        QTest::newRow("escaped unreserved characters")
            << QByteArray("https://example.org/~user/a-b_c.d")
            << QByteArray("https://example.org/%7Euser/%61-b%5Fc%2Ed") << true;
        QTest::newRow("scheme and host case") << QByteArray("HTTPS://Example.ORG/Path")
                                              << QByteArray("https://example.org/Path") << true;
        QTest::newRow("default port")
            << QByteArray("http://example.org:80/") << QByteArray("http://example.org/") << true;
        // The port is compared as a number, so 0443 is 443, the https default, and drops out.
        QTest::newRow("https default port with zeros")
            << QByteArray("https://example.org:0443/") << QByteArray("https://example.org/")
            << true;
        // An empty path and "/" are one address for http.
        QTest::newRow("empty path")
            << QByteArray("http://example.org") << QByteArray("http://example.org/") << true;
        QTest::newRow("dot segments") << QByteArray("http://example.org/a/./b/../c")
                                      << QByteArray("http://example.org/a/c") << true;
        QTest::newRow("empty fragment")
            << QByteArray("http://example.org/a#") << QByteArray("http://example.org/a") << true;
        // A non-ASCII host must match its ACE (xn--) form.
        QTest::newRow("IDN host and its ACE form")
            << QByteArray("http://b\xc3\xbc"
                          "cher.example/")
            << QByteArray("http://xn--bcher-kva.example/") << true;
        // Blanks and line ends around the whole URL are not part of it.
        QTest::newRow("blanks around the URL") << QByteArray(" https://example.org/a\n")
                                               << QByteArray("https://example.org/a") << true;

        // What mangling services and proxies do: different addresses.
        QTest::newRow("ampersand escaped") << QByteArray("https://example.org/?a=1&b=2")
                                           << QByteArray("https://example.org/?a=1%26b=2") << false;
        // In a query an escaped & is data and a bare & separates fields, so decoding or escaping
        // it changes the meaning.
        QTest::newRow("escaped ampersand decoded")
            << QByteArray("https://example.org/?q=a%26b")
            << QByteArray("https://example.org/?q=a&b") << false;
        // A plus is not taken as a blank, and an escaped plus is not taken as a plus.
        QTest::newRow("plus as a blank") << QByteArray("https://example.org/?q=a+b")
                                         << QByteArray("https://example.org/?q=a%20b") << false;
        QTest::newRow("escaped plus decoded") << QByteArray("https://example.org/?q=a%2Bb")
                                              << QByteArray("https://example.org/?q=a+b") << false;
        QTest::newRow("fragment lost") << QByteArray("https://example.org/page#section")
                                       << QByteArray("https://example.org/page") << false;
        QTest::newRow("number sign escaped")
            << QByteArray("https://example.org/page#section")
            << QByteArray("https://example.org/page%23section") << false;
        QTest::newRow("query lost") << QByteArray("https://example.org/p?x=1")
                                    << QByteArray("https://example.org/p") << false;
        // The same character in a single-byte encoding must not match its UTF-8 escapes.
        QTest::newRow("Latin-1 instead of UTF-8")
            << QByteArray("https://example.org/caf\xc3\xa9")
            << QByteArray("https://example.org/caf%E9") << false;
        // %2520 decodes once to the text %20, not to a blank.
        QTest::newRow("double escaped") << QByteArray("https://example.org/a%20b")
                                        << QByteArray("https://example.org/a%2520b") << false;
        QTest::newRow("stray percent escaped") << QByteArray("https://example.org/100%")
                                               << QByteArray("https://example.org/100%25") << false;
        QTest::newRow("backslash and slash") << QByteArray("https://example.org/a\\b")
                                             << QByteArray("https://example.org/a/b") << false;
        QTest::newRow("path case") << QByteArray("https://example.org/Path")
                                   << QByteArray("https://example.org/path") << false;
        QTest::newRow("other scheme")
            << QByteArray("https://example.org/") << QByteArray("http://example.org/") << false;
        QTest::newRow("other port")
            << QByteArray("http://example.org:8080/") << QByteArray("http://example.org/") << false;
        QTest::newRow("other host")
            << QByteArray("https://example.org/") << QByteArray("https://evil.example/") << false;
        // Here example.org is only user information and the host is evil.example.
        QTest::newRow("user information")
            << QByteArray("https://example.org/") << QByteArray("https://example.org@evil.example/")
            << false;
        // Unlike an empty fragment, an empty query stays distinct from no query.
        QTest::newRow("empty query and none")
            << QByteArray("https://example.org/?") << QByteArray("https://example.org/") << false;
    }

    // Runs SameUrl both ways so the relation is symmetric; the comparable form must hold neither a
    // blank nor DEL (c > ' ' and c < 127).
    void equivalence()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, location);
        QFETCH(bool, same);
        QCOMPARE(SameUrl(sent.toStdString(), location.toStdString()), same);
        QCOMPARE(SameUrl(location.toStdString(), sent.toStdString()), same);
        // The comparable form is printable ASCII, safe to show anywhere.
        for (const char c : ComparableUrl(location.toStdString()))
            QVERIFY(c > ' ' && c < 127);
    }

    void resolution_data()
    {
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QByteArray>("resolved");
        const QByteArray base = "http://short.test/abc";
        QTest::newRow("absolute") << QByteArray("https://example.org/x")
                                  << QByteArray("https://example.org/x");
        // A scheme-relative reference takes the short URL's scheme, http.
        QTest::newRow("scheme-relative")
            << QByteArray("//example.org/x") << QByteArray("http://example.org/x");
        QTest::newRow("absolute path")
            << QByteArray("/other") << QByteArray("http://short.test/other");
        // A relative path replaces the last segment, abc, keeping the host.
        QTest::newRow("relative path")
            << QByteArray("other?q") << QByteArray("http://short.test/other?q");
        // A query alone keeps the short URL's path, /abc.
        QTest::newRow("query only")
            << QByteArray("?q=1") << QByteArray("http://short.test/abc?q=1");
    }

    void resolution()
    {
        QFETCH(QByteArray, location);
        QFETCH(QByteArray, resolved);
        QCOMPARE(QByteArray::fromStdString(
                     ResolveReference("http://short.test/abc", location.toStdString())),
            resolved);
    }

    // Every redirect status that reaches the long URL exactly is Same, and a redirect that reaches
    // another address is Different. Anything that is not a redirect with a Location is Unknown,
    // even when a Location is present, as with 200 and 304.
    void verdicts_data()
    {
        QTest::addColumn<int>("fetchStatus");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<Verdict>("verdict");
        const int ok = int(http::FetchStatus::Ok);
        const QByteArray longUrl = "https://example.org/a?b=1&c=2";
        for (const int status : { 301, 302, 303, 307, 308 })
            QTest::addRow("%d to the long URL", status) << ok << status << longUrl << Verdict::Same;
        QTest::newRow("mangled") << ok << 301 << QByteArray("https://example.org/a?b=1%26c=2")
                                 << Verdict::Different;
        QTest::newRow("relative to the short host")
            << ok << 302 << QByteArray("/a?b=1&c=2") << Verdict::Different;
        QTest::newRow("200 page") << ok << 200 << QByteArray() << Verdict::Unknown;
        QTest::newRow("200 with a Location") << ok << 200 << longUrl << Verdict::Unknown;
        QTest::newRow("304") << ok << 304 << longUrl << Verdict::Unknown;
        QTest::newRow("404") << ok << 404 << QByteArray() << Verdict::Unknown;
        QTest::newRow("redirect without Location") << ok << 301 << QByteArray() << Verdict::Unknown;
        QTest::newRow("timed out")
            << int(http::FetchStatus::TimedOut) << 0 << QByteArray() << Verdict::Unknown;
        QTest::newRow("unreachable")
            << int(http::FetchStatus::Unreachable) << 0 << QByteArray() << Verdict::Unknown;
    }

    // Starts from redirectTo and then sets the fetch status, since the helper always reports Ok.
    void verdicts()
    {
        QFETCH(int, fetchStatus);
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, location);
        QFETCH(Verdict, verdict);
        browser::ProbeResult probe = redirectTo(location.toStdString(), httpStatus);
        probe.status = http::FetchStatus(fetchStatus);
        const CheckResult result
            = JudgeProbe(probe, "http://short.test/abc", "https://example.org/a?b=1&c=2");
        QCOMPARE(result.verdict, verdict);
        // A known verdict carries no reason; an Unknown one must explain itself.
        QCOMPARE(result.reason.empty(), verdict != Verdict::Unknown);
    }

    // The message must name the short, long and reached URLs with non-ASCII percent-escaped in
    // upper-case hex, while the long URL's & stays literal.
    void messageNamesAllThreeUrlsEscaped()
    {
        CheckResult result;
        result.verdict = Verdict::Different;
        result.shortUrl = "http://short.test/abc";
        result.longUrl = "https://example.org/caf\xc3\xa9?a=1&b=2";
        // A right-to-left override would make a mangled address look right.
        result.target = "https://example.org/\xe2\x80\xae"
                        "2=b;1=a?";
        const QString message = QString::fromStdString(LeadsElsewhereMessage(result));
        QVERIFY2(message.contains(QStringLiteral("http://short.test/abc does not lead to the URL "
                                                 "you shortened")),
            qPrintable(message));
        QVERIFY(message.contains(QStringLiteral("https://example.org/caf%C3%A9?a=1&b=2")));
        QVERIFY(message.contains(QStringLiteral("https://example.org/%E2%80%AE2=b;1=a?")));
        QVERIFY(!message.contains(QChar(0x202E)));

        // A 5000-character target must be shortened so the whole message stays under 1500
        // characters.
        result.target = "https://example.org/" + std::string(5000, 'x');
        QVERIFY(LeadsElsewhereMessage(result).size() < 1500);
    }

    // A newer check or a cancel abandons the one in flight; only the current
    // check reports, once.
    void checksOneAtATime()
    {
        // A reference is kept before the probe's ownership moves into ShortUrlCheck, so the test
        // can still drive it.
        auto owned = std::make_unique<ScriptedProbe>();
        ScriptedProbe &probe = *owned;
        ShortUrlCheck check(std::move(owned));
        QSignalSpy finished(&check, &ShortUrlCheck::finished);

        check.start("http://short.test/a b", "https://example.org/first");
        // The blank in the short URL is sent escaped as %20.
        QCOMPARE(probe.asked.back(), std::string("http://short.test/a%20b"));
        // Starting a second check abandons the first, so the one answer below belongs to the
        // second and is compared with its long URL.
        check.start("http://short.test/b", "https://example.org/second");
        probe.answer(redirectTo("https://example.org/elsewhere"));
        QCOMPARE(finished.size(), 1);
        const auto result = finished[0][0].value<CheckResult>();
        QCOMPARE(result.verdict, Verdict::Different);
        QCOMPARE(result.longUrl, std::string("https://example.org/second"));
        QVERIFY(!check.running());

        // With no check running, a late answer must not emit finished.
        probe.answer(redirectTo("https://example.org/late")); // nothing asked for it
        QCOMPARE(finished.size(), 1);

        // After cancel the probe is cancelled once, and an answer that would have matched the long
        // URL (Same) is ignored.
        check.start("http://short.test/c", "https://example.org/third");
        const int cancelsBefore = probe.cancels;
        check.cancel();
        QCOMPARE(probe.cancels, cancelsBefore + 1);
        probe.answer(redirectTo("https://example.org/third"));
        QCOMPARE(finished.size(), 1);
    }
};

// Runs the test with a core application only; the .moc include is needed because the Q_OBJECT
// class lives in this .cpp.
QTEST_GUILESS_MAIN(TestShortUrlCheck)
#include "tst_shorturlcheck.moc"
