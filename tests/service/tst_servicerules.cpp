// The service's plain functions and its SQLite engine, without a socket.
#include "core/ServiceHost.h"
#include "service/AccessLog.h"
#include "service/CachedLinkStore.h"
#include "service/HostName.h"
#include "service/LinkStore.h"
#include "service/LongUrl.h"
#include "service/RequestFraming.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/ShortCode.h"
#include "service/SqliteLinkStore.h"

#include <QTemporaryDir>
#include <QTest>

#include <set>

using namespace snipwise::service;

namespace {

// Hands out the given codes in turn, then fresh ones.
struct ScriptedCodes
{
    std::vector<std::string> codes;
    size_t used = 0;
    std::string operator()()
    {
        return used < codes.size() ? codes[used++] : (++used, NewShortCode());
    }
};

} // namespace

class TestServiceRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void queryValue_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("malformed");
        QTest::newRow("plain") << QByteArray("url=abc") << true << QByteArray("abc") << false;
        QTest::newRow("escapes") << QByteArray("url=a%26b%23c%2Bd%25e%20f") << true
                                 << QByteArray("a&b#c+d%e f") << false;
        QTest::newRow("form plus") << QByteArray("url=a+b") << true << QByteArray("a b") << false;
        QTest::newRow("among others")
            << QByteArray("x=1&url=two&url=three") << true << QByteArray("two") << false;
        QTest::newRow("escaped name") << QByteArray("%75rl=v") << true << QByteArray("v") << false;
        QTest::newRow("no value") << QByteArray("url") << true << QByteArray() << false;
        QTest::newRow("missing") << QByteArray("urls=1&u=2") << false << QByteArray() << false;
        QTest::newRow("empty query") << QByteArray() << false << QByteArray() << false;
        QTest::newRow("cut escape") << QByteArray("url=abc%4") << true << QByteArray() << true;
        QTest::newRow("bad escape") << QByteArray("url=%zz") << true << QByteArray() << true;
    }

    void queryValue()
    {
        QFETCH(QByteArray, query);
        QFETCH(bool, found);
        QFETCH(QByteArray, value);
        QFETCH(bool, malformed);
        bool broken = false;
        const auto got = QueryValue(query.toStdString(), "url", &broken);
        QCOMPARE(got.has_value(), found);
        QCOMPARE(broken, malformed);
        if (found && !malformed) QCOMPARE(QByteArray::fromStdString(*got), value);
    }

    // Links back to the service are refused, whatever the public host is.
    void ownLinksAreRefused_data()
    {
        QTest::addColumn<QByteArray>("publicHost");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("refused");
        QTest::newRow("same host, no port")
            << QByteArray("short.example") << QByteArray("http://short.example/abc") << true;
        QTest::newRow("https, any port")
            << QByteArray("short.example") << QByteArray("https://short.example:8443/abc") << true;
        QTest::newRow("www") << QByteArray("short.example")
                             << QByteArray("http://WWW.Short.Example./?url=x") << true;
        QTest::newRow("escaped host")
            << QByteArray("short.example") << QByteArray("http://short%2Eexample/abc") << true;
        QTest::newRow("longer name")
            << QByteArray("short.example") << QByteArray("http://short.example.org/abc") << false;
        QTest::newRow("user info is not the host")
            << QByteArray("short.example") << QByteArray("http://short.example@other.org/")
            << false;
        QTest::newRow("backslash ends the host")
            << QByteArray("short.example") << QByteArray("http://short.example\\@other.org/")
            << true;
        QTest::newRow("default port")
            << QByteArray("localhost:80") << QByteArray("http://localhost/abc") << true;
        QTest::newRow("other port")
            << QByteArray("localhost:8808") << QByteArray("http://localhost:8809/abc") << false;
        QTest::newRow("leading zeros")
            << QByteArray("localhost:8808") << QByteArray("http://localhost:08808/abc") << true;
    }

    void ownLinksAreRefused()
    {
        QFETCH(QByteArray, publicHost);
        QFETCH(QByteArray, url);
        QFETCH(bool, refused);
        const auto refusal = RefusalOf(url.toStdString(), publicHost.toStdString());
        QCOMPARE(refusal.has_value(), refused);
        if (refused)
            QCOMPARE(*refusal, std::string("The URL leads back to this shortening service."));
    }

    // Every spelling of a host comes out as the one form the URL standard
    // writes; an empty canonical form means the host is invalid.
    void canonicalHost_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("canonical");
        auto row = [](const char *name, const char *raw, const char *canonical) {
            QTest::newRow(name) << QByteArray(raw) << QByteArray(canonical);
        };
        row("dotted decimal", "127.0.0.1", "127.0.0.1");
        row("two parts", "127.1", "127.0.0.1");
        row("one number", "2130706433", "127.0.0.1");
        row("hex", "0x7f000001", "127.0.0.1");
        row("octal part", "0177.0.0.1", "127.0.0.1");
        row("hex part, upper-case X", "0X7F.1", "127.0.0.1");
        row("trailing dot", "127.0.0.1.", "127.0.0.1");
        row("escaped digits", "%31%32%37.0.0.1", "127.0.0.1");
        row("fullwidth digits", "１２７.０.０.１", "127.0.0.1");
        row("zero", "0", "0.0.0.0");
        row("private address", "10.0.0.1", "10.0.0.1");
        row("IPv6 loopback", "[::1]", "[::1]");
        row("IPv6 written out", "[0:0:0:0:0:0:0:1]", "[::1]");
        row("IPv6 unspecified", "[::]", "[::]");
        row("embedded IPv4", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]");
        row("first longest zero run", "[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]");
        row("zero run at the end", "[1:0::]", "[1::]");
        row("single zero not compressed", "[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]");
        row("fullwidth letters", "ｓｈｏｒｔ.example", "short.example");
        row("ideographic full stop", "short。example", "short.example");
        row("upper case, trailing dot", "Short.Example.", "short.example");
        row("umlaut", "bücher.example", "xn--bcher-kva.example");
        row("punycode in capitals", "XN--BCHER-KVA.example", "xn--bcher-kva.example");
        row("escaped UTF-8", "b%C3%BCcher.example", "xn--bcher-kva.example");
        row("sharp s kept (nontransitional)", "faß.de", "xn--fa-hia.de");
        row("underscore", "under_score.example", "under_score.example");
        row("number-like label inside", "127.0.0.1.example", "127.0.0.1.example");

        row("part over 255", "256.0.0.1", "");
        row("five parts", "1.2.3.4.5", "");
        row("not octal", "09.0.0.1", "");
        row("over 32 bits", "4294967296", "");
        row("hex over 32 bits", "0x100000000", "");
        row("last label hex", "example.0x", "");
        row("empty part", "1..1", "");
        row("IPv6 unclosed", "[::1", "");
        row("IPv6 nine pieces", "[1:2:3:4:5:6:7:8:9]", "");
        row("IPv6 two runs", "[1::2::3]", "");
        row("IPv6 seven pieces", "[1:2:3:4:5:6:7]", "");
        row("IPv6 leading zero in IPv4", "[::ffff:127.0.0.01]", "");
        row("IPv6 zone", "[fe80::1%25eth0]", "");
        row("IPv6 escaped", "[%3A%3A1]", "");
        row("space", "exa mple.org", "");
        row("escaped percent", "exa%25mple.org", "");
        row("mapped to a slash", "a／b.example", "");
        row("bad punycode", "xn--zz.example", "");
        row("not UTF-8", "b%FFcher.example", "");
        row("empty", "", "");
        row("only a dot", ".", "");
    }

    void canonicalHost()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, canonical);
        const auto got = CanonicalHost(raw.toStdString());
        QCOMPARE(QByteArray::fromStdString(got.value_or("")), canonical);
        QCOMPARE(got.has_value(), !canonical.isEmpty());
    }

    void addressesOfThisMachine_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("unspecified");
        QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1") << true << false;
        QTest::newRow("end of 127/8") << QByteArray("127.255.255.254") << true << false;
        QTest::newRow("::1") << QByteArray("[::1]") << true << false;
        QTest::newRow("mapped 127/8") << QByteArray("[::ffff:7f01:203]") << true << false;
        QTest::newRow("0.0.0.0") << QByteArray("0.0.0.0") << false << true;
        QTest::newRow("::") << QByteArray("[::]") << false << true;
        QTest::newRow("mapped 0.0.0.0") << QByteArray("[::ffff:0:0]") << false << true;
        QTest::newRow("just past 127/8") << QByteArray("128.0.0.0") << false << false;
        QTest::newRow("private") << QByteArray("10.0.0.1") << false << false;
        QTest::newRow("::2") << QByteArray("[::2]") << false << false;
        QTest::newRow("documentation") << QByteArray("[2001:db8::1]") << false << false;
        QTest::newRow("a name") << QByteArray("localhost") << false << false;
    }

    void addressesOfThisMachine()
    {
        QFETCH(QByteArray, host);
        QFETCH(bool, loopback);
        QFETCH(bool, unspecified);
        QCOMPARE(IsLoopbackAddress(host.toStdString()), loopback);
        QCOMPARE(IsUnspecifiedAddress(host.toStdString()), unspecified);
    }

    // The service's own host in any spelling, and this machine's addresses at
    // any port, are refused; other hosts, private ones included, are not.
    void hostSpellingsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("publicHost");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("reason");
        const QByteArray own = "leads back to this shortening service";
        const QByteArray local = "loopback or unspecified address";
        const QByteArray invalid = "neither a valid domain name nor an IP address";
        auto row = [](const char *name, const char *publicHost, const char *url,
                       const QByteArray &reason) {
            QTest::newRow(name) << QByteArray(publicHost) << QByteArray(url) << reason;
        };
        row("127.0.0.1", "short.example", "http://127.0.0.1/abcdefg", local);
        row("127.0.0.1, service port", "localhost:8808", "http://127.0.0.1:8808/abcdefg", local);
        row("::1", "localhost:8808", "http://[::1]:8808/abc", local);
        row("127.1", "short.example", "http://127.1/abcdefg", local);
        row("one number", "short.example", "http://2130706433/abcdefg", local);
        row("hex", "short.example", "https://0x7f000001/abcdefg", local);
        row("octal", "short.example", "http://0177.0.0.1/abcdefg", local);
        row("mapped", "short.example", "http://[::ffff:127.0.0.1]/abcdefg", local);
        row("0.0.0.0", "short.example", "http://0.0.0.0:8808/abcdefg", local);
        row("::", "short.example", "http://[::]/abcdefg", local);
        row("fullwidth", "short.example", "http://ｓｈｏｒｔ.example/abcdefg", own);
        row("ideographic full stop", "short.example", "http://short。example/abcdefg", own);
        row("fullwidth www", "short.example", "http://ｗｗｗ.short.example/?url=x", own);
        row("escaped fullwidth", "short.example", "http://%EF%BD%93hort.example/abcdefg", own);
        row("public host as address", "10.0.0.5:8808", "http://0xa000005:8808/abcdefg", own);
        row("public host in capitals", "Short.Example", "http://short.example/abcdefg", own);
        row("part over 255", "short.example", "http://256.0.0.1/", invalid);
        row("IPv6 unclosed", "short.example", "http://[::1/", invalid);
        row("bad punycode", "short.example", "http://xn--zz.example/", invalid);
        row("space in the host", "short.example", "http://exa mple.org/", invalid);

        row("plain name", "short.example", "http://example.com/", "");
        row("punycode", "short.example", "http://xn--bcher-kva.example/", "");
        row("umlaut", "short.example", "https://bücher.example/straße", "");
        row("private address", "short.example", "http://10.0.0.1/", "");
        row("IPv6", "short.example", "http://[2001:db8::1]:8080/", "");
        row("address-like name", "short.example", "http://127.0.0.1.example/", "");
        row("fullwidth, other port", "localhost:8808", "http://ｌｏｃａｌｈｏｓｔ:8809/", "");
    }

    void hostSpellingsAreRefused()
    {
        QFETCH(QByteArray, publicHost);
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, reason);
        const auto refusal = RefusalOf(url.toStdString(), publicHost.toStdString());
        QCOMPARE(refusal.has_value(), !reason.isEmpty());
        if (refusal)
            QVERIFY2(QByteArray::fromStdString(*refusal).contains(reason), refusal->c_str());
    }

    // Header lines as "Name: value"; an empty problem means the head is fine.
    void framingProblem_data()
    {
        QTest::addColumn<QByteArrayList>("lines");
        QTest::addColumn<int>("version");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("problem");
        auto row = [](const char *name, const QByteArrayList &lines, const QByteArray &problem,
                       int version = 11, const QByteArray &target = "/") {
            QTest::newRow(name) << lines << version << target << problem;
        };
        const QByteArray host = "Host: short.example";
        row("plain", { host }, "");
        row("HTTP/1.0 without Host", {}, "", 10);
        row("HTTP/1.1 without Host", {}, "no Host header");
        row("two Hosts", { host, host }, "more than one Host");
        row("two Hosts on HTTP/1.0", { host, "host: other.example" }, "more than one Host", 10);
        row("empty Host", { "Host: " }, "");
        row("Host with port and IPv6", { "Host: [::1]:8808" }, "");
        row("Host with a space", { "Host: a b" }, "not a host name");
        row("Host with user info", { "Host: me@short.example" }, "not a host name");

        row("chunked", { host, "Transfer-Encoding: chunked" }, "");
        row("chunked in capitals", { host, "transfer-encoding: CHUNKED" }, "");
        row("gzip, then chunked", { host, "Transfer-Encoding: gzip, chunked" }, "");
        row("codings over two lines",
            { host, "Transfer-Encoding: gzip", "Transfer-Encoding: chunked" }, "");
        row("xchunked", { host, "Transfer-Encoding: xchunked" }, "last transfer coding");
        row("gzip", { host, "Transfer-Encoding: gzip" }, "last transfer coding");
        row("identity", { host, "Transfer-Encoding: identity" }, "last transfer coding");
        row("chunked, identity", { host, "Transfer-Encoding: chunked, identity" },
            "last transfer coding");
        row("identity on a second line",
            { host, "Transfer-Encoding: chunked", "Transfer-Encoding: identity" },
            "last transfer coding");
        row("no coding", { host, "Transfer-Encoding: " }, "last transfer coding");
        row("chunked with a parameter", { host, "Transfer-Encoding: chunked;x=1" },
            "last transfer coding");
        row("chunked twice", { host, "Transfer-Encoding: chunked, chunked" }, "more than once");
        row("on HTTP/1.0", { host, "Transfer-Encoding: chunked" }, "HTTP/1.0", 10);
        row("with Content-Length", { host, "Transfer-Encoding: chunked", "Content-Length: 5" },
            "both");
        row("Content-Length first", { host, "Content-Length: 5", "Transfer-Encoding: gzip" },
            "both");

        row("Content-Length", { host, "Content-Length: 5" }, "");
        row("same length twice", { host, "Content-Length: 5", "Content-Length: 05" }, "");
        row("same length listed", { host, "Content-Length: 5, 5" }, "");
        row("two lengths", { host, "Content-Length: 5", "Content-Length: 6" }, "two different");
        row("two lengths listed", { host, "Content-Length: 5, 6" }, "two different");
        row("negative length", { host, "Content-Length: -1" }, "not a number");
        row("hex length", { host, "Content-Length: 0x5" }, "not a number");
        row("empty length", { host, "Content-Length: " }, "not a number");
        row("empty list element", { host, "Content-Length: 5," }, "not a number");

        row("absolute form", { host }, "", 11, "http://short.example/abcdefg");
        row("absolute form without a host", { host }, "no valid host", 11, "http:///abcdefg");
        row("absolute form with user info", { host }, "no valid host", 11,
            "http://me@short.example/abcdefg");
    }

    void framingProblem()
    {
        QFETCH(QByteArrayList, lines);
        QFETCH(int, version);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, problem);
        FieldList fields;
        for (const QByteArray &line : lines) {
            const qsizetype colon = line.indexOf(':');
            fields.emplace_back(std::string_view(line.constData(), size_t(colon)),
                std::string_view(line.constData() + colon + 1, size_t(line.size() - colon - 1))
                    .substr(line.indexOf(": ") == colon ? 1 : 0));
        }
        const auto got = FramingProblem(fields, unsigned(version), target.toStdString());
        QCOMPARE(got.has_value(), !problem.isEmpty());
        if (got) QVERIFY2(QByteArray::fromStdString(*got).contains(problem), got->c_str());
    }

    void originForm_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("absolute");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<QByteArray>("authority");
        QTest::newRow("origin form")
            << QByteArray("/abcdefg") << false << QByteArray() << QByteArray();
        QTest::newRow("asterisk") << QByteArray("*") << false << QByteArray() << QByteArray();
        QTest::newRow("other scheme")
            << QByteArray("ftp://short.example/") << false << QByteArray() << QByteArray();
        QTest::newRow("path and query") << QByteArray("http://short.example/?url=x%2F") << true
                                        << QByteArray("/?url=x%2F") << QByteArray("short.example");
        QTest::newRow("https, capitals, port, no path")
            << QByteArray("HTTPS://Short.Example:8443") << true << QByteArray("/")
            << QByteArray("Short.Example:8443");
        QTest::newRow("query without a path")
            << QByteArray("http://h?url=x") << true << QByteArray("/?url=x") << QByteArray("h");
    }

    void originForm()
    {
        QFETCH(QByteArray, target);
        QFETCH(bool, absolute);
        const auto got = OriginFormOf(target.toStdString());
        QCOMPARE(got.has_value(), absolute);
        if (!got) return;
        QFETCH(QByteArray, origin);
        QFETCH(QByteArray, authority);
        QCOMPARE(QByteArray::fromStdString(got->target), origin);
        QCOMPARE(QByteArray::fromStdString(got->authority), authority);
    }

    void shortCodesAreRandomAlphanumerics()
    {
        std::set<std::string> codes;
        std::set<char> seen;
        for (int i = 0; i < 2000; ++i) {
            const std::string code = NewShortCode();
            QVERIFY(IsShortCode(code));
            codes.insert(code);
            seen.insert(code.begin(), code.end());
        }
        QCOMPARE(codes.size(), size_t(2000));
        QCOMPARE(seen.size(), ShortCodeAlphabet.size());
        QVERIFY(!IsShortCode("abc-def"));
        QVERIFY(!IsShortCode("abcdefgh"));
    }

    // A code taken by another URL is never reused: the next code is tried.
    void takenCodeIsRetried()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        ScriptedCodes first { { "AAAAAAA" } };
        QCOMPARE(store.shorten("http://a.example/", std::ref(first)), std::string("AAAAAAA"));
        ScriptedCodes second { { "AAAAAAA", "AAAAAAA", "BBBBBBB" } };
        QCOMPARE(store.shorten("http://b.example/", std::ref(second)), std::string("BBBBBBB"));
        QCOMPARE(second.used, size_t(3));
        QCOMPARE(store.find("AAAAAAA").value_or(""), std::string("http://a.example/"));
        QCOMPARE(store.find("BBBBBBB").value_or(""), std::string("http://b.example/"));
        QVERIFY(!store.find("CCCCCCC"));
        // A known URL takes no new code.
        ScriptedCodes third;
        QCOMPARE(store.shorten("http://b.example/", std::ref(third)), std::string("BBBBBBB"));
        QCOMPARE(third.used, size_t(0));
    }

    void codesRunningOutIsAnError()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        store.shorten("http://a.example/", [] { return std::string("AAAAAAA"); });
        QVERIFY_THROWS_EXCEPTION(EStorageError,
            store.shorten("http://b.example/", [] { return std::string("AAAAAAA"); }));
        QVERIFY(!store.find("BBBBBBB"));
    }

    // Two instances on one database: a code the cache has not seen, even one
    // asked for before it existed, is looked up in the store.
    void cacheNeverHidesNewLinks()
    {
        QTemporaryDir folder;
        const std::string path = folder.filePath(QStringLiteral("links.db")).toStdString();
        CachedLinkStore cached(std::make_unique<SqliteLinkStore>(path), 32);
        SqliteLinkStore other(path);
        QVERIFY(!cached.find("AAAAAAA"));
        other.shorten("http://a.example/", [] { return std::string("AAAAAAA"); });
        QCOMPARE(cached.find("AAAAAAA").value_or(""), std::string("http://a.example/"));
        // More links than it holds: every one is still found.
        for (int i = 0; i < 100; ++i)
            cached.shorten("http://b.example/" + std::to_string(i), NewShortCode);
        for (int i = 0; i < 100; ++i) {
            const std::string url = "http://b.example/" + std::to_string(i);
            const std::string code = cached.shorten(url, NewShortCode);
            QCOMPARE(cached.find(code).value_or(""), url);
            QCOMPARE(cached.find(code).value_or(""), url);
        }
    }

    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("host");
        const QString defaultHost = QString::fromUtf8(snipwise::ServiceHost.data());
        QTest::newRow("defaults") << QStringList() << QString() << QStringLiteral("127.0.0.1:8808")
                                  << QString() << defaultHost;
        QTest::newRow("all, spaced") << QStringList { QStringLiteral("--listen"),
            QStringLiteral("0.0.0.0:80"), QStringLiteral("--db"), QStringLiteral("/x/l.db"),
            QStringLiteral("--public-host"), QStringLiteral("sho.rt") }
                                     << QString() << QStringLiteral("0.0.0.0:80")
                                     << QStringLiteral("/x/l.db") << QStringLiteral("sho.rt");
        QTest::newRow("with equals") << QStringList { QStringLiteral("--listen=[::1]:9000"),
            QStringLiteral("--db=postgresql://db/links") }
                                     << QString() << QStringLiteral("::1:9000")
                                     << QStringLiteral("postgresql://db/links") << defaultHost;
        QTest::newRow("port too big")
            << QStringList { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:70000") }
            << QStringLiteral("--listen wants ADDR:PORT") << QString() << QString() << QString();
        QTest::newRow("no port") << QStringList { QStringLiteral("--listen"),
            QStringLiteral("127.0.0.1") }
                                 << QStringLiteral("--listen wants ADDR:PORT") << QString()
                                 << QString() << QString();
        QTest::newRow("empty db") << QStringList { QStringLiteral("--db=") }
                                  << QStringLiteral("--db needs a path") << QString() << QString()
                                  << QString();
        QTest::newRow("host with path")
            << QStringList { QStringLiteral("--public-host"), QStringLiteral("sho.rt/x") }
            << QStringLiteral("--public-host wants") << QString() << QString() << QString();
        QTest::newRow("no threads") << QStringList { QStringLiteral("--threads=0") }
                                    << QStringLiteral("--threads wants a number from 1 to 999")
                                    << QString() << QString() << QString();
        QTest::newRow("stray argument")
            << QStringList { QStringLiteral("links.db") }
            << QStringLiteral("Unknown option 'links.db'") << QString() << QString() << QString();
    }

    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        std::vector<std::string> texts;
        for (const QString &argument : arguments)
            texts.push_back(argument.toStdString());
        try {
            const ServiceOptions options = ParseOptions(texts);
            QVERIFY2(error.isEmpty(), "no error");
            QFETCH(QString, listen);
            QFETCH(QString, database);
            QFETCH(QString, host);
            QCOMPARE(QString::fromStdString(options.listenAddress) + u':'
                    + QString::number(options.listenPort),
                listen);
            QCOMPARE(QString::fromStdString(options.database), database);
            QCOMPARE(QString::fromStdString(options.publicHost), host);
        } catch (const EOptionError &thrown) {
            QVERIFY2(!error.isEmpty(), thrown.what());
            QVERIFY2(QString::fromStdString(thrown.message()).contains(error), thrown.what());
        }
    }

    void defaultDatabaseFollowsXdg()
    {
        qputenv("XDG_DATA_HOME", "/data/home");
        QCOMPARE(DefaultDatabasePath(), std::string("/data/home/snipwise/links.db"));
        qputenv("XDG_DATA_HOME", "relative/is/ignored");
        qputenv("HOME", "/home/someone");
        QCOMPARE(
            DefaultDatabasePath(), std::string("/home/someone/.local/share/snipwise/links.db"));
    }

    // A client cannot write a line of its own into the log.
    void accessLogEscapesThePath()
    {
        const std::string line = AccessLogLine(
            { "GET", "/a\r\n2026 GET /forged 200\\", 404, std::chrono::microseconds(1500) },
            std::chrono::system_clock::from_time_t(0));
        QCOMPARE(line,
            std::string(
                "1970-01-01T00:00:00Z GET /a\\x0d\\x0a2026\\x20GET\\x20/forged\\x20200\\x5c "
                "404 1.500ms\n"));
    }
};

QTEST_GUILESS_MAIN(TestServiceRules)
#include "tst_servicerules.moc"
