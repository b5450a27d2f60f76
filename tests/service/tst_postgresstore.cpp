// The PostgreSQL engine against a real server: the throw-away cluster that
// pg-cluster.sh starts as a CTest fixture.
#include "PostgresCluster.h"
#include "service/ServiceErrors.h"
#include "service/store/CachedLinkStore.h"
#include "service/store/PostgresLinkStore.h"

#include <QtTest>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace snipwise::service;

namespace {

// The long URL of a link found, or nothing.
std::optional<std::string> urlOf(const std::optional<Link> &link)
{
    return link ? std::optional<std::string>(link->longUrl) : std::nullopt;
}

std::string databaseUrl()
{
    return PostgresUrl().toStdString();
}

// Codes as the service makes them, but from a seeded generator so that a
// failing case can be repeated.
class CodeSource
{
public:
    explicit CodeSource(unsigned seed)
        : m_random(seed)
    { }
    std::string operator()()
    {
        static constexpr char alphabet[]
            = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        std::lock_guard lock(m_mutex);
        std::string code(7, '0');
        for (char &c : code)
            c = alphabet[m_random() % 62];
        return code;
    }

private:
    std::mutex m_mutex;
    std::mt19937_64 m_random;
};

std::string unique(const char *stem)
{
    static std::atomic<int> counter { 0 };
    return std::string(stem) + std::to_string(QDateTime::currentMSecsSinceEpoch()) + "-"
        + std::to_string(counter++);
}

} // namespace

class TestPostgresStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (databaseUrl().empty())
            QFAIL("No PostgreSQL cluster runs: run through ctest, which starts one");
    }

    void sameUrlKeepsItsCode()
    {
        PostgresLinkStore store(databaseUrl());
        CodeSource codes(1);
        const std::string url = "https://example.com/" + unique("same");
        const std::string first = store.shorten(url, std::ref(codes)).code;
        QCOMPARE(first.size(), std::size_t(7));
        QCOMPARE(store.shorten(url, std::ref(codes)).code, first);
        QCOMPARE(urlOf(store.find(first)), std::optional<std::string>(url));
        QVERIFY(store.shorten(url + "x", std::ref(codes)).code != first);
    }

    void bytesRoundTripExactly_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::newRow("reserved characters")
            << QByteArray("http://example.com/a b?x=1&y=2+3%20#frag%");
        QTest::newRow("non-ASCII UTF-8")
            << QByteArray("https://b\xC3\xBC\x63her.example/\xE2\x82\xAC");
        QTest::newRow("not UTF-8") << QByteArray("http://example.com/\xFF\xFE\x80");
        QTest::newRow("8 KiB") << (QByteArray("http://example.com/") + QByteArray(8192 - 19, 'a'));
        QTest::newRow("8 KiB of noise")
            << (QByteArray("http://example.com/") + QByteArray(8192 - 19, '\x9C'));
    }
    void bytesRoundTripExactly()
    {
        QFETCH(QByteArray, url);
        PostgresLinkStore store(databaseUrl());
        CodeSource codes(2);
        const std::string stored = url.toStdString() + unique("#");
        const std::string code = store.shorten(stored, std::ref(codes)).code;
        QCOMPARE(urlOf(store.find(code)), std::optional<std::string>(stored));
    }

    void unknownAndMalformedCodesAreNotFound_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::newRow("unknown") << QByteArray("zzzzzzz");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("quote") << QByteArray("a'b");
        QTest::newRow("not UTF-8") << QByteArray("\xFF\xFE");
        QTest::newRow("NUL") << QByteArray("ab\0cd", 5);
    }
    void unknownAndMalformedCodesAreNotFound()
    {
        QFETCH(QByteArray, code);
        PostgresLinkStore store(databaseUrl());
        QCOMPARE(urlOf(store.find(code.toStdString())), std::nullopt);
    }

    void takenCodeIsRetried()
    {
        PostgresLinkStore store(databaseUrl());
        CodeSource codes(3);
        const std::string taken
            = store.shorten("https://example.com/" + unique("taken"), std::ref(codes)).code;
        int calls = 0;
        const std::string fresh = store
                                      .shorten("https://example.com/" + unique("fresh"),
                                          [&] { return ++calls == 1 ? taken : codes(); })
                                      .code;
        QCOMPARE(calls, 2);
        QVERIFY(fresh != taken);
    }

    void endlessCollisionsAreAnError()
    {
        PostgresLinkStore store(databaseUrl());
        CodeSource codes(4);
        const std::string taken
            = store.shorten("https://example.com/" + unique("t"), std::ref(codes)).code;
        QVERIFY_THROWS_EXCEPTION(EStorageError,
            store.shorten("https://example.com/" + unique("u"), [&] { return taken; }).code);
    }

    void linksOutliveTheStore()
    {
        CodeSource codes(5);
        const std::string url = "https://example.com/" + unique("kept");
        std::string code;
        {
            PostgresLinkStore store(databaseUrl());
            code = store.shorten(url, std::ref(codes)).code;
        }
        PostgresLinkStore reopened(databaseUrl());
        QCOMPARE(urlOf(reopened.find(code)), std::optional<std::string>(url));
        QCOMPARE(reopened.shorten(url, std::ref(codes)).code, code);
    }

    // Two stores stand for two service instances on one database: 16 threads
    // shorten at once, half of the URLs shared by every thread.
    void concurrentInstancesAgreeOnCodes()
    {
        PostgresLinkStore first(databaseUrl());
        PostgresLinkStore second(databaseUrl());
        CodeSource codes(6);
        const std::string run = unique("run");
        constexpr int threads = 16;
        constexpr int perThread = 200;
        std::mutex mutex;
        std::map<std::string, std::set<std::string>> codesByUrl;
        std::atomic<bool> failed { false };
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                LinkStore &store = t % 2 ? static_cast<LinkStore &>(first) : second;
                try {
                    for (int i = 0; i < perThread; ++i) {
                        const std::string url = i % 2
                            ? "https://shared.example/" + run + "/" + std::to_string(i)
                            : "https://own.example/" + run + "/" + std::to_string(t) + "/"
                                + std::to_string(i);
                        const std::string code = store.shorten(url, std::ref(codes)).code;
                        std::lock_guard lock(mutex);
                        codesByUrl[url].insert(code);
                    }
                } catch (const std::exception &error) {
                    qWarning("worker %d: %s", t, error.what());
                    failed = true;
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        QVERIFY(!failed);
        QCOMPARE(codesByUrl.size(), std::size_t(threads * perThread / 2 + perThread / 2));
        std::set<std::string> allCodes;
        for (const auto &[url, urlCodes] : codesByUrl) {
            QCOMPARE(urlCodes.size(), std::size_t(1));
            QVERIFY2(allCodes.insert(*urlCodes.begin()).second, "one code for two URLs");
            QCOMPARE(urlOf(first.find(*urlCodes.begin())), std::optional<std::string>(url));
        }
    }

    // A database of schema version 1, restored from a dump of the service
    // before links could be disabled, opened by two stores at once: upgraded
    // once, every link and code kept.
    void upgradeKeepsEveryLink()
    {
        const QString url = Version1Database();
        QVERIFY(!url.isEmpty());
        std::vector<std::unique_ptr<PostgresLinkStore>> stores(2);
        std::atomic<int> failures { 0 };
        std::vector<std::thread> openers;
        for (auto &store : stores)
            openers.emplace_back([&] {
                try {
                    store = std::make_unique<PostgresLinkStore>(url.toStdString());
                } catch (const EStorageError &error) {
                    qWarning("%s", error.what());
                    ++failures;
                }
            });
        for (auto &opener : openers)
            opener.join();
        QCOMPARE(failures.load(), 0);
        QCOMPARE(SchemaVersions(url), QByteArray("1,2,3,4,5,6"));
        QFile expected(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v1.sql.txt"));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        int links = 0;
        CodeSource codes(5);
        for (const QByteArray &line : expected.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            const std::string code = line.left(7).toStdString();
            const std::string longUrl = line.mid(8).toStdString();
            const auto link = stores[0]->find(code);
            QVERIFY2(link, code.c_str());
            QCOMPARE(link->longUrl, longUrl);
            QVERIFY(!link->disabled);
            QVERIFY(link->createdAt > 1700000000);
            QCOMPARE(stores[1]->shorten(longUrl, std::ref(codes)).code, code);
            ++links;
        }
        QCOMPARE(links, 7);
        QCOMPARE(stores[0]->newest(0, 100).size(), std::size_t(7));
    }

    // Disabled on one connection, the link's state reaches another
    // process's cache through the notification within 2 s.
    void disabledLinkReachesEveryCache()
    {
        const QString url = NewDatabase(QStringLiteral("disable"));
        QVERIFY(!url.isEmpty());
        PostgresLinkStore writer(url.toStdString());
        CachedLinkStore cached(std::make_unique<PostgresLinkStore>(url.toStdString()), 64 * 1024);
        CodeSource codes(6);
        const std::string code = writer.shorten("https://phish.example/", std::ref(codes)).code;
        QVERIFY(!cached.find(code)->disabled);
        QVERIFY(!cached.find(code)->disabled);
        using Change = LinkStore::Change;
        QCOMPARE(writer.setDisabled(code, true, "reported"), Change::Done);
        QCOMPARE(writer.setDisabled(code, true, "again"), Change::AlreadySo);
        QCOMPARE(writer.setDisabled("zzzzzzz", true, ""), Change::Unknown);
        QTRY_VERIFY_WITH_TIMEOUT(cached.find(code)->disabled, 2000);
        QCOMPARE(cached.find(code)->disabledReason, std::string("reported"));
        const Shortened again = writer.shorten("https://phish.example/", std::ref(codes));
        QVERIFY(again.disabled && !again.created);
        QCOMPARE(again.code, code);
        QCOMPARE(writer.disabledCodes(), std::vector<std::string> { code });
        QCOMPARE(writer.setDisabled(code, false, ""), Change::Done);
        QTRY_VERIFY_WITH_TIMEOUT(!cached.find(code)->disabled, 2000);
        // A watch has read the state once by the time it is made: a cache
        // never meets its first reading later, in a stall of the database.
        std::atomic<int> readings { 0 };
        const auto watch = writer.watchDisabled([&readings] { ++readings; });
        QCOMPARE(readings.load(), 1);
    }

    void unreachableServerIsAClearError()
    {
        try {
            PostgresLinkStore store("postgresql://snipwise@127.0.0.1:1/snipwise?connect_timeout=5");
            QFAIL("no error for a server that is not there");
        } catch (const EStorageError &error) {
            QVERIFY2(error.message().starts_with("cannot connect to PostgreSQL: "), error.what());
            QVERIFY(error.message().find('\n') == std::string::npos);
        }
    }

    void newerSchemaIsRefused()
    {
        // A database of its own, so that the other cases keep theirs.
        const QString name = QStringLiteral("newer%1").arg(QCoreApplication::applicationPid());
        const std::string url = databaseUrl();
        {
            PostgresLinkStore store(url);
        }
        QProcess psql;
        const QString base = QString::fromStdString(url);
        psql.start(QStringLiteral("psql"),
            { base, QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-qc"),
                QStringLiteral("CREATE DATABASE %1").arg(name) });
        QVERIFY(psql.waitForFinished(30000));
        QCOMPARE(psql.exitCode(), 0);
        const QString other = base.left(base.lastIndexOf(QLatin1Char('/')) + 1) + name;
        {
            PostgresLinkStore store(other.toStdString());
        }
        psql.start(QStringLiteral("psql"),
            { other, QStringLiteral("-qc"),
                QStringLiteral("UPDATE snipwise_schema SET version = 99") });
        QVERIFY(psql.waitForFinished(30000));
        QCOMPARE(psql.exitCode(), 0);
        try {
            PostgresLinkStore store(other.toStdString());
            QFAIL("a newer schema was accepted");
        } catch (const EStorageError &error) {
            QVERIFY2(error.message().find("schema version 99") != std::string::npos, error.what());
        }
    }
};

QTEST_GUILESS_MAIN(TestPostgresStore)
#include "tst_postgresstore.moc"
