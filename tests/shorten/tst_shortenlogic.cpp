/*
 * Tests the shortening logic directly, with no process or network: the request URL and its percent
 * encoding, cutting the short URL out of the service's page, turning a navigation result into an
 * EShortenError message, reading the service's stated reason, and taking one URL from clipboard
 * text. Each slot feeds hand-made strings or a browser::NavigationResult straight into the
 * function under test. It then compares the returned value, or the message of the exception
 * thrown. The `_data` slots fill the rows that QFETCH reads in the slot of the same name. Every
 * call that needs settings uses testService(), whose prefix is Prefix.
 */
#include "browser/WebBrowser.h"
#include "shorten/ClipboardUrl.h"
#include "shorten/ShortenRequest.h"

#include <QTest>

using namespace snipwise;
using namespace snipwise::shorten;

namespace {
// The short URL prefix that ExtractShortUrl searches for as plain, case-sensitive text; it is 17
// bytes long, which shortUrlLengthBound relies on through Prefix.size().
const std::string Prefix = "http://short.test";

ServiceSettings testService()
{
    // The request base ending in "?url=", the short URL prefix, and the host "short.test" that
    // failedNavigation and refusalCarriesTheServiceReason expect to see named in error messages.
    return { "http://www.short.test/?url=", Prefix, "short.test" };
}
} // namespace

class TestShortenLogic : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Taken together, the rows show the rule. Find the first occurrence of the prefix, take the
    // text up to the next '>', and drop one trailing double quote. If the prefix is absent, do the
    // same from the start of the body. No '>' after the start point gives an empty result.
    void extraction_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QByteArray>("caption");

        QTest::newRow("quoted target, prefix also as text") << QByteArray(
            "<p>Your link: <a href=\"http://short.test/abc\">http://short.test/abc</a></p>")
                                                            << QByteArray("http://short.test/abc");
        QTest::newRow("unquoted value before >") << QByteArray("<a href=http://short.test/x>go</a>")
                                                 << QByteArray("http://short.test/x");
        // Attributes are not parsed: the cut runs to '>', so a following attribute stays in, and
        // only the final quote is removed.
        QTest::newRow("another attribute follows")
            << QByteArray("<a href=\"http://short.test/x\" target=\"_blank\">x</a>")
            << QByteArray("http://short.test/x\" target=\"_blank");
        QTest::newRow("prefix without a following >")
            << QByteArray("see http://short.test/x") << QByteArray();
        // With no prefix, the cut starts at offset 0: "<p class=\"note\">" gives everything before
        // '>' minus the closing quote.
        QTest::newRow("prefix absent: body up to its first >")
            << QByteArray("<p class=\"note\">nothing</p>") << QByteArray("<p class=\"note");
        QTest::newRow("prefix absent, no >") << QByteArray("plain text") << QByteArray();
        // A '>' at offset 0 leaves nothing to take, so the result is empty, as with no '>' at all.
        QTest::newRow("prefix absent, begins with >") << QByteArray(">x") << QByteArray();
        QTest::newRow("empty body") << QByteArray() << QByteArray();
        // Only one trailing double quote is dropped, so of two, the first stays.
        QTest::newRow("two quotes: only the last goes") << QByteArray(
            "<a href=\"http://short.test/x\"\">") << QByteArray("http://short.test/x\"");
        // Only a double quote is removed; a closing apostrophe stays in the result.
        QTest::newRow("apostrophe stays")
            << QByteArray("<a href='http://short.test/x'>") << QByteArray("http://short.test/x'");
        // The prefix match is case-sensitive, so this falls back to the no-prefix cut from the
        // start of the body.
        QTest::newRow("other letter case is not the prefix") << QByteArray(
            "<a href=\"HTTP://SHORT.TEST/x\">") << QByteArray("<a href=\"HTTP://SHORT.TEST/x");
        QTest::newRow("longer host that begins with the prefix") << QByteArray(
            "<a href=\"http://short.testing/x\">") << QByteArray("http://short.testing/x");
        QTest::newRow("first occurrence wins")
            << QByteArray("<a href=\"http://short.test/1\">x</a><a href=\"http://short.test/2\">")
            << QByteArray("http://short.test/1");
    }

    void extraction()
    {
        QFETCH(QByteArray, page);
        QFETCH(QByteArray, caption);
        // An empty expected caption means ExtractShortUrl returns an empty string.
        QCOMPARE(QByteArray::fromStdString(ExtractShortUrl(page.toStdString(), Prefix)), caption);
    }

    // Every byte outside the unreserved set A-Z a-z 0-9 - . _ ~ becomes %XX in upper-case hex,
    // including '+' (%2B) and '%' itself (%25).
    void percentEncoding_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("encoded");
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("unreserved kept") << QByteArray("AZaz09-._~") << QByteArray("AZaz09-._~");
        QTest::newRow("query characters")
            << QByteArray("a b&c#d%e+f=g") << QByteArray("a%20b%26c%23d%25e%2Bf%3Dg");
        QTest::newRow("url") << QByteArray("https://x.org/p?q=1")
                             << QByteArray("https%3A%2F%2Fx.org%2Fp%3Fq%3D1");
        QTest::newRow("utf-8 bytes") << QByteArray("caf\xc3\xa9") << QByteArray("caf%C3%A9");
        // The explicit length 3 keeps the 0xff byte in the array; each byte is encoded alone, e.g.
        // 0x7f becomes %7F.
        QTest::newRow("control and high bytes")
            << QByteArray("\n\x7f\xff", 3) << QByteArray("%0A%7F%FF");
    }

    void percentEncoding()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, encoded);
        // Converting from a QByteArray to std::string and back keeps the raw bytes, so the UTF-8
        // and high-byte rows compare byte for byte.
        QCOMPARE(QByteArray::fromStdString(PercentEncodeQueryValue(text.toStdString())), encoded);
        // What a service decodes from it is exactly the text.
        QCOMPARE(QByteArray::fromPercentEncoding(encoded), text);
    }

    void requestUrl()
    {
        // BuildRequestUrl appends the encoded value to the base unchanged, e.g. "a&b" becomes
        // "a%26b". An empty value leaves the base as it is, ending in "url=".
        QCOMPARE(BuildRequestUrl("http://www.short.test/?url=", "a&b"),
            std::string("http://www.short.test/?url=a%26b"));
        QCOMPARE(BuildRequestUrl("http://www.short.test/?url=", ""),
            std::string("http://www.short.test/?url="));
    }

    void failedNavigation_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QString>("wording");
        using http::FetchStatus;
        // Each row pairs a FetchStatus with the HTTP status the failure came with. A status of 0
        // stands for no answer at all.
        QTest::newRow("unreachable")
            << int(FetchStatus::Unreachable) << 0 << QStringLiteral("Could not reach");
        // CheckNavigation is called without a time-out here, and the message then speaks of 30
        // seconds.
        QTest::newRow("timed out") << int(FetchStatus::TimedOut) << 0
                                   << QStringLiteral("did not answer within 30 seconds");
        QTest::newRow("too large")
            << int(FetchStatus::TooLarge) << 200 << QStringLiteral("larger than 8 MiB");
        QTest::newRow("redirect loop") << int(FetchStatus::TooManyRedirects) << 302
                                       << QStringLiteral("redirected too many times");
        // Only the Failed status puts the result's error text, the "boom" set below, into its
        // message.
        QTest::newRow("other failure")
            << int(FetchStatus::Failed) << 0 << QStringLiteral("failed: boom");
        // A fetch that succeeds with an HTTP error status still fails the check, and the message
        // names the status number.
        QTest::newRow("http 404") << int(FetchStatus::Ok) << 404
                                  << QStringLiteral("HTTP status 404");
        QTest::newRow("http 500") << int(FetchStatus::Ok) << 500
                                  << QStringLiteral("HTTP status 500");
        // 429 gets its own wording instead of the generic "HTTP status" sentence.
        QTest::newRow("http 429") << int(FetchStatus::Ok) << 429
                                  << QStringLiteral("refused to make more short URLs for now");
    }

    void failedNavigation()
    {
        QFETCH(int, status);
        QFETCH(int, httpStatus);
        QFETCH(QString, wording);
        browser::NavigationResult result;
        result.status = static_cast<http::FetchStatus>(status);
        result.httpStatus = httpStatus;
        result.error = "boom";
        // CheckNavigation signals failure only by throwing; returning normally reaches QFAIL.
        try {
            CheckNavigation(result, testService());
            QFAIL("a failed navigation passed the check");
        } catch (const EShortenError &e) {
            const QString message = QString::fromStdString(e.message());
            QVERIFY2(message.contains(wording), qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("short.test"))
                    || status == int(http::FetchStatus::Cancelled),
                qPrintable(message));
        }
    }

    // Accepted text has blanks around it trimmed and is exactly one token without control
    // characters. Its scheme is http or https in any letter case, and it has a host. The text is
    // returned as given, so its case and non-ASCII bytes are kept.
    void urlFromClipboard_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QString>("wording");
        QTest::newRow("a URL") << QByteArray("https://example.org/a?b=c#d")
                               << QByteArray("https://example.org/a?b=c#d") << QString();
        QTest::newRow("trimmed") << QByteArray("\r\n\t http://example.org/ \n")
                                 << QByteArray("http://example.org/") << QString();
        QTest::newRow("scheme in capitals")
            << QByteArray("HTTPS://Example.org") << QByteArray("HTTPS://Example.org") << QString();
        QTest::newRow("non-ASCII path")
            << QByteArray("https://example.org/caf\xc3\xa9")
            << QByteArray("https://example.org/caf\xc3\xa9") << QString();
        QTest::newRow("empty") << QByteArray() << QByteArray() << QStringLiteral("holds no text");
        QTest::newRow("blanks only")
            << QByteArray(" \n\t ") << QByteArray() << QStringLiteral("holds no text");
        QTest::newRow("two lines") << QByteArray("https://a.example/\nhttps://b.example/")
                                   << QByteArray() << QStringLiteral("not one URL");
        QTest::newRow("a sentence") << QByteArray("see https://a.example/") << QByteArray()
                                    << QStringLiteral("not one URL");
        // The escape byte 0x1b counts as a control character, so the whole text is refused and not
        // cut at that byte.
        QTest::newRow("control character") << QByteArray("https://a.example/\x1b[2J")
                                           << QByteArray() << QStringLiteral("not one URL");
        QTest::newRow("another scheme") << QByteArray("javascript:alert(1)") << QByteArray()
                                        << QStringLiteral("no http or https URL");
        QTest::newRow("no scheme") << QByteArray("example.org/x") << QByteArray()
                                   << QStringLiteral("no http or https URL");
        QTest::newRow("no host") << QByteArray("http:///path") << QByteArray()
                                 << QStringLiteral("has no host");
        QTest::newRow("scheme only")
            << QByteArray("https://") << QByteArray() << QStringLiteral("has no host");
    }

    void urlFromClipboard()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, url);
        QFETCH(QString, wording);
        try {
            // Reaching the next line on a row that expects an error fails the test, so each row is
            // checked both ways.
            const std::string got = UrlFromClipboardText(text.toStdString());
            QVERIFY2(wording.isEmpty(), "a clipboard text that holds no URL was taken");
            QCOMPARE(QByteArray::fromStdString(got), url);
        } catch (const EClipboardUrlError &e) {
            QVERIFY2(!wording.isEmpty(), e.what());
            QVERIFY2(QString::fromStdString(e.message()).contains(wording), e.what());
        }
    }

    // ServiceReason reads the text of the element with id="reason". It decodes entities, with
    // &nbsp; becoming a blank, and folds runs of blanks into one space with the ends trimmed. It
    // stops at the next '<' and drops bytes outside printable ASCII.
    void serviceReason_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("the service's refusal") << QByteArray(
            "<h1>URL not shortened</h1>\n<p id=\"reason\">The URL is longer than "
            "8 KiB (8192 bytes).</p>") << QByteArray("The URL is longer than 8 KiB (8192 bytes).");
        QTest::newRow("entities decoded")
            << QByteArray("<p id=\"reason\">a &lt;b&gt; &amp; &quot;c&quot; &#39;d&#39;&nbsp;e</p>")
            << QByteArray("a <b> & \"c\" 'd' e");
        QTest::newRow("blanks folded, ends trimmed")
            << QByteArray("<p id=\"reason\">\n  two\t\r\n words  </p>") << QByteArray("two words");
        QTest::newRow("markup inside ends it")
            << QByteArray("<p id=\"reason\">bold <b>not</b></p>") << QByteArray("bold");
        // In "a\x01b\xc3\xa9c\x1b[2Jd" the bytes 0x01, the two high bytes and 0x1b are dropped.
        // What remains, "abc[2Jd", keeps the printable rest of the escape sequence.
        QTest::newRow("control and non-ASCII bytes dropped") << QByteArray("<p id=\"reason\">a\x01"
                                                                           "b\xc3\xa9"
                                                                           "c\x1b"
                                                                           "[2Jd</p>")
                                                             << QByteArray("abc[2Jd");
        QTest::newRow("no reason element") << QByteArray("<h1>Bad</h1><p>why</p>") << QByteArray();
        // With no closing tag, the text runs to the end of the page.
        QTest::newRow("unterminated") << QByteArray("<p id=\"reason\">cut") << QByteArray("cut");
        // 5000 'x' bytes come back cut to exactly MaxServiceReasonBytes bytes.
        QTest::newRow("bounded") << QByteArray("<p id=\"reason\">" + QByteArray(5000, 'x') + "</p>")
                                 << QByteArray(int(MaxServiceReasonBytes), 'x');
    }

    void serviceReason()
    {
        QFETCH(QByteArray, page);
        QFETCH(QByteArray, reason);
        QCOMPARE(QByteArray::fromStdString(ServiceReason(page.toStdString())), reason);
    }

    void refusalCarriesTheServiceReason()
    {
        browser::NavigationResult result;
        result.status = http::FetchStatus::Ok;
        result.httpStatus = 400;
        try {
            // The fourth argument is the service's reason, which the message appends after "The
            // service says:". The default time-out is passed only to reach that parameter.
            CheckNavigation(result, testService(), DefaultRequestTimeout, "Too long.");
            QFAIL("a refusal passed the check");
        } catch (const EShortenError &e) {
            QCOMPARE(QString::fromStdString(e.message()),
                QStringLiteral("The shortening service at short.test answered with HTTP status "
                               "400 instead of a short URL. The service says: Too long."));
        }
    }

    void successfulNavigationPasses()
    {
        browser::NavigationResult result;
        result.status = http::FetchStatus::Ok;
        result.httpStatus = 200;
        // A 200 answer with status Ok must return without throwing; an exception here fails the
        // test.
        CheckNavigation(result, testService());
    }

    void pageWithoutShortUrl_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::newRow("no prefix") << QByteArray("<p>Service is down</p>");
        // The prefix is present but no '>' follows it, so the cut is empty and ShortUrlFromPage
        // throws.
        QTest::newRow("prefix but nothing to cut") << QByteArray("http://short.test/x");
        QTest::newRow("empty page") << QByteArray();
    }

    void pageWithoutShortUrl()
    {
        QFETCH(QByteArray, page);
        QVERIFY_THROWS_EXCEPTION(
            EShortenError, ShortUrlFromPage(page.toStdString(), testService()));
    }

    // The short URL's length decides, not the page's: a long page around a
    // short link is fine.
    void shortUrlLengthBound_data()
    {
        QTest::addColumn<int>("pathBytes");
        QTest::addColumn<bool>("accepted");
        // The URL is Prefix + "/" + path, so the longest path allowed is the bound minus the
        // prefix minus one slash. The message checked below names 2048 bytes, and with the 17-byte
        // Prefix that puts atBound at 2030.
        const int atBound = int(MaxShortUrlBytes - Prefix.size() - 1);
        QTest::newRow("typical") << 6 << true;
        QTest::newRow("at the bound") << atBound << true;
        QTest::newRow("one over") << atBound + 1 << false;
        // 8 << 20 is 8388608 path bytes, far past any bound.
        QTest::newRow("far over (8 MiB)") << (8 << 20) << false;
    }

    void shortUrlLengthBound()
    {
        QFETCH(int, pathBytes);
        QFETCH(bool, accepted);
        const std::string url = Prefix + "/" + std::string(std::size_t(pathBytes), 'a');
        // 100000 blanks before the link make the page much longer than the bound, so only the
        // URL's own length can decide.
        const std::string page = std::string(100000, ' ') + "<a href=\"" + url + "\">x</a>";
        if (accepted) {
            QCOMPARE(ShortUrlFromPage(page, testService()), url);
            return;
        }
        try {
            ShortUrlFromPage(page, testService());
            QFAIL("a short URL over the bound was accepted");
        } catch (const EShortenError &error) {
            const QString text = QString::fromUtf8(error.what());
            // The message names the URL's full length in bytes, e.g. 2048 + 1 = 2049 for the "one
            // over" row, then the limit.
            QVERIFY2(text.contains(QString::number(url.size()) + QStringLiteral(" bytes")),
                error.what());
            QVERIFY2(text.contains(QStringLiteral("at most 2048 bytes")), error.what());
        }
    }

    // The answer's type only changes the words of a failure.
    void noShortUrlMessage_data()
    {
        // ShortUrlFromPage takes the answer's content type as a third argument. It matters only
        // for the message when no short URL is found.
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("message");
        const QString noShortUrl = QStringLiteral("page holds no short URL");
        const QString notAPage
            = QStringLiteral("sent application/octet-stream instead of a web page");
        QTest::newRow("HTML") << QByteArray("<p>down</p>") << QByteArray("text/html; charset=utf-8")
                              << noShortUrl;
        QTest::newRow("no type") << QByteArray("<p>down</p>") << QByteArray() << noShortUrl;
        QTest::newRow("XHTML") << QByteArray("<p>down</p>") << QByteArray("application/xhtml+xml")
                               << noShortUrl;
        // The type is matched ignoring letter case, and the message names it in lower case.
        QTest::newRow("binary") << QByteArray("\x01\x02") << QByteArray("Application/Octet-Stream")
                                << notAPage;
        // An image type holding control bytes does not get the "instead of a web page" wording,
        // but the general one.
        QTest::newRow("type with control bytes")
            << QByteArray("x") << QByteArray("image/\x1b[2Jgif") << noShortUrl;
    }

    void noShortUrlMessage()
    {
        QFETCH(QByteArray, page);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, message);
        try {
            ShortUrlFromPage(page.toStdString(), testService(), contentType.toStdString());
            QFAIL("no error");
        } catch (const EShortenError &error) {
            QVERIFY2(QString::fromUtf8(error.what()).contains(message), error.what());
        }
    }

    // A short URL present in the body is returned even when the content type is not HTML.
    void shortUrlOfANonHtmlAnswerIsStillTaken()
    {
        QCOMPARE(
            ShortUrlFromPage("<a href=\"http://short.test/q\">x</a>", testService(), "text/plain"),
            std::string("http://short.test/q"));
    }

    // Called with the default content type, the href's quoted value is taken without its closing
    // quote.
    void pageWithShortUrl()
    {
        QCOMPARE(ShortUrlFromPage("<a href=\"http://short.test/q\">x</a>", testService()),
            std::string("http://short.test/q"));
    }
};

QTEST_GUILESS_MAIN(TestShortenLogic)
#include "tst_shortenlogic.moc"
