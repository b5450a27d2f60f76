// The service's plain functions and its SQLite engine, without a socket.
#include "core/ServiceHost.h"
#include "service/AccessLog.h"
#include "service/CachedLinkStore.h"
#include "service/LinkStore.h"
#include "service/LongUrl.h"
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
        QTest::newRow("IPv6") << QByteArray("localhost:8808") << QByteArray("http://[::1]:8808/abc")
                              << false;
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
