// Two snipwise-service instances on one PostgreSQL database, as behind a load
// balancer: links made on one redirect from the other, and clients that
// shorten the same long URLs on both at once all get one code per URL.
#include "PostgresCluster.h"
#include "ServiceClient.h"
#include "core/PercentEncoding.h"
#include "shorten/ShortenRequest.h"

#include <QtTest>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using snipwise::shorten::PercentEncodeQueryValue;

namespace {

QStringList databaseArguments()
{
    // Without a creation limit: the clients below make thousands of links.
    return { QStringLiteral("--db"), PostgresUrl(), QStringLiteral("--create-limit"),
        QStringLiteral("0") };
}

QByteArray shortenTarget(const std::string &longUrl)
{
    return "/?url=" + QByteArray::fromStdString(PercentEncodeQueryValue(longUrl));
}

} // namespace

// Each slot starts its own ServiceProcess pair or single service against the ctest-started
// cluster, so the tests share no service but do share the database.
class TestPostgresInstances : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failure in initTestCase skips every later test slot, so nothing runs against an empty
        // database URL.
        if (PostgresUrl().isEmpty())
            QFAIL("No PostgreSQL cluster runs: run through ctest, which starts one");
    }

    void linkMadeOnOneRedirectsFromTheOther()
    {
        // Both instances get the same --db URL, so the only thing they share is the database.
        ServiceProcess first, second;
        QVERIFY2(first.start(databaseArguments()), first.lastLog().constData());
        QVERIFY2(second.start(databaseArguments()), second.lastLog().constData());
        // The spaces, '+', '%20', fragment and non-ASCII bytes exercise encoding both ways, and
        // the millisecond suffix keeps the URL unused by earlier runs on the same database.
        const std::string longUrl = "https://example.org/a b?x=1&y=2+3%20#part-\xC3\xBC-"
            + std::to_string(QDateTime::currentMSecsSinceEpoch());
        const HttpReply made = Request(first.port(), "GET", shortenTarget(longUrl));
        QCOMPARE(made.status, 200);
        const std::string code = CodeIn(made.body).toStdString();
        QCOMPARE(code.size(), std::size_t(7));
        const HttpReply followed
            = Request(second.port(), "GET", "/" + QByteArray::fromStdString(code));
        QCOMPARE(followed.status, 301);
        // The Location header is expected in the form EscapeOutsideUri gives, not as the raw
        // string that was shortened.
        QCOMPARE(followed.header("Location").toStdString(), snipwise::EscapeOutsideUri(longUrl));
        // Asked again on the other instance, the same URL keeps its code.
        QCOMPARE(
            CodeIn(Request(second.port(), "GET", shortenTarget(longUrl)).body).toStdString(), code);
        QCOMPARE(first.stop(), 0);
        QCOMPARE(second.stop(), 0);
    }

    // 16 clients x 500 requests spread over both instances; half of each
    // client's URLs are shared with every other client.
    void concurrentClientsGetOneCodePerUrl()
    {
        ServiceProcess first, second;
        QVERIFY2(first.start(databaseArguments()), first.lastLog().constData());
        QVERIFY2(second.start(databaseArguments()), second.lastLog().constData());
        // The run stamp makes every URL in this test new to the database, so the counts below hold
        // even when the cluster keeps links from earlier runs.
        const std::string run = std::to_string(QDateTime::currentMSecsSinceEpoch());
        constexpr int clients = 16;
        constexpr int perClient = 500;
        std::mutex mutex;
        std::map<std::string, std::set<std::string>> codesByUrl;
        std::atomic<int> failures { 0 };
        std::vector<std::thread> workers;
        for (int client = 0; client < clients; ++client) {
            workers.emplace_back([&, client] {
                for (int i = 0; i < perClient; ++i) {
                    const std::string url = i % 2
                        ? "https://shared.example/" + run + "/" + std::to_string(i / 2)
                        : "https://own.example/" + run + "/" + std::to_string(client) + "/"
                            + std::to_string(i);
                    // The instance depends on the parity of client plus request. For shared URL
                    // number i, clients of opposite parity hit different instances: for i=1,
                    // client 0 gives 1 and goes to first, while client 1 gives 2 and goes to
                    // second.
                    const quint16 port = (client + i) % 2 ? first.port() : second.port();
                    const HttpReply reply = Request(port, "GET", shortenTarget(url));
                    const std::string code = CodeIn(reply.body).toStdString();
                    if (reply.status != 200 || code.size() != 7) {
                        // Post-increment lets only the first five failures print, but failures
                        // still counts every one for the check after the join.
                        if (failures++ < 5)
                            qWarning("client %d: status %d, %s", client, reply.status,
                                reply.body.left(200).constData());
                        continue;
                    }
                    // The lock covers only the shared map; the HTTP request above runs unlocked,
                    // so the clients really race.
                    std::lock_guard lock(mutex);
                    // A set per URL keeps distinct codes only; any size above one means the
                    // instances handed out different codes.
                    codesByUrl[url].insert(code);
                }
            });
        }
        for (std::thread &worker : workers)
            worker.join();
        QCOMPARE(failures.load(), 0);
        // Own URLs: 16 clients x 250 even i = 4000. Shared URLs: odd i from 1 to 499 give i/2 =
        // 0..249, which is 250. Together 4250.
        QCOMPARE(codesByUrl.size(), std::size_t(clients * perClient / 2 + perClient / 2));
        std::set<std::string> codes;
        for (const auto &[url, urlCodes] : codesByUrl) {
            QVERIFY2(urlCodes.size() == 1, url.c_str());
            // insert reports false when the code is already taken, meaning two URLs map to one
            // code.
            QVERIFY2(codes.insert(*urlCodes.begin()).second, "one code for two URLs");
        }
        // Links redirect from either instance.
        int checked = 0;
        for (const auto &[url, urlCodes] : codesByUrl) {
            // Only every 97th URL in map order is checked: indexes 0, 97, 194 and so on, about 44
            // of the 4250, which keeps the test short.
            if (checked++ % 97) continue;
            const QByteArray target = "/" + QByteArray::fromStdString(*urlCodes.begin());
            QCOMPARE(Request(first.port(), "GET", target).header("Location").toStdString(), url);
            QCOMPARE(Request(second.port(), "GET", target).header("Location").toStdString(), url);
        }
        QCOMPARE(first.stop(), 0);
        QCOMPARE(second.stop(), 0);
    }

    // The operator takes a link down on a two-instance deployment: both
    // answer 410 within 2 s, though both had it in memory.
    void disabledLinkIsGoneFromBoth()
    {
        ServiceProcess first, second;
        QVERIFY2(first.start(databaseArguments()), first.lastLog().constData());
        QVERIFY2(second.start(databaseArguments()), second.lastLog().constData());
        const std::string longUrl
            = "https://phish.example/" + std::to_string(QDateTime::currentMSecsSinceEpoch());
        const QByteArray code = CodeIn(Request(first.port(), "GET", shortenTarget(longUrl)).body);
        QCOMPARE(code.size(), 7);
        // Two rounds over both instances put the link in each one's memory before it is disabled.
        for (const quint16 port : { first.port(), second.port(), first.port(), second.port() })
            QCOMPARE(Request(port, "GET", "/" + code).status, 301);

        // These arguments are for the separate links tool, which works on the database directly
        // rather than through either service.
        const QStringList db { QStringLiteral("--db"), PostgresUrl() };
        CommandRun run
            = RunLinks(QStringList { QStringLiteral("disable"), QString::fromLatin1(code),
                           QStringLiteral("--reason"), QStringLiteral("phishing") }
                + db);
        QVERIFY2(run.exitCode == 0, run.error.constData());
        // The first check allows 2 s for the change to reach a service. By the time it passes, the
        // second instance is expected to answer 410 within 100 ms more.
        QTRY_COMPARE_WITH_TIMEOUT(Request(first.port(), "GET", "/" + code).status, 410, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(Request(second.port(), "GET", "/" + code).status, 410, 100);
        // Shortening the disabled URL again is refused with 400 rather than reviving the link.
        QCOMPARE(Request(second.port(), "GET", shortenTarget(longUrl)).status, 400);
        run = RunLinks(QStringList { QStringLiteral("disable"), QString::fromLatin1(code) } + db);
        QCOMPARE(run.exitCode, 0);
        // Disabling twice still exits 0, and its output reports the link as already disabled.
        QVERIFY2(run.out.contains("already disabled"), run.out.constData());
        // enable is given the long URL, while disable was given the code.
        run = RunLinks(
            QStringList { QStringLiteral("enable"), QString::fromStdString(longUrl) } + db);
        QVERIFY2(run.exitCode == 0, run.error.constData());
        QTRY_COMPARE_WITH_TIMEOUT(Request(first.port(), "GET", "/" + code).status, 301, 2000);
        QTRY_COMPARE_WITH_TIMEOUT(Request(second.port(), "GET", "/" + code).status, 301, 100);
        QCOMPARE(first.stop(), 0);
        QCOMPARE(second.stop(), 0);
    }

    // A database restored from the dump of schema version 1 serves every old
    // link; the health probe fails within its second while the links cannot
    // be read, and passes again after.
    void upgradedDatabaseServesAndReportsHealth()
    {
        const QString url = Version1Database();
        QVERIFY(!url.isEmpty());
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), url }), service.lastLog().constData());
        // Each row holds a 7-character code, one separator byte, then the long URL from offset 8.
        // The trailing newline leaves an empty last piece, which the loop skips.
        QFile expected(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v1.sql.txt"));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        for (const QByteArray &row : expected.readAll().split('\n')) {
            if (row.isEmpty()) continue;
            const HttpReply reply = Request(service.port(), "GET", "/" + row.left(7));
            QCOMPARE(reply.status, 301);
            QCOMPARE(reply.header("Location").toStdString(),
                snipwise::EscapeOutsideUri(row.mid(8).toStdString()));
        }
        QCOMPARE(Request(service.port(), "GET", "/healthz").body, QByteArray("ok\n"));

        // Another session holds the links table locked for a while.
        QProcess locker;
        // The psql session holds the lock for 10 s, longer than the probe's 1 s limit, so a probe
        // that waited for the lock would stand out.
        locker.start(QStringLiteral("psql"),
            { url, QStringLiteral("-qc"),
                QStringLiteral("BEGIN; LOCK TABLE links IN ACCESS EXCLUSIVE MODE; "
                               "SELECT pg_sleep(10); COMMIT;") });
        QVERIFY(locker.waitForStarted());
        const QStringList held { QStringLiteral("-c"),
            QStringLiteral("SELECT count(*) FROM pg_locks WHERE relation = 'links'::regclass "
                           "AND mode = 'AccessExclusiveLock' AND granted") };
        // Polls pg_locks until the lock is granted. Without this wait, the probe could run before
        // the lock exists and pass. A failed psql run yields an empty string, so polling simply
        // goes on.
        QTRY_COMPARE_WITH_TIMEOUT(
            RunPsql(url, held).value_or("").trimmed(), QByteArray("1"), 10000);
        QElapsedTimer clock;
        clock.start();
        const HttpReply failing = Request(service.port(), "GET", "/healthz");
        QCOMPARE(failing.status, 503);
        // Bounded by its second, not by the 10 s the lock is held.
        QVERIFY(clock.elapsed() < 6000);
        QVERIFY2(failing.body.contains("did not answer within 1000 ms"), failing.body.constData());
        // The error body must be exactly one line.
        QCOMPARE(failing.body.count('\n'), 1);
        QVERIFY(locker.waitForFinished(20000));
        // Recovery is checked after psql exits, once the lock is gone.
        QTRY_COMPARE_WITH_TIMEOUT(Request(service.port(), "GET", "/healthz").status, 200, 15000);
        QCOMPARE(service.stop(), 0);
        // The log shows the failing probe but none of the successful ones made before and after
        // the lock.
        QVERIFY(service.lastLog().contains(" GET /healthz 503 "));
        QVERIFY(!service.lastLog().contains(" GET /healthz 200 "));
    }

    void unreachableDatabaseIsAOneLineError()
    {
        ServiceProcess service;
        // Nothing listens on port 1, and connect_timeout bounds the wait, so start must return
        // false.
        QVERIFY(!service.start({ QStringLiteral("--db"),
            QStringLiteral("postgresql://snipwise@127.0.0.1:1/snipwise?connect_timeout=5") }));
        QCOMPARE(service.exitCode(), 1);
        const QByteArray said = service.lastLog().trimmed();
        // The whole log after trimming must be a single non-empty line.
        QVERIFY2(!said.isEmpty() && !said.contains('\n'), said.constData());
        QVERIFY2(said.contains("PostgreSQL"), said.constData());
    }
};

// Runs the slots under a QCoreApplication with no GUI.
QTEST_GUILESS_MAIN(TestPostgresInstances)
#include "tst_postgresinstances.moc"
