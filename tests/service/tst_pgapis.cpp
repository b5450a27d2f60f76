// The APIs on two snipwise-service instances sharing one PostgreSQL
// database: keys made once work on both, and every redirect on either is
// counted once.
#include "ApiClient.h"
#include "PostgresCluster.h"
#include "VisitStoreCases.h"
#include "service/ApiKeys.h"
#include "service/PostgresLinkStore.h"

#include <QtTest>

#include <thread>
#include <vector>

class TestPostgresApis : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        if (PostgresUrl().isEmpty())
            QFAIL("No PostgreSQL cluster runs: run through ctest, which starts one");
    }

    void keysAndVisitsAcrossInstances()
    {
        const QString url = NewDatabase(QStringLiteral("apis"));
        QVERIFY(!url.isEmpty());
        const QStringList arguments { QStringLiteral("--db"), url };
        ServiceProcess first, second;
        QVERIFY2(first.start(arguments), first.lastLog().constData());
        QVERIFY2(second.start(arguments), second.lastLog().constData());
        const QByteArray key = AddKey(url, QStringLiteral("shared"));
        QVERIFY(!key.isEmpty());
        const HttpReply made = Send(first.port(), "POST", "/rest/v3/short-urls",
            { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
            "{\"longUrl\":\"https://example.org/pg-visits\",\"customSlug\":\"pg-visited\"}");
        QCOMPARE(made.status, 200);
        QCOMPARE(
            Send(second.port(), "GET", "/rest/v3/short-urls/pg-visited", { { "X-Api-Key", key } })
                .status,
            200);

        // 4 clients, each 250 redirects on each instance, kept alive.
        constexpr int clients = 4, perInstance = 250;
        std::atomic<int> answered { 0 };
        std::vector<std::thread> threads;
        for (int client = 0; client < clients; ++client) {
            threads.emplace_back([&, client] {
                for (const quint16 port : { first.port(), second.port() }) {
                    LoopbackSocket socket(port);
                    QByteArray requests;
                    for (int i = 0; i < perInstance; ++i)
                        requests += "GET /pg-visited HTTP/1.1\r\nHost: " + ServiceHostBytes()
                            + (i % 10 == client ? "\r\nUser-Agent: Twitterbot/1.0" : "")
                            + (i + 1 == perInstance ? "\r\nConnection: close" : "") + "\r\n\r\n";
                    QByteArray answers;
                    if (socket.send(requests) && socket.readToEnd(answers))
                        answered += int(answers.count("HTTP/1.1 301"));
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
        QCOMPARE(answered.load(), clients * perInstance * 2);

        // A key revoked once is refused by both.
        QCOMPARE(RunKeys({ QStringLiteral("revoke"), QStringLiteral("shared"),
                             QStringLiteral("--db"), url })
                     .exitCode,
            0);
        for (const quint16 port : { first.port(), second.port() })
            QCOMPARE(
                Send(port, "GET", "/rest/v3/short-urls", { { "X-Api-Key", key } }).status, 401);

        QCOMPARE(first.stop(), 0);
        QCOMPARE(second.stop(), 0);
        const CommandRun shown = RunLinks(
            { QStringLiteral("show"), QStringLiteral("pg-visited"), QStringLiteral("--db"), url });
        QCOMPARE(shown.exitCode, 0);
        // Every tenth request of each client came from a bot: 25 per instance.
        QVERIFY2(shown.out.contains("visits: 2000 (200 by bots)"), shown.out.constData());
        QCOMPARE(RunPsql(url,
                     { QStringLiteral("-c"),
                         QStringLiteral("SELECT sum(visits) FROM link_visits_daily") })
                     .value_or("")
                     .trimmed(),
            QByteArray("2000"));
    }

    // One write of a second's counts: a link counted twice on one day (a
    // write the database refused comes back beside the next second's), on
    // two days, and a code that is gone, which is skipped.
    void oneWriteAddsUpEveryCount()
    {
        const QString url = NewDatabase(QStringLiteral("batch"));
        QVERIFY(!url.isEmpty());
        snipwise::service::PostgresLinkStore store(url.toStdString());
        QCOMPARE(store.createWithCode("count-me_1", "https://a.example/"),
            snipwise::service::ApiStore::Made::Created);
        QCOMPARE(store.createWithCode("other", "https://b.example/"),
            snipwise::service::ApiStore::Made::Created);
        store.addVisits(
            { { "count-me_1", 20000, 2, 1, 1728000000 }, { "count-me_1", 20000, 3, 0, 1728000100 },
                { "count-me_1", 20001, 4, 2, 1728086400 }, { "gone", 20000, 9, 9, 1728000000 },
                { "other", 20000, 1, 0, 1728000050 } },
            {});
        store.addVisits({ { "count-me_1", 20001, 1, 0, 1728086401 } }, {});
        const auto counts = store.visitsOf("count-me_1");
        QCOMPARE(counts.total, 10);
        QCOMPARE(counts.bots, 3);
        QCOMPARE(counts.lastVisitAt, 1728086401);
        const auto days = store.visitsByDay("count-me_1");
        QCOMPARE(days.size(), size_t(2));
        QCOMPARE(days[0].total, 5);
        QCOMPARE(days[1].total, 5);
        QCOMPARE(days[1].bots, 2);
        QCOMPARE(store.visitsOf("other").total, 1);
        QCOMPARE(store.visitsOf("gone").total, 0);
        QCOMPARE(store.totalVisits(), 11);
        QCOMPARE(store.allVisits().total, 11);
        QCOMPARE(store.allVisits().bots, 3);
    }

    void keepsVisitsAndRedirectRules()
    {
        const QString url = NewDatabase(QStringLiteral("visit_records"));
        QVERIFY(!url.isEmpty());
        snipwise::service::PostgresLinkStore store(url.toStdString());
        CheckVisitRecordsAndRules(store);
    }

    // A database of schema version 2 is upgraded in place.
    void upgradesAVersion2Database()
    {
        const QString url = NewDatabase(QStringLiteral("v2"));
        QVERIFY(!url.isEmpty());
        QVERIFY(RunPsql(url,
            { QStringLiteral("-c"),
                QStringLiteral(
                    "CREATE TABLE snipwise_schema (version integer NOT NULL);"
                    "INSERT INTO snipwise_schema VALUES (1), (2);"
                    "CREATE TABLE links (code text PRIMARY KEY, long_url bytea NOT NULL,"
                    " url_hash bytea NOT NULL UNIQUE, created_at timestamptz NOT NULL DEFAULT "
                    "now());"
                    "ALTER TABLE links ADD COLUMN disabled boolean NOT NULL DEFAULT false,"
                    " ADD COLUMN disabled_reason text, ADD COLUMN disabled_at timestamptz;"
                    "CREATE INDEX links_disabled ON links (code) WHERE disabled;"
                    "INSERT INTO links (code, long_url, url_hash) VALUES ('abcDEF1',"
                    " 'https://a.example/', sha256('https://a.example/'));"
                    "INSERT INTO links (code, long_url, url_hash, disabled, disabled_reason,"
                    " disabled_at) VALUES ('abcDEF2', 'https://b.example/',"
                    " sha256('https://b.example/'), true, 'spam', now());") }));
        snipwise::service::PostgresLinkStore store(url.toStdString());
        QCOMPARE(store.find("abcDEF1")->longUrl, std::string("https://a.example/"));
        QVERIFY(store.find("abcDEF2")->disabled);
        QCOMPARE(store.enabledCount(), 1);
        QVERIFY(store.addKey("after-upgrade", snipwise::service::KeyDigest("k")));
        store.addVisits({ { "abcDEF1", 20000, 3, 1, 1728000000 } }, {});
        QCOMPARE(store.visitsOf("abcDEF1").total, 3);
        QCOMPARE(store.visitsOf("abcDEF1").lastVisitAt, 1728000000);
        QCOMPARE(store.createWithCode("abcDEF1", "https://c.example/"),
            snipwise::service::ApiStore::Made::CodeTaken);
        QCOMPARE(store.createWithCode("fresh-one", "https://a.example/"),
            snipwise::service::ApiStore::Made::UrlTaken);
        QCOMPARE(RunPsql(url,
                     { QStringLiteral("-c"),
                         QStringLiteral("SELECT string_agg(version::text, ',' ORDER BY version) "
                                        "FROM snipwise_schema") })
                     .value_or("")
                     .trimmed(),
            QByteArray("1,2,3,4"));
        // The last step's tables are there and work.
        CheckVisitRecordsAndRules(store);
    }
};

QTEST_GUILESS_MAIN(TestPostgresApis)
#include "tst_pgapis.moc"
