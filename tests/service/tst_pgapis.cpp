// The APIs on two snipwise-service instances sharing one PostgreSQL
// database: keys made once work on both, and every redirect on either is
// counted once.
#include "ApiClient.h"
#include "PostgresCluster.h"
#include "VisitStoreCases.h"
#include "service/api/ApiKeys.h"
#include "service/api/YourlsAuth.h"
#include "service/store/LinkCatalog.h"
#include "service/store/PostgresLinkStore.h"

#include <QJsonArray>
#include <QtTest>

#include <thread>
#include <vector>

// Each slot makes its own database through NewDatabase, so links, keys and counts never carry over
// from one slot to the next.
class TestPostgresApis : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Without a cluster URL every slot would fail. Failing in initTestCase stops the run
        // before any of them starts.
        if (PostgresUrl().isEmpty())
            QFAIL("No PostgreSQL cluster runs: run through ctest, which starts one");
    }

    void keysAndVisitsAcrossInstances()
    {
        // The name given is the label for this slot's new database. An empty URL means it could
        // not be made.
        const QString url = NewDatabase(QStringLiteral("apis"));
        QVERIFY(!url.isEmpty());
        const QStringList arguments { QStringLiteral("--db"), url };
        // Both services get the same arguments and so share one database.
        ServiceProcess first, second;
        QVERIFY2(first.start(arguments), first.lastLog().constData());
        QVERIFY2(second.start(arguments), second.lastLog().constData());
        // The key is added against the database URL rather than through either service, so it
        // reaches both only through the shared database.
        const QByteArray key = AddKey(url, QStringLiteral("shared"));
        QVERIFY(!key.isEmpty());
        const HttpReply made = Send(first.port(), "POST", "/rest/v3/short-urls",
            { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
            "{\"longUrl\":\"https://example.org/pg-visits\",\"customSlug\":\"pg-visited\"}");
        QCOMPARE(made.status, 200);
        // The link made on the first instance is found through the second one.
        QCOMPARE(
            Send(second.port(), "GET", "/rest/v3/short-urls/pg-visited", { { "X-Api-Key", key } })
                .status,
            200);

        // 4 clients, each 250 redirects on each instance, kept alive.
        constexpr int clients = 4, perInstance = 250;
        // Atomic because four threads add to it at once.
        std::atomic<int> answered { 0 };
        std::vector<std::thread> threads;
        for (int client = 0; client < clients; ++client) {
            // client is captured by value because the loop variable changes while the threads run.
            threads.emplace_back([&, client] {
                for (const quint16 port : { first.port(), second.port() }) {
                    // Each client uses one connection per instance and sends everything over it,
                    // pipelined.
                    LoopbackSocket socket(port);
                    QByteArray requests;
                    // When i % 10 equals the client number (0 to 3), the request claims a bot user
                    // agent. That happens 25 times in 250 requests, for each client and instance.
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
        // 4 clients × 250 requests × 2 instances = 2000.
        QCOMPARE(answered.load(), clients * perInstance * 2);

        // A key revoked once is refused by both.
        QCOMPARE(RunKeys({ QStringLiteral("revoke"), QStringLiteral("shared"),
                             QStringLiteral("--db"), url })
                     .exitCode,
            0);
        // The revocation went only into the database, yet both running instances now refuse the
        // key.
        for (const quint16 port : { first.port(), second.port() })
            QCOMPARE(
                Send(port, "GET", "/rest/v3/short-urls", { { "X-Api-Key", key } }).status, 401);

        // Both must exit with status 0 before the stored counts are read.
        QCOMPARE(first.stop(), 0);
        QCOMPARE(second.stop(), 0);
        const CommandRun shown = RunLinks(
            { QStringLiteral("show"), QStringLiteral("pg-visited"), QStringLiteral("--db"), url });
        QCOMPARE(shown.exitCode, 0);
        // Every tenth request of each client came from a bot: 25 per instance.
        QVERIFY2(shown.out.contains("visits: 2000 (200 by bots)"), shown.out.constData());
        // The per-day table adds up to the same 2000 as the link's total.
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
        // Counts entries list code, day, visits, bots and last visit time. 1728000000 / 86400 =
        // 20000 and 1728086400 / 86400 = 20001, so each day matches its time.
        const QString url = NewDatabase(QStringLiteral("batch"));
        QVERIFY(!url.isEmpty());
        snipwise::service::PostgresLinkStore store(url.toStdString());
        QCOMPARE(store.createWithCode("count-me_1", "https://a.example/"),
            snipwise::service::ApiStore::Made::Created);
        QCOMPARE(store.createWithCode("other", "https://b.example/"),
            snipwise::service::ApiStore::Made::Created);
        // In one write, count-me_1 gets 2 + 3 = 5 visits with 1 bot on day 20000 and 4 visits with
        // 2 bots on day 20001. "gone" has no link and is skipped.
        store.addVisits(
            { { "count-me_1", 20000, 2, 1, 1728000000 }, { "count-me_1", 20000, 3, 0, 1728000100 },
                { "count-me_1", 20001, 4, 2, 1728086400 }, { "gone", 20000, 9, 9, 1728000000 },
                { "other", 20000, 1, 0, 1728000050 } },
            {});
        // A second write to a day that already has counts adds to them: day 20001 becomes 5 visits
        // with 2 bots.
        store.addVisits({ { "count-me_1", 20001, 1, 0, 1728086401 } }, {});
        const auto counts = store.visitsOf("count-me_1");
        // 5 + 5 = 10 visits and 1 + 2 = 3 bots. The last visit time is the greatest one written.
        QCOMPARE(counts.total, 10);
        QCOMPARE(counts.bots, 3);
        QCOMPARE(counts.lastVisitAt, 1728086401);
        // Days come oldest first.
        const auto days = store.visitsByDay("count-me_1");
        QCOMPARE(days.size(), size_t(2));
        QCOMPARE(days[0].total, 5);
        QCOMPARE(days[1].total, 5);
        QCOMPARE(days[1].bots, 2);
        QCOMPARE(store.visitsOf("other").total, 1);
        QCOMPARE(store.visitsOf("gone").total, 0);
        // count-me_1's 10 plus other's 1 make 11. other has no bots, so the bots are still 3.
        QCOMPARE(store.totalVisits(), 11);
        QCOMPARE(store.allVisits().total, 11);
        QCOMPARE(store.allVisits().bots, 3);
    }

    void keepsVisitsAndRedirectRules()
    {
        const QString url = NewDatabase(QStringLiteral("visit_records"));
        QVERIFY(!url.isEmpty());
        // Both helpers run on the same store. The second uses other codes, so what the first
        // leaves behind does not affect it.
        snipwise::service::PostgresLinkStore store(url.toStdString());
        CheckVisitRecordsAndRules(store);
        CheckTagVisitsAndRemoval(store);
    }

    // Links edited and removed on one instance: the other's cached redirect
    // follows within 2 s; the list's search, orders, tags and filters and
    // the kept total run on PostgreSQL's SQL.
    void linksAreEditedListedAndRemovedAcrossInstances()
    {
        const QString url = NewDatabase(QStringLiteral("links"));
        QVERIFY(!url.isEmpty());
        const QStringList arguments { QStringLiteral("--db"), url, QStringLiteral("--create-limit"),
            QStringLiteral("0") };
        ServiceProcess first, second;
        QVERIFY2(first.start(arguments), first.lastLog().constData());
        QVERIFY2(second.start(arguments), second.lastLog().constData());
        const QByteArray key = AddKey(url, QStringLiteral("links"));
        // Content-Type is sent only with a body.
        const auto api = [&](const ServiceProcess &on, const QByteArray &method,
                             const QByteArray &target, const QByteArray &body = {}) {
            QList<QPair<QByteArray, QByteArray>> headers { { "X-Api-Key", key } };
            if (!body.isEmpty())
                headers.append(QPair<QByteArray, QByteArray>("Content-Type", "application/json"));
            return Send(on.port(), method, target, headers, body);
        };
        // The codes on the first page of the list, in the order given, joined with commas.
        const auto codes = [&](const QByteArray &query) {
            QStringList list;
            for (const QJsonValue &item : JsonOf(api(first, "GET", "/rest/v3/short-urls?" + query))
                                              .value(QStringLiteral("shortUrls"))
                                              .toObject()
                                              .value(QStringLiteral("data"))
                                              .toArray())
                list.append(item.toObject().value(QStringLiteral("shortCode")).toString());
            return list.join(QLatin1Char(','));
        };
        const char *links[][4] = {
            { "pg-a", "https://a.example/pg/3", "Banana", "[\"fruit\",\"yellow\"]" },
            { "pg-b", "https://c.example/pg/1", "apple", "[\"fruit\"]" },
            { "pg-c", "https://b.example/pg/2", "Cherry", "[\"red\"]" },
        };
        // Every link is crawlable, which the robots.txt check below relies on.
        for (const auto &[code, longUrl, title, tags] : links)
            QCOMPARE(api(first, "POST", "/rest/v3/short-urls",
                         QByteArray("{\"longUrl\":\"") + longUrl + "\",\"customSlug\":\"" + code
                             + "\",\"title\":\"" + title + "\",\"tags\":" + tags
                             + ",\"crawlable\":true}")
                         .status,
                200);
        // Ordered by the whole URL, so the host decides before the path: a, b, c gives pg-a, pg-c,
        // pg-b.
        QCOMPARE(codes("orderBy=longUrl-ASC"), QStringLiteral("pg-a,pg-c,pg-b"));
        QCOMPARE(codes("orderBy=shortCode-DESC"), QStringLiteral("pg-c,pg-b,pg-a"));
        // The search ignores case: CHERRY matches the title Cherry.
        QCOMPARE(codes("searchTerm=CHERRY"), QStringLiteral("pg-c"));
        // A partial term matches the tag yellow, which only pg-a carries.
        QCOMPARE(codes("searchTerm=yell"), QStringLiteral("pg-a"));
        // With tagsMode=all a link needs every tag given. Without it, one of them is enough, as
        // the next check shows with red or yellow.
        QCOMPARE(codes("tags[]=fruit&tags[]=yellow&tagsMode=all"), QStringLiteral("pg-a"));
        QCOMPARE(
            codes("tags[]=red&tags[]=yellow&orderBy=shortCode-ASC"), QStringLiteral("pg-a,pg-c"));
        QVERIFY(Request(first.port(), "GET", "/robots.txt").body.contains("Allow: /pg-b\n"));
        // The total counts every link, even though a page holds only two.
        QCOMPARE(TotalItems(api(first, "GET", "/rest/v3/short-urls?itemsPerPage=2")), 3);
        QCOMPARE(api(first, "PUT", "/rest/v3/tags", "{\"oldName\":\"fruit\",\"newName\":\"food\"}")
                     .status,
            204);
        // After the rename, both links that carried fruit are found under food.
        QCOMPARE(codes("tags[]=food&orderBy=shortCode-ASC"), QStringLiteral("pg-a,pg-b"));

        // Cached on the second instance, then edited and removed on the first.
        for (int i = 0; i < 2; ++i)
            QCOMPARE(Request(second.port(), "GET", "/pg-a").status, 301);
        // The answer echoes the new maxVisits under meta.
        const HttpReply edited = api(first, "PATCH", "/rest/v3/short-urls/pg-a",
            "{\"longUrl\":\"https://a.example/pg/edited\",\"maxVisits\":5}");
        QCOMPARE(edited.status, 200);
        QCOMPARE(JsonOf(edited)
                     .value(QStringLiteral("meta"))
                     .toObject()
                     .value(QStringLiteral("maxVisits"))
                     .toInt(),
            5);
        QVERIFY(RedirectBecomes(second.port(), "/pg-a", 301, "https://a.example/pg/edited"));
        // A validUntil in the past turns the link's redirect into a 404 on the other instance.
        QCOMPARE(api(first, "PATCH", "/rest/v3/short-urls/pg-a", "{\"validUntil\":\"2001-01-01\"}")
                     .status,
            200);
        QVERIFY(RedirectBecomes(second.port(), "/pg-a", 404));
        // The expired pg-a is left out only when asked to be. It still counts in the total checked
        // below.
        QCOMPARE(
            codes("excludePastValidUntil=true&orderBy=shortCode-ASC"), QStringLiteral("pg-b,pg-c"));
        for (int i = 0; i < 2; ++i)
            QCOMPARE(Request(second.port(), "GET", "/pg-b").status, 301);
        QCOMPARE(api(first, "DELETE", "/rest/v3/short-urls/pg-b").status, 204);
        QVERIFY(RedirectBecomes(second.port(), "/pg-b", 404));
        // Once pg-b is deleted, both its code and its long URL can be used again, here through the
        // other instance.
        QCOMPARE(api(second, "POST", "/rest/v3/short-urls",
                     "{\"longUrl\":\"https://c.example/pg/1\",\"customSlug\":\"pg-b\"}")
                     .status,
            200);
        // pg-a (expired but listed), the new pg-b and pg-c make 3.
        QCOMPARE(TotalItems(api(first, "GET", "/rest/v3/short-urls?itemsPerPage=2")), 3);
        QCOMPARE(first.stop(), 0);
        QCOMPARE(second.stop(), 0);
    }

    // A database the release before made (links-v3-pg.sql, see its README):
    // upgraded in place, links, the disabled one, visits and key kept, the
    // kept count of enabled links right, the new fields usable at once.
    void upgradesADatabaseOfTheReleaseBefore()
    {
        const QString url = NewDatabase(QStringLiteral("v3"));
        QVERIFY(!url.isEmpty());
        // Fills the database with the older release's schema and data before the store opens it.
        QVERIFY(RunPsql(url,
            { QStringLiteral("-f"),
                QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v3-pg.sql") }));
        // Opening the store is what upgrades the schema.
        snipwise::service::PostgresLinkStore store(url.toStdString());
        QCOMPARE(store.find("lTIoAls")->longUrl, std::string("https://a.example/one"));
        QVERIFY(!store.find("lTIoAls")->title && !store.find("lTIoAls")->forwardQuery);
        QVERIFY(store.find("kv6afHb")->disabled);
        QCOMPARE(store.visitsOf("third-link").total, 4);
        QCOMPARE(store.visitsOf("third-link").bots, 1);
        // The older release's key table is carried over with its one key.
        QCOMPARE(store.keys().size(), size_t(1));
        snipwise::service::LinkCatalog catalog(store);
        // The dump holds three links, one of them disabled, so the kept count of enabled links is
        // 2.
        QCOMPARE(catalog.list({}).total, 2);
        snipwise::service::LinkFields fields;
        fields.title = std::optional<std::string>("Three");
        fields.tags = std::vector<std::string> { "t" };
        fields.longUrl = "https://a.example/one";
        // The long URL is already held by lTIoAls. The whole edit is refused, title and tags
        // included.
        QCOMPARE(
            catalog.edit("third-link", fields), snipwise::service::LinkCatalog::Edited::UrlTaken);
        QVERIFY(!store.find("third-link")->title); // the refused edit changed nothing
        fields.longUrl.reset();
        QCOMPARE(catalog.edit("third-link", fields), snipwise::service::LinkCatalog::Edited::Done);
        QCOMPARE(*store.find("third-link")->title, std::string("Three"));
        QVERIFY(catalog.remove("third-link"));
        // Removing the disabled link is refused, so the count below drops only by third-link.
        QVERIFY(!catalog.remove("kv6afHb"));
        QCOMPARE(catalog.list({}).total, 1);
        // Every schema step up to 6 is recorded after the upgrade.
        QCOMPARE(SchemaVersions(url), QByteArray("1,2,3,4,5,6"));
    }

    // A database of schema version 2 is upgraded in place.
    void upgradesAVersion2Database()
    {
        const QString url = NewDatabase(QStringLiteral("v2"));
        QVERIFY(!url.isEmpty());
        // Builds a version-2 schema by hand: the schema table with versions 1 and 2, links with a
        // unique url_hash and the disabled columns, and two links, of which abcDEF2 is disabled.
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
        // Only abcDEF1 is enabled.
        QCOMPARE(store.enabledCount(), 1);
        // The count kept beside the links starts from those there were.
        snipwise::service::LinkCatalog catalog(store);
        QCOMPARE(catalog.list({}).total, 1);
        QVERIFY(!store.find("abcDEF1")->title);
        // The key and visit tables from later steps exist and accept writes at once.
        QVERIFY(store.addKey("after-upgrade", snipwise::service::KeyDigest("k")));
        store.addVisits({ { "abcDEF1", 20000, 3, 1, 1728000000 } }, {});
        QCOMPARE(store.visitsOf("abcDEF1").total, 3);
        QCOMPARE(store.visitsOf("abcDEF1").lastVisitAt, 1728000000);
        QCOMPARE(store.createWithCode("abcDEF1", "https://c.example/"),
            snipwise::service::ApiStore::Made::CodeTaken);
        // The url_hash uniqueness from version 2 still holds: a.example belongs to abcDEF1.
        QCOMPARE(store.createWithCode("fresh-one", "https://a.example/"),
            snipwise::service::ApiStore::Made::UrlTaken);
        QCOMPARE(SchemaVersions(url), QByteArray("1,2,3,4,5,6"));
        // The last step's tables are there and work.
        CheckVisitRecordsAndRules(store);
    }

    // A database the release before YOURLS tokens made (links-v3-pg.sql),
    // with a key of a known value: it keeps working, signing with its
    // digest; new keys get tokens, deleted when they are revoked; links come
    // in and go out with their creation times and visits.
    void upgradesAVersion3Database()
    {
        using namespace snipwise::service;
        const QString url = NewDatabase(QStringLiteral("v3t"));
        QVERIFY(!url.isEmpty());
        // A key stored only as its digest, as the older release kept keys, with no token.
        const std::string oldKey = NewApiKey();
        QVERIFY(RunPsql(url,
            { QStringLiteral("-f"),
                QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v3-pg.sql") }));
        // The key row is written directly, the way the older release would have stored it.
        QVERIFY(RunPsql(url,
            { QStringLiteral("-c"),
                QStringLiteral("INSERT INTO api_keys (name, key_digest) VALUES ('before', '%1')")
                    .arg(QString::fromStdString(KeyDigest(oldKey))) }));
        PostgresLinkStore store(url.toStdString());
        QCOMPARE(store.createWithCode("kept", "https://a.example/"), ApiStore::Made::Created);
        ApiKeys keys(store);
        QCOMPARE(keys.check(oldKey), std::optional<std::string>("before"));
        // With no token, the signature hashes the key digest followed by the timestamp.
        QVERIFY(keys.checkSigned(*HexDigest("md5", KeyDigest(oldKey) + "1800000000"), 1800000000,
            "md5", 1800000000, 60));
        const std::string token = NewYourlsToken();
        QVERIFY(store.addKey("after", KeyDigest(NewApiKey()), token));
        // A second key under an existing name is refused.
        QVERIFY(!store.addKey("after", KeyDigest(NewApiKey()), NewYourlsToken()));
        QCOMPARE(keys.checkToken(token), std::optional<std::string>("after"));
        // With a token, the signature hashes the timestamp followed by the token, the other way
        // round.
        QVERIFY(keys.checkSigned(
            *HexDigest("sha256", "1800000000" + token), 1800000000, "sha256", 1800000000, 60));
        QVERIFY(store.revokeKey("after"));
        QVERIFY(!keys.checkToken(token));
        // Revoking a key deletes its token row, so the table ends up empty.
        QCOMPARE(RunPsql(url,
                     { QStringLiteral("-c"), QStringLiteral("SELECT count(*) FROM yourls_tokens") })
                     .value_or("")
                     .trimmed(),
            QByteArray("0"));

        // Entries list code, long URL, creation time and visits. in-1 is new. The first kept has
        // the same code and URL as the stored link. The second kept clashes on its code. in-2 asks
        // for a URL that kept already holds.
        const auto outcomes = store.importLinks({ { "in-1", "https://b.example/", 1600000000, 7 },
            { "kept", "https://a.example/", 1600000000, 1 },
            { "kept", "https://c.example/", 1600000000, 1 },
            { "in-2", "https://a.example/", 1600000000, 1 } });
        using Import = ApiStore::Import;
        QCOMPARE(outcomes,
            std::vector<Import>(
                { Import::Imported, Import::Present, Import::CodeTaken, Import::UrlTaken }));
        QCOMPARE(store.find("in-1")->createdAt, 1600000000);
        QCOMPARE(store.visitsOf("in-1").total, 7);
        // With the release's own three links (one disabled) beside these two.
        const auto all = store.linksAfter("", 10);
        QCOMPARE(all.size(), size_t(5));
        QCOMPARE(all[0].link.code, std::string("in-1"));
        QCOMPARE(all[0].visits, 7);
        QCOMPARE(store.linksAfter("in-1", 10).at(0).link.code, std::string("kept"));
        // in-1's 7 imported visits top third-link's 4.
        QCOMPARE(store.rankedEnabled(ApiStore::Ranking::MostVisited, 0, 10).at(0).link.code,
            std::string("in-1"));
        // kept was created without visits.
        QCOMPARE(store.rankedEnabled(ApiStore::Ranking::LeastVisited, 0, 10).at(0).link.code,
            std::string("kept"));
        // kept is the only link made now. in-1 carries its imported time.
        QCOMPARE(store.rankedEnabled(ApiStore::Ranking::Newest, 0, 1).at(0).link.code,
            std::string("kept"));
        // Four links are enabled (five minus kv6afHb). Skipping one leaves 3.
        QCOMPARE(store.rankedEnabled(ApiStore::Ranking::Random, 1, 10).size(), size_t(3));
    }
};

// Runs the slots under a QCoreApplication. The moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPostgresApis)
#include "tst_pgapis.moc"
