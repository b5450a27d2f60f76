// snipwise-service on PostgreSQL when the database stalls or restarts: a table
// lock held by another session, and the whole cluster restarted while the
// service keeps its pooled connections.
#include "ApiClient.h"
#include "PostgresCluster.h"
#include "ServiceClient.h"
#include "shorten/ShortenRequest.h"

#include <QElapsedTimer>
#include <QtTest>

#include <libpq-fe.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

QByteArray shortenTarget(const QByteArray &longUrl)
{
    return "/?url="
        + QByteArray::fromStdString(
            snipwise::shorten::PercentEncodeQueryValue(longUrl.toStdString()));
}

// The links table locked against every other session, readers too, until the
// object goes (or release()).
class HeldTableLock final
{
public:
    explicit HeldTableLock(const QString &url)
        : m_connection(PQconnectdb(url.toUtf8().constData()))
    {
        if (PQstatus(m_connection) != CONNECTION_OK) return;
        PGresult *result = PQexec(m_connection, "BEGIN; LOCK TABLE links IN ACCESS EXCLUSIVE MODE");
        m_held = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
    }
    ~HeldTableLock()
    {
        release();
        PQfinish(m_connection);
    }
    HeldTableLock(const HeldTableLock &) = delete;
    HeldTableLock &operator=(const HeldTableLock &) = delete;

    bool held() const { return m_held; }
    void release()
    {
        if (m_held) PQclear(PQexec(m_connection, "ROLLBACK"));
        m_held = false;
    }

private:
    PGconn *m_connection;
    bool m_held = false;
};

// Every server process of the database at `url` but the one asking, stopped
// (SIGSTOP) until the object goes.
class FrozenBackends final
{
public:
    explicit FrozenBackends(const QString &url)
    {
        PGconn *connection = PQconnectdb(url.toUtf8().constData());
        PGresult *rows = PQexec(connection,
            "SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
            " AND pid <> pg_backend_pid()");
        if (PQresultStatus(rows) == PGRES_TUPLES_OK)
            for (int row = 0; row < PQntuples(rows); ++row)
                m_pids.push_back(pid_t(std::atoi(PQgetvalue(rows, row, 0))));
        PQclear(rows);
        PQfinish(connection);
        for (const pid_t pid : m_pids)
            ::kill(pid, SIGSTOP);
    }
    ~FrozenBackends() { thaw(); }
    FrozenBackends(const FrozenBackends &) = delete;
    FrozenBackends &operator=(const FrozenBackends &) = delete;

    size_t count() const { return m_pids.size(); }
    void thaw()
    {
        for (const pid_t pid : m_pids)
            ::kill(pid, SIGCONT);
        m_pids.clear();
    }

private:
    std::vector<pid_t> m_pids;
};

} // namespace

class TestPostgresStalls : public QObject
{
    Q_OBJECT

    // A service on `url` that gives up on the database after 1 s, with a
    // link of `longUrl` made and in memory: its code goes to `code`.
    static void startWithCachedLink(
        ServiceProcess &service, const QString &url, const QByteArray &longUrl, QByteArray &code)
    {
        QVERIFY2(service.start({ QStringLiteral("--db"), url, QStringLiteral("--create-limit"),
                     QStringLiteral("0"), QStringLiteral("--db-timeout"), QStringLiteral("1000") }),
            service.lastLog());
        code = CodeIn(Request(service.port(), "GET", shortenTarget(longUrl)).body);
        QVERIFY(!code.isEmpty());
        QCOMPARE(Request(service.port(), "GET", "/" + code).status, 301); // now in memory
    }

    // During a stall: the cached redirect, the banner and the metrics are
    // answered at once; held up by the database, they would not be answered
    // before the stall ends.
    static void othersAnswerAtOnce(quint16 port, const QByteArray &code)
    {
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < 3; ++round) {
            QCOMPARE(Request(port, "GET", "/" + code).status, 301);
            QCOMPARE(Request(port, "GET", "/banner.gif").status, 200);
            QCOMPARE(Request(port, "GET", "/metrics").status, 200);
        }
        QVERIFY2(clock.elapsed() < 8000, QByteArray::number(clock.elapsed()));
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (PostgresUrl().isEmpty())
            QFAIL("No PostgreSQL cluster runs: run through ctest, which starts one");
    }

    // While the lock is held, cached redirects, the banner and the metrics
    // are answered at once, health says 503, and a shortening gets 503 with
    // Retry-After when its statement times out. Released, all is well again.
    void lockedTableLeavesOtherAnswers()
    {
        const QString url = NewDatabase(QStringLiteral("locked"));
        QVERIFY(!url.isEmpty());
        ServiceProcess service;
        QByteArray code;
        startWithCachedLink(service, url, "https://example.org/c", code);
        if (QTest::currentTestFailed()) return;
        const quint16 port = service.port();

        HeldTableLock lock(url);
        QVERIFY(lock.held());
        QElapsedTimer clock;
        clock.start();
        const HttpReply busy = Request(port, "GET", shortenTarget("https://example.org/during"));
        QCOMPARE(busy.status, 503);
        QVERIFY(clock.elapsed() >= 900);
        QCOMPARE(busy.header("Retry-After"), QByteArray("5"));
        QVERIFY2(busy.body.contains("busy"), busy.body);
        QTRY_VERIFY(service.log().contains("statement timeout"));

        othersAnswerAtOnce(port, code);
        if (QTest::currentTestFailed()) return;
        // The probe waits its second and says the database did not answer.
        QCOMPARE(Request(port, "GET", "/healthz").status, 503);
        QCOMPARE(Request(port, "GET", "/healthz").status, 503);

        lock.release();
        QVERIFY(!CodeIn(Request(port, "GET", shortenTarget("https://example.org/during")).body)
                     .isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(Request(port, "GET", "/healthz").status, 200, 15000);
        QCOMPARE(service.stop(), 0);
    }

    // The service's server processes frozen: their statement_timeout never
    // runs, so the service's own wait ends the call, when the request's
    // answer is due; everything that needs no database is answered
    // meanwhile. Thawed, shortening works again.
    void frozenServerLeavesOtherAnswers()
    {
        const QString url = NewDatabase(QStringLiteral("frozen"));
        QVERIFY(!url.isEmpty());
        ServiceProcess service;
        QByteArray code;
        startWithCachedLink(service, url, "https://example.org/frozen", code);
        if (QTest::currentTestFailed()) return;
        const quint16 port = service.port();

        FrozenBackends frozen(url);
        QVERIFY(frozen.count() >= 1);
        QElapsedTimer clock;
        clock.start();
        const HttpReply busy = Request(port, "GET", shortenTarget("https://example.org/thawed"));
        QCOMPARE(busy.status, 503);
        // Due a second after it came, not a second and the wait's grace.
        QVERIFY2(
            clock.elapsed() >= 900 && clock.elapsed() < 1700, QByteArray::number(clock.elapsed()));
        QCOMPARE(busy.header("Retry-After"), QByteArray("5"));
        othersAnswerAtOnce(port, code);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(Request(port, "GET", "/healthz").status, 503);

        frozen.thaw();
        QTRY_VERIFY_WITH_TIMEOUT(
            !CodeIn(Request(port, "GET", shortenTarget("https://example.org/thawed")).body)
                 .isEmpty(),
            15000);
        QCOMPARE(service.stop(), 0);
    }

    // A request queued behind another that holds the only database thread
    // on the locked table gets what is left of its time limit, not a whole
    // one more.
    void queuedRequestAnswersByItsDeadline()
    {
        constexpr int Timeout = 1500;
        const QString url = NewDatabase(QStringLiteral("deadline"));
        QVERIFY(!url.isEmpty());
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), url, QStringLiteral("--create-limit"),
                     QStringLiteral("0"), QStringLiteral("--db-threads"), QStringLiteral("1"),
                     QStringLiteral("--db-timeout"), QString::number(Timeout) }),
            service.lastLog());
        const quint16 port = service.port();
        HeldTableLock lock(url);
        QVERIFY(lock.held());
        std::thread first(
            [&] { Request(port, "GET", shortenTarget("https://example.org/holder")); });
        const auto waiting = [&] {
            const QByteArray body = Request(port, "GET", "/metrics").body;
            return body.contains("\nsnipwise_database_waiting 1\n");
        };
        QTRY_VERIFY(waiting());
        // Arriving a third of the way into it, it waits in the queue for the
        // rest of the first one's time.
        QTest::qWait(Timeout / 3);
        QElapsedTimer clock;
        clock.start();
        const HttpReply second = Request(port, "GET", shortenTarget("https://example.org/second"));
        const qint64 elapsed = clock.elapsed();
        first.join();
        QCOMPARE(second.status, 503);
        QCOMPARE(second.header("Retry-After"), QByteArray("5"));
        QVERIFY2(elapsed < Timeout + 500, QByteArray::number(elapsed));
        lock.release();
        QCOMPARE(service.stop(), 0);
    }

    // The APIs' statements end at the same deadline on a frozen server.
    void frozenServerBoundsTheApis()
    {
        const QString url = NewDatabase(QStringLiteral("frozenapi"));
        QVERIFY(!url.isEmpty());
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), url, QStringLiteral("--db-timeout"),
                     QStringLiteral("1000") }),
            service.lastLog());
        const QByteArray key = AddKey(url, QStringLiteral("frozen"));
        QVERIFY(!key.isEmpty());
        const QByteArray target = "/rest/v3/short-urls";
        QCOMPARE(Send(service.port(), "GET", target, { { "X-Api-Key", key } }).status, 200);

        FrozenBackends frozen(url);
        QVERIFY(frozen.count() >= 1);
        const HttpReply busy = Send(service.port(), "GET", target, { { "X-Api-Key", key } });
        QCOMPARE(busy.status, 503);
        QCOMPARE(busy.header("Retry-After"), QByteArray("5"));
        frozen.thaw();
        QTRY_COMPARE_WITH_TIMEOUT(
            Send(service.port(), "GET", target, { { "X-Api-Key", key } }).status, 200, 15000);
        QCOMPARE(service.stop(), 0);
    }

    // The cluster restarted while the service is idle: every pooled
    // connection is dead, and still no request fails once the server is back.
    void restartedServerLosesNoRequest()
    {
        const QString url = NewDatabase(QStringLiteral("restart"));
        QVERIFY(!url.isEmpty());
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), url, QStringLiteral("--create-limit"),
                     QStringLiteral("0") }),
            service.lastLog());
        const quint16 port = service.port();
        // Shortenings at once fill the pool with several connections.
        std::atomic<int> made { 0 };
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; ++i)
            clients.emplace_back([&, i] {
                const QByteArray longUrl = "https://example.org/before/" + QByteArray::number(i);
                if (Request(port, "GET", shortenTarget(longUrl)).status == 200) ++made;
            });
        for (std::thread &client : clients)
            client.join();
        QCOMPARE(made.load(), 8);

        QProcess restart;
        restart.start(QStringLiteral(SNIPWISE_TEST_PG_SCRIPT),
            { QStringLiteral("restart"), QStringLiteral(SNIPWISE_TEST_PG_DIR) });
        QVERIFY(restart.waitForFinished(60000));
        QVERIFY2(restart.exitCode() == 0, restart.readAllStandardError());

        for (int i = 0; i < 12; ++i) {
            const QByteArray longUrl = "https://example.org/after/" + QByteArray::number(i);
            const HttpReply reply = Request(port, "GET", shortenTarget(longUrl));
            QVERIFY2(reply.status == 200, QByteArray::number(i) + ": " + reply.body);
            QCOMPARE(Request(port, "GET", "/" + CodeIn(reply.body)).status, 301);
        }
        QCOMPARE(service.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPostgresStalls)
#include "tst_postgresstalls.moc"
