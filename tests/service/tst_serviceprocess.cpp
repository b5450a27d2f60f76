// snipwise-service as a running program: every row of the page contract,
// its bounds, the access log, restarts and many clients at once.
#include "ServiceClient.h"
#include "shorten/ShortenRequest.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <mutex>
#include <set>
#include <thread>

using snipwise::shorten::PercentEncodeQueryValue;

namespace {

QByteArray shortenTarget(const QByteArray &longUrl)
{
    return "/?url=" + QByteArray::fromStdString(PercentEncodeQueryValue(longUrl.toStdString()));
}

QByteArray wwwHost()
{
    return "www." + ServiceHostBytes();
}

// The short URL as the program reads it from the page, or an empty text.
QByteArray shortUrlIn(const HttpReply &reply)
{
    try {
        return QByteArray::fromStdString(snipwise::shorten::ShortUrlFromPage(
            reply.body.toStdString(), snipwise::shorten::ServiceSettings::fromBuild()));
    } catch (const snipwise::Exception &) {
        return {};
    }
}

// The path of a short URL ("/k3Xp9Qa").
QByteArray pathOf(const QByteArray &shortUrl)
{
    return shortUrl.mid(ShortLinkPrefixBytes().size());
}

// A host name in fullwidth letters and digits (U+FF01..U+FF5E), its dots
// ideographic full stops when asked: spellings IDNA maps back to ASCII.
QByteArray fullwidth(const QByteArray &name, bool ideographicDots)
{
    QString text;
    for (const char c : name) {
        if (c == '.')
            text += ideographicDots ? QChar(0x3002) : QChar(u'.');
        else
            text += QChar(char16_t(0xFF01 + (c - '!')));
    }
    return text.toUtf8();
}

bool isShortUrl(const QByteArray &text)
{
    static const QRegularExpression form(
        QStringLiteral("^%1/[0-9A-Za-z]{7}$")
            .arg(QRegularExpression::escape(QString::fromLatin1(ShortLinkPrefixBytes()))));
    return form.match(QString::fromLatin1(text)).hasMatch();
}

} // namespace

class TestServiceProcess : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    ServiceProcess m_service;

    QString databasePath() const { return m_folder.filePath(QStringLiteral("links.db")); }

    quint16 port() const { return m_service.port(); }

    QByteArray shorten(const QByteArray &longUrl)
    {
        const HttpReply reply = Request(port(), "GET", shortenTarget(longUrl), wwwHost());
        return reply.status == 200 ? shortUrlIn(reply) : QByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        QVERIFY2(m_service.start({ QStringLiteral("--db"), databasePath() }), m_service.lastLog());
    }

    // GET /?url= and everything that must be refused; a refused request's
    // page never holds a short URL, so the program reports the failure.
    void answersByContract_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("status");

        const QByteArray www = wwwHost();
        const QByteArray bare = ServiceHostBytes();
        auto row = [](const char *name, const QByteArray &method, const QByteArray &target,
                       const QByteArray &host,
                       int status) { QTest::newRow(name) << method << target << host << status; };
        const QByteArray longest = "http://example.org/" + QByteArray(8192 - 19, 'a');
        row("http on www host", "GET", shortenTarget("http://example.org/page"), www, 200);
        row("https on bare host", "GET", shortenTarget("https://example.org/"), bare, 200);
        row("ftp", "GET", shortenTarget("ftp://files.example.org/pub/a.txt"), www, 200);
        row("upper-case scheme", "GET", shortenTarget("HTTPS://Example.ORG/X"), www, 200);
        row("exactly 8 KiB", "GET", shortenTarget(longest), www, 200);
        row("same name, other port", "GET", shortenTarget("http://localhost:9/x"), www, 200);
        row("host header in capitals", "GET", shortenTarget("http://example.org/c"), www.toUpper(),
            200);

        row("no query", "GET", "/", www, 400);
        row("no url parameter", "GET", "/?u=http%3A%2F%2Fexample.org%2F", www, 400);
        row("empty url", "GET", "/?url=", www, 400);
        row("over 8 KiB", "GET", shortenTarget(longest + 'a'), www, 400);
        row("javascript", "GET", shortenTarget("javascript:alert(1)"), www, 400);
        row("data", "GET", shortenTarget("data:text/html,<b>x</b>"), www, 400);
        row("file", "GET", shortenTarget("file:///etc/passwd"), www, 400);
        row("relative", "GET", shortenTarget("/just/a/path"), www, 400);
        row("no scheme", "GET", shortenTarget("example.org/page"), www, 400);
        row("no host", "GET", shortenTarget("http:///page"), www, 400);
        row("scheme without slashes", "GET", shortenTarget("http:example.org"), www, 400);
        row("own short link", "GET", shortenTarget(ShortLinkPrefixBytes() + "/abcdefg"), www, 400);
        row("own link in capitals", "GET",
            shortenTarget(ShortLinkPrefixBytes().toUpper() + "/abcdefg"), www, 400);
        row("own shortening page", "GET",
            shortenTarget("http://" + www + "/?url=http%3A%2F%2Fexample.org"), www, 400);
        row("own link behind user info", "GET",
            shortenTarget("https://someone@" + bare + "/abcdefg"), www, 400);
        row("CR LF", "GET", shortenTarget("http://example.org/\r\nSet-Cookie: a=b"), www, 400);
        row("NUL", "GET", shortenTarget(QByteArray("http://example.org/\0x", 21)), www, 400);
        row("tab", "GET", shortenTarget("http://example.org/\tx"), www, 400);
        row("not UTF-8", "GET", "/?url=http%3A%2F%2Fexample.org%2F%FF", www, 400);
        row("broken escape", "GET", "/?url=http%3A%2F%2Fexample.org%2G", www, 400);

        row("another host", "GET", shortenTarget("http://example.org/"), "evil.example", 404);
        row("unknown code", "GET", "/zzzzzzz", bare, 404);
        row("code too short", "GET", "/abc", bare, 404);
        row("code with a slash", "GET", "/abc/def", bare, 404);
        row("favicon", "GET", "/favicon.ico", bare, 404);
        row("POST", "POST", shortenTarget("http://example.org/"), www, 405);
        row("PUT", "PUT", "/abcdefg", bare, 405);
        row("DELETE", "DELETE", "/abcdefg", bare, 405);
    }

    void answersByContract()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, host);
        QFETCH(int, status);
        const HttpReply reply = Request(port(), method, target, host);
        QVERIFY(reply.complete);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
        if (status == 200) {
            const QByteArray shortUrl = shortUrlIn(reply);
            QVERIFY2(isShortUrl(shortUrl), reply.body);
            // Nothing before the link names the service's host.
            QCOMPARE(
                reply.body.indexOf(ShortLinkPrefixBytes()), reply.body.indexOf("<a href=\"") + 9);
        } else {
            QVERIFY2(!reply.body.contains(ShortLinkPrefixBytes()), reply.body);
            QVERIFY(reply.body.contains("<p>"));
        }
        if (status == 405) QCOMPARE(reply.header("Allow"), QByteArray("GET, HEAD"));
    }

    void refusalSaysWhy_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("empty") << QByteArray("/?url=") << QByteArray("No URL was given");
        QTest::newRow("long") << shortenTarget("http://example.org/" + QByteArray(9000, 'x'))
                              << QByteArray("longer than 8 KiB");
        QTest::newRow("scheme") << shortenTarget("javascript:alert(1)")
                                << QByteArray("Only absolute http, https and ftp URLs");
        QTest::newRow("own") << shortenTarget(ShortLinkPrefixBytes() + "/abcdefg")
                             << QByteArray("leads back to this shortening service");
        QTest::newRow("control") << shortenTarget("http://example.org/\n")
                                 << QByteArray("control characters");
    }

    void refusalSaysWhy()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, reason);
        const HttpReply reply = Request(port(), "GET", target, wwwHost());
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.body.contains(reason), reply.body);
    }

    // Links back to this service or its machine, however the host is spelt:
    // otherwise short links could be chained through one another.
    void ownLinksInAnySpellingAreRefused_data()
    {
        QTest::addColumn<QByteArray>("longUrl");
        QTest::addColumn<QByteArray>("reason");
        const QByteArray code = pathOf(shorten("http://example.org/chained"));
        QVERIFY(!code.isEmpty());
        const QByteArray own = "leads back to this shortening service";
        const QByteArray local = "loopback or unspecified address";
        const QByteArray servicePort = QByteArray::number(port());
        const QByteArray publicHost = ServiceHostBytes();
        const qsizetype colon = publicHost.indexOf(':');
        const QByteArray name = colon < 0 ? publicHost : publicHost.left(colon);
        const QByteArray publicPort = colon < 0 ? QByteArray() : publicHost.mid(colon);
        QTest::newRow("127.0.0.1, the service's port")
            << "http://127.0.0.1:" + servicePort + code << local;
        QTest::newRow("[::1]") << "http://[::1]:" + servicePort + code << local;
        QTest::newRow("one number") << "http://2130706433:" + servicePort + code << local;
        QTest::newRow("fullwidth") << "http://" + fullwidth(name, false) + publicPort + code << own;
        QTest::newRow("ideographic full stops")
            << "http://www." + fullwidth(name, true) + publicPort + "/?url=x" << own;
    }

    void ownLinksInAnySpellingAreRefused()
    {
        QFETCH(QByteArray, longUrl);
        QFETCH(QByteArray, reason);
        const HttpReply reply = Request(port(), "GET", shortenTarget(longUrl), wwwHost());
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.body.contains(reason), reply.body);
        QVERIFY2(!reply.body.contains(ShortLinkPrefixBytes()), reply.body);
    }

    // Request heads whose end a proxy in front could see elsewhere: each is
    // refused and its connection closed, so the request hidden behind it is
    // never answered.
    void ambiguousFramingClosesTheConnection_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("body");
        const QByteArray host = "Host: " + ServiceHostBytes() + "\r\n";
        const QByteArray get = "GET /zzzzzzz HTTP/1.1\r\n";
        const QByteArray post = "POST /zzzzzzz HTTP/1.1\r\n";
        const QByteArray lastChunk = "0\r\n\r\n";
        QTest::newRow("xchunked") << post + host + "Transfer-Encoding: xchunked\r\n" << lastChunk;
        QTest::newRow("gzip") << post + host + "Transfer-Encoding: gzip\r\n" << lastChunk;
        QTest::newRow("identity") << post + host + "Transfer-Encoding: identity\r\n" << lastChunk;
        QTest::newRow("chunked, identity")
            << post + host + "Transfer-Encoding: chunked, identity\r\n"
            << lastChunk;
        QTest::newRow("chunked twice") << post + host + "Transfer-Encoding: chunked, chunked\r\n"
                                       << lastChunk;
        QTest::newRow("Transfer-Encoding on HTTP/1.0") << "POST /zzzzzzz HTTP/1.0\r\n" + host
                + "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
                                                       << lastChunk;
        QTest::newRow("Transfer-Encoding and Content-Length")
            << post + host + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"
            << lastChunk;
        QTest::newRow("Content-Length and Transfer-Encoding")
            << post + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"
            << lastChunk;
        QTest::newRow("two Content-Lengths")
            << post + host + "Content-Length: 5\r\nContent-Length: 6\r\n"
            << QByteArray("0\r\n\r\n");
        QTest::newRow("two Hosts") << get + host + "Host: other.example\r\n" << QByteArray();
        QTest::newRow("HTTP/1.1 without Host") << get << QByteArray();
    }

    void ambiguousFramingClosesTheConnection()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, body);
        LoopbackSocket socket(port());
        QVERIFY(socket.isConnected());
        QVERIFY(socket.send(head + "\r\n" + body
            + "GET /banner.gif HTTP/1.1\r\nHost: " + ServiceHostBytes() + "\r\n\r\n"));
        QByteArray bytes;
        QVERIFY2(socket.readToEnd(bytes), "the connection was kept open");
        // One answer and nothing after it: its body is all that follows its head.
        const HttpReply reply = ParseReply(bytes);
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.complete, bytes);
        QCOMPARE(reply.header("Connection").toLower(), QByteArray("close"));
        QVERIFY(!bytes.contains("GIF89a"));
    }

    // Bodies framed well are read to their end, and the requests after them
    // on the same connection are answered.
    void framedBodiesKeepTheConnection()
    {
        LoopbackSocket socket(port());
        const QByteArray host = "Host: " + ServiceHostBytes() + "\r\n";
        QVERIFY(socket.send("POST /zzzzzzz HTTP/1.1\r\n" + host
            + "Content-Length: 20\r\n\r\nGET /banner.gif HTTP"
              "POST /zzzzzzz HTTP/1.1\r\n"
            + host
            + "Transfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n"
              "GET /banner.gif HTTP/1.1\r\n"
            + host + "Connection: close\r\n\r\n"));
        QByteArray bytes;
        QVERIFY(socket.readToEnd(bytes));
        QCOMPARE(bytes.count("HTTP/1.1 405 Method Not Allowed\r\n"), 2);
        QCOMPARE(bytes.count("HTTP/1.1 200 OK\r\n"), 1);
        QCOMPARE(bytes.count("HTTP/1.1 "), 3);
    }

    // An absolute-form target names the host itself, whatever Host says.
    void absoluteFormTargetIsAnswered()
    {
        const QByteArray longUrl = "https://example.org/absolute-form";
        const HttpReply page = Exchange(port(),
            "GET http://" + wwwHost() + shortenTarget(longUrl)
                + " HTTP/1.1\r\nHost: elsewhere.example\r\nConnection: close\r\n\r\n");
        QCOMPARE(page.status, 200);
        const QByteArray shortUrl = shortUrlIn(page);
        QVERIFY2(isShortUrl(shortUrl), page.body);
        const HttpReply reply = Exchange(port(),
            "GET " + shortUrl + " HTTP/1.1\r\nHost: " + ServiceHostBytes()
                + "\r\nConnection: close\r\n\r\n");
        QCOMPARE(reply.status, 301);
        QCOMPARE(reply.header("Location"), longUrl);
    }

    // The redirect's Location is the long URL byte for byte as it was sent;
    // HEAD answers the same without a body; the page never echoes it raw.
    void redirectKeepsEveryByte_data()
    {
        QTest::addColumn<QByteArray>("longUrl");
        QTest::newRow("query and fragment")
            << QByteArray("https://example.org/a/long/path?x=1&y=two words#part");
        QTest::newRow("plus and percent") << QByteArray("http://example.org/?q=a+b%2Bc%25d%41");
        QTest::newRow("non-ASCII") << QByteArray("https://bücher.example/straße?q=日本#ü");
        QTest::newRow("markup") << QByteArray("http://example.org/?q=\"><script>alert(1)</script>");
        QTest::newRow("ftp") << QByteArray("ftp://files.example.org/pub/file name.txt");
    }

    void redirectKeepsEveryByte()
    {
        QFETCH(QByteArray, longUrl);
        const HttpReply page = Request(port(), "GET", shortenTarget(longUrl), wwwHost());
        QCOMPARE(page.status, 200);
        QVERIFY(!page.body.contains("<script>"));
        if (longUrl.contains('&') || longUrl.contains('<') || longUrl.contains('"'))
            QVERIFY(!page.body.contains(longUrl));
        const QByteArray shortUrl = shortUrlIn(page);
        QVERIFY2(isShortUrl(shortUrl), page.body);
        QCOMPARE(shorten(longUrl), shortUrl);

        const HttpReply get = Request(port(), "GET", pathOf(shortUrl));
        QCOMPARE(get.status, 301);
        QCOMPARE(get.header("Location"), longUrl);
        const HttpReply head = Request(port(), "HEAD", pathOf(shortUrl));
        QCOMPARE(head.status, 301);
        QCOMPARE(head.header("Location"), longUrl);
        QVERIFY(head.body.isEmpty());
    }

    void headOfAPageHasNoBody()
    {
        const HttpReply reply = Request(port(), "HEAD", "/zzzzzzz");
        QCOMPARE(reply.status, 404);
        QVERIFY(reply.body.isEmpty());
        QVERIFY(reply.header("Content-Length").toInt() > 0);
    }

    void differentUrlsGetDifferentCodes()
    {
        const QByteArray first = shorten("http://example.org/one");
        const QByteArray second = shorten("http://example.org/two");
        QVERIFY(isShortUrl(first));
        QVERIFY(isShortUrl(second));
        QVERIFY(first != second);
        QVERIFY(shorten("http://example.org/One") != first); // paths are case-sensitive
    }

    void servesAnimatedBanner()
    {
        const HttpReply reply = Request(port(), "GET", "/banner.gif");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-Type"), QByteArray("image/gif"));
        QVERIFY(reply.body.startsWith("GIF89a"));
        QBuffer bytes(const_cast<QByteArray *>(&reply.body));
        QImageReader reader(&bytes, "gif");
        QCOMPARE(reader.size(), QSize(468, 60));
        QVERIFY(reader.supportsAnimation());
        QVERIFY(reader.imageCount() > 1);
    }

    // A request head larger than the bound is refused with a page, and the
    // connection closed, before it takes more memory.
    void requestHeadIsBounded()
    {
        const QByteArray huge = "GET / HTTP/1.1\r\nHost: " + wwwHost()
            + "\r\nX-Filler: " + QByteArray(40 * 1024, 'f') + "\r\n\r\n";
        const HttpReply reply = Exchange(port(), huge);
        QCOMPARE(reply.status, 400);
        QVERIFY(reply.body.contains("larger than 32 KiB"));
        QVERIFY(!reply.body.contains(ShortLinkPrefixBytes()));

        // The longest storable URL fits even when every byte is escaped.
        const QByteArray escapedLongest = "/?url=" + QByteArray("http%3A%2F%2Fexample.org%2F")
            + QByteArray("%C3%BC").repeated((8192 - 19) / 2) + "%2F";
        QCOMPARE(Request(port(), "GET", escapedLongest, wwwHost()).status, 200);
    }

    // A client that never finishes its request is dropped, and serves no
    // one else meanwhile.
    void slowClientIsDroppedWhileOthersAreServed()
    {
        LoopbackSocket slow(port(), 60000);
        QVERIFY(slow.isConnected());
        QVERIFY(slow.send("GET /zzzzzzz HTTP/1.1\r\nHost: " + ServiceHostBytes() + "\r\n"));
        QCOMPARE(Request(port(), "GET", "/zzzzzzz").status, 404);
        QByteArray answer;
        QVERIFY2(slow.readToEnd(answer), "the slow client was not dropped");
        QVERIFY(answer.isEmpty());
    }

    void keepAliveServesSeveralRequests()
    {
        LoopbackSocket socket(port());
        const QByteArray request
            = "GET /zzzzzzz HTTP/1.1\r\nHost: " + ServiceHostBytes() + "\r\n\r\n";
        QVERIFY(socket.send(request + request
            + "GET /banner.gif HTTP/1.1\r\nHost: x\r\n"
              "Connection: close\r\n\r\n"));
        QByteArray bytes;
        QVERIFY(socket.readToEnd(bytes));
        QCOMPARE(bytes.count("HTTP/1.1 404 Not Found\r\n"), 2);
        QCOMPARE(bytes.count("HTTP/1.1 200 OK\r\n"), 1);
    }

    // One line per request: method, path without the query, status, time.
    void logsEveryRequestWithoutItsQuery()
    {
        QCOMPARE(
            Request(port(), "GET", "/?url=http%3A%2F%2Fsecret.example%2F", wwwHost()).status, 200);
        QCOMPARE(Request(port(), "GET", "/zzzzzzz").status, 404);
        QTRY_VERIFY(m_service.log().contains(" GET /zzzzzzz 404 "));
        const QByteArray log = m_service.log();
        QVERIFY(!log.contains("secret.example"));
        static const QRegularExpression line(QStringLiteral(
            "\\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ GET / 200 \\d+\\.\\d{3}ms\\n"));
        QVERIFY2(line.match(QString::fromUtf8(log)).hasMatch(), log.right(500));
    }

    // 16 clients x 500 requests, half of them on 50 long URLs they share:
    // every request answered, one code per long URL, no code for two URLs,
    // and every code leads to its URL.
    void manyClientsAtOnce()
    {
        constexpr int clients = 16;
        constexpr int perClient = 500;
        std::mutex mutex;
        std::map<QByteArray, std::set<QByteArray>> codesOfUrl;
        int failures = 0;
        std::vector<std::thread> threads;
        const quint16 servicePort = port();
        for (int client = 0; client < clients; ++client) {
            threads.emplace_back([&, client] {
                for (int i = 0; i < perClient; ++i) {
                    const QByteArray longUrl = i % 2 == 0
                        ? "https://example.org/shared/" + QByteArray::number(i / 2 % 50)
                        : "https://example.org/own/" + QByteArray::number(client) + "/"
                            + QByteArray::number(i);
                    const HttpReply reply
                        = Request(servicePort, "GET", shortenTarget(longUrl), wwwHost());
                    const QByteArray shortUrl
                        = reply.status == 200 ? shortUrlIn(reply) : QByteArray();
                    std::lock_guard lock(mutex);
                    if (isShortUrl(shortUrl))
                        codesOfUrl[longUrl].insert(shortUrl);
                    else
                        ++failures;
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        QCOMPARE(failures, 0);
        QCOMPARE(codesOfUrl.size(), size_t(50 + clients * perClient / 2));
        std::set<QByteArray> allCodes;
        for (const auto &[longUrl, codes] : codesOfUrl) {
            QVERIFY2(codes.size() == 1, longUrl);
            allCodes.insert(*codes.begin());
        }
        QCOMPARE(allCodes.size(), codesOfUrl.size());
        for (const auto &[longUrl, codes] : codesOfUrl) {
            const HttpReply reply = Request(port(), "GET", pathOf(*codes.begin()));
            QCOMPARE(reply.status, 301);
            QCOMPARE(reply.header("Location"), longUrl);
        }
    }

    // Links outlive the process; SIGTERM ends it cleanly.
    void linksSurviveRestart()
    {
        const QByteArray longUrl = "https://example.org/kept?across=restarts&x=%41#end";
        const QByteArray shortUrl = shorten(longUrl);
        QVERIFY(isShortUrl(shortUrl));
        QCOMPARE(m_service.stop(), 0);
        QVERIFY(m_service.lastLog().endsWith("snipwise-service: stopped\n"));
        QVERIFY2(m_service.start({ QStringLiteral("--db"), databasePath() }), m_service.lastLog());
        const HttpReply reply = Request(port(), "GET", pathOf(shortUrl));
        QCOMPARE(reply.status, 301);
        QCOMPARE(reply.header("Location"), longUrl);
        QCOMPARE(shorten(longUrl), shortUrl);
    }

    // A database that cannot be used, an address that cannot be listened on
    // and bad options: one clear line and an exit code, no crash.
    void refusesToStart_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("missing folder") << QStringList {
            QStringLiteral("--db"), QStringLiteral("/nonexistent/folder/links.db")
        } << 1 << QByteArray("Cannot open the link database /nonexistent/folder/links.db");
        QTest::newRow("not a database")
            << QStringList { QStringLiteral("--db"), QStringLiteral("garbage.db") } << 1
            << QByteArray("file is not a database");
        QTest::newRow("newer schema")
            << QStringList { QStringLiteral("--db"), QStringLiteral("future.db") } << 1
            << QByteArray("has schema version 99, newer than this service knows (1)");
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--frobnicate") } << 2
                                        << QByteArray("Unknown option '--frobnicate'");
        QTest::newRow("missing value")
            << QStringList { QStringLiteral("--db") } << 2 << QByteArray("--db needs a value");
        QTest::newRow("bad public host")
            << QStringList { QStringLiteral("--public-host"), QStringLiteral("http://x/") } << 2
            << QByteArray("--public-host wants a host name");
    }

    void refusesToStart()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        QTemporaryDir folder;
        {
            QFile garbage(folder.filePath(QStringLiteral("garbage.db")));
            QVERIFY(garbage.open(QIODevice::WriteOnly));
            garbage.write(QByteArray(4096, 'g'));
        }
        // A database from a later version of the service.
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"),
            { folder.filePath(QStringLiteral("future.db")),
                QStringLiteral("PRAGMA user_version=99;") });
        QVERIFY(sqlite.waitForFinished());
        for (QString &argument : arguments)
            if (argument.endsWith(QStringLiteral(".db")) && !argument.startsWith(u'/'))
                argument = folder.filePath(argument);

        ServiceProcess service;
        QVERIFY(!service.start(arguments));
        QCOMPARE(service.exitCode(), exitCode);
        const QByteArray log = service.lastLog();
        QVERIFY2(log.contains(message), log);
        QVERIFY2(log.startsWith("snipwise-service: ") && log.count('\n') == 1, log);
    }

    void refusesTakenPort()
    {
        ServiceProcess second;
        QVERIFY(
            !second.start({ QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port()),
                QStringLiteral("--db"), m_folder.filePath(QStringLiteral("other.db")) }));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(second.log().contains("Cannot listen on 127.0.0.1:"), second.log());
    }

    void cleanupTestCase() { QCOMPARE(m_service.stop(), 0); }
};

QTEST_GUILESS_MAIN(TestServiceProcess)
#include "tst_serviceprocess.moc"
