// The links side of Shlink's API on the running service: what a link keeps
// (title, tags, validity, a cap, crawlable, the query forwarded), edits by
// the API and by the operator, the list's search, orders, filters and
// pages, tags, /robots.txt, and removal.
#include "ApiClient.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QtTest>

namespace {

const QByteArray Json = "application/json";

// Walks shortUrls.data and collects each item's shortCode in reply order. A reply without those
// keys yields an empty list rather than an error, so a comparison with the expected codes still
// fails visibly.
QStringList codesIn(const QJsonObject &list)
{
    QStringList codes;
    for (const QJsonValue &item :
        list.value(QStringLiteral("shortUrls")).toObject().value(QStringLiteral("data")).toArray())
        codes.append(item.toObject().value(QStringLiteral("shortCode")).toString());
    return codes;
}

// Keeps only the last '/'-separated part of the problem's "type", so a type ending in
// "/invalid-data" gives "invalid-data". A type with no '/' comes back whole.
QString errorType(const HttpReply &reply)
{
    return JsonOf(reply).value(QStringLiteral("type")).toString().section(QLatin1Char('/'), -1);
}

} // namespace

// One service process and one database serve every test function here. Links made in one test stay
// visible to later ones, which is why every code starts with "zq-". The list and tag cases also
// depend on the three zq-list links that initTestCase makes.
class TestShlinkLinks : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    ServiceProcess m_service;
    // Filled by initTestCase and sent as X-Api-Key by api(). follow() and redirectBecomes() send
    // no key, as a visitor would.
    QByteArray m_key;

    // The same file is passed to the service with --db and to each links command run, so an
    // operator's command and the running service share one database.
    QString database() const { return m_folder.filePath(QStringLiteral("links.db")); }

    // Content-Type is added only when a body is given, so GET and DELETE carry nothing but the
    // key.
    HttpReply api(const QByteArray &method, const QByteArray &target, const QByteArray &body = {})
    {
        QList<QPair<QByteArray, QByteArray>> headers { { "X-Api-Key", m_key } };
        if (!body.isEmpty()) headers.append({ "Content-Type", Json });
        return Send(m_service.port(), method, target, headers, body);
    }
    HttpReply make(const QByteArray &json) { return api("POST", "/rest/v3/short-urls", json); }
    // A plain GET with no key. Unlike the HEAD in redirectBecomes, it counts a visit: two follows
    // give a visitsSummary total of 2.
    HttpReply follow(const QByteArray &path) { return Request(m_service.port(), "GET", path); }

    // Waits, up to `limit`, for the redirect of `path` to answer `status`
    // (and lead to `location`, when given). It asks with HEAD, which counts
    // no visit.
    bool redirectBecomes(
        const QByteArray &path, int status, const QByteArray &location = {}, int limitMs = 2000)
    {
        const QDeadlineTimer deadline(limitMs);
        while (true) {
            // Polls with HEAD so that waiting for a change does not itself add visits and break
            // the later count checks.
            const HttpReply reply = Request(m_service.port(), "HEAD", path);
            if (reply.status == status
                && (location.isEmpty() || reply.header("Location") == location))
                return true;
            // The deadline is checked only after a request, so at least one try is made even when
            // limitMs is 0.
            if (deadline.hasExpired()) return false;
            // qWait keeps the event loop running during the pause between polls.
            QTest::qWait(20);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Without a valid temporary folder there is no place for the database, so the rest would
        // fail for an unrelated reason.
        QVERIFY(m_folder.isValid());
        // The service's log goes into the failure message, so a start that fails shows why.
        QVERIFY2(m_service.start({ QStringLiteral("--db"), database(),
                     QStringLiteral("--create-limit"), QStringLiteral("0") }),
            m_service.lastLog());
        // The key is written straight into the database that the running service uses.
        m_key = AddKey(database(), QStringLiteral("links"));
        QVERIFY(!m_key.isEmpty());
        // The list's cases below: titles, tags and long URLs of their own,
        // all found by the search term "zq-list".
        const char *links[][4] = {
            { "zq-list-a", "https://a.example/zq-list/3", "Banana", "fruit,yellow" },
            { "zq-list-b", "https://c.example/zq-list/1", "apple", "fruit" },
            { "zq-list-c", "https://b.example/zq-list/2", "Cherry", "red" },
        };
        // Each row is unpacked as code, long URL, title and comma-separated tags.
        for (const auto &[code, url, title, tags] : links) {
            QJsonArray tagList;
            // "fruit,yellow" becomes the JSON array ["fruit","yellow"].
            for (const QString &tag : QString::fromLatin1(tags).split(QLatin1Char(',')))
                tagList.append(tag);
            const HttpReply made = make(QJsonDocument(
                QJsonObject { { QStringLiteral("longUrl"), QLatin1String(url) },
                    { QStringLiteral("customSlug"), QLatin1String(code) },
                    { QStringLiteral("title"), QLatin1String(title) },
                    { QStringLiteral("tags"),
                        tagList } }).toJson());
            QCOMPARE(made.status, 200);
            // The list cases expect the creation order a, b, c. A gap of over a second keeps that
            // order even if creation times are stored to the second.
            QTest::qWait(1100); // distinct creation times, in the order above
        }
        // zq-list-b has 2 visits, zq-list-c 1.
        for (const char *path : { "/zq-list-b", "/zq-list-b", "/zq-list-c" })
            QCOMPARE(follow(path).status, 301);
        // The list orders by the counts in the database, written once a second.
        const QDeadlineTimer deadline(5000);
        // Polls until visits-DESC puts zq-list-c second (b has 2 visits, c 1, a 0), which shows
        // the counts have reached the database. After 5 s it stops quietly, and the order cases
        // then fail on their own.
        while (codesIn(
                   JsonOf(api("GET", "/rest/v3/short-urls?searchTerm=zq-list&orderBy=visits-DESC")))
                    .value(1)
                != QStringLiteral("zq-list-c")
            && !deadline.hasExpired())
            QTest::qWait(50);
    }

    // What a creation sets comes back in Shlink's ShortUrl, on creation and
    // when read.
    void creationKeepsEveryField()
    {
        // Sends a duplicate tag, an offset of +02:00 and a code length, so the reply can show
        // deduplication, conversion to UTC and the length being honoured.
        const HttpReply made
            = make("{\"longUrl\":\"https://example.org/fields\","
                   "\"title\":\"A title\",\"tags\":[\"b\",\"a\",\"b\"],"
                   "\"crawlable\":true,\"forwardQuery\":false,\"shortCodeLength\":5,"
                   "\"validUntil\":\"2099-01-01T02:00:00+02:00\",\"maxVisits\":7}");
        QCOMPARE(made.status, 200);
        const QString code = JsonOf(made).value(QStringLiteral("shortCode")).toString();
        // shortCodeLength 5 gives a generated code of exactly five characters.
        QCOMPARE(code.size(), 5);
        // Checks both the creation reply and a fresh read, so the fields must be stored and not
        // just echoed back.
        for (const QJsonObject &link :
            { JsonOf(made), JsonOf(api("GET", "/rest/v3/short-urls/" + code.toLatin1())) }) {
            QCOMPARE(link.value(QStringLiteral("title")).toString(), QStringLiteral("A title"));
            // The tags come back deduplicated and sorted: ["b","a","b"] becomes ["a","b"].
            QCOMPARE(link.value(QStringLiteral("tags")).toArray(),
                QJsonArray({ QStringLiteral("a"), QStringLiteral("b") }));
            QCOMPARE(link.value(QStringLiteral("crawlable")).toBool(), true);
            // The default of true makes a missing forwardQuery fail the check instead of passing
            // as false.
            QCOMPARE(link.value(QStringLiteral("forwardQuery")).toBool(true), false);
            const QJsonObject meta = link.value(QStringLiteral("meta")).toObject();
            // 02:00 at +02:00 is stored and returned as 00:00 in UTC.
            QCOMPARE(meta.value(QStringLiteral("validUntil")).toString(),
                QStringLiteral("2099-01-01T00:00:00+00:00"));
            // A validSince that was never sent reads back as JSON null.
            QVERIFY(meta.value(QStringLiteral("validSince")).isNull());
            QCOMPARE(meta.value(QStringLiteral("maxVisits")).toInt(), 7);
        }
        // Shlink's defaults: no title, no tags, not crawlable, the query forwarded.
        const QJsonObject plain = JsonOf(make("{\"longUrl\":\"https://example.org/plain\"}"));
        // With no title sent, the field is present and null.
        QVERIFY(plain.value(QStringLiteral("title")).isNull());
        QVERIFY(plain.value(QStringLiteral("tags")).toArray().isEmpty());
        // The default of true means an absent crawlable field fails instead of passing.
        QCOMPARE(plain.value(QStringLiteral("crawlable")).toBool(true), false);
        QCOMPARE(plain.value(QStringLiteral("forwardQuery")).toBool(), true);
    }

    // Each row gives a request, its expected status and the last part of the problem type.
    void badFieldsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("type");
        // Edits target zq-list-a from initTestCase, and the test checks that it stays unchanged.
        const QByteArray create = "/rest/v3/short-urls", edit = "/rest/v3/short-urls/zq-list-a";
        const QByteArray post = "POST", patch = "PATCH";
        // Turns a C string body into the QByteArray column and the type into a QString.
        const auto row = [&](const char *name, const QByteArray &method, const QByteArray &target,
                             const char *body, int status, const char *type) {
            QTest::newRow(name) << method << target << QByteArray(body) << status
                                << QString::fromLatin1(type);
        };
        row("maxVisits not a number", post, create,
            "{\"longUrl\":\"https://example.org/m1\",\"maxVisits\":\"three\"}", 400,
            "invalid-data");
        // A cap of zero is refused, not treated as "no cap".
        row("maxVisits 0", post, create, "{\"longUrl\":\"https://example.org/m2\",\"maxVisits\":0}",
            400, "invalid-data");
        row("validUntil no date", post, create,
            "{\"longUrl\":\"https://example.org/v1\",\"validUntil\":\"tomorrow\"}", 400,
            "invalid-data");
        // April has only 30 days, so this date has the right form but does not exist.
        row("validUntil on the 31st of April", post, create,
            "{\"longUrl\":\"https://example.org/v2\",\"validUntil\":\"2030-04-31T00:00:00Z\"}", 400,
            "invalid-data");
        // validSince is one day after validUntil, so the window is empty.
        row("validUntil before validSince", post, create,
            "{\"longUrl\":\"https://example.org/v3\",\"validSince\":\"2030-01-02\","
            "\"validUntil\":\"2030-01-01\"}",
            400, "invalid-data");
        row("tags not strings", post, create,
            "{\"longUrl\":\"https://example.org/t\",\"tags\":[1]}", 400, "invalid-data");
        // 513 'x' characters; the creation in creationKeepsEveryField shows that a short title is
        // accepted.
        row("title too long", post, create,
            QByteArray("{\"longUrl\":\"https://example.org/t2\",\"title\":\"" + QByteArray(513, 'x')
                + "\"}")
                .constData(),
            400, "invalid-data");
        // A length of 3 is refused, while 5 is accepted in creationKeepsEveryField.
        row("shortCodeLength 3", post, create,
            "{\"longUrl\":\"https://example.org/l\",\"shortCodeLength\":3}", 400, "invalid-data");
        row("crawlable not a boolean", post, create,
            "{\"longUrl\":\"https://example.org/c\",\"crawlable\":\"yes\"}", 400, "invalid-data");
        row("edit unknown code", patch, "/rest/v3/short-urls/nosuchcode", "{\"title\":\"x\"}", 404,
            "short-url-not-found");
        row("edit to a refused URL", patch, edit, "{\"longUrl\":\"javascript:alert(1)\"}", 400,
            "invalid-data");
        // This URL belongs to zq-list-b, so the edit would give two codes the same long URL.
        row("edit to a URL of another link", patch, edit,
            "{\"longUrl\":\"https://c.example/zq-list/1\"}", 400, "invalid-data");
        // A form-style body that is not JSON.
        row("edit with no JSON", patch, edit, "title=x", 400, "invalid-data");
        // A negative cap is refused on edit, as 0 is on creation.
        row("edit bad maxVisits", patch, edit, "{\"maxVisits\":-1}", 400, "invalid-data");
    }

    // Bad input gets a clear error and changes nothing.
    void badFieldsAreRefused()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, type);
        // Snapshot of zq-list-a before the request, compared byte for byte afterwards to prove
        // nothing changed.
        const QByteArray before = api("GET", "/rest/v3/short-urls/zq-list-a").body;
        const HttpReply reply = api(method, target, body);
        QCOMPARE(reply.status, status);
        // Errors come as RFC 7807 problem documents, not as plain JSON.
        QCOMPARE(reply.header("Content-Type"), QByteArray("application/problem+json"));
        QCOMPARE(errorType(reply), type);
        // Each refusal must carry a non-empty detail explaining it.
        QVERIFY(!JsonOf(reply).value(QStringLiteral("detail")).toString().isEmpty());
        QCOMPARE(api("GET", "/rest/v3/short-urls/zq-list-a").body, before);
    }

    // An edit reaches the redirect at once, cached or not, and keeps the counts.
    void editReachesTheRedirect()
    {
        QCOMPARE(make("{\"longUrl\":\"https://example.org/before\",\"customSlug\":\"zq-edited\"}")
                     .status,
            200);
        // The first follow loads the redirect. After the second it is cached, so the edit below
        // has to reach a cached entry.
        QCOMPARE(follow("/zq-edited").status, 301);
        QCOMPARE(follow("/zq-edited").status, 301); // now in the cache
        const HttpReply edited = api("PATCH", "/rest/v3/short-urls/zq-edited",
            "{\"longUrl\":\"https://example.org/after\",\"title\":\"After\",\"tags\":[\"x\"]}");
        QCOMPARE(edited.status, 200);
        const QJsonObject link = JsonOf(edited);
        QCOMPARE(link.value(QStringLiteral("longUrl")).toString(),
            QStringLiteral("https://example.org/after"));
        QCOMPARE(link.value(QStringLiteral("title")).toString(), QStringLiteral("After"));
        // The two follows above are kept across the edit: the total is 2.
        QCOMPARE(link.value(QStringLiteral("visitsSummary"))
                     .toObject()
                     .value(QStringLiteral("total"))
                     .toInt(),
            2);
        // The cached redirect points to the new URL at once, with no wait.
        QCOMPARE(follow("/zq-edited").header("Location"), QByteArray("https://example.org/after"));
        // The old URL is free again; the new one is taken.
        QCOMPARE(JsonOf(make("{\"longUrl\":\"https://example.org/before\"}"))
                     .value(QStringLiteral("shortCode"))
                     .toString()
                     .isEmpty(),
            false);
        // Fields not sent stay; null clears.
        const QJsonObject cleared
            = JsonOf(api("PATCH", "/rest/v3/short-urls/zq-edited", "{\"title\":null}"));
        // Sending null clears the title, while the tags set by the earlier edit are untouched.
        QVERIFY(cleared.value(QStringLiteral("title")).isNull());
        QCOMPARE(
            cleared.value(QStringLiteral("tags")).toArray(), QJsonArray({ QStringLiteral("x") }));
        // An edit's body may be as large as a creation's: a long URL of 6 KiB.
        const QByteArray longer = "https://example.org/" + QByteArray(6 * 1024, 'l');
        const HttpReply lengthened
            = api("PATCH", "/rest/v3/short-urls/zq-edited", "{\"longUrl\":\"" + longer + "\"}");
        // The reply body is shown if the status is not 200.
        QVERIFY2(lengthened.status == 200, lengthened.body.constData());
        // The redirect carries the full long URL unshortened.
        QCOMPARE(follow("/zq-edited").header("Location"), longer);
    }

    // visitsBefore is how many redirects work before the link answers 404; -1 means every redirect
    // works.
    void validityAndCapsAnswerAsUnknown_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<int>("visitsBefore"); // redirects that work first
        QTest::newRow("not yet valid")
            << QByteArray("\"validSince\":\"2099-01-01T00:00:00Z\"") << 0;
        QTest::newRow("expired") << QByteArray("\"validUntil\":\"2001-01-01T00:00:00Z\"") << 0;
        // A cap of 2 lets two visits through, and the third gets 404.
        QTest::newRow("cap of 2") << QByteArray("\"maxVisits\":2") << 2;
        // validUntil is a bare date here, while validSince has a time and zone.
        QTest::newRow("within its time")
            << QByteArray("\"validSince\":\"2001-01-01T00:00:00Z\",\"validUntil\":\"2099-01-01\"")
            << -1;
    }

    void validityAndCapsAnswerAsUnknown()
    {
        QFETCH(QByteArray, fields);
        QFETCH(int, visitsBefore);
        // QByteArray::number gets the first character of the data tag as an int, so the slug holds
        // that character's decimal code. The rows start with different letters (n, e, c, w), which
        // keeps the slugs apart.
        const QByteArray code = "zq-valid-" + QByteArray::number(QTest::currentDataTag()[0]);
        const QByteArray url = "https://example.org/valid/" + code;
        QCOMPARE(
            make("{\"longUrl\":\"" + url + "\",\"customSlug\":\"" + code + "\"," + fields + "}")
                .status,
            200);
        // Runs max(visitsBefore, 3) follows. Cap 2 gives 301, 301, 404; rows with 0 give three
        // 404s; -1 gives three 301s.
        for (int i = 0; i < std::max(visitsBefore, 3); ++i) {
            const HttpReply reply = follow("/" + code);
            // A negative visitsBefore means no bound applies, so every follow must redirect.
            const bool works = visitsBefore < 0 || i < visitsBefore;
            QCOMPARE(reply.status, works ? 301 : 404);
            // A bounded link answers like an unknown code, with the same 404 text.
            if (!works) QVERIFY(reply.body.contains("No link has this code."));
        }
        // Lifting the bound brings the link back at once.
        QCOMPARE(api("PATCH", "/rest/v3/short-urls/" + code,
                     "{\"validSince\":null,\"validUntil\":null,\"maxVisits\":null}")
                     .status,
            200);
        // Clearing all three bounds with nulls brings the link back on the very next follow.
        QCOMPARE(follow("/" + code).status, 301);
    }

    void queryIsForwardedWhenAsked()
    {
        QCOMPARE(make("{\"longUrl\":\"https://example.org/fw?a=1#top\",\"customSlug\":\"zq-fw\"}")
                     .status,
            200);
        // The visitor's b=2 is appended after the stored a=1 and placed before the fragment.
        QCOMPARE(follow("/zq-fw?b=2").header("Location"),
            QByteArray("https://example.org/fw?a=1&b=2#top"));
        // Once forwardQuery is false, the visitor's query is dropped and the stored URL is used as
        // it is.
        QCOMPARE(api("PATCH", "/rest/v3/short-urls/zq-fw", "{\"forwardQuery\":false}").status, 200);
        QCOMPARE(
            follow("/zq-fw?b=2").header("Location"), QByteArray("https://example.org/fw?a=1#top"));
    }

    // The expected orders come from initTestCase. Creation order is a, b, c. Titles are Banana,
    // apple, Cherry. Hosts are a.example for a, c.example for b and b.example for c. Visits are 0,
    // 2 and 1.
    void listSearchesOrdersAndFilters_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QStringList>("codes");
        const auto codes = [](std::initializer_list<const char *> names) {
            QStringList list;
            for (const char *name : names)
                list.append(QStringLiteral("zq-list-") + QLatin1String(name));
            return list;
        };
        QTest::newRow("newest first") << QByteArray("") << codes({ "c", "b", "a" });
        QTest::newRow("dateCreated-ASC")
            << QByteArray("&orderBy=dateCreated-ASC") << codes({ "a", "b", "c" });
        // Sorted by long URL: a.example (a), b.example (c), c.example (b).
        QTest::newRow("longUrl-ASC")
            << QByteArray("&orderBy=longUrl-ASC") << codes({ "a", "c", "b" });
        QTest::newRow("shortCode-DESC")
            << QByteArray("&orderBy=shortCode-DESC") << codes({ "c", "b", "a" });
        // Banana, Cherry, apple: the title order puts capitals before lowercase, while search in a
        // title ignores case.
        QTest::newRow("title-ASC") << QByteArray("&orderBy=title-ASC") << codes({ "a", "c", "b" });
        QTest::newRow("visits-DESC")
            << QByteArray("&orderBy=visits-DESC") << codes({ "b", "c", "a" });
        // Ascending non-bot visits: a 0, c 1, b 2, so the test's follows count as non-bot visits.
        QTest::newRow("nonBotVisits-ASC")
            << QByteArray("&orderBy=nonBotVisits-ASC") << codes({ "a", "c", "b" });
        QTest::newRow("search in a title, any case")
            << QByteArray("&searchTerm=CHERRY") << codes({ "c" });
        // "yell" matches only part of zq-list-a's tag "yellow".
        QTest::newRow("search in a tag") << QByteArray("&searchTerm=yell") << codes({ "a" });
        // %25 decodes to '%', which is matched as a literal character. Treated as a wildcard, it
        // would have matched all three links.
        QTest::newRow("search, % literal") << QByteArray("&searchTerm=zq-list%25") << codes({});
        // With no tagsMode, one matching tag is enough: fruit is on a and b.
        QTest::newRow("tag") << QByteArray("&tags[]=fruit&orderBy=shortCode-ASC")
                             << codes({ "a", "b" });
        // Any of the tags matches: yellow is on a and red is on c.
        QTest::newRow("tags, any")
            << QByteArray("&tags[]=yellow&tags[]=red&orderBy=shortCode-ASC") << codes({ "a", "c" });
        // Only zq-list-a has both fruit and yellow.
        QTest::newRow("tags, all")
            << QByteArray("&tags[]=fruit&tags[]=yellow&tagsMode=all") << codes({ "a" });
    }

    void listSearchesOrdersAndFilters()
    {
        QFETCH(QByteArray, query);
        QFETCH(QStringList, codes);
        // Rows that set their own searchTerm replace the default one, so that row's term is the
        // only filter.
        const QByteArray term = query.contains("searchTerm") ? "" : "&searchTerm=zq-list";
        // 50 per page keeps all three links on one page, so the order can be checked in full.
        const HttpReply reply = api("GET", "/rest/v3/short-urls?itemsPerPage=50" + term + query);
        QCOMPARE(reply.status, 200);
        QCOMPARE(codesIn(JsonOf(reply)), codes);
        // totalItems must agree with the filtered count, not with all links in the database.
        QCOMPARE(JsonOf(reply)
                     .value(QStringLiteral("shortUrls"))
                     .toObject()
                     .value(QStringLiteral("pagination"))
                     .toObject()
                     .value(QStringLiteral("totalItems"))
                     .toInt(),
            codes.size());
    }

    void listFiltersByValidityAndCap()
    {
        // Already past its validUntil when it is created.
        QCOMPARE(make("{\"longUrl\":\"https://example.org/zq-past\",\"customSlug\":\"zq-past\","
                      "\"validUntil\":\"2001-01-01T00:00:00Z\"}")
                     .status,
            200);
        QCOMPARE(make("{\"longUrl\":\"https://example.org/zq-cap\",\"customSlug\":\"zq-cap\","
                      "\"maxVisits\":1}")
                     .status,
            200);
        // One follow reaches the cap of 1.
        QCOMPARE(follow("/zq-cap").status, 301);
        // The term "zq-" matches every link that the tests make, ordered by code.
        const auto listed = [&](const QByteArray &filter) {
            return codesIn(JsonOf(api("GET",
                "/rest/v3/short-urls?searchTerm=zq-&orderBy=shortCode-ASC&itemsPerPage=100"
                    + filter)));
        };
        // The counts reach the database within a second or so.
        QDeadlineTimer deadline(5000);
        // The visit count is written to the database later, so this polls until the cap filter
        // drops zq-cap or 5 s pass.
        while (listed("&excludeMaxVisitsReached=true").contains(QStringLiteral("zq-cap"))
            && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY(!listed("&excludeMaxVisitsReached=true").contains(QStringLiteral("zq-cap")));
        // Each exclude filter removes only its own kind of link: zq-past is not capped and zq-cap
        // has no validUntil.
        QVERIFY(listed("&excludeMaxVisitsReached=true").contains(QStringLiteral("zq-past")));
        QVERIFY(!listed("&excludePastValidUntil=true").contains(QStringLiteral("zq-past")));
        QVERIFY(listed("&excludePastValidUntil=true").contains(QStringLiteral("zq-cap")));
        // Without a filter, an expired link is still listed.
        QVERIFY(listed("").contains(QStringLiteral("zq-past")));
    }

    void listIsPagedExactly()
    {
        // Two items per page over the three zq-list links.
        const auto page = [&](int number) {
            return JsonOf(api("GET",
                              "/rest/v3/short-urls?searchTerm=zq-list&itemsPerPage=2&page="
                                  + QByteArray::number(number)))
                .value(QStringLiteral("shortUrls"))
                .toObject();
        };
        // Three items at two per page give two pages, and page 2 holds one.
        const QJsonObject second = page(2);
        const QJsonObject pagination = second.value(QStringLiteral("pagination")).toObject();
        QCOMPARE(pagination.value(QStringLiteral("currentPage")).toInt(), 2);
        QCOMPARE(pagination.value(QStringLiteral("pagesCount")).toInt(), 2);
        QCOMPARE(pagination.value(QStringLiteral("itemsPerPage")).toInt(), 2);
        QCOMPARE(pagination.value(QStringLiteral("itemsInCurrentPage")).toInt(), 1);
        QCOMPARE(pagination.value(QStringLiteral("totalItems")).toInt(), 3);
        // A page past the last one is empty, not an error.
        QCOMPARE(page(3).value(QStringLiteral("data")).toArray().size(), 0);
        // Without a filter the total is the count kept beside the links.
        const QJsonObject all = JsonOf(api("GET", "/rest/v3/short-urls?itemsPerPage=1"))
                                    .value(QStringLiteral("shortUrls"))
                                    .toObject();
        // Pages through every link 100 at a time until a short page. If the total is an exact
        // multiple of 100, one more empty page is read, which adds 0.
        int counted = 0;
        for (int number = 1;; ++number) {
            const int items = JsonOf(
                api("GET",
                    "/rest/v3/short-urls?itemsPerPage=100&page=" + QByteArray::number(number)))
                                  .value(QStringLiteral("shortUrls"))
                                  .toObject()
                                  .value(QStringLiteral("data"))
                                  .toArray()
                                  .size();
            counted += items;
            if (items < 100) break;
        }
        // The stored total must equal what paging actually returns.
        QCOMPARE(all.value(QStringLiteral("pagination"))
                     .toObject()
                     .value(QStringLiteral("totalItems"))
                     .toInt(),
            counted);
        // An unknown order direction, an unknown tagsMode and a date that is not a date are each
        // refused with 400.
        QCOMPARE(api("GET", "/rest/v3/short-urls?orderBy=visits-SIDEWAYS").status, 400);
        QCOMPARE(api("GET", "/rest/v3/short-urls?tagsMode=some").status, 400);
        QCOMPARE(api("GET", "/rest/v3/short-urls?startDate=yesterday").status, 400);
    }

    void listsByCreationTime()
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // ISO dates one day ahead and one day back from now, in UTC.
        const QByteArray later = now.addDays(1).toString(Qt::ISODate).toLatin1();
        const QByteArray earlier = now.addDays(-1).toString(Qt::ISODate).toLatin1();
        // A start date of tomorrow excludes every link.
        QCOMPARE(codesIn(JsonOf(
                     api("GET", "/rest/v3/short-urls?searchTerm=zq-list&startDate=" + later))),
            QStringList());
        // The window from yesterday to tomorrow holds all three list links, made when this test
        // case started.
        QCOMPARE(codesIn(JsonOf(api("GET",
                             "/rest/v3/short-urls?searchTerm=zq-list&startDate=" + earlier
                                 + "&endDate=" + later)))
                     .size(),
            3);
    }

    void tagsAreListedCountedRenamedAndDeleted()
    {
        QCOMPARE(make("{\"longUrl\":\"https://example.org/tagged\",\"customSlug\":\"zq-tagged\","
                      "\"tags\":[\"zq-one\",\"zq-two\"]}")
                     .status,
            200);
        // A visit, so the tags' stats have a visit to count.
        QCOMPARE(follow("/zq-tagged").status, 301);
        // Reads tag names from the tag list on each call, so each check sees the current state.
        const auto names = [&] {
            QStringList list;
            for (const QJsonValue &tag : JsonOf(api("GET", "/rest/v3/tags"))
                                             .value(QStringLiteral("tags"))
                                             .toObject()
                                             .value(QStringLiteral("data"))
                                             .toArray())
                list.append(tag.toString());
            return list;
        };
        QVERIFY(names().contains(QStringLiteral("zq-one")));
        QVERIFY(names().contains(QStringLiteral("fruit")));
        QJsonObject fruit;
        for (const QJsonValue &tag : JsonOf(api("GET", "/rest/v3/tags/stats"))
                                         .value(QStringLiteral("tags"))
                                         .toObject()
                                         .value(QStringLiteral("data"))
                                         .toArray())
            if (tag.toObject().value(QStringLiteral("tag")) == QStringLiteral("fruit"))
                fruit = tag.toObject();
        // fruit is on zq-list-a and zq-list-b, so it counts 2.
        QCOMPARE(fruit.value(QStringLiteral("shortUrlsCount")).toInt(), 2);
        QVERIFY(fruit.value(QStringLiteral("visitsSummary"))
                    .toObject()
                    .contains(QStringLiteral("nonBots")));

        // Renaming onto a tag that already exists is a conflict.
        QCOMPARE(
            api("PUT", "/rest/v3/tags", "{\"oldName\":\"zq-one\",\"newName\":\"zq-two\"}").status,
            409);
        // Renaming a tag that does not exist gives 404.
        QCOMPARE(
            api("PUT", "/rest/v3/tags", "{\"oldName\":\"zq-none\",\"newName\":\"zq-x\"}").status,
            404);
        // A rename without newName is refused.
        QCOMPARE(api("PUT", "/rest/v3/tags", "{\"oldName\":\"zq-one\"}").status, 400);
        QCOMPARE(
            api("PUT", "/rest/v3/tags", "{\"oldName\":\"zq-one\",\"newName\":\"zq-1\"}").status,
            204);
        // The rename reaches the link, and its tags come back in sorted order.
        QCOMPARE(JsonOf(api("GET", "/rest/v3/short-urls/zq-tagged"))
                     .value(QStringLiteral("tags"))
                     .toArray(),
            QJsonArray({ QStringLiteral("zq-1"), QStringLiteral("zq-two") }));
        // Both tags go in one request. The link stays, with an empty tag list.
        QCOMPARE(api("DELETE", "/rest/v3/tags?tags[]=zq-1&tags[]=zq-two").status, 204);
        QVERIFY(JsonOf(api("GET", "/rest/v3/short-urls/zq-tagged"))
                    .value(QStringLiteral("tags"))
                    .toArray()
                    .isEmpty());
        QVERIFY(!names().contains(QStringLiteral("zq-two")));
    }

    void robotsAllowOnlyCrawlableLinks()
    {
        QCOMPARE(make("{\"longUrl\":\"https://example.org/crawl\",\"customSlug\":\"zq-crawl\","
                      "\"crawlable\":true}")
                     .status,
            200);
        // robots.txt is fetched like a redirect, with no key.
        const HttpReply robots = follow("/robots.txt");
        QCOMPARE(robots.status, 200);
        QVERIFY(robots.header("Content-Type").startsWith("text/plain"));
        QVERIFY(robots.body.contains("User-agent: *\n"));
        QVERIFY(robots.body.contains("Allow: /zq-crawl\n"));
        // zq-list-a was made without crawlable, so it gets no Allow line.
        QVERIFY(!robots.body.contains("zq-list-a"));
        // Everything not allowed above is disallowed by the final line.
        QVERIFY(robots.body.endsWith("Disallow: /\n"));
    }

    // Removed as Shlink removes: the code and the URL may be used again, the
    // visits go; a link the operator disabled stays disabled.
    void removedLinkCanBeMadeAgain()
    {
        QCOMPARE(
            make("{\"longUrl\":\"https://example.org/zq-gone\",\"customSlug\":\"zq-gone\"}").status,
            200);
        QCOMPARE(follow("/zq-gone").status, 301);
        QCOMPARE(follow("/zq-gone").status, 301);
        // Removal answers 204 with no body.
        QCOMPARE(api("DELETE", "/rest/v3/short-urls/zq-gone").status, 204);
        // After removal, the redirect, the API read and a second removal all answer 404.
        QCOMPARE(follow("/zq-gone").status, 404);
        QCOMPARE(api("GET", "/rest/v3/short-urls/zq-gone").status, 404);
        QCOMPARE(api("DELETE", "/rest/v3/short-urls/zq-gone").status, 404);
        const HttpReply again
            = make("{\"longUrl\":\"https://example.org/zq-gone\",\"customSlug\":\"zq-gone\"}");
        QCOMPARE(again.status, 200);
        // The default of -1 makes a missing total fail. The new link starts at 0 because the old
        // visits went with the removal.
        QCOMPARE(JsonOf(again)
                     .value(QStringLiteral("visitsSummary"))
                     .toObject()
                     .value(QStringLiteral("total"))
                     .toInt(-1),
            0);
        QCOMPARE(follow("/zq-gone").status, 301);

        QCOMPARE(
            make("{\"longUrl\":\"https://example.org/zq-off\",\"customSlug\":\"zq-off\"}").status,
            200);
        // Disables the link through the links command in a separate process, on the same database.
        QCOMPARE(RunLinks({ QStringLiteral("disable"), QStringLiteral("zq-off"),
                              QStringLiteral("--db"), database() })
                     .exitCode,
            0);
        // A disabled link cannot be removed by the API, which answers as if it did not exist.
        QCOMPARE(api("DELETE", "/rest/v3/short-urls/zq-off").status, 404);
        // The disabled link still holds its slug, so creating another link with it is refused.
        QCOMPARE(errorType(make(
                     "{\"longUrl\":\"https://example.org/other-off\",\"customSlug\":\"zq-off\"}")),
            QStringLiteral("non-unique-slug"));
    }

    void linksEditCommandReachesTheService_data()
    {
        QTest::addColumn<QStringList>("options");
        // The redirect's Location is checked only when the expected location is non-empty.
        QTest::addColumn<int>("status"); // of the redirect after the edit
        QTest::addColumn<QByteArray>("location");
        QTest::newRow("long URL") << QStringList { QStringLiteral("--long-url"),
            QStringLiteral("https://example.org/cli-after") }
                                  << 301 << QByteArray("https://example.org/cli-after");
        QTest::newRow("expired") << QStringList { QStringLiteral("--valid-until"),
            QStringLiteral("2001-01-01T00:00:00Z") }
                                 << 404 << QByteArray();
        // The test itself makes two visits before this edit, so a cap of 2 is already reached.
        QTest::newRow("capped, reached") << QStringList { QStringLiteral("--max-visits"),
            QStringLiteral("2") } << 404 << QByteArray();
    }

    // The operator's edit in another process reaches the running service's
    // cached redirect within 2 s; the visits stay.
    void linksEditCommandReachesTheService()
    {
        QFETCH(QStringList, options);
        QFETCH(int, status);
        QFETCH(QByteArray, location);
        // As in validityAndCapsAnswerAsUnknown: the decimal code of the tag's first letter (l, e,
        // c) keeps each row's slug different.
        const QByteArray code = "zq-cli-" + QByteArray::number(QTest::currentDataTag()[0]);
        QCOMPARE(make("{\"longUrl\":\"https://example.org/cli/" + code + "\",\"customSlug\":\""
                     + code + "\"}")
                     .status,
            200);
        QCOMPARE(follow("/" + code).status, 301);
        // The second follow leaves the redirect cached, so the command's edit has to reach a
        // cached entry.
        QCOMPARE(follow("/" + code).status, 301);
        const CommandRun run
            = RunLinks(QStringList { QStringLiteral("edit"), QString::fromLatin1(code) } + options
                + QStringList { QStringLiteral("--db"), database() });
        // The command's error output is shown if it does not exit with 0.
        QVERIFY2(run.exitCode == 0, run.error.constData());
        // Polls for up to the default 2000 ms.
        QVERIFY(redirectBecomes("/" + code, status, location));
        // The edit keeps both visits.
        QCOMPARE(JsonOf(api("GET", "/rest/v3/short-urls/" + code))
                     .value(QStringLiteral("visitsSummary"))
                     .toObject()
                     .value(QStringLiteral("total"))
                     .toInt(),
            2);
    }

    void linksEditCommandRefusesBadInput_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        // Rows that are refused as bad input expect exit code 2. Only the URL of another link,
        // which conflicts with stored data, expects 1.
        QTest::newRow("no option") << QStringList() << 2;
        QTest::newRow("bad date") << QStringList { QStringLiteral("--valid-until"),
            QStringLiteral("soon") }
                                  << 2;
        QTest::newRow("bad cap") << QStringList { QStringLiteral("--max-visits"),
            QStringLiteral("-3") }
                                 << 2;
        QTest::newRow("bad flag") << QStringList { QStringLiteral("--crawlable"),
            QStringLiteral("maybe") }
                                  << 2;
        // "ftp:nothing" is a URL the command refuses.
        QTest::newRow("refused URL")
            << QStringList { QStringLiteral("--long-url"), QStringLiteral("ftp:nothing") } << 2;
        QTest::newRow("URL of another link") << QStringList { QStringLiteral("--long-url"),
            QStringLiteral("https://c.example/zq-list/1") }
                                             << 1;
    }

    void linksEditCommandRefusesBadInput()
    {
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        // Snapshot of zq-list-a through the API, to check that the refused command changed
        // nothing.
        const QByteArray before = api("GET", "/rest/v3/short-urls/zq-list-a").body;
        const CommandRun run
            = RunLinks(QStringList { QStringLiteral("edit"), QStringLiteral("zq-list-a") } + options
                + QStringList { QStringLiteral("--db"), database() });
        QCOMPARE(run.exitCode, exitCode);
        // Every refusal must explain itself on the error output.
        QVERIFY(!run.error.isEmpty());
        QCOMPARE(api("GET", "/rest/v3/short-urls/zq-list-a").body, before);
    }

    // The service must stop cleanly and exit with 0 after every test.
    void cleanupTestCase() { QCOMPARE(m_service.stop(), 0); }
};

QTEST_GUILESS_MAIN(TestShlinkLinks)
#include "tst_shlinklinks.moc"
