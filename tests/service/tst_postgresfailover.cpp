// snipwise-service through a PostgreSQL failover: a primary with a
// synchronous standby of its own (pg-cluster.sh), two instances on libpq's
// multi-host URL, the primary killed under load and the standby promoted.
// And a new link whose commit's outcome is unknown, made so by a proxy that
// cuts the connection at the INSERT that commits it.
#include "ApiClient.h"
#include "PostgresCluster.h"
#include "shorten/ShortenRequest.h"

#include <QElapsedTimer>
#include <QHash>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

QByteArray shortenTarget(const QByteArray &longUrl)
{
    return "/?url="
        + QByteArray::fromStdString(
            snipwise::shorten::PercentEncodeQueryValue(longUrl.toStdString()));
}

bool runClusterScript(const QStringList &arguments)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral(SNIPWISE_TEST_PG_SCRIPT), arguments);
    return script.waitForFinished(120000) && script.exitStatus() == QProcess::NormalExit
        && script.exitCode() == 0;
}

QString urlOf(const QString &dir)
{
    QFile file(dir + QStringLiteral("/url"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().trimmed()) : QString();
}

quint16 portOf(const QString &url)
{
    const QString tail = url.section(QLatin1Char(':'), -1);
    return quint16(tail.section(QLatin1Char('/'), 0, 0).toUInt());
}

// Every link in the database: code to long URL.
QHash<QByteArray, QByteArray> linksIn(const QString &url)
{
    QHash<QByteArray, QByteArray> links;
    const auto out = RunPsql(url,
        { QStringLiteral("-F"), QStringLiteral(" "), QStringLiteral("-c"),
            QStringLiteral("SELECT code, convert_from(long_url, 'UTF8') FROM links") });
    if (!out) return links;
    for (const QByteArray &line : out->split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0) links.insert(line.left(space), line.mid(space + 1));
    }
    return links;
}

// A primary and its synchronous standby in folders of their own, both
// stopped and removed when the object goes, whatever the test did to them.
class ClusterPair final
{
public:
    ClusterPair()
        : m_primary(QStringLiteral("/tmp/snipwise-failover-%1-primary")
                        .arg(QCoreApplication::applicationPid()))
        , m_standby(QStringLiteral("/tmp/snipwise-failover-%1-standby")
                        .arg(QCoreApplication::applicationPid()))
    {
        m_started = runClusterScript({ QStringLiteral("start"), m_primary })
            && runClusterScript({ QStringLiteral("standby"), m_standby, m_primary });
    }
    ~ClusterPair()
    {
        runClusterScript({ QStringLiteral("stop"), m_standby });
        runClusterScript({ QStringLiteral("stop"), m_primary });
    }
    ClusterPair(const ClusterPair &) = delete;
    ClusterPair &operator=(const ClusterPair &) = delete;

    bool started() const { return m_started; }
    QString primaryUrl() const { return urlOf(m_primary); }
    QString standbyUrl() const { return urlOf(m_standby); }
    // libpq tries the hosts in turn and keeps the one that takes writes.
    QString bothUrl() const
    {
        return QStringLiteral("postgresql://snipwise@127.0.0.1:%1,127.0.0.1:%2/"
                              "snipwise?target_session_attrs=read-write")
            .arg(portOf(primaryUrl()))
            .arg(portOf(standbyUrl()));
    }
    bool killPrimary() const { return runClusterScript({ QStringLiteral("kill"), m_primary }); }
    bool promoteStandby() const
    {
        return runClusterScript({ QStringLiteral("promote"), m_standby });
    }

private:
    QString m_primary;
    QString m_standby;
    bool m_started = false;
};

// A TCP proxy between the service and PostgreSQL that passes everything on,
// but, once armed, cuts both connections at the next statement that commits
// a new link: the INSERT's Bind (the service's inserts commit on their own
// at their Sync) or a query with COMMIT. Either after passing it on and
// seeing the server's ReadyForQuery (the commit happened, its answer is lost)
// or before (the commit did not happen).
class CuttingProxy final
{
public:
    enum class Cut { AfterCommit, BeforeCommit };

    explicit CuttingProxy(quint16 serverPort)
        : m_serverPort(serverPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, 64) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~CuttingProxy()
    {
        m_stopping = true;
        if (m_acceptor.joinable()) m_acceptor.join();
        std::lock_guard lock(m_mutex);
        for (std::thread &thread : m_connections)
            thread.join();
        ::close(m_listener);
    }
    CuttingProxy(const CuttingProxy &) = delete;
    CuttingProxy &operator=(const CuttingProxy &) = delete;

    quint16 port() const { return m_port; }
    void arm(Cut cut)
    {
        m_cut = cut;
        m_armed = true;
    }
    int cuts() const { return m_cuts; }

private:
    static sockaddr_in loopback(quint16 port)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void acceptLoop()
    {
        pollfd listening { m_listener, POLLIN, 0 };
        while (!m_stopping) {
            if (::poll(&listening, 1, 100) <= 0) continue;
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client < 0) continue;
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, client] { relay(client); });
        }
    }

    static bool sendAll(int fd, const char *data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }

    static quint32 lengthAt(const QByteArray &bytes, qsizetype at)
    {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
        return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3];
    }

    static bool commits(char type, const QByteArray &body)
    {
        if (type == 'B') { // portal name, then the statement's
            const qsizetype portalEnd = body.indexOf('\0');
            return portalEnd >= 0 && body.mid(portalEnd + 1).startsWith("snipwise_insert");
        }
        return (type == 'Q' || type == 'P') && body.toUpper().contains("COMMIT");
    }

    void relay(int client)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(m_serverPort);
        if (::connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(server);
            ::close(client);
            return;
        }
        QByteArray fromClient; // not yet whole messages
        QByteArray fromServer; // after the cut's commit was passed on
        bool started = false; // the startup message went by
        bool cutAtSync = false; // the commit went on; cut once the server is ready
        bool awaitingReady = false;
        pollfd sockets[2] = { { client, POLLIN, 0 }, { server, POLLIN, 0 } };
        char buffer[65536];
        bool open = true;
        while (open && !m_stopping) {
            if (::poll(sockets, 2, 100) <= 0) continue;
            if (sockets[1].revents) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                if (!awaitingReady) {
                    open = sendAll(client, buffer, size_t(n));
                } else {
                    fromServer.append(buffer, n);
                    for (qsizetype at = 0; at + 5 <= fromServer.size();) {
                        if (fromServer[at] == 'Z') {
                            open = false; // committed; its answer never reaches the service
                            ++m_cuts;
                            break;
                        }
                        at += 1 + qsizetype(lengthAt(fromServer, at + 1));
                    }
                }
            }
            if (open && sockets[0].revents) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                fromClient.append(buffer, n);
                QByteArray out;
                while (open) {
                    // Before the startup message, messages have no type byte.
                    const qsizetype head = started ? 1 : 0;
                    if (fromClient.size() < head + 4) break;
                    const qsizetype size = head + qsizetype(lengthAt(fromClient, head));
                    if (fromClient.size() < size) break;
                    const QByteArray message = fromClient.left(size);
                    fromClient.remove(0, size);
                    if (!started) {
                        started = size >= 8 && lengthAt(message, 4) == 196608; // protocol 3.0
                    } else if (commits(message[0], message.mid(5)) && m_armed.exchange(false)) {
                        if (m_cut == Cut::BeforeCommit) {
                            open = false;
                            ++m_cuts;
                            break;
                        }
                        cutAtSync = true;
                    }
                    out += message;
                    if (cutAtSync && message[0] == 'S') awaitingReady = true;
                }
                if (!out.isEmpty() && !sendAll(server, out.constData(), size_t(out.size())))
                    open = false;
            }
        }
        ::close(server);
        ::close(client);
    }

    quint16 m_serverPort;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::atomic<bool> m_armed { false };
    std::atomic<Cut> m_cut { Cut::AfterCommit };
    std::atomic<int> m_cuts { 0 };
    std::mutex m_mutex;
    std::thread m_acceptor;
    std::vector<std::thread> m_connections;
};

// One answer a client of the load got.
struct Answer
{
    qint64 atMs; // when it came, on the test's clock
    int instance;
    int status;
    QByteArray longUrl;
    QByteArray code; // of a shortening's 200
    bool redirect;
};

} // namespace

class TestPostgresFailover : public QObject
{
    Q_OBJECT

    std::unique_ptr<ClusterPair> m_clusters;

private Q_SLOTS:
    void initTestCase()
    {
        m_clusters = std::make_unique<ClusterPair>();
        QVERIFY2(m_clusters->started(), "the primary and its standby did not start");
    }

    void cleanupTestCase() { m_clusters.reset(); }

    void commitOutcomeUnknown_data()
    {
        QTest::addColumn<int>("cut");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("customCode"); // through the Shlink API, with a slug
        const auto after = int(CuttingProxy::Cut::AfterCommit);
        const auto before = int(CuttingProxy::Cut::BeforeCommit);
        QTest::newRow("the commit happened") << after << true << false;
        QTest::newRow("the commit never reached the server") << before << false << false;
        QTest::newRow("custom code, the commit happened") << after << true << true;
        QTest::newRow("custom code, the commit never reached the server")
            << before << false << true;
    }

    // A new link whose commit's answer is lost is answered 200 only when a
    // fresh connection finds it stored, with its code and URL; otherwise 503
    // with Retry-After, and it is not inserted a second time. The next try
    // makes it (or finds it) as usual.
    void commitOutcomeUnknown()
    {
        QFETCH(int, cut);
        QFETCH(bool, stored);
        QFETCH(bool, customCode);
        CuttingProxy proxy(portOf(m_clusters->primaryUrl()));
        QVERIFY(proxy.port() != 0);
        const QString viaProxy = QStringLiteral(
            "postgresql://snipwise@127.0.0.1:%1/snipwise?sslmode=disable&gssencmode=disable")
                                     .arg(proxy.port());
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), viaProxy, QStringLiteral("--create-limit"),
                     QStringLiteral("0") }),
            service.lastLog().constData());
        const QByteArray stamp = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
        const QByteArray longUrl = "https://example.org/unknown-commit/" + QByteArray::number(cut)
            + "/" + QByteArray::number(customCode) + "/" + stamp;
        const QByteArray slug = "cut-" + QByteArray::number(cut) + "-" + stamp;
        QByteArray key;
        if (customCode) {
            key = AddKey(
                m_clusters->primaryUrl(), QStringLiteral("cut") + QString::fromLatin1(stamp));
            QVERIFY(!key.isEmpty());
        }
        // The status, and the code of a 200.
        const auto create = [&]() -> QPair<HttpReply, QByteArray> {
            if (!customCode) {
                const HttpReply reply = Request(service.port(), "GET", shortenTarget(longUrl));
                return { reply, reply.status == 200 ? CodeIn(reply.body) : QByteArray() };
            }
            const HttpReply reply = Send(service.port(), "POST", "/rest/v3/short-urls",
                { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
                "{\"longUrl\":\"" + longUrl + "\",\"customSlug\":\"" + slug + "\"}");
            return { reply,
                reply.status == 200
                    ? JsonOf(reply).value(QStringLiteral("shortCode")).toString().toLatin1()
                    : QByteArray() };
        };

        proxy.arm(CuttingProxy::Cut(cut));
        const auto [reply, code] = create();
        QCOMPARE(proxy.cuts(), 1);
        QHash<QByteArray, QByteArray> links = linksIn(m_clusters->primaryUrl());
        const QByteArray storedCode = links.key(longUrl);
        QCOMPARE(!storedCode.isEmpty(), stored);
        if (stored) {
            QCOMPARE(reply.status, 200);
            QCOMPARE(code, storedCode);
            if (customCode) QCOMPARE(code, slug);
            const HttpReply redirect = Request(service.port(), "GET", "/" + storedCode);
            QCOMPARE(redirect.status, 301);
            QCOMPARE(redirect.header("Location"), longUrl);
        } else {
            QCOMPARE(reply.status, 503);
            QCOMPARE(reply.header("Retry-After"), QByteArray("5"));
            QVERIFY2(service.log().contains("commit"), service.log().constData());
        }

        const auto [again, againCode] = create();
        QCOMPARE(again.status, 200);
        links = linksIn(m_clusters->primaryUrl());
        QCOMPARE(links.value(againCode), longUrl);
        if (stored) QCOMPARE(againCode, storedCode);
        QCOMPARE(service.stop(), 0);
    }

    // Under load on two instances the primary's postmaster is killed and the
    // standby promoted: every link answered 200 is on the new primary and
    // redirects on both instances, shortenings and redirects meanwhile get
    // 503 (never another error, never a 200 for a link that is not stored),
    // and a link disabled after the switch is gone from both. The killed
    // postmaster's backends go on for a moment, and commit as long as its
    // walsender still reaches the standby; after the promotion their commits
    // wait for a standby that is gone, until the service gives up on them.
    void survivesFailover()
    {
        const QString both = m_clusters->bothUrl();
        ServiceProcess services[2];
        for (ServiceProcess &service : services)
            QVERIFY2(
                service.start({ QStringLiteral("--db"), both, QStringLiteral("--create-limit"),
                    QStringLiteral("0"), QStringLiteral("--db-timeout"), QStringLiteral("2000") }),
                service.lastLog().constData());
        const quint16 ports[2] = { services[0].port(), services[1].port() };

        // A link both have in memory before the switch: the watch must still
        // reach them after it.
        const QByteArray watchedUrl = "https://example.org/failover/watched";
        const QByteArray watched = CodeIn(Request(ports[0], "GET", shortenTarget(watchedUrl)).body);
        QCOMPARE(watched.size(), 7);
        for (const quint16 port : ports)
            QCOMPARE(Request(port, "GET", "/" + watched).status, 301);

        QElapsedTimer clock;
        clock.start();
        std::atomic<bool> stopping { false };
        std::mutex answersMutex;
        std::vector<Answer> answers;
        std::vector<std::thread> clients;
        for (int client = 0; client < 4; ++client)
            clients.emplace_back([&, client] {
                std::vector<Answer> mine;
                QList<QPair<QByteArray, QByteArray>> made;
                for (int i = 0; !stopping; ++i) {
                    const int instance = (client + i) % 2;
                    const QByteArray longUrl = "https://example.org/failover/"
                        + QByteArray::number(client) + "/" + QByteArray::number(i);
                    const HttpReply reply = Request(ports[instance], "GET", shortenTarget(longUrl));
                    const QByteArray code = reply.status == 200 ? CodeIn(reply.body) : "";
                    mine.push_back(
                        { clock.elapsed(), instance, reply.status, longUrl, code, false });
                    if (!code.isEmpty()) made.append({ code, longUrl });
                    if (i % 3 == 0 && !made.isEmpty()) {
                        const auto &[oldCode, oldUrl] = made[i % made.size()];
                        const HttpReply redirect
                            = Request(ports[1 - instance], "GET", "/" + oldCode);
                        const bool right
                            = redirect.status != 301 || redirect.header("Location") == oldUrl;
                        mine.push_back({ clock.elapsed(), 1 - instance,
                            right ? redirect.status : -1, oldUrl, oldCode, true });
                    }
                }
                std::lock_guard lock(answersMutex);
                answers.insert(answers.end(), mine.begin(), mine.end());
            });
        struct Joiner
        {
            std::atomic<bool> &stopping;
            std::vector<std::thread> &threads;
            ~Joiner()
            {
                stopping = true;
                for (std::thread &thread : threads)
                    thread.join();
            }
        } joiner { stopping, clients };

        QTest::qWait(1500);
        const qint64 killedAt = clock.elapsed();
        QVERIFY(m_clusters->killPrimary());
        const qint64 promotedAt = clock.elapsed();
        QVERIFY(m_clusters->promoteStandby());
        const qint64 promotedBy = clock.elapsed();
        // Both instances shorten again on the new primary, then a little more load.
        int probes = 0; // each a new URL, so that only the database can answer it
        const auto answeredSince = [&](quint16 port) {
            const QByteArray probe
                = "https://example.org/failover/probe/" + QByteArray::number(++probes);
            return Request(port, "GET", shortenTarget(probe)).status == 200;
        };
        QTRY_VERIFY_WITH_TIMEOUT(answeredSince(ports[0]) && answeredSince(ports[1]), 20000);
        QTest::qWait(500);
        stopping = true;
        for (std::thread &thread : clients)
            thread.join();
        clients.clear();

        // Seconds from the promotion to the first 200 of each instance, and
        // the 503s from the kill until then.
        qint64 first200[2] = { -1, -1 };
        int unavailable = 0;
        for (const Answer &answer : answers)
            if (!answer.redirect && answer.status == 200 && answer.atMs >= promotedAt
                && (first200[answer.instance] < 0 || answer.atMs < first200[answer.instance]))
                first200[answer.instance] = answer.atMs;
        QVERIFY2(
            first200[0] >= 0 && first200[1] >= 0, "no shortening was answered after the switch");
        const qint64 bothBack = std::max(first200[0], first200[1]);
        for (const Answer &answer : answers)
            if (answer.status == 503 && answer.atMs >= killedAt && answer.atMs <= bothBack)
                ++unavailable;
        const double seconds = double(bothBack - promotedAt) / 1000.0;
        qInfo("failover: %zu answers; both instances answered 200 %.3f s after the promotion"
              " (pg_ctl promote took %.3f s); %d answers of 503 from the kill until then",
            answers.size(), seconds, double(promotedBy - promotedAt) / 1000.0, unavailable);
        if (const QByteArray figures = qgetenv("SNIPWISE_FAILOVER_FIGURES"); !figures.isEmpty()) {
            QFile out(QString::fromLocal8Bit(figures));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(QByteArray("failover_seconds_to_200 ") + QByteArray::number(seconds, 'f', 3)
                + "\nfailover_503_answers " + QByteArray::number(unavailable) + "\n");
        }

        // Every 200 is stored as it was answered, and redirects on both.
        const QHash<QByteArray, QByteArray> links = linksIn(m_clusters->standbyUrl());
        QVERIFY(!links.isEmpty());
        int answered = 0;
        for (const Answer &answer : answers) {
            if (answer.redirect) {
                QVERIFY2(answer.status == 301 || answer.status == 503,
                    qPrintable(QStringLiteral("redirect of %1 answered %2")
                                   .arg(QString::fromLatin1(answer.code))
                                   .arg(answer.status)));
                continue;
            }
            QVERIFY2(answer.status == 200 || answer.status == 503,
                qPrintable(QStringLiteral("shortening answered %1").arg(answer.status)));
            if (answer.status != 200) continue;
            ++answered;
            QVERIFY2(links.value(answer.code) == answer.longUrl,
                qPrintable(QStringLiteral("%1 answered for %2 is not on the new primary")
                               .arg(QString::fromLatin1(answer.code),
                                   QString::fromLatin1(answer.longUrl))));
            for (const quint16 port : ports) {
                const HttpReply redirect = Request(port, "GET", "/" + answer.code);
                QCOMPARE(redirect.status, 301);
                QCOMPARE(redirect.header("Location"), answer.longUrl);
            }
        }
        QVERIFY(answered > 0);
        // A code that is not stored is not found on either.
        QByteArray missing = "zzzzzzz";
        while (links.contains(missing))
            missing[0] = char(missing[0] - 1);
        for (const quint16 port : ports)
            QCOMPARE(Request(port, "GET", "/" + missing).status, 404);

        // The operator's disable on the new primary reaches both instances.
        const CommandRun run = RunLinks(QStringList { QStringLiteral("disable"),
            QString::fromLatin1(watched), QStringLiteral("--db"), both });
        QVERIFY2(run.exitCode == 0, run.error.constData());
        for (const quint16 port : ports)
            QTRY_COMPARE_WITH_TIMEOUT(Request(port, "GET", "/" + watched).status, 410, 10000);
        for (ServiceProcess &service : services)
            QCOMPARE(service.stop(), 0);
    }
};

QTEST_GUILESS_MAIN(TestPostgresFailover)
#include "tst_postgresfailover.moc"
