// snipwise-service when its SQLite database or its clients misbehave: a write
// lock held by another process, a database file removed under it, a low
// descriptor limit, one client opening many connections, and a cache of large
// links.
#include "ApiClient.h"
#include "HeldWriteLock.h"
#include "ServiceClient.h"
#include "shorten/ShortenRequest.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

QByteArray shortenTarget(const QByteArray &longUrl)
{
    return "/?url="
        + QByteArray::fromStdString(
            snipwise::shorten::PercentEncodeQueryValue(longUrl.toStdString()));
}

HttpReply shorten(quint16 port, const QByteArray &longUrl)
{
    return Request(port, "GET", shortenTarget(longUrl), "www." + ServiceHostBytes());
}

// The value of one sample in the metrics, or -1.
double metric(quint16 port, const QByteArray &name)
{
    const QByteArray body = Request(port, "GET", "/metrics").body;
    const QRegularExpression line(QStringLiteral("\\n%1 ([0-9.e+]+)\\n")
                                      .arg(QRegularExpression::escape(QString::fromLatin1(name))));
    const auto match = line.match(QString::fromLatin1(body));
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

// A connection from `source` (any 127.x.y.z: all of them are loopback), one
// request on it, the answer up to the server's close.
HttpReply requestFrom(const char *source, quint16 port, const QByteArray &target)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout { 20, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HttpReply reply;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0
        && ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) == 0) {
        const QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + ServiceHostBytes()
            + "\r\nConnection: close\r\n\r\n";
        QByteArray bytes;
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) > 0) {
            char buffer[8192];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                bytes.append(buffer, n);
        }
        reply = ParseReply(bytes);
    }
    ::close(fd);
    return reply;
}

// Idle connections from 127.0.0.1, open until the object goes.
class IdleConnections final
{
public:
    IdleConnections(quint16 port, int count)
    {
        for (int i = 0; i < count; ++i)
            m_sockets.push_back(std::make_unique<LoopbackSocket>(port));
    }
    bool allConnected() const
    {
        for (const auto &socket : m_sockets)
            if (!socket->isConnected()) return false;
        return true;
    }
    void closeOne() { m_sockets.pop_back(); }

private:
    std::vector<std::unique_ptr<LoopbackSocket>> m_sockets;
};

} // namespace

class TestServiceStalls : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    int m_databases = 0;

    QString newDatabasePath()
    {
        return m_folder.filePath(QStringLiteral("links-%1.db").arg(++m_databases));
    }

    static QStringList arguments(const QString &database, const QStringList &more = {})
    {
        return QStringList { QStringLiteral("--db"), database, QStringLiteral("--create-limit"),
            QStringLiteral("0") }
        + more;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_folder.isValid()); }

    // While another process holds the write lock, shortenings wait on the
    // database threads; cached redirects, the banner, health and metrics are
    // answered meanwhile, on a server with fewer I/O threads than waiting
    // shortenings. Opening the lock lets every shortening through.
    void stalledWritesLeaveOtherAnswers()
    {
        const QString path = newDatabasePath();
        ServiceProcess service;
        QVERIFY2(service.start(arguments(path,
                     { QStringLiteral("--threads"), QStringLiteral("2"),
                         QStringLiteral("--db-timeout"), QStringLiteral("60000") })),
            service.lastLog());
        const quint16 port = service.port();
        const QByteArray code = CodeIn(shorten(port, "https://example.org/cached").body);
        QVERIFY(!code.isEmpty());
        QCOMPARE(Request(port, "GET", "/" + code).status, 301); // now in memory

        HeldWriteLock lock(path);
        QVERIFY(lock.held());
        constexpr int Waiting = 6;
        std::atomic<int> answered { 0 };
        std::atomic<int> created { 0 };
        std::vector<std::thread> shortenings;
        for (int i = 0; i < Waiting; ++i)
            shortenings.emplace_back([&, i] {
                if (shorten(port, "https://example.org/waits/" + QByteArray::number(i)).status
                    == 200)
                    ++created;
                ++answered;
            });
        // Every one waits on a database thread or in its queue.
        // Bounded, not timed: a loaded machine starts the clients slowly.
        QTRY_COMPARE_WITH_TIMEOUT(
            metric(port, "snipwise_database_waiting"), double(Waiting), 30000);
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < 3; ++round) {
            QCOMPARE(Request(port, "GET", "/" + code).status, 301);
            QCOMPARE(Request(port, "GET", "/banner.gif").status, 200);
            QCOMPARE(Request(port, "GET", "/healthz").status, 200); // reads still work
            QCOMPARE(Request(port, "GET", "/metrics").status, 200);
        }
        // Held up by the lock, they would not be answered before it goes.
        QVERIFY2(clock.elapsed() < 8000, QByteArray::number(clock.elapsed()));
        QCOMPARE(answered.load(), 0); // the lock is still held: none got through
        lock.release();
        for (std::thread &thread : shortenings)
            thread.join();
        QCOMPARE(created.load(), Waiting);
        QCOMPARE(service.stop(), 0);
    }

    // With the lock held past the time limit, a shortening gets 503 with
    // Retry-After and a page that says the service is busy, and health says
    // so; once the lock goes, both recover.
    void stalledWriteTimesOutWithRetryAfter()
    {
        const QString path = newDatabasePath();
        ServiceProcess service;
        QVERIFY2(service.start(
                     arguments(path, { QStringLiteral("--db-timeout"), QStringLiteral("500") })),
            service.lastLog());
        const quint16 port = service.port();
        const QByteArray code = CodeIn(shorten(port, "https://example.org/before").body);
        QVERIFY(!code.isEmpty());
        QCOMPARE(Request(port, "GET", "/" + code).status, 301);

        HeldWriteLock lock(path);
        QVERIFY(lock.held());
        QElapsedTimer clock;
        clock.start();
        const HttpReply busy = shorten(port, "https://example.org/during");
        QCOMPARE(busy.status, 503);
        // It waited for the lock, not refused at once: a group's commit gives
        // up 100 ms before its deadline, and SQLite's busy handler up to one
        // sleep (100 ms) before its own timeout.
        QVERIFY2(clock.elapsed() >= 200, QByteArray::number(clock.elapsed()));
        QCOMPARE(busy.header("Retry-After"), QByteArray("5"));
        QVERIFY2(busy.body.contains("busy"), busy.body);
        QVERIFY(CodeIn(busy.body).isEmpty());
        QCOMPARE(Request(port, "GET", "/healthz").status, 503);
        QCOMPARE(Request(port, "GET", "/" + code).status, 301);
        QTRY_VERIFY(service.log().contains("stayed locked"));

        lock.release();
        QVERIFY(!CodeIn(shorten(port, "https://example.org/during").body).isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(Request(port, "GET", "/healthz").status, 200, 15000);
        QCOMPARE(service.stop(), 0);
    }

    // The database's time limit is the request's, from its arrival: a
    // request queued behind another that holds the only database thread on
    // a held write lock gets what is left of its time, not a whole time
    // limit more, whether it is a shortening or a write with a code of the
    // client's choosing.
    void answerIsDueByItsDeadline_data()
    {
        QTest::addColumn<bool>("customCode");
        QTest::newRow("page") << false;
        QTest::newRow("api, custom code") << true;
    }

    void answerIsDueByItsDeadline()
    {
        QFETCH(bool, customCode);
        constexpr int Timeout = 1500;
        const QString path = newDatabasePath();
        ServiceProcess service;
        QVERIFY2(service.start(arguments(path,
                     { QStringLiteral("--db-threads"), QStringLiteral("1"),
                         QStringLiteral("--db-timeout"), QString::number(Timeout) })),
            service.lastLog());
        const quint16 port = service.port();
        const QByteArray key = AddKey(path, QStringLiteral("deadline"));
        QVERIFY(!key.isEmpty());
        const auto withCode = [&](const QByteArray &code) {
            return Send(port, "POST", "/rest/v3/short-urls",
                { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
                "{\"longUrl\":\"https://example.org/" + code + "\",\"customSlug\":\"" + code
                    + "\"}");
        };
        HeldWriteLock lock(path);
        QVERIFY(lock.held());
        // The first holds the database thread for its whole time limit.
        std::thread first([&] { withCode("holder"); });
        // Bounded, not timed: a loaded machine starts the clients slowly.
        QTRY_COMPARE_WITH_TIMEOUT(metric(port, "snipwise_database_waiting"), 1.0, 30000);
        // Arriving a third of the way into it, it waits in the queue for the
        // rest of the first one's time.
        QTest::qWait(Timeout / 3);
        QElapsedTimer clock;
        clock.start();
        const HttpReply second
            = customCode ? withCode("second") : shorten(port, "https://example.org/second");
        const qint64 elapsed = clock.elapsed();
        first.join();
        QCOMPARE(second.status, 503);
        if (!customCode) QCOMPARE(second.header("Retry-After"), QByteArray("5"));
        // A whole time limit more would be nearly twice it.
        QVERIFY2(elapsed < Timeout + 500, QByteArray::number(elapsed));
        lock.release();
        QCOMPARE(service.stop(), 0);
    }

    // Shortenings that wait for their commit hold no database thread: with
    // only one, a redirect that needs the database is answered while they
    // wait behind a held write lock. (A Shlink creation still holds its
    // thread: it sets the link's fields, forwardQuery at least, in a second
    // statement once the link is made.)
    void shorteningsWaitHoldingNoThread_data()
    {
        QTest::addColumn<bool>("api");
        QTest::newRow("page") << false;
    }

    void shorteningsWaitHoldingNoThread()
    {
        QFETCH(bool, api);
        const QString path = newDatabasePath();
        ServiceProcess service;
        QVERIFY2(service.start(arguments(path,
                     { QStringLiteral("--db-threads"), QStringLiteral("1"),
                         QStringLiteral("--db-timeout"), QStringLiteral("60000") })),
            service.lastLog());
        const quint16 port = service.port();
        const QByteArray key = AddKey(path, QStringLiteral("waits"));
        QVERIFY(!key.isEmpty());
        // The key's first use is written down (a write the lock would hold).
        QCOMPARE(Send(port, "GET", "/rest/v3/short-urls", { { "X-Api-Key", key } }).status, 200);
        HeldWriteLock lock(path);
        QVERIFY(lock.held());
        constexpr int Waiting = 3;
        std::atomic<int> created { 0 };
        std::vector<std::thread> shortenings;
        for (int i = 0; i < Waiting; ++i)
            shortenings.emplace_back([&, i] {
                const QByteArray longUrl = "https://example.org/no-thread/" + QByteArray::number(i);
                const HttpReply reply = api
                    ? Send(port, "POST", "/rest/v3/short-urls",
                        { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
                        "{\"longUrl\":\"" + longUrl + "\"}")
                    : shorten(port, longUrl);
                if (reply.status == 200) ++created;
            });
        // A failed check below still lets them end.
        auto ended = qScopeGuard([&] {
            lock.release();
            for (std::thread &thread : shortenings)
                thread.join();
        });
        // Bounded, not timed: a loaded machine starts the clients slowly.
        QTRY_COMPARE_WITH_TIMEOUT(
            metric(port, "snipwise_database_waiting"), double(Waiting), 30000);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(Request(port, "GET", "/zzzzzzz").status, 404); // not in memory: a lookup
        QVERIFY2(clock.elapsed() < 5000, QByteArray::number(clock.elapsed()));
        QCOMPARE(created.load(), 0);
        ended.dismiss();
        lock.release();
        for (std::thread &thread : shortenings)
            thread.join();
        QCOMPARE(created.load(), Waiting);
        QCOMPARE(service.stop(), 0);
    }

    // One database thread and room for one more request: the rest get 503
    // at once, not after the stall.
    void fullDatabaseQueueIsBusyAtOnce()
    {
        const QString path = newDatabasePath();
        ServiceProcess service;
        QVERIFY2(service.start(arguments(path,
                     { QStringLiteral("--db-threads"), QStringLiteral("1"),
                         QStringLiteral("--db-queue"), QStringLiteral("1"),
                         QStringLiteral("--db-timeout"), QStringLiteral("60000") })),
            service.lastLog());
        const quint16 port = service.port();
        HeldWriteLock lock(path);
        QVERIFY(lock.held());
        std::atomic<int> created { 0 };
        std::vector<std::thread> holders;
        // The first waits on the lock, the second in the queue.
        holders.emplace_back([&] {
            if (shorten(port, "https://example.org/first").status == 200) ++created;
        });
        // Bounded, not timed: a loaded machine starts the clients slowly.
        QTRY_COMPARE_WITH_TIMEOUT(metric(port, "snipwise_database_waiting"), 1.0, 30000);
        holders.emplace_back([&] {
            if (shorten(port, "https://example.org/second").status == 200) ++created;
        });
        // Bounded, not timed: a loaded machine starts the clients slowly.
        QTRY_COMPARE_WITH_TIMEOUT(metric(port, "snipwise_database_waiting"), 2.0, 30000);
        const HttpReply refused = shorten(port, "https://example.org/third");
        QCOMPARE(refused.status, 503);
        QCOMPARE(refused.header("Retry-After"), QByteArray("5"));
        QCOMPARE(created.load(), 0);
        lock.release();
        for (std::thread &thread : holders)
            thread.join();
        QCOMPARE(created.load(), 2);
        QCOMPARE(service.stop(), 0);
    }

    // The file removed, or another put in its place, while the service runs:
    // new links are refused with 503 and a log line rather than written where
    // no later start finds them; a start on a missing file says it made one.
    void replacedDatabaseFileIsNoticed_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("removed") << false;
        QTest::newRow("replaced") << true;
    }
    void replacedDatabaseFileIsNoticed()
    {
        QFETCH(bool, replace);
        const QString path = newDatabasePath();
        ServiceProcess service;
        QVERIFY2(service.start(arguments(path)), service.lastLog());
        QVERIFY(service.lastLog().contains("no link database at " + path.toUtf8() + ": created"));
        const quint16 port = service.port();
        const QByteArray kept = CodeIn(shorten(port, "https://example.org/kept").body);
        QVERIFY(!kept.isEmpty());
        // Visited once, so that the visit below is answered from the cache: a
        // lookup in the store may need a connection that cannot open now.
        QCOMPARE(Request(port, "GET", "/" + kept).status, 301);
        const QByteArray key = AddKey(path, QStringLiteral("replaced"));
        QVERIFY(!key.isEmpty());
        QVERIFY(QFile::rename(path, path + QStringLiteral(".moved")));
        if (replace) QVERIFY(QFile::copy(path + QStringLiteral(".moved"), path));
        const HttpReply refused = shorten(port, "https://example.org/lost");
        QCOMPARE(refused.status, 503);
        QVERIFY(CodeIn(refused.body).isEmpty());
        // A code of the client's choosing, through the API, is refused too.
        const HttpReply slug = Send(port, "POST", "/rest/v3/short-urls",
            { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
            "{\"longUrl\":\"https://example.org/lost-slug\",\"customSlug\":\"lost-slug\"}");
        QCOMPARE(slug.status, 503);
        // A cached link is still answered, and its visit's count is kept in
        // memory, not written where the next start would not find it.
        QCOMPARE(Request(port, "GET", "/" + kept).status, 301);
        QTRY_VERIFY(service.log().contains("visit counts not written, kept for the next try: The "
                                           "link database"));
        // Lookups on every database thread at once need connections the
        // service had not opened yet; none of them makes a file at the path.
        std::vector<std::thread> lookups;
        for (int i = 0; i < 16; ++i)
            lookups.emplace_back(
                [port, i] { Request(port, "GET", "/unknown" + QByteArray::number(i)); });
        for (std::thread &lookup : lookups)
            lookup.join();
        QCOMPARE(QFile::exists(path), replace);
        QTRY_VERIFY(service.log().contains("was removed or replaced while the service ran"));
        QCOMPARE(service.stop(), 0);

        QVERIFY2(service.start(arguments(path)), service.lastLog());
        QCOMPARE(service.lastLog().contains("created a new, empty one"), !replace);
        QCOMPARE(service.stop(), 0);
    }

    // Started with a soft limit of 256 descriptors, the service raises it to
    // the hard limit, so 400 idle connections of one client leave room for
    // another's request.
    void lowDescriptorLimitIsRaised()
    {
        rlimit original {};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &original), 0);
        if (original.rlim_max < 2048) QSKIP("the hard limit of open files is below 2048");
        rlimit low = original;
        low.rlim_cur = 256;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        ServiceProcess service;
        const bool started = service.start(arguments(newDatabasePath(),
            { QStringLiteral("--max-connections-per-client"), QStringLiteral("0") }));
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &original), 0);
        QVERIFY2(started, service.lastLog());
        QFile limits(QStringLiteral("/proc/%1/limits").arg(service.processId()));
        QVERIFY(limits.open(QIODevice::ReadOnly));
        const QByteArray text = limits.readAll();
        const QRegularExpression line(QStringLiteral("Max open files +([0-9]+) +([0-9]+)"));
        const auto match = line.match(QString::fromLatin1(text));
        QVERIFY2(match.hasMatch(), text);
        QCOMPARE(match.captured(1), match.captured(2));

        const IdleConnections idle(service.port(), 400);
        QVERIFY(idle.allConnected());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(requestFrom("127.0.0.2", service.port(), "/banner.gif").status, 200);
        // Starved of descriptors it waited about 10 s.
        QVERIFY2(clock.elapsed() < 6000, QByteArray::number(clock.elapsed()));
        QCOMPARE(service.stop(), 0);
    }

    // One address holds its cap of connections: its next one is closed
    // unanswered, another address is served, and a connection closed makes
    // room again.
    void connectionsPerClientAreCapped()
    {
        ServiceProcess service;
        QVERIFY2(service.start(arguments(newDatabasePath(),
                     { QStringLiteral("--max-connections-per-client"), QStringLiteral("20") })),
            service.lastLog());
        const quint16 port = service.port();
        IdleConnections idle(port, 20);
        QVERIFY(idle.allConnected());
        const HttpReply over = Request(port, "GET", "/banner.gif");
        QCOMPARE(over.status, 0);
        QCOMPARE(requestFrom("127.0.0.3", port, "/banner.gif").status, 200);
        idle.closeOne();
        // Asked until answered, and never once more: the connection just
        // answered still counts until the service has closed its end. Well
        // before the others' idle timeout (10 s) would make room.
        QDeadlineTimer deadline(8000);
        int status = 0;
        while (
            (status = Request(port, "GET", "/banner.gif").status) != 200 && !deadline.hasExpired())
            QTest::qWait(20);
        QCOMPARE(status, 200);
        QCOMPARE(service.stop(), 0);
    }

    // Links with 8 KiB URLs through a 1 MiB cache: it stays under its bytes,
    // shows them in the metrics, and keeps the link redirected after every
    // other one (least recently used goes first, not everything at once).
    void cacheIsBoundedInBytes()
    {
        ServiceProcess service;
        QVERIFY2(service.start(arguments(
                     newDatabasePath(), { QStringLiteral("--cache-mib"), QStringLiteral("1") })),
            service.lastLog());
        const quint16 port = service.port();
        const QByteArray hot = CodeIn(shorten(port, "https://example.org/hot").body);
        QVERIFY(!hot.isEmpty());
        QCOMPARE(Request(port, "GET", "/" + hot).status, 301);
        const double missesBefore = metric(port, "snipwise_cache_misses_total");
        constexpr int Links = 200;
        for (int i = 0; i < Links; ++i) {
            const QByteArray longUrl = "https://example.org/" + QByteArray::number(i) + "/"
                + QByteArray(8000, 'a' + char(i % 26));
            const QByteArray code = CodeIn(shorten(port, longUrl).body);
            QVERIFY(!code.isEmpty());
            QCOMPARE(Request(port, "GET", "/" + code).status, 301);
            QCOMPARE(Request(port, "GET", "/" + hot).status, 301);
        }
        // Each new link missed once; the hot one never again.
        QCOMPARE(metric(port, "snipwise_cache_misses_total") - missesBefore, double(Links));
        const double bytes = metric(port, "snipwise_cache_bytes");
        const double entries = metric(port, "snipwise_cache_entries");
        QVERIFY2(bytes > 512 * 1024 && bytes <= 1024 * 1024, QByteArray::number(bytes));
        QVERIFY2(entries > 50 && entries < Links, QByteArray::number(entries));
        QCOMPARE(service.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServiceStalls)
#include "tst_servicestalls.moc"
