// snipwise-service as a running program: every row of the page contract,
// its bounds, the access log, restarts and many clients at once.
#include "ServiceClient.h"
#include "browser/RedirectProbe.h"
#include "core/PercentEncoding.h"
#include "shorten/ShortUrlCheck.h"
#include "shorten/ShortenRequest.h"

#include <QBuffer>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using snipwise::shorten::PercentEncodeQueryValue;

namespace {

// Builds a request target for the shortening route: the long URL is percent-encoded as a query
// value behind "/?url=", the form also written by hand in the rows that build a broken or missing
// url parameter themselves.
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
    // Uses the desktop program's own parser, so these checks agree with what that program would
    // find. A page without a usable short URL surfaces as snipwise::Exception, turned into an
    // empty array that isShortUrl rejects and isEmpty detects.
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
    // Drops exactly as many leading bytes as the link prefix has, so a short URL of the prefix
    // followed by "/k3Xp9Qa" yields "/k3Xp9Qa", ready to be sent as a request target or appended
    // after an authority.
    return shortUrl.mid(ShortLinkPrefixBytes().size());
}

// A host name in fullwidth letters and digits (U+FF01..U+FF5E), its dots
// ideographic full stops when asked: spellings IDNA maps back to ASCII.
QByteArray fullwidth(const QByteArray &name, bool ideographicDots)
{
    // Each printable ASCII byte from '!' upwards is shifted by its distance from '!': '!' becomes
    // U+FF01 and 'a' (0x61, 0x40 past '!') becomes U+FF41. Only such bytes and dots are meant to
    // be passed in; a port is split off by the caller first.
    QString text;
    for (const char c : name) {
        if (c == '.')
            text += ideographicDots ? QChar(0x3002) : QChar(u'.');
        else
            text += QChar(char16_t(0xFF01 + (c - '!')));
    }
    // Returned as UTF-8 so it can be spliced into a long URL and percent-encoded like any other
    // bytes.
    return text.toUtf8();
}

// A loopback port nobody listens on at the moment.
quint16 freePort()
{
    // Binding to port 0 on loopback lets the kernel pick an unused port; getsockname then reads
    // which one it was.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool isShortUrl(const QByteArray &text)
{
    // Built once, as a static. The prefix is escaped so characters such as dots in it match only
    // themselves, and the whole text must be the prefix, one slash and exactly seven letters or
    // digits, anchored at both ends.
    static const QRegularExpression form(
        QStringLiteral("^%1/[0-9A-Za-z]{7}$")
            .arg(QRegularExpression::escape(QString::fromLatin1(ShortLinkPrefixBytes()))));
    return form.match(QString::fromLatin1(text)).hasMatch();
}

// The resident memory of a process, from /proc, in KiB.
qint64 residentKib(qint64 pid)
{
    // Returns -1 when the status file cannot be opened, for example once the process has gone.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ')[0].toLongLong();
    return -1;
}

} // namespace

// Most cases share one service, started in initTestCase on a database in a temporary folder and
// stopped in cleanupTestCase; cases needing other options start a ServiceProcess of their own.
// Slots run in declaration order, and manyClientsAtOnce and linksSurviveRestart restart the shared
// service on the same database.
class TestServiceProcess : public QObject
{
    Q_OBJECT

private:
    // Owns the folder holding the shared database; it outlives every restart of m_service within
    // the run.
    QTemporaryDir m_folder;
    // The shared service process; the helpers below address it through port().
    ServiceProcess m_service;

    // Reused by the links command cases, which operate on the very database the running service
    // has open.
    QString databasePath() const { return m_folder.filePath(QStringLiteral("links.db")); }

    // Without a creation limit: these cases make thousands of links from one
    // address. The limit has a service of its own below.
    QStringList serviceArguments() const
    {
        // Every restart of the shared service passes these same arguments, so it reopens the same
        // database file and earlier links can be checked afterwards.
        return { QStringLiteral("--db"), databasePath(), QStringLiteral("--create-limit"),
            QStringLiteral("0") };
    }

    // Asked of m_service on every call rather than stored, so requests after a restart go to
    // whatever port the service reports then.
    quint16 port() const { return m_service.port(); }

    QByteArray shorten(const QByteArray &longUrl)
    {
        // Sent to the www host, the way the shortening rows in the contract do it.
        const HttpReply reply = Request(port(), "GET", shortenTarget(longUrl), wwwHost());
        // Any status other than 200, or a page the parser cannot read, comes back as an empty
        // array, so callers only need isShortUrl or isEmpty.
        return reply.status == 200 ? shortUrlIn(reply) : QByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Without a valid temporary folder there is nowhere to put the database, so nothing after
        // this can run.
        QVERIFY(m_folder.isValid());
        // The service's last log is attached as the failure message, so a failed start shows why.
        QVERIFY2(m_service.start(serviceArguments()), m_service.lastLog());
    }

    // GET /?url= and everything that must be refused; a refused request's
    // page never holds a short URL, so the program reports the failure.
    void answersByContract_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<int>("status");

        // Shortening is asked on the www host in most rows; the bare host is used for codes,
        // methods and the one row showing shortening is accepted there too.
        const QByteArray www = wwwHost();
        const QByteArray bare = ServiceHostBytes();
        auto row = [](const char *name, const QByteArray &method, const QByteArray &target,
                       const QByteArray &host,
                       int status) { QTest::newRow(name) << method << target << host << status; };
        const QByteArray longest = "http://example.org/" + QByteArray(8192 - 19, 'a');
        row("http on www host", "GET", shortenTarget("http://example.org/page"), www, 200);
        row("https on bare host", "GET", shortenTarget("https://example.org/"), bare, 200);
        row("ftp", "GET", shortenTarget("ftp://files.example.org/pub/a.txt"), www, 200);
        // Scheme and host in capitals are accepted; the row only checks the status and the link's
        // form, not how the URL is stored.
        row("upper-case scheme", "GET", shortenTarget("HTTPS://Example.ORG/X"), www, 200);
        row("exactly 8 KiB", "GET", shortenTarget(longest), www, 200);
        // A URL on the name localhost with another port is accepted; only the numeric loopback
        // spellings in ownLinksInAnySpellingAreRefused are refused for it.
        row("same name, other port", "GET", shortenTarget("http://localhost:9/x"), www, 200);
        // Host matching ignores case: the upper-cased www host is still the service's.
        row("host header in capitals", "GET", shortenTarget("http://example.org/c"), www.toUpper(),
            200);

        // The 400 rows: input that reaches the shortening route but cannot be stored.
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
        // The service's own short links are refused so links cannot be chained; the following rows
        // spell the same thing in capitals, as the shortening page itself, and behind user info.
        row("own short link", "GET", shortenTarget(ShortLinkPrefixBytes() + "/abcdefg"), www, 400);
        row("own link in capitals", "GET",
            shortenTarget(ShortLinkPrefixBytes().toUpper() + "/abcdefg"), www, 400);
        row("own shortening page", "GET",
            shortenTarget("http://" + www + "/?url=http%3A%2F%2Fexample.org"), www, 400);
        row("own link behind user info", "GET",
            shortenTarget("https://someone@" + bare + "/abcdefg"), www, 400);
        // The CR LF row would let a stored URL inject a header line into a later redirect if it
        // were kept; it is refused with the control-character reason.
        row("CR LF", "GET", shortenTarget("http://example.org/\r\nSet-Cookie: a=b"), www, 400);
        row("NUL", "GET", shortenTarget(QByteArray("http://example.org/\0x", 21)), www, 400);
        row("tab", "GET", shortenTarget("http://example.org/\tx"), www, 400);
        // %FF decodes to a byte that can never appear alone in UTF-8.
        row("not UTF-8", "GET", "/?url=http%3A%2F%2Fexample.org%2F%FF", www, 400);
        // %2G is not a valid escape, since G is not a hex digit.
        row("broken escape", "GET", "/?url=http%3A%2F%2Fexample.org%2G", www, 400);

        // A host that is not the service's gets 404 even for a well-formed shortening request.
        row("another host", "GET", shortenTarget("http://example.org/"), "evil.example", 404);
        // Seven characters like a real code but never issued, so the route exists but finds
        // nothing.
        row("unknown code", "GET", "/zzzzzzz", bare, 404);
        row("code too short", "GET", "/abc", bare, 404);
        row("code with a slash", "GET", "/abc/def", bare, 404);
        row("favicon", "GET", "/favicon.ico", bare, 404);
        // The 405 rows also check the Allow header below; POST on the shortening route is refused
        // as a method, not as bad input.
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
        // Every answer of this table, refusals and not-founds included, is an HTML page in UTF-8.
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
        if (status == 200) {
            const QByteArray shortUrl = shortUrlIn(reply);
            QVERIFY2(isShortUrl(shortUrl), reply.body);
            // Nothing before the link names the service's host.
            QCOMPARE(
                reply.body.indexOf(ShortLinkPrefixBytes()), reply.body.indexOf("<a href=\"") + 9);
        } else {
            // A refused page must not hold the prefix at all, or the desktop program's parser
            // could take some text for a short URL.
            QVERIFY2(!reply.body.contains(ShortLinkPrefixBytes()), reply.body);
            // The reason, where the desktop program reads it.
            QVERIFY2(reply.body.contains("<p id=\"reason\">"), reply.body);
        }
        // Only 405 answers are checked for Allow; it lists GET and HEAD, the two methods the
        // routes accept.
        if (status == 405) QCOMPARE(reply.header("Allow"), QByteArray("GET, HEAD"));
    }

    void refusalSaysWhy_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("reason");
        // Each reason is checked as a substring of the page, so the wording around it can change
        // freely.
        QTest::newRow("empty") << QByteArray("/?url=") << QByteArray("No URL was given");
        // 19 + 9000 bytes is well past 8192, giving the length reason.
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
        // All rows here are refusals of the shortening route, so the status is always 400.
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.body.contains(reason), reply.body);
    }

    // Links back to this service or its machine, however the host is spelt:
    // otherwise short links could be chained through one another.
    void ownLinksInAnySpellingAreRefused_data()
    {
        QTest::addColumn<QByteArray>("longUrl");
        QTest::addColumn<QByteArray>("reason");
        // Shortens a real URL during data setup, so the shared service must already be running;
        // pathOf leaves "/" plus the code, appended directly after each authority below.
        const QByteArray code = pathOf(shorten("http://example.org/chained"));
        QVERIFY(!code.isEmpty());
        const QByteArray own = "leads back to this shortening service";
        const QByteArray local = "loopback or unspecified address";
        // The port the test connects to, as opposed to any port named in the public host.
        const QByteArray servicePort = QByteArray::number(port());
        const QByteArray publicHost = ServiceHostBytes();
        const qsizetype colon = publicHost.indexOf(':');
        // Splits the public host at its first colon: for "s.example:8080", name is "s.example" and
        // publicPort ":8080", the colon kept so it can be appended as is. Without a colon the port
        // part stays empty.
        const QByteArray name = colon < 0 ? publicHost : publicHost.left(colon);
        const QByteArray publicPort = colon < 0 ? QByteArray() : publicHost.mid(colon);
        // The three numeric loopback spellings address this machine on the service's real port and
        // expect the loopback reason rather than the own-service reason.
        QTest::newRow("127.0.0.1, the service's port")
            << "http://127.0.0.1:" + servicePort + code << local;
        QTest::newRow("[::1]") << "http://[::1]:" + servicePort + code << local;
        QTest::newRow("one number") << "http://2130706433:" + servicePort + code << local;
        // The fullwidth rows use the public name and port and expect the own-service reason, since
        // IDNA maps them back to the service's host.
        QTest::newRow("fullwidth") << "http://" + fullwidth(name, false) + publicPort + code << own;
        QTest::newRow("ideographic full stops")
            << "http://www." + fullwidth(name, true) + publicPort + "/?url=x" << own;
    }

    void ownLinksInAnySpellingAreRefused()
    {
        QFETCH(QByteArray, longUrl);
        QFETCH(QByteArray, reason);
        // The long URL is encoded once by shortenTarget; the fullwidth and ideographic characters
        // reach the service as percent-encoded UTF-8.
        const HttpReply reply = Request(port(), "GET", shortenTarget(longUrl), wwwHost());
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.body.contains(reason), reply.body);
        // Besides the status and reason, no prefix may appear, so no chained link leaks through
        // the page.
        QVERIFY2(!reply.body.contains(ShortLinkPrefixBytes()), reply.body);
    }

    // Request heads whose end a proxy in front could see elsewhere: each is
    // refused and its connection closed, so the request hidden behind it is
    // never answered.
    void ambiguousFramingClosesTheConnection_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("body");
        // The heads end without their blank line; the test body adds it, then the row's body, then
        // a hidden request.
        const QByteArray host = "Host: " + ServiceHostBytes() + "\r\n";
        const QByteArray get = "GET /zzzzzzz HTTP/1.1\r\n";
        const QByteArray post = "POST /zzzzzzz HTTP/1.1\r\n";
        // "0\r\n\r\n" is 5 bytes, the same as the Content-Length: 5 some rows declare, so a reader
        // trusting either framing might end the body in a different place than another reader.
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
        // With lengths 5 and 6, a reader taking 6 would also swallow the 'G' of the hidden request
        // that follows, while one taking 5 would answer it.
        QTest::newRow("two Content-Lengths")
            << post + host + "Content-Length: 5\r\nContent-Length: 6\r\n"
            << QByteArray("0\r\n\r\n");
        // The Host rows have no body: two Host headers, or none on HTTP/1.1, are refused like the
        // bad framings.
        QTest::newRow("two Hosts") << get + host + "Host: other.example\r\n" << QByteArray();
        QTest::newRow("HTTP/1.1 without Host") << get << QByteArray();
    }

    void ambiguousFramingClosesTheConnection()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, body);
        LoopbackSocket socket(port());
        QVERIFY(socket.isConnected());
        // After the row's head and body comes a complete GET for the banner; if the service framed
        // the first request some other way, it might answer this hidden request.
        QVERIFY(socket.send(head + "\r\n" + body
            + "GET /banner.gif HTTP/1.1\r\nHost: " + ServiceHostBytes() + "\r\n\r\n"));
        QByteArray bytes;
        // A false result from readToEnd is reported as the connection having stayed open.
        QVERIFY2(socket.readToEnd(bytes), "the connection was kept open");
        // One answer and nothing after it: its body is all that follows its head.
        const HttpReply reply = ParseReply(bytes);
        QCOMPARE(reply.status, 400);
        QVERIFY2(reply.complete, bytes);
        QCOMPARE(reply.header("Connection").toLower(), QByteArray("close"));
        // The banner's body begins with GIF89a, so its absence shows the hidden request was never
        // answered.
        QVERIFY(!bytes.contains("GIF89a"));
    }

    // Bodies framed well are read to their end, and the requests after them
    // on the same connection are answered.
    void framedBodiesKeepTheConnection()
    {
        LoopbackSocket socket(port());
        const QByteArray host = "Host: " + ServiceHostBytes() + "\r\n";
        // "GET /banner.gif HTTP" is exactly 20 bytes, the declared Content-Length, so it is body
        // and not a request. The chunked POST then carries one 5-byte chunk "GET /" and the last
        // chunk, and only the final GET is a real request.
        QVERIFY(socket.send("POST /zzzzzzz HTTP/1.1\r\n" + host
            + "Content-Length: 20\r\n\r\nGET /banner.gif HTTP"
              "POST /zzzzzzz HTTP/1.1\r\n"
            + host
            + "Transfer-Encoding: chunked\r\n\r\n5\r\nGET /\r\n0\r\n\r\n"
              "GET /banner.gif HTTP/1.1\r\n"
            + host + "Connection: close\r\n\r\n"));
        QByteArray bytes;
        QVERIFY(socket.readToEnd(bytes));
        // Both POSTs to an unknown path get 405, one per framed request.
        QCOMPARE(bytes.count("HTTP/1.1 405 Method Not Allowed\r\n"), 2);
        QCOMPARE(bytes.count("HTTP/1.1 200 OK\r\n"), 1);
        // Three status lines in all: nothing inside the two bodies was taken for a request.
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
        // The short URL is itself an absolute-form target, so the redirect route is also reached
        // through the target's authority.
        const HttpReply reply = Exchange(port(),
            "GET " + shortUrl + " HTTP/1.1\r\nHost: " + ServiceHostBytes()
                + "\r\nConnection: close\r\n\r\n");
        QCOMPARE(reply.status, 301);
        // The Location must be the long URL as sent; this URL holds only bytes a URI can carry.
        QCOMPARE(reply.header("Location"), longUrl);
    }

    // The redirect's Location is the long URL byte for byte as it was sent,
    // but for the bytes a URI cannot hold, which are escaped; HEAD answers the
    // same without a body; the page never echoes it raw.
    void redirectKeepsEveryByte_data()
    {
        QTest::addColumn<QByteArray>("longUrl");
        QTest::newRow("query and fragment")
            << QByteArray("https://example.org/a/long/path?x=1&y=two words#part");
        // Existing escapes such as %2B, %25 and %41 must come back as sent, not decoded or
        // re-encoded.
        QTest::newRow("plus and percent") << QByteArray("http://example.org/?q=a+b%2Bc%25d%41");
        QTest::newRow("non-ASCII") << QByteArray("https://bücher.example/straße?q=日本#ü");
        // The markup row checks the page escapes the URL rather than echoing it.
        QTest::newRow("markup") << QByteArray("http://example.org/?q=\"><script>alert(1)</script>");
        QTest::newRow("ftp") << QByteArray("ftp://files.example.org/pub/file name.txt");
    }

    void redirectKeepsEveryByte()
    {
        QFETCH(QByteArray, longUrl);
        const HttpReply page = Request(port(), "GET", shortenTarget(longUrl), wwwHost());
        QCOMPARE(page.status, 200);
        // No raw script tag may appear in the page, whatever the long URL holds.
        QVERIFY(!page.body.contains("<script>"));
        // Only URLs with &, < or " would change under HTML escaping; for those, finding them raw
        // in the page would mean they were not escaped.
        if (longUrl.contains('&') || longUrl.contains('<') || longUrl.contains('"'))
            QVERIFY(!page.body.contains(longUrl));
        const QByteArray shortUrl = shortUrlIn(page);
        QVERIFY2(isShortUrl(shortUrl), page.body);
        // Shortening the same long URL again returns the same short URL.
        QCOMPARE(shorten(longUrl), shortUrl);

        // The expected Location is computed with the library's own escaper, so URLs made only of
        // URI-legal bytes are compared unchanged and the others in their escaped form.
        const QByteArray location
            = QByteArray::fromStdString(snipwise::EscapeOutsideUri(longUrl.toStdString()));
        const HttpReply get = Request(port(), "GET", pathOf(shortUrl));
        QCOMPARE(get.status, 301);
        QCOMPARE(get.header("Location"), location);
        // HEAD on the same code must give the same status and Location, and below no body.
        const HttpReply head = Request(port(), "HEAD", pathOf(shortUrl));
        QCOMPARE(head.status, 301);
        QCOMPARE(head.header("Location"), location);
        QVERIFY(head.body.isEmpty());
    }

    void headOfAPageHasNoBody()
    {
        const HttpReply reply = Request(port(), "HEAD", "/zzzzzzz");
        QCOMPARE(reply.status, 404);
        QVERIFY(reply.body.isEmpty());
        // The Content-Length still describes the page a GET would have received, so it is positive
        // though no body follows.
        QVERIFY(reply.header("Content-Length").toInt() > 0);
    }

    void differentUrlsGetDifferentCodes()
    {
        const QByteArray first = shorten("http://example.org/one");
        const QByteArray second = shorten("http://example.org/two");
        QVERIFY(isShortUrl(first));
        QVERIFY(isShortUrl(second));
        // Two distinct URLs must not share a code.
        QVERIFY(first != second);
        // The URLs differ only in the case of the path, and the codes must differ too.
        QVERIFY(shorten("http://example.org/One") != first); // paths are case-sensitive
    }

    void servesAnimatedBanner()
    {
        const HttpReply reply = Request(port(), "GET", "/banner.gif");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-Type"), QByteArray("image/gif"));
        // GIF89a is the signature of a GIF that can hold animation.
        QVERIFY(reply.body.startsWith("GIF89a"));
        // QBuffer wants a non-const pointer; the image reader only reads through it.
        QBuffer bytes(const_cast<QByteArray *>(&reply.body));
        QImageReader reader(&bytes, "gif");
        // 468 × 60 pixels is the size the banner is checked against.
        QCOMPARE(reader.size(), QSize(468, 60));
        QVERIFY(reader.supportsAnimation());
        // More than one frame shows the banner really animates.
        QVERIFY(reader.imageCount() > 1);
    }

    // The body a route takes: the APIs' up to 64 KiB, every other route's
    // (read and dropped) up to 4 KiB; a longer Content-Length is refused
    // from the head, before the body is sent.
    void bodyBoundIsTheRoutes_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("sendBody"); // false: answered from the head
        // 4096 bytes is at the bound, so the body is read and dropped and the route's own answer,
        // 405, comes back.
        QTest::newRow("no route, 4 KiB") << QByteArray("/zzzzzzz") << 4096 << 405 << true;
        // One byte more is refused with 413 from the head; sendBody is false since the answer must
        // come before any body is sent.
        QTest::newRow("no route, over 4 KiB") << QByteArray("/zzzzzzz") << 4097 << 413 << false;
        // The shortening route has the same 4 KiB bound as unknown paths.
        QTest::newRow("shorten, over 4 KiB") << QByteArray("/") << 5000 << 413 << false;
        // The YOURLS route reads up to 65536 bytes and then refuses with 403.
        QTest::newRow("YOURLS, 64 KiB") << QByteArray("/yourls-api.php") << 65536 << 403 << true;
        QTest::newRow("YOURLS, over 64 KiB")
            << QByteArray("/yourls-api.php") << 65537 << 413 << false;
        // Its key is checked first, on the head alone.
        QTest::newRow("Shlink, over 64 KiB, no key")
            << QByteArray("/rest/v3/short-urls") << 65537 << 401 << false;
    }

    void bodyBoundIsTheRoutes()
    {
        QFETCH(QByteArray, target);
        QFETCH(int, length);
        QFETCH(int, status);
        QFETCH(bool, sendBody);
        LoopbackSocket socket(port(), 5000);
        QVERIFY(socket.send("POST " + target + " HTTP/1.1\r\nHost: " + ServiceHostBytes()
            + "\r\nContent-Length: " + QByteArray::number(length) + "\r\n\r\n"));
        // The body is only sent in rows where the service reads it; in the others the answer must
        // arrive from the head alone.
        if (sendBody) QVERIFY(socket.send(QByteArray(length, 'b')));
        QByteArray bytes;
        // The bytes read so far are shown if no answer arrives.
        QVERIFY2(socket.readAnswer(bytes), bytes);
        // ParseReply of whatever answer arrived gives the status compared with the row.
        QCOMPARE(ParseReply(bytes).status, status);
    }

    // A request head larger than the bound is refused with a page, and the
    // connection closed, before it takes more memory.
    void requestHeadIsBounded()
    {
        // A 40 KiB filler header puts the head well past the 32 KiB bound.
        const QByteArray huge = "GET / HTTP/1.1\r\nHost: " + wwwHost()
            + "\r\nX-Filler: " + QByteArray(40 * 1024, 'f') + "\r\n\r\n";
        const HttpReply reply = Exchange(port(), huge);
        QCOMPARE(reply.status, 431);
        QVERIFY(reply.body.contains("larger than 32 KiB"));
        // The refusal page, though asked on the shortening route, holds no short URL.
        QVERIFY(!reply.body.contains(ShortLinkPrefixBytes()));

        // The longest storable URL fits even when every byte is escaped.
        const QByteArray escapedLongest = "/?url=" + QByteArray("http%3A%2F%2Fexample.org%2F")
            + QByteArray("%C3%BC").repeated((8192 - 19) / 2) + "%2F";
        QCOMPARE(Request(port(), "GET", escapedLongest, wwwHost()).status, 200);
    }

    // A client that never finishes its request is dropped, and serves no
    // one else meanwhile; also after a request of its connection was
    // answered on the database threads.
    void slowClientIsDroppedWhileOthersAreServed_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<int>("answers");
        // With nothing before, the slow request is the connection's first and no answer is
        // expected.
        QTest::newRow("first request") << QByteArray() << 0;
        // With a complete shortening request first, exactly one answer, that shortening page, is
        // expected before the drop.
        QTest::newRow("after a shortening") << QByteArray(
            "GET /?url=https%3A%2F%2Fexample.org%2Fslow HTTP/1.1\r\nHost: " + wwwHost()
            + "\r\n\r\n") << 1;
    }

    void slowClientIsDroppedWhileOthersAreServed()
    {
        QFETCH(QByteArray, before);
        QFETCH(int, answers);
        LoopbackSocket slow(port(), 60000);
        QVERIFY(slow.isConnected());
        QVERIFY(
            slow.send(before + "GET /zzzzzzz HTTP/1.1\r\nHost: " + ServiceHostBytes() + "\r\n"));
        // Another client is served while the slow one is still waiting.
        QCOMPARE(Request(port(), "GET", "/zzzzzzz").status, 404);
        QByteArray answer;
        // The slow connection must be closed by the service; a false result means it was kept.
        QVERIFY2(slow.readToEnd(answer), "the slow client was not dropped");
        // Counting status lines tells whether only the earlier request was answered.
        QCOMPARE(int(answer.count("HTTP/1.1 ")), answers);
    }

    void keepAliveServesSeveralRequests()
    {
        LoopbackSocket socket(port());
        const QByteArray request
            = "GET /zzzzzzz HTTP/1.1\r\nHost: " + ServiceHostBytes() + "\r\n\r\n";
        // Two identical requests and a third with Connection: close go in one write, so all three
        // must be read from one connection.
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
        // The log comes from the service process and may lag behind the reply, so it is polled
        // until the 404 line is there.
        QTRY_VERIFY(m_service.log().contains(" GET /zzzzzzz 404 "));
        const QByteArray log = m_service.log();
        QVERIFY(!log.contains("secret.example"));
        static const QRegularExpression line(QStringLiteral(
            "\\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ GET / 200 \\d+\\.\\d{3}ms\\n"));
        QVERIFY2(line.match(QString::fromUtf8(log)).hasMatch(), log.right(500));
    }

    // 16 clients x 500 requests, half of them on 50 long URLs they share, so
    // that one commit often holds several requests for one new URL. The
    // service is killed (SIGKILL) right after the last answer, or while the
    // clients still wait for theirs. Every answered request has one code per
    // long URL, no code serves two URLs, and after the restart every code
    // answered leads to its URL: no page went out before its link was
    // committed.
    void manyClientsAtOnce_data()
    {
        // Rows give the number of answers after which SIGKILL is sent; 0 means the service is only
        // killed once all clients are done.
        QTest::addColumn<int>("killAfter"); // answers; 0: after the last one
        QTest::newRow("killed after the answers") << 0;
        // 3000 is below the 8000 requests made, so the kill lands while many are still under way.
        QTest::newRow("killed while answering") << 3000;
    }

    void manyClientsAtOnce()
    {
        QFETCH(int, killAfter);
        // 16 × 500 = 8000 requests, of which the 4000 at even indexes go to the shared URLs.
        constexpr int clients = 16;
        constexpr int perClient = 500;
        std::mutex mutex;
        // Every short URL answered per long URL; a set so that one URL answered with two codes
        // shows as two entries.
        std::map<QByteArray, std::set<QByteArray>> codesOfUrl;
        int answered = 0;
        int failures = 0;
        // Set once by the thread that sends the kill; every client checks it before its next
        // request and stops.
        std::atomic<bool> killed = false;
        std::vector<std::thread> threads;
        const quint16 servicePort = port();
        // Read before any thread starts, so the clients can signal the process directly without
        // touching m_service.
        const auto servicePid = pid_t(m_service.processId());
        // New long URLs for each row.
        const QByteArray base
            = "https://example.org/" + QByteArray(QTest::currentDataTag()).replace(' ', '-');
        for (int client = 0; client < clients; ++client) {
            threads.emplace_back([&, client] {
                for (int i = 0; i < perClient && !killed; ++i) {
                    // For client 3, i = 104 gives shared/2 (104 / 2 = 52, 52 % 50 = 2), and i =
                    // 105 gives own/3/105, a URL no other client asks for.
                    const QByteArray longUrl = i % 2 == 0
                        ? base + "/shared/" + QByteArray::number(i / 2 % 50)
                        : base + "/own/" + QByteArray::number(client) + "/" + QByteArray::number(i);
                    const HttpReply reply
                        = Request(servicePort, "GET", shortenTarget(longUrl), wwwHost());
                    const QByteArray shortUrl
                        = reply.status == 200 ? shortUrlIn(reply) : QByteArray();
                    // One lock covers codesOfUrl, answered and failures; the request itself runs
                    // outside it so clients overlap.
                    std::lock_guard lock(mutex);
                    // A refusal, a failed connection after the kill or a page without a link only
                    // counts as a failure and is not recorded.
                    if (!isShortUrl(shortUrl)) {
                        ++failures;
                        continue;
                    }
                    codesOfUrl[longUrl].insert(shortUrl);
                    // Sent at once from here, while the other clients' requests
                    // are under way.
                    if (++answered == killAfter && !killed.exchange(true))
                        ::kill(servicePid, SIGKILL);
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        // In the first row this is what ends the service, after the last answer; in the second it
        // has already been killed.
        m_service.killNow();
        if (killAfter == 0) {
            QCOMPARE(failures, 0);
            // 50 shared URLs plus 16 × 250 own URLs = 4050 distinct long URLs, each answered.
            QCOMPARE(codesOfUrl.size(), size_t(50 + clients * perClient / 2));
        } else {
            // In the killed row only the kill and at least that many answers are required; later
            // requests may fail.
            QVERIFY(killed);
            QVERIFY(answered >= killAfter);
        }
        std::set<QByteArray> allCodes;
        for (const auto &[longUrl, codes] : codesOfUrl) {
            // Each long URL must have been answered with one code only, however many clients asked
            // for it at once.
            QVERIFY2(codes.size() == 1, longUrl);
            allCodes.insert(*codes.begin());
        }
        // As many distinct codes as URLs: no code serves two URLs.
        QCOMPARE(allCodes.size(), codesOfUrl.size());
        // The service starts again on the same database after the kill.
        QVERIFY2(m_service.start(serviceArguments()), m_service.lastLog());
        // Every code that reached a client must now lead to its URL, so no page went out before
        // its link was stored.
        for (const auto &[longUrl, codes] : codesOfUrl) {
            const HttpReply reply = Request(port(), "GET", pathOf(*codes.begin()));
            // Redirects from the restarted service are expected with 301, the default status.
            QCOMPARE(reply.status, 301);
            QCOMPARE(reply.header("Location"), longUrl);
        }
    }

    // Every answer, pages, redirects, the banner and the probes alike.
    void everyAnswerCarriesTheHeaders_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("host");
        // One row per kind of answer: a shortening page, a refusal, a not-found, a wrong method,
        // the banner and the health probe.
        QTest::newRow("shortened")
            << QByteArray("GET") << shortenTarget("http://example.org/headers") << wwwHost();
        QTest::newRow("refused") << QByteArray("GET") << QByteArray("/?url=") << wwwHost();
        QTest::newRow("not found")
            << QByteArray("GET") << QByteArray("/zzzzzzz") << ServiceHostBytes();
        QTest::newRow("wrong method")
            << QByteArray("DELETE") << QByteArray("/") << ServiceHostBytes();
        QTest::newRow("banner") << QByteArray("GET") << QByteArray("/banner.gif")
                                << ServiceHostBytes();
        QTest::newRow("health") << QByteArray("GET") << QByteArray("/healthz")
                                << ServiceHostBytes();
    }

    void everyAnswerCarriesTheHeaders()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, host);
        const HttpReply reply = Request(port(), method, target, host);
        QVERIFY(reply.complete);
        // The Date header must be in IMF-fixdate form: weekday, two-digit day, month name,
        // four-digit year, time and GMT.
        static const QRegularExpression imfFixdate(QStringLiteral(
            "^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|"
            "Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT$"));
        QVERIFY2(imfFixdate.match(QString::fromLatin1(reply.header("Date"))).hasMatch(),
            reply.header("Date"));
        // Each of these headers is compared byte for byte, so any change to a policy string must
        // change the test too.
        QCOMPARE(reply.header("Content-Security-Policy"),
            QByteArray("default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                       "frame-ancestors 'none'"));
        QCOMPARE(reply.header("X-Frame-Options"), QByteArray("DENY"));
        QCOMPARE(reply.header("X-Content-Type-Options"), QByteArray("nosniff"));
        QCOMPARE(reply.header("Referrer-Policy"), QByteArray("no-referrer"));
        QCOMPARE(reply.header("X-Robots-Tag"), QByteArray("noindex"));
    }

    // Each redirect status, with its lifetime; the program's own check of a
    // short URL follows every one of them to the long URL.
    void redirectStatusAndLifetime_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("cacheControl");
        QTest::newRow("defaults") << QStringList() << 301 << QByteArray("private, max-age=3600");
        // The option is accepted both as "--name=value" and as a separate value, as the 307 row
        // shows.
        QTest::newRow("302") << QStringList { QStringLiteral("--redirect-status=302"),
            QStringLiteral("--redirect-max-age=60") }
                             << 302 << QByteArray("private, max-age=60");
        // A max-age of 0 still produces the private Cache-Control, with max-age=0.
        QTest::newRow("307, not kept") << QStringList { QStringLiteral("--redirect-status"),
            QStringLiteral("307"), QStringLiteral("--redirect-max-age"), QStringLiteral("0") }
                                       << 307 << QByteArray("private, max-age=0");
        QTest::newRow("308") << QStringList { QStringLiteral("--redirect-status=308") } << 308
                             << QByteArray("private, max-age=3600");
    }

    void redirectStatusAndLifetime()
    {
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QByteArray, cacheControl);
        // A database of its own, so each row's redirect options apply to a fresh service.
        QTemporaryDir folder;
        ServiceProcess service;
        QVERIFY2(service.start(QStringList { QStringLiteral("--db"),
                                   folder.filePath(QStringLiteral("links.db")) }
                     + options),
            service.lastLog());
        // Holds a space, a %41 escape, a plus, a fragment and the UTF-8 bytes of ü, all of which
        // the redirect must carry.
        const QByteArray longUrl = "https://example.org/a b?c=%41&d=+#f\xc3\xbc";
        const HttpReply page = Request(service.port(), "GET", shortenTarget(longUrl), wwwHost());
        const QByteArray code = CodeIn(page.body);
        // A code is always seven characters, as in isShortUrl.
        QCOMPARE(code.size(), 7);
        const HttpReply redirect = Request(service.port(), "GET", "/" + code);
        QCOMPARE(redirect.status, status);
        QCOMPARE(redirect.header("Cache-Control"), cacheControl);

        // Points at this process over loopback and its port rather than the public prefix, so the
        // probe reaches it.
        const std::string shortUrl
            = "http://127.0.0.1:" + std::to_string(service.port()) + "/" + code.toStdString();
        // The program's own probe follows the redirect, and its judgement must be that the short
        // URL leads to the long one whatever the status.
        const auto probe = snipwise::browser::ProbeRedirect(shortUrl, {});
        const auto verdict = snipwise::shorten::JudgeProbe(probe, shortUrl, longUrl.toStdString());
        // The failure message gives the judgement's reason and the target it reached.
        QVERIFY2(verdict.verdict == snipwise::shorten::CheckResult::Verdict::Same,
            (verdict.reason + " " + verdict.target).c_str());
    }

    // New links per client: a burst, then a few a minute; over the limit a
    // 429 page without a short URL. Asking again for a known URL and
    // following links are never limited.
    // Many connections at once, each sending a part of a request that never
    // ends: each is answered once its part passes its bound and closed, so
    // the service's memory stays where it was. Unbounded, each held all it
    // was sent (2 MiB here) until its deadline.
    void hostileConnectionsTakeNoMemory_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<char>("filler");
        // Chunked framing is declared; each row then feeds an element that never ends.
        const QByteArray chunked = "POST /anything HTTP/1.1\r\nHost: " + ServiceHostBytes()
            + "\r\nTransfer-Encoding: chunked\r\n\r\n";
        // "1;" starts a chunk extension that never closes.
        QTest::newRow("chunk extension") << chunked + "1;" << 'a';
        // A chunk size made of '0' digits without end.
        QTest::newRow("chunk-size digits") << chunked << '0';
        // After the last chunk, a trailer line that never ends.
        QTest::newRow("trailer section") << chunked + "0\r\nX-Trailer: " << 't';
        // A header value in the request head that never ends.
        QTest::newRow("head") << "GET / HTTP/1.1\r\nHost: " + ServiceHostBytes() + "\r\nX-A: "
                              << 'h';
    }

    void hostileConnectionsTakeNoMemory()
    {
        QFETCH(QByteArray, start);
        QFETCH(char, filler);
        // 64 connections each trying 32 blocks of 64 KiB, 2 MiB apiece: 128 MiB in all if every
        // byte were held.
        constexpr int Connections = 64;
        const QByteArray block(64 * 1024, filler);
        const qint64 before = residentKib(m_service.processId());
        // The status file must be readable, or the comparison below means nothing.
        QVERIFY(before > 0);
        std::vector<std::unique_ptr<LoopbackSocket>> sockets;
        int refused = 0;
        for (int i = 0; i < Connections; ++i) {
            auto &socket = sockets.emplace_back(std::make_unique<LoopbackSocket>(port(), 15000));
            QVERIFY(socket->isConnected());
            bool open = socket->send(start);
            // Sending stops at the first failed write, which means the service has already closed
            // or refused that connection.
            for (int sent = 0; open && sent < 32; ++sent)
                open = socket->send(block);
            refused += open ? 0 : 1;
        }
        // All of them still connected from here, as far as they know.
        const qint64 after = residentKib(m_service.processId());
        qInfo("%d connections: %lld KiB resident before, %lld KiB after, %d refused while sending",
            Connections, before, after, refused);
        // The growth must stay under 24 MiB, far below the 128 MiB that holding every byte would
        // take.
        QVERIFY2(after - before < 24 * 1024, QByteArray::number(after - before) + " KiB more");
        int answered = 0;
        for (auto &socket : sockets) {
            QByteArray bytes;
            // Every connection must be closed by the service, none left waiting.
            QVERIFY2(socket->readToEnd(bytes), "a connection was kept open");
            const int status = ParseReply(bytes).status;
            // Only 400 and 431 count as answers that say why; some connections may have been
            // closed without one reaching the test.
            answered += status == 400 || status == 431 ? 1 : 0;
        }
        QVERIFY2(answered > 0, "no connection heard why it was refused");
        // The service still answers a normal request after the flood.
        QCOMPARE(Request(port(), "GET", "/banner.gif").status, 200);
    }

    // A trusted proxy may name its client in any of the three headers; one
    // that names none sends its own unknown client: never loopback, with a
    // creation bucket of its own, and one log line for them all.
    void proxyHeadersNameTheClient()
    {
        QTemporaryDir folder;
        ServiceProcess service;
        // A creation limit of "2/1", with all of loopback trusted as a proxy, so every request the
        // test makes comes through a trusted proxy.
        QVERIFY2(service.start({ QStringLiteral("--db"), folder.filePath(QStringLiteral("l.db")),
                     QStringLiteral("--create-limit"), QStringLiteral("2/1"),
                     QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.0/8") }),
            service.lastLog());
        // Each request asks on the www host, closes its connection, and adds the given header
        // lines.
        const auto ask = [&](const QByteArray &target, const QByteArray &headers) {
            return Exchange(service.port(),
                "GET " + target + " HTTP/1.1\r\nHost: " + wwwHost() + "\r\n" + headers
                    + "Connection: close\r\n\r\n");
        };
        // /metrics is only for a loopback client; a named outside client, or none named, is
        // refused with 403.
        QCOMPARE(ask("/metrics", "Forwarded: for=198.51.100.1\r\n").status, 403);
        QCOMPARE(ask("/metrics", "X-Real-IP: 198.51.100.1\r\n").status, 403);
        QCOMPARE(ask("/metrics", "X-Forwarded-For: 198.51.100.1\r\n").status, 403);
        QCOMPARE(ask("/metrics", {}).status, 403);
        // A Forwarded identifier that is not an address leaves the client unknown, so metrics are
        // refused.
        QCOMPARE(ask("/metrics", "Forwarded: for=_hidden\r\n").status, 403);
        // X-Real-IP names loopback but Forwarded names an outside client, and the answer is 403,
        // so Forwarded wins here.
        QCOMPARE(
            ask("/metrics", "X-Real-IP: 127.0.0.1\r\nForwarded: for=198.51.100.1\r\n").status, 403);
        // A quoted IPv6 loopback with a port in Forwarded names a loopback client, so metrics are
        // served.
        QCOMPARE(ask("/metrics", "Forwarded: for=\"[::1]:4711\"\r\n").status, 200);

        // Each named client its own bucket, whichever header names it.
        const auto make = [&](const QByteArray &name, const QByteArray &headers) {
            return ask(shortenTarget("https://example.org/" + name), headers).status;
        };
        QCOMPARE(make("f1", "Forwarded: for=198.51.100.1\r\n"), 200);
        QCOMPARE(make("f2", "Forwarded: for=198.51.100.1;proto=https\r\n"), 200);
        // The same address through X-Real-IP shares the bucket, so the third creation is refused.
        QCOMPARE(make("f3", "X-Real-IP: 198.51.100.1\r\n"), 429);
        // A different address has its own bucket.
        QCOMPARE(make("r1", "X-Real-IP: 198.51.100.2\r\n"), 200);
        // The unnamed client: one bucket for every request naming none.
        QCOMPARE(make("u1", {}), 200);
        QCOMPARE(make("u2", "Forwarded: for=unknown\r\n"), 200);
        QCOMPARE(make("u3", "X-Forwarded-For: unknown\r\n"), 429);
        QCOMPARE(make("u4", {}), 429);
        // A new address through X-Forwarded-For still has room.
        QCOMPARE(make("p1", "X-Forwarded-For: 198.51.100.3\r\n"), 200);
        const QByteArray log = service.lastLog();
        // The proxy that named no client is logged once, however many such requests it sent.
        QCOMPARE(log.count("sends no client address"), 1);
        QVERIFY2(log.contains("trusted proxy 127.0.0.1: it sends no client address"), log);
        // stop returns the exit code; 0 means the service ended cleanly.
        QCOMPARE(service.stop(), 0);
    }

    void creationIsLimitedPerClient()
    {
        QTemporaryDir folder;
        ServiceProcess service;
        // Limit "3/1": three creations per client pass before the next is refused.
        QVERIFY2(service.start({ QStringLiteral("--db"), folder.filePath(QStringLiteral("l.db")),
                     QStringLiteral("--create-limit"), QStringLiteral("3/1"),
                     QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.0/8") }),
            service.lastLog());
        const auto shortenAs = [&](const QByteArray &url, const QByteArray &forwardedFor) {
            QByteArray request = "GET " + shortenTarget(url) + " HTTP/1.1\r\nHost: " + wwwHost()
                + "\r\nConnection: close\r\n";
            // The header is only added when a client is to be named; the empty case is the proxy's
            // own request.
            if (!forwardedFor.isEmpty()) request += "X-Forwarded-For: " + forwardedFor + "\r\n";
            return Exchange(service.port(), request + "\r\n");
        };
        QByteArray firstCode;
        for (int i = 0; i < 3; ++i) {
            const HttpReply made = shortenAs("https://example.org/" + QByteArray::number(i), {});
            QCOMPARE(made.status, 200);
            if (i == 0) firstCode = CodeIn(made.body);
        }
        const HttpReply limited = shortenAs("https://example.org/3", {});
        // The fourth new URL from the same client is refused with 429 and a Retry-After of 60.
        QCOMPARE(limited.status, 429);
        QCOMPARE(limited.header("Retry-After"), QByteArray("60"));
        QVERIFY2(limited.body.contains("refused to make more short URLs"), limited.body);
        // The limit page holds no short URL, so the program reports the refusal.
        QVERIFY(shortUrlIn(limited).isEmpty());
        // Not creation: the same URL again, and the link itself.
        QCOMPARE(CodeIn(shortenAs("https://example.org/0", {}).body), firstCode);
        QCOMPARE(Request(service.port(), "GET", "/" + firstCode).status, 301);

        // Behind the trusted proxy, the client it names is counted.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(shortenAs("https://example.org/p" + QByteArray::number(i),
                         "203.0.113.9, 198.51.100.7")
                         .status,
                200);
        QCOMPARE(shortenAs("https://example.org/p3", "198.51.100.7").status, 429);
        QCOMPARE(shortenAs("https://example.org/p3", "198.51.100.8").status, 200);
        // A header that names no address is refused and costs nothing.
        const HttpReply malformed = shortenAs("https://example.org/m", "198.51.100.9, garbage");
        // A header with a non-address is refused with 400 and a page naming X-Forwarded-For.
        QCOMPARE(malformed.status, 400);
        QVERIFY2(malformed.body.contains("X-Forwarded-For"), malformed.body);
        // The same URL with a valid address then passes.
        QCOMPARE(shortenAs("https://example.org/m", "198.51.100.9").status, 200);

        // The proxy's own requests named no client: never loopback, so the
        // proxy must name this one for the metrics.
        QCOMPARE(Request(service.port(), "GET", "/metrics").status, 403);
        const QByteArray metrics = Exchange(service.port(),
            "GET /metrics HTTP/1.1\r\nHost: " + ServiceHostBytes()
                + "\r\nX-Forwarded-For: 127.0.0.1\r\nConnection: close\r\n\r\n")
                                       .body;
        // Two rate-limited answers: the fourth unnamed request and the fourth for 198.51.100.7.
        QVERIFY2(metrics.contains("\nsnipwise_rate_limited_total 2\n"), metrics);
        QVERIFY2(metrics.contains("\nsnipwise_links_created_total 8\n"), metrics);
        QCOMPARE(service.stop(), 0);
    }

    // Listed hosts and their subdomains are refused, and their links answer
    // 410; SIGHUP reads the list again, and a bad list at a reload is logged
    // and leaves the list in use as it was.
    void blocklistRefusesAndReloads()
    {
        QTemporaryDir folder;
        const QString listPath = folder.filePath(QStringLiteral("blocked.txt"));
        // Truncates and rewrites the whole list each time, so a reload reads only the new text.
        const auto writeList = [&](const QByteArray &text) {
            QFile file(listPath);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        };
        // A comment line and one host.
        writeList("# phishing\nevil.example\n");
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), folder.filePath(QStringLiteral("l.db")),
                     QStringLiteral("--blocklist"), listPath }),
            service.lastLog());
        // Three spellings of the listed host: directly, as a subdomain in capitals with a trailing
        // dot, and with a percent-encoded dot in the host.
        for (const QByteArray &url : { QByteArray("https://evil.example/login"),
                 QByteArray("http://a.EVIL.example./x"), QByteArray("http://evil%2Eexample/") }) {
            const HttpReply refused = Request(service.port(), "GET", shortenTarget(url), wwwHost());
            QCOMPARE(refused.status, 400);
            QVERIFY2(refused.body.contains("The address is not accepted"), refused.body);
            QVERIFY(shortUrlIn(refused).isEmpty());
        }
        // A link to a host not yet listed, made and followed before the list changes.
        const QByteArray code = CodeIn(
            Request(service.port(), "GET", shortenTarget("https://later.example/x"), wwwHost())
                .body);
        QCOMPARE(code.size(), 7);
        QCOMPARE(Request(service.port(), "GET", "/" + code).status, 301);

        writeList("evil.example\nlater.example\n");
        service.signal(SIGHUP);
        // The reload is asynchronous, so the log is polled until it reports the two hosts.
        QTRY_VERIFY(service.lastLog().contains("read again: 2 hosts"));
        // An existing link to a newly listed host answers 410, with no Location and no mention of
        // the host.
        const HttpReply gone = Request(service.port(), "GET", "/" + code);
        QCOMPARE(gone.status, 410);
        QVERIFY(!gone.hasHeader("Location"));
        QVERIFY(!gone.body.contains("later.example"));
        // New links to that host are refused as well.
        QCOMPARE(Request(service.port(), "GET", shortenTarget("https://later.example/y"), wwwHost())
                     .status,
            400);

        writeList("ok.example\nhttp://not a host/\n");
        service.signal(SIGHUP);
        QTRY_VERIFY(service.lastLog().contains("stays in use"));
        QVERIFY2(service.lastLog().contains("line 2: 'http://not a host/' is not a host name"),
            service.lastLog());
        // The list in use stays the two-host one, so the link is still 410.
        QCOMPARE(Request(service.port(), "GET", "/" + code).status, 410);
        QCOMPARE(service.stop(), 0);
    }

    // The operator's command on the database of the running service: a
    // disabled link is gone within 2 s, cache and all, and comes back when
    // enabled.
    void operatorDisablesALinkWhileServing()
    {
        const QByteArray longUrl = "https://example.org/phish?id=7";
        const QByteArray code
            = CodeIn(Request(port(), "GET", shortenTarget(longUrl), wwwHost()).body);
        QCOMPARE(code.size(), 7);
        QCOMPARE(Request(port(), "GET", "/" + code).status, 301);
        // The second request is the one served from the service's memory, which the disable below
        // must also clear.
        QCOMPARE(Request(port(), "GET", "/" + code).status, 301); // now from memory

        // The links command works on the same database the shared service has open.
        const QStringList db { QStringLiteral("--db"), databasePath() };
        CommandRun run
            = RunLinks(QStringList { QStringLiteral("disable"), QString::fromLatin1(code),
                           QStringLiteral("--reason"), QStringLiteral("phishing #7") }
                + db);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith("Disabled " + code), run.out);
        // Polled for up to 2000 ms, the time within which a disabled link must stop redirecting.
        QTRY_COMPARE_WITH_TIMEOUT(Request(port(), "GET", "/" + code).status, 410, 2000);
        const HttpReply gone = Request(port(), "GET", "/" + code);
        QVERIFY(!gone.hasHeader("Location"));
        QVERIFY2(gone.body.contains("disabled"), gone.body);
        QVERIFY(!gone.body.contains("example.org"));
        // Shortening the disabled URL again is refused with 400 and no short URL.
        const HttpReply again = Request(port(), "GET", shortenTarget(longUrl), wwwHost());
        QCOMPARE(again.status, 400);
        QVERIFY2(again.body.contains("disabled"), again.body);
        QVERIFY(shortUrlIn(again).isEmpty());

        // The link is found by its long URL as well as its code.
        run = RunLinks(
            QStringList { QStringLiteral("disable"), QString::fromLatin1(longUrl) } + db);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, code + " is already disabled\n");
        run = RunLinks(QStringList { QStringLiteral("show"), QString::fromLatin1(code) } + db);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("long URL: " + longUrl + "\n"), run.out);
        QVERIFY2(run.out.contains("state: disabled "), run.out);
        QVERIFY2(run.out.contains("(phishing #7)"), run.out);
        // The host filter ignores case, and --limit 1 gives exactly one output line.
        run = RunLinks(
            QStringList { QStringLiteral("list"), QStringLiteral("--host"),
                QStringLiteral("EXAMPLE.org"), QStringLiteral("--limit"), QStringLiteral("1") }
            + db);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out.count('\n'), 1);

        run = RunLinks(QStringList { QStringLiteral("enable"), QString::fromLatin1(longUrl) } + db);
        QCOMPARE(run.exitCode, 0);
        // Re-enabling is also seen within 2000 ms, and the URL shortens to its old code again.
        QTRY_COMPARE_WITH_TIMEOUT(Request(port(), "GET", "/" + code).status, 301, 2000);
        QCOMPARE(CodeIn(Request(port(), "GET", shortenTarget(longUrl), wwwHost()).body), code);
    }

    void linksCommandRefusesBadInput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("unknown code")
            << QStringList { QStringLiteral("show"), QStringLiteral("zzzzzzz") } << 1
            << QByteArray("No link has the code or URL 'zzzzzzz'");
        QTest::newRow("unknown URL")
            << QStringList { QStringLiteral("disable"), QStringLiteral("https://nowhere.example/") }
            << 1 << QByteArray("No link has the code or URL");
        // Rows name their own --db where needed; the others get the shared database below.
        QTest::newRow("missing database") << QStringList {
            QStringLiteral("list"), QStringLiteral("--db"), QStringLiteral("/nonexistent/links.db")
        } << 1 << QByteArray("No link database at /nonexistent/links.db");
        QTest::newRow("not a database") << QStringList { QStringLiteral("list"),
            QStringLiteral("--db"), QStringLiteral("garbage.db") }
                                        << 1 << QByteArray("file is not a database");
        QTest::newRow("no command") << QStringList() << 2 << QByteArray("links wants a command");
        QTest::newRow("unknown command") << QStringList { QStringLiteral("delete"),
            QStringLiteral("x") } << 2 << QByteArray("Unknown links command 'delete'");
        QTest::newRow("no link") << QStringList { QStringLiteral("disable") } << 2
                                 << QByteArray("wants a CODE or a URL");
        QTest::newRow("reason with a line break") << QStringList { QStringLiteral("disable"),
            QStringLiteral("abcdefg"), QStringLiteral("--reason"),
            QStringLiteral("a\nb") } << 2 << QByteArray("--reason holds control characters");
        QTest::newRow("bad limit")
            << QStringList { QStringLiteral("list"), QStringLiteral("--limit=0") } << 2
            << QByteArray("--limit wants a number");
    }

    void linksCommandRefusesBadInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, message);
        QTemporaryDir folder;
        {
            QFile garbage(folder.filePath(QStringLiteral("garbage.db")));
            QVERIFY(garbage.open(QIODevice::WriteOnly));
            // 4096 'g' bytes: a file that exists but is no database.
            garbage.write(QByteArray(4096, 'g'));
        }
        // The relative name in the row is made a path in the folder.
        for (QString &argument : arguments)
            if (argument == QStringLiteral("garbage.db")) argument = folder.filePath(argument);
        // Rows without --db get the shared service's database.
        if (!arguments.contains(QStringLiteral("--db")))
            arguments << QStringLiteral("--db") << databasePath();
        const CommandRun run = RunLinks(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.error.contains(message), run.error);
        // An error is one line starting with the program name, and nothing goes to standard
        // output.
        QVERIFY2(
            run.error.startsWith("snipwise-service: ") && run.error.count('\n') == 1, run.error);
        QVERIFY(run.out.isEmpty());
    }

    // A load balancer's probe: no log line while it passes. The metrics in
    // Prometheus' text format, as promtool reads them.
    void healthAndMetrics()
    {
        const HttpReply health = Request(port(), "GET", "/healthz");
        QCOMPARE(health.status, 200);
        // The probe's body is exactly "ok\n".
        QCOMPARE(health.body, QByteArray("ok\n"));
        // Answers are logged before they are sent, so once this line is
        // there the probe's would be too.
        QCOMPARE(Request(port(), "GET", "/zzzzzzz?after-health").status, 404);
        QTRY_VERIFY(m_service.log().contains(" GET /zzzzzzz 404 "));
        // With the later line present, a logged probe would be there too.
        QVERIFY(!m_service.log().contains("/healthz"));

        const HttpReply metrics = Request(port(), "GET", "/metrics");
        QCOMPARE(metrics.status, 200);
        // version=0.0.4 names Prometheus' text exposition format.
        QVERIFY(metrics.header("Content-Type").startsWith("text/plain; version=0.0.4"));
        for (const char *name : { "snipwise_requests_total{route=\"redirect\",code=\"301\"}",
                 "snipwise_request_duration_seconds_bucket{le=\"+Inf\"}",
                 "snipwise_links_created_total", "snipwise_rate_limited_total",
                 "snipwise_refused_total{reason=\"invalid\"}", "snipwise_database_errors_total",
                 "snipwise_database_seconds_total", "snipwise_cache_hits_total",
                 "snipwise_cache_misses_total", "snipwise_open_connections 1" })
            QVERIFY2(metrics.body.contains(name), name);
        QProcess promtool;
        // promtool reads the metrics from standard input; a non-zero exit means a format problem,
        // shown with its output.
        promtool.start(
            QStringLiteral("promtool"), { QStringLiteral("check"), QStringLiteral("metrics") });
        QVERIFY(promtool.waitForStarted());
        promtool.write(metrics.body);
        promtool.closeWriteChannel();
        QVERIFY(promtool.waitForFinished(30000));
        QVERIFY2(promtool.exitCode() == 0,
            promtool.readAllStandardOutput() + promtool.readAllStandardError());
    }

    // A real Prometheus server scrapes the service and reads a counter back.
    void prometheusScrapesTheService()
    {
        QTemporaryDir folder;
        // Prometheus needs a port of its own for its web interface and API.
        const quint16 prometheusPort = freePort();
        QFile config(folder.filePath(QStringLiteral("prometheus.yml")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // The scrape runs every second against the service's loopback address and port.
        config.write("global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: snipwise\n"
                     "    static_configs:\n      - targets: ['127.0.0.1:"
            + QByteArray::number(port()) + "']\n");
        config.close();
        QProcess prometheus;
        prometheus.setProcessChannelMode(QProcess::MergedChannels);
        // Prometheus output goes to a file so it does not fill the test log.
        prometheus.setStandardOutputFile(folder.filePath(QStringLiteral("prometheus.log")));
        prometheus.start(QStringLiteral("prometheus"),
            { QStringLiteral("--config.file=") + config.fileName(),
                QStringLiteral("--storage.tsdb.path=") + folder.filePath(QStringLiteral("data")),
                QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(prometheusPort) });
        QVERIFY(prometheus.waitForStarted());
        const QByteArray query = "/api/v1/query?query=snipwise_links_created_total";
        // Queries Prometheus' HTTP API and captures the sample value, the quoted number after the
        // timestamp in "value":[time,"n"]; empty until a scrape has been stored.
        const auto created = [&]() -> QByteArray {
            const HttpReply reply = Request(prometheusPort, "GET", query, "127.0.0.1");
            static const QRegularExpression value(
                QStringLiteral("\"value\":\\[[0-9.]+,\"([0-9]+)\"\\]"));
            const auto match = value.match(QString::fromUtf8(reply.body));
            return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
        };
        // Waits up to 60 s for the first scrape to become visible.
        QTRY_VERIFY_WITH_TIMEOUT(!created().isEmpty(), 60000);
        const QByteArray ours = Request(port(), "GET", "/metrics").body;
        static const QRegularExpression line(
            QStringLiteral("\\nsnipwise_links_created_total ([0-9]+)\\n"));
        const QByteArray expected = line.match(QString::fromUtf8(ours)).captured(1).toLatin1();
        QVERIFY(!expected.isEmpty());
        // Nothing is created between the scrape and this read, so Prometheus' value must equal the
        // service's own.
        QCOMPARE(created(), expected);
        prometheus.terminate();
        QVERIFY(prometheus.waitForFinished(20000));
    }

    // A database of schema version 1, made by the service before links could
    // be disabled: the service upgrades it at start and every code leads
    // where it did.
    void upgradesAVersion1Database()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("links.db"));
        QVERIFY(QFile::copy(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v1.db"), path));
        // The copy may keep a read-only mode, and the service has to write to the file to upgrade
        // it.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), path }), service.lastLog());
        QFile expected(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v1.db.txt"));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        int links = 0;
        for (const QByteArray &row : expected.readAll().split('\n')) {
            if (row.isEmpty()) continue;
            // Each expected row is a seven-character code, one separator byte, then the long URL
            // from byte 8.
            const HttpReply reply = Request(service.port(), "GET", "/" + row.left(7));
            QCOMPARE(reply.status, 301);
            // The expected Location is the stored URL escaped by the library's escaper, as in
            // redirectKeepsEveryByte.
            QCOMPARE(reply.header("Location"),
                QByteArray::fromStdString(snipwise::EscapeOutsideUri(row.mid(8).toStdString())));
            ++links;
        }
        // All seven links of the old database are checked.
        QCOMPARE(links, 7);
        QCOMPARE(service.stop(), 0);
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), { path, QStringLiteral("PRAGMA user_version") });
        QVERIFY(sqlite.waitForFinished());
        // After the upgrade the database carries user_version 8, the schema the refusesToStart row
        // names as this service's.
        QCOMPARE(sqlite.readAllStandardOutput().trimmed(), QByteArray("8"));
    }

    // Links outlive the process; SIGTERM ends it cleanly.
    void linksSurviveRestart()
    {
        const QByteArray longUrl = "https://example.org/kept?across=restarts&x=%41#end";
        const QByteArray shortUrl = shorten(longUrl);
        QVERIFY(isShortUrl(shortUrl));
        // stop returns the exit code; 0 and the final log line show a clean end on the signal.
        QCOMPARE(m_service.stop(), 0);
        QVERIFY(m_service.lastLog().endsWith("snipwise-service: stopped\n"));
        QVERIFY2(m_service.start(serviceArguments()), m_service.lastLog());
        const HttpReply reply = Request(port(), "GET", pathOf(shortUrl));
        QCOMPARE(reply.status, 301);
        // After the restart the same code leads to the same URL.
        QCOMPARE(reply.header("Location"), longUrl);
        // Shortening the URL again returns the code it had before the restart.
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
        // A database whose user_version is 99 is newer than the service's 8, and the start is
        // refused.
        QTest::newRow("newer schema")
            << QStringList { QStringLiteral("--db"), QStringLiteral("future.db") } << 1
            << QByteArray("has schema version 99, newer than this service knows (8)");
        QTest::newRow("unreadable blocklist")
            << QStringList { QStringLiteral("--blocklist"), QStringLiteral("/nonexistent/list") }
            << 1 << QByteArray("Cannot read the blocklist /nonexistent/list");
        // The bad list written below has an unusable third line, which the message names.
        QTest::newRow("blocklist with a bad line")
            << QStringList { QStringLiteral("--blocklist"), QStringLiteral("bad-list") } << 1
            << QByteArray("line 3: 'evil.example/path' is not a host name");
        // Option errors end with exit code 2, database and file errors with 1.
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
        {
            QFile list(folder.filePath(QStringLiteral("bad-list")));
            QVERIFY(list.open(QIODevice::WriteOnly));
            list.write("ok.example\n# fine\nevil.example/path\n");
        }
        // A database from a later version of the service.
        QProcess sqlite;
        // sqlite3 creates future.db and sets user_version to 99.
        sqlite.start(QStringLiteral("sqlite3"),
            { folder.filePath(QStringLiteral("future.db")),
                QStringLiteral("PRAGMA user_version=99;") });
        QVERIFY(sqlite.waitForFinished());
        // Relative database and list names become paths in the folder; absolute ones such as
        // /nonexistent stay.
        for (QString &argument : arguments)
            if ((argument.endsWith(QStringLiteral(".db")) || argument == QStringLiteral("bad-list"))
                && !argument.startsWith(u'/'))
                argument = folder.filePath(argument);

        ServiceProcess service;
        // start returns false when the process ends instead of serving.
        QVERIFY(!service.start(arguments));
        QCOMPARE(service.exitCode(), exitCode);
        const QByteArray log = service.lastLog();
        QVERIFY2(log.contains(message), log);
        // One line, starting with the program name, and nothing else in the log.
        QVERIFY2(log.startsWith("snipwise-service: ") && log.count('\n') == 1, log);
    }

    void refusesTakenPort()
    {
        ServiceProcess second;
        // The second service gets its own database, so its only failure is the port the shared
        // service already holds.
        QVERIFY(
            !second.start({ QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port()),
                QStringLiteral("--db"), m_folder.filePath(QStringLiteral("other.db")) }));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(second.log().contains("Cannot listen on 127.0.0.1:"), second.log());
    }

    // The shared service must end cleanly with exit code 0.
    void cleanupTestCase() { QCOMPARE(m_service.stop(), 0); }
};

// A non-GUI application is enough for these cases, image reading included.
QTEST_GUILESS_MAIN(TestServiceProcess)
#include "tst_serviceprocess.moc"
