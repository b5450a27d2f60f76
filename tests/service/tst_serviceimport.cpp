// Moving links in and out: `import yourls|shlink|csv|json` against servers
// that answer as YOURLS and Shlink do (their recorded answers, in
// tests/data/service/import), files with bad rows, re-runs, and `export`
// read back by `import`; and the plain readers under them.
#include "ServiceClient.h"
#include "TestHttpServer.h"
#include "TestTlsServer.h"
#include "service/admin/ImportSources.h"
#include "service/store/SqliteLinkStore.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace snipwise::service;

namespace {

// Reads a recorded answer from the test data's service/import folder. A file that cannot be opened
// gives an empty array, and the handlers below take that as "no such page" rather than as an
// error.
QByteArray recorded(const QString &name)
{
    QFile file(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/import/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every fake answer carries exactly one header, Content-Type. Status 200 and JSON are the
// defaults; Shlink's refusals pass application/problem+json instead.
TestHttpServer::Response json(
    const QByteArray &body, int status = 200, const QByteArray &type = "application/json")
{
    TestHttpServer::Response response;
    response.status = status;
    response.headers = { { "Content-Type", type } };
    response.body = body;
    return response;
}

// YOURLS's API, signed with "recorded-token": the recorded pages by `start`.
TestHttpServer::Response yourls(const TestHttpServer::Request &request)
{
    // Only a stats request with filter=last and format=json is served. Anything else gets the 400
    // that YOURLS gives for an unknown action, so an importer that asked the wrong way fails here.
    if (request.path != "/yourls-api.php" || request.queryValue("action") != "stats"
        || request.queryValue("filter") != "last" || request.queryValue("format") != "json")
        return json(
            "{\"errorCode\":\"400\",\"message\":\"Unknown or missing \\\"action\\\"\"}", 400);
    // The signature is checked after the route. A wrong one gets the recorded 403 page, which
    // reportsARefusedCredential expects in its "stopped:" line.
    if (request.queryValue("signature") != "recorded-token")
        return json(recorded(QStringLiteral("yourls-forbidden.json")), 403);
    // The page is chosen by the "start" query value, e.g. start=2 reads yourls-stats-2.json. A
    // start with no recorded file falls back to a page that holds only total_links 5 and no links.
    const QByteArray page = recorded(QStringLiteral("yourls-stats-%1.json")
                                         .arg(QString::fromLatin1(request.queryValue("start"))));
    return json(page.isEmpty() ? QByteArray("{\"stats\":{\"total_links\":\"5\"},"
                                            "\"statusCode\":\"200\",\"message\":\"success\"}")
                               : page);
}

// The API key is checked before the path, so a wrong key gets the recorded 401 problem+json at any
// path. Only /rest/v3/short-urls is served after that.
TestHttpServer::Response shlink(const TestHttpServer::Request &request)
{
    if (request.header("X-Api-Key") != "recorded-key")
        return json(recorded(QStringLiteral("shlink-invalid-api-key.json")), 401,
            "application/problem+json");
    if (request.path != "/rest/v3/short-urls") return json("{}", 404);
    // The page is chosen by the "page" query value, e.g. page=2 reads shlink-short-urls-2.json. A
    // page with no file comes back as an empty 200 body.
    return json(recorded(QStringLiteral("shlink-short-urls-%1.json")
                             .arg(QString::fromLatin1(request.queryValue("page")))));
}

// Runs the service binary's `import` command with these arguments. The CommandRun gives its exit
// code, standard output and standard error.
CommandRun import(const QStringList &arguments)
{
    return RunServiceCommand(QStringLiteral("import"), arguments);
}

// Every link of the database, as `export csv` writes it.
QByteArray exported(const QString &database, const QString &form = QStringLiteral("csv"))
{
    // On failure this returns "export failed: " with the command's error text. Comparing two
    // exports then shows the reason, and two failed, empty exports cannot compare equal.
    const CommandRun run
        = RunServiceCommand(QStringLiteral("export"), { form, QStringLiteral("--db"), database });
    return run.exitCode == 0 ? run.out : QByteArray("export failed: " + run.error);
}

} // namespace

// Each slot that touches a database gets its own file from newDatabase. Rows and "already here"
// counts from one case therefore never reach another.
class TestServiceImport : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    // Counts the databases made so far, so each call to newDatabase names a new file: links-1.db,
    // links-2.db, and so on.
    int m_databases = 0;

    // A new, empty database, as a service's first start leaves it.
    QString newDatabase()
    {
        const QString path = m_folder.filePath(QStringLiteral("links-%1.db").arg(++m_databases));
        // The store is built only for what it leaves in the file. It is destroyed on return, so
        // the test holds no store on the database the command then opens.
        SqliteLinkStore made(path.toStdString());
        return path;
    }

private Q_SLOTS:
    // Every other slot writes into this folder, so an invalid one stops the run before any case
    // starts.
    void initTestCase() { QVERIFY(m_folder.isValid()); }

    void readsTimes_data()
    {
        QTest::addColumn<QByteArray>("text");
        // -1 stands for "no time", because readsTimes compares value_or(-1). A real time of -1
        // cannot arise, since times before 1970 are refused.
        QTest::addColumn<qint64>("seconds"); // -1: no time
        QTest::newRow("YOURLS") << QByteArray("2023-05-01 12:00:00") << qint64(1682942400);
        // The offset is subtracted: 20:34:16 at +02:00 is 18:34:16 UTC on 2016-08-21, day 17034 of
        // the epoch. 17034 × 86400 + 66856 gives 1471804456.
        QTest::newRow("ISO, offset")
            << QByteArray("2016-08-21T20:34:16+02:00") << qint64(1471804456);
        QTest::newRow("ISO, Z") << QByteArray("2019-01-01T00:00:00Z") << qint64(1546300800);
        // The fraction is dropped and -01:30 is added back: midnight 2019-01-01 UTC is 1546300800,
        // plus 5400 gives 1546306200.
        QTest::newRow("ISO, fraction")
            << QByteArray("2019-01-01T00:00:00.250-01:30") << qint64(1546306200);
        // A bare date is read as midnight UTC; 2000-02-29 is accepted as a leap day.
        QTest::newRow("date") << QByteArray("2000-02-29") << qint64(951782400);
        QTest::newRow("Unix seconds") << QByteArray("1700000000") << qint64(1700000000);
        QTest::newRow("month 13") << QByteArray("2023-13-01 00:00:00") << qint64(-1);
        QTest::newRow("before 1970") << QByteArray("1969-12-31") << qint64(-1);
        QTest::newRow("words") << QByteArray("yesterday") << qint64(-1);
        // A zone of only "+2" is refused, while "+02:00" above is read.
        QTest::newRow("bad zone") << QByteArray("2019-01-01T00:00:00+2") << qint64(-1);
        QTest::newRow("cut short") << QByteArray("2019-01-01T00:0") << qint64(-1);
    }

    void readsTimes()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, seconds);
        QCOMPARE(ParseLinkTime(text.toStdString()).value_or(-1), seconds);
    }

    // Each bad row is told by its line and the rows after it are read.
    void readsCsvRows_data()
    {
        QTest::addColumn<QByteArray>("text");
        // A problem row is "line !reason". A good row gives its line, code, URL, creation seconds
        // and visits, with 0 where a field is empty.
        QTest::addColumn<QStringList>("rows"); // "line code url created visits" or "line !problem"
        QTest::newRow("columns in another order, quoted fields")
            << QByteArray(
                   "Visits,Long URL,Code,Created,Title\r\n"
                   "3,\"https://example.org/a,b\",abc,2023-05-01 12:00:00,\"a \"\"t\"\"\"\r\n"
                   "\r\n"
                   ",https://example.org/c,c,,\r\n")
            << QStringList { QStringLiteral("2 abc https://example.org/a,b 1682942400 3"),
                   QStringLiteral("4 c https://example.org/c 0 0") };
        // YOURLS's own column names are read as aliases of code, URL, created and visits.
        QTest::newRow("YOURLS's names: keyword, url, timestamp, clicks")
            << QByteArray("keyword,url,timestamp,clicks\nk,https://example.org/k,1700000000,9\n")
            << QStringList { QStringLiteral("2 k https://example.org/k 1700000000 9") };
        QTest::newRow("a line break in a quoted field")
            << QByteArray("code,url\n\"x\ny\",https://example.org/x\nz,https://example.org/z\n")
            << QStringList { QStringLiteral("2 x\ny https://example.org/x 0 0"),
                   QStringLiteral("4 z https://example.org/z 0 0") };
        QTest::newRow("bad rows among good ones")
            << QByteArray("code,url,created,visits\n"
                          "a,https://example.org/a,someday,1\n"
                          "b,https://example.org/b,,-4\n"
                          "c,https://exa\"mple.org/c,,\n"
                          "d,https://example.org/d,,2\n"
                          "e,\"https://example.org/e")
            << QStringList { QStringLiteral("2 !the creation time 'someday' is no date"),
                   QStringLiteral("3 !the visits are no count"),
                   QStringLiteral("4 !the CSV record is broken: a quote in the middle of a field"),
                   QStringLiteral("5 d https://example.org/d 0 2"),
                   QStringLiteral(
                       "6 !the CSV record is broken: a quoted field has no closing quote") };
        // The UTF-8 byte order mark is skipped, so the first header name reads as "code".
        QTest::newRow("a byte order mark")
            << QByteArray("\xEF\xBB\xBF"
                          "code,url\nq,https://q.example/\n")
            << QStringList { QStringLiteral("2 q https://q.example/ 0 0") };
    }

    void readsCsvRows()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, rows);
        const std::string bytes = text.toStdString();
        // `bytes` stays a named local for the whole loop below, since the source is built from it.
        const auto source = CsvSource(bytes);
        QStringList got;
        // Rows are asked for two at a time, so rows of one text arrive over several calls. The
        // first empty batch ends the loop.
        for (std::vector<SourceRow> batch; !(batch = source->next(2)).empty();)
            for (const SourceRow &row : batch)
                got << (row.problem.empty() ? QStringLiteral("%1 %2 %3 %4 %5")
                                                  .arg(row.number)
                                                  .arg(QString::fromStdString(row.link.code),
                                                      QString::fromStdString(row.link.longUrl))
                                                  .arg(row.link.createdAt)
                                                  .arg(row.link.visits)
                                            : QStringLiteral("%1 !%2")
                                                  .arg(row.number)
                                                  .arg(QString::fromStdString(row.problem)));
        QCOMPARE(got, rows);
    }

    // These texts fail when the source is built, not row by row. Nothing is read, and no header,
    // or no URL column in it, refuses the whole file.
    void refusesCsvWithoutItsColumns_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("no header") << QByteArray("abc,https://example.org/a\n");
        QTest::newRow("no URL column") << QByteArray("code,title\nabc,A\n");
    }

    void refusesCsvWithoutItsColumns()
    {
        QFETCH(QByteArray, text);
        const std::string bytes = text.toStdString();
        QVERIFY_THROWS_EXCEPTION(EImportError, CsvSource(bytes));
    }

    // Shlink's validity: a link past its end or its most visits comes in
    // disabled; another domain's link is refused.
    void readsShlinkPages()
    {
        const std::string body = recorded(QStringLiteral("shlink-short-urls-2.json")).toStdString();
        // 3 is the row number of the page's first link, as rows[0].number shows. 1800000000 is the
        // time, in seconds, that validity is judged against.
        const SourcePage page = ParseShlinkPage(body, 3, 1800000000);
        QCOMPARE(page.total, size_t(2));
        QCOMPARE(page.rows.size(), size_t(2));
        QCOMPARE(page.rows[0].number, size_t(3));
        QCOMPARE(page.rows[0].link.code, std::string("ended"));
        QCOMPARE(page.rows[0].link.visits, 5);
        QVERIFY(page.rows[0].problem.empty());
        // The link's validUntil of 2020-01-01 lies before the given time. It is still read, with
        // no problem, but it carries a reason to be disabled.
        QVERIFY(QString::fromStdString(page.rows[0].disabledReason)
                    .contains(QStringLiteral("2020-01-01")));
        QVERIFY(
            QString::fromStdString(page.rows[1].problem).contains(QStringLiteral("other.example")));
        // This link has 10 visits and at most 10 allowed. Reaching the limit already disables it.
        const std::string most
            = "{\"shortUrls\":{\"data\":[{\"shortCode\":\"m\",\"longUrl\":"
              "\"https://m.example/\",\"dateCreated\":\"2019-01-01T00:00:00Z\","
              "\"visitsSummary\":{\"total\":10},\"meta\":{\"validUntil\":null,"
              "\"maxVisits\":10},\"domain\":null}],\"pagination\":{\"pagesCount\":1}}}";
        QVERIFY(!ParseShlinkPage(most, 1, 1800000000).rows.at(0).disabledReason.empty());
        // A body without the shortUrls object, and a YOURLS answer that is an array, refuse the
        // whole page instead of yielding rows.
        QVERIFY_THROWS_EXCEPTION(EImportError, ParseShlinkPage("{\"data\":[]}", 1, 0));
        QVERIFY_THROWS_EXCEPTION(EImportError, ParseYourlsStatsPage("[1]", 1));
    }

    // The imports' client: its bounds and a certificate nobody trusts.
    void fetchesWithinBounds_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QString>("failure"); // empty: fetched
        // With bodyBytes of 100, a body of exactly 100 bytes is fetched and 101 is refused. An
        // endless body with no length is refused the same way.
        QTest::newRow("fetched") << QByteArray(100, 'x') << false << QString();
        QTest::newRow("body over its bound")
            << QByteArray(101, 'x') << false << QStringLiteral("Failed while reading the answer");
        QTest::newRow("body without a length over its bound")
            << QByteArray() << false << QStringLiteral("Failed while reading the answer");
        // The server never answers, so the 500 ms timeout below must end the fetch.
        QTest::newRow("no answer in time")
            << QByteArray() << true << QStringLiteral("Timed out while reading the answer");
    }

    void fetchesWithinBounds()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, silent);
        QFETCH(QString, failure);
        // A silent row never answers. A row with an empty body sends an endless one instead of a
        // length.
        TestHttpServer server([&](const TestHttpServer::Request &) {
            TestHttpServer::Response response = json(body);
            response.neverAnswer = silent;
            response.endless = !silent && body.isEmpty();
            return response;
        });
        FetchLimits limits;
        limits.timeout = std::chrono::milliseconds(500);
        limits.bodyBytes = 100;
        // A fetch must succeed only for rows with an empty failure, and must pass on the target
        // and the X-Api-Key header unchanged. A thrown EFetchError must match the row's failure by
        // its opening words.
        try {
            const FetchedPage page = HttpGet(
                server.baseUrl().toStdString() + "/x?y=1", { { "X-Api-Key", "k" } }, limits);
            QVERIFY2(failure.isEmpty(), ("fetched " + std::to_string(page.body.size())).c_str());
            QCOMPARE(page.status, 200);
            QCOMPARE(page.contentType, std::string("application/json"));
            QCOMPARE(QByteArray::fromStdString(page.body), body);
            QCOMPARE(server.requests().at(0).target, QByteArray("/x?y=1"));
            QCOMPARE(server.requests().at(0).header("X-Api-Key"), QByteArray("k"));
        } catch (const EFetchError &error) {
            QVERIFY2(
                !failure.isEmpty() && QString::fromStdString(error.message()).startsWith(failure),
                error.message().c_str());
        }
    }

    void refusesAnUntrustedCertificate()
    {
        // The server uses a certificate the client does not trust, so the import must stop at the
        // handshake without sending a request.
        TestTlsServer server(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/banner/untrusted-cert.pem"),
            QStringLiteral(SNIPWISE_TEST_DATA_DIR "/banner/untrusted-key.pem"));
        QVERIFY(server.isListening());
        const CommandRun run = import({ QStringLiteral("shlink"),
            QStringLiteral("https://127.0.0.1:%1").arg(server.port()), QStringLiteral("--api-key"),
            QStringLiteral("k"), QStringLiteral("--db"), newDatabase() });
        QCOMPARE(run.exitCode, 1);
        // The reason goes to standard output as a "stopped:" line, not to standard error.
        QVERIFY2(run.out.startsWith("stopped: Failed while the TLS handshake with 127.0.0.1:"),
            run.out.constData());
    }

    // Through YOURLS's own API, paged; the second run imports nothing twice.
    void importsFromYourls()
    {
        TestHttpServer server(yourls);
        QVERIFY(server.isListening());
        const QString database = newDatabase();
        {
            // A link made in advance under "taken" with another URL. The import must refuse its
            // own "taken" row rather than overwrite it.
            SqliteLinkStore store(database.toStdString());
            QCOMPARE(
                store.createWithCode("taken", "https://example.org/mine"), ApiStore::Made::Created);
        }
        const QStringList arguments { QStringLiteral("yourls"),
            QString::fromLatin1(server.baseUrl() + "/yourls-api.php"),
            QStringLiteral("--signature"), QStringLiteral("recorded-token"), QStringLiteral("--db"),
            database };
        const CommandRun first = import(arguments);
        // Exit 1 because rows were refused. Imported 3 plus refused 2 makes the 5 links that the
        // YOURLS total reports. Problems found in the rows come before conflicts with the store.
        QCOMPARE(first.exitCode, 1); // rows were refused
        QCOMPARE(first.out,
            QByteArray("row 4: Only absolute http, https and ftp URLs can be shortened.\n"
                       "row 3: the code 'taken' holds another URL here; not imported\n"
                       "imported 3, skipped 0 (already here), refused 2\n"));
        QStringList starts;
        for (const auto &request : server.requests())
            starts << QString::fromLatin1(request.queryValue("start"));
        // YOURLS is read in pages of two: start=0, 2 and 4.
        QCOMPARE(
            starts, QStringList({ QStringLiteral("0"), QStringLiteral("2"), QStringLiteral("4") }));

        SqliteLinkStore store(database.toStdString());
        const auto ozh = store.find("ozh");
        QVERIFY(ozh);
        QCOMPARE(ozh->longUrl, std::string("https://ozh.org/"));
        // The creation time is the YOURLS form read in readsTimes: "2023-05-01 12:00:00" UTC is
        // 1682942400.
        QCOMPARE(ozh->createdAt, 1682942400);
        QCOMPARE(store.visitsOf("ozh").total, 42);
        QCOMPARE(store.visitsOf("y1").total, 7);
        QCOMPARE(store.find("taken")->longUrl, std::string("https://example.org/mine"));

        // Again, the signature from standard input, out of the process list.
        QProcess again;
        QStringList fromInput = arguments;
        // Index 3 is the value after --signature; "-" makes the command read it from standard
        // input.
        fromInput[3] = QStringLiteral("-");
        again.start(QStringLiteral(SNIPWISE_SERVICE_BINARY),
            QStringList { QStringLiteral("import") } + fromInput);
        QVERIFY(again.waitForStarted());
        again.write("recorded-token\n");
        // Closing the write channel after the newline gives the reader the end of its input.
        again.closeWriteChannel();
        QVERIFY(again.waitForFinished(30000));
        QVERIFY2(again.readAllStandardOutput().endsWith(
                     "imported 0, skipped 3 (already here), refused 2\n"),
            again.readAllStandardError().constData());
        // The skipped links do not add their visits again: ozh stays at 42, not 84.
        QCOMPARE(store.visitsOf("ozh").total, 42);
        // The site's address serves as well as its yourls-api.php.
        QVERIFY(import({ QStringLiteral("yourls"), QString::fromLatin1(server.baseUrl() + "/"),
                           QStringLiteral("--signature"), QStringLiteral("recorded-token"),
                           QStringLiteral("--db"), database })
                    .out.endsWith("skipped 3 (already here), refused 2\n"));
    }

    void reportsARefusedCredential_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("said");
        QTest::newRow("YOURLS")
            << QStringLiteral("yourls") << QStringLiteral("--signature")
            << QByteArray("stopped: YOURLS refused the signature: Invalid username or password\n");
        QTest::newRow("Shlink") << QStringLiteral("shlink") << QStringLiteral("--api-key")
                                << QByteArray("stopped: Shlink refused the API key: Provided API "
                                              "key does not exist or is invalid.\n");
    }

    void reportsARefusedCredential()
    {
        QFETCH(QString, source);
        QFETCH(QString, option);
        QFETCH(QByteArray, said);
        TestHttpServer server(source == QStringLiteral("yourls") ? yourls : shlink);
        const CommandRun run = import({ source, QString::fromLatin1(server.baseUrl()), option,
            QStringLiteral("wrong"), QStringLiteral("--db"), newDatabase() });
        QCOMPARE(run.exitCode, 1);
        // A refused credential stops the import at once. The summary still follows with all counts
        // at zero, and the exit code is 1.
        QCOMPARE(run.out, said + "imported 0, skipped 0 (already here), refused 0\n");
    }

    void importsFromShlink()
    {
        TestHttpServer server(shlink);
        const QString database = newDatabase();
        const QStringList arguments { QStringLiteral("shlink"),
            QString::fromLatin1(server.baseUrl()), QStringLiteral("--api-key"),
            QStringLiteral("recorded-key"), QStringLiteral("--db"), database };
        const CommandRun first = import(arguments);
        QCOMPARE(first.out,
            QByteArray(
                "row 4: it is of the domain other.example, and its code may be another's here\n"
                "imported 3, skipped 0 (already here), refused 1\n"));
        // Two requests: page 1, then page 2. Page 2 holds rows 3 and 4, as readsShlinkPages shows,
        // and row 4 is the other domain's link.
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests().at(1).queryValue("page"), QByteArray("2"));
        SqliteLinkStore store(database.toStdString());
        QCOMPARE(store.find("12C18")->longUrl, std::string("https://store.steampowered.com"));
        // dateCreated with its +02:00 offset gives 1471804456, the same as the ISO row in
        // readsTimes.
        QCOMPARE(store.find("12C18")->createdAt, 1471804456);
        QCOMPARE(store.visitsOf("12C18").total, 328);
        QVERIFY(!store.find("custom-slug")->disabled);
        // "ended" is past its validUntil, so it arrives disabled. "custom-slug" does not.
        QVERIFY(store.find("ended")->disabled);
        QVERIFY(
            import(arguments).out.endsWith("imported 0, skipped 3 (already here), refused 1\n"));
    }

    // The same checks as a new link, and the bad rows told by their lines.
    void importsCsvWithBadRows()
    {
        const QString blocklist = m_folder.filePath(QStringLiteral("blocked.txt"));
        const QString csv = m_folder.filePath(QStringLiteral("links.csv"));
        {
            QFile file(blocklist);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("blocked.example\n");
            QFile rows(csv);
            QVERIFY(rows.open(QIODevice::WriteOnly));
            rows.write("code,long_url,title,created,visits\n"
                       "ok1,https://example.org/csv/1,One,2023-05-01 12:00:00,5\n"
                       "ok2,https://example.org/csv/2,,,\n"
                       "bl,https://www.blocked.example/x,,,\n"
                       "self,http://"
                + ServiceHostBytes()
                + "/ok1,,,\n"
                  "has space,https://example.org/csv/3,,,\n"
                  "healthz,https://example.org/csv/4,,,\n"
                  "ok1,https://example.org/csv/other,,,\n"
                  "ok3,https://example.org/csv/1,,,\n"
                  "ok4,https://example.org/csv/4,,then,\n"
                  "ok5,https://example.org/csv/5,,,12\n");
        }
        const QString database = newDatabase();
        const QStringList arguments { QStringLiteral("csv"), csv, QStringLiteral("--db"), database,
            QStringLiteral("--blocklist"), blocklist };
        const CommandRun run = import(arguments);
        QCOMPARE(run.exitCode, 1);
        // Rows 4 to 7 and 10 fail their own checks and are listed first. Rows 8 and 9 clash with
        // links already taken and come after: code ok1 has another URL, and URL 1 already has code
        // ok1. That gives 3 imported and 7 refused of the 10 rows.
        QCOMPARE(run.out,
            QByteArray("row 4: the URL's host is on the blocklist\n"
                       "row 5: The URL leads back to this shortening service.\n"
                       "row 6: the code 'has space' is none this service serves (1 to 64 of "
                       "0-9A-Za-z_-, not one of its own paths)\n"
                       "row 7: the code 'healthz' is none this service serves (1 to 64 of "
                       "0-9A-Za-z_-, not one of its own paths)\n"
                       "row 10: the creation time 'then' is no date\n"
                       "row 8: the code 'ok1' holds another URL here; not imported\n"
                       "row 9: the URL has the code 'ok1' here, not 'ok3'; not imported\n"
                       "imported 3, skipped 0 (already here), refused 7\n"));
        SqliteLinkStore store(database.toStdString());
        QCOMPARE(store.visitsOf("ok5").total, 12);
        // An empty creation time takes the time of the import, later than 1700000000.
        QVERIFY(store.find("ok2")->createdAt > 1700000000); // made now
        QVERIFY(!store.find("bl"));

        const CommandRun missing = import({ QStringLiteral("csv"),
            m_folder.filePath(QStringLiteral("none.csv")), QStringLiteral("--db"), database });
        QCOMPARE(missing.exitCode, 1);
        QVERIFY(missing.error.contains("Cannot read"));
        // Exit 2 is for a command missing its arguments, apart from exit 1 for a run that failed
        // or refused rows.
        QCOMPARE(import({ QStringLiteral("csv") }).exitCode, 2);
        QCOMPARE(import({ QStringLiteral("yourls"), QStringLiteral("http://x/") }).exitCode, 2);
    }

    // Every link, disabled ones marked, read back into a new database the
    // same; in both forms.
    void exportsWhatImportReadsBack_data()
    {
        QTest::addColumn<QString>("form");
        // Each form is written by `export` and read back by `import` of the same form.
        QTest::newRow("csv") << QStringLiteral("csv");
        QTest::newRow("json") << QStringLiteral("json");
    }

    void exportsWhatImportReadsBack()
    {
        QFETCH(QString, form);
        const QString from = newDatabase();
        {
            SqliteLinkStore store(from.toStdString());
            QCOMPARE(
                store.createWithCode("plain", "https://example.org/e/1"), ApiStore::Made::Created);
            // The commas and quotes in this URL and in the disabled reason below test the quoting
            // of both forms.
            QCOMPARE(store.createWithCode("q", "https://example.org/e/2?a=1,b=\"2\""),
                ApiStore::Made::Created);
            QCOMPARE(
                store.createWithCode("off", "https://example.org/e/3"), ApiStore::Made::Created);
            QCOMPARE(store.setDisabled("off", true, "spam, \"reported\""), LinkStore::Change::Done);
            // 20000 is a day count: 20000 × 86400 = 1728000000, the timestamp that follows. The
            // next visit is on day 20001, 1728086400.
            store.addVisits({ { "plain", 20000, 4, 1, 1728000000 } }, {});
            // The 4 visits of day 20000 are dropped as days but must still count: the total
            // checked later is 4 + 2 = 6.
            store.pruneVisitDays(20001); // a count of days already dropped
            store.addVisits({ { "plain", 20001, 2, 0, 1728086400 } }, {});
        }
        const QByteArray written = exported(from, form);
        QVERIFY2(written.contains("off"), written.constData());
        const QString file = m_folder.filePath(QStringLiteral("export.") + form);
        {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(written);
        }
        const QString to = newDatabase();
        const CommandRun run = import({ form, file, QStringLiteral("--db"), to });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QByteArray("imported 3, skipped 0 (already here), refused 0\n"));
        // The second database exports byte for byte what the first one wrote, so nothing is lost
        // or changed by a round trip.
        QCOMPARE(exported(to, form), written);
        SqliteLinkStore store(to.toStdString());
        QCOMPARE(store.visitsOf("plain").total, 6);
        QCOMPARE(store.find("off")->disabledReason, std::string("spam, \"reported\""));
        // A second import of the same file finds all three links already there and adds nothing.
        QCOMPARE(import({ form, file, QStringLiteral("--db"), to }).out,
            QByteArray("imported 0, skipped 3 (already here), refused 0\n"));
    }
};

// The test needs no window, so it runs without a GUI application.
QTEST_GUILESS_MAIN(TestServiceImport)
#include "tst_serviceimport.moc"
