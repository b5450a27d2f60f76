// The APIs' plain parts: the JSON reader and writer, keys and signatures,
// bot agents, link codes and route patterns.
#include "HeldWriteLock.h"
#include "VisitStoreCases.h"
#include "service/ApiKeys.h"
#include "service/Cors.h"
#include "service/Json.h"
#include "service/RedirectRules.h"
#include "service/Router.h"
#include "service/ServiceRules.h"
#include "service/ShlinkVisits.h"
#include "service/ShortCode.h"
#include "service/SqliteLinkStore.h"
#include "service/VisitCounter.h"
#include "service/VisitLog.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <set>
#include <thread>

using namespace snipwise::service;

namespace {

// Makes a database file of an older release with the sqlite3 shell.
bool MakeDatabase(const QString &path, const QString &script)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), { path, script });
    return sqlite.waitForFinished() && sqlite.exitStatus() == QProcess::NormalExit
        && sqlite.exitCode() == 0;
}

} // namespace

class TestServiceApiParts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesJson_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("longUrl"); // the member's value when valid
        QTest::newRow("object") << QByteArray("{\"longUrl\":\"https://a.example/\"}") << true
                                << QByteArray("https://a.example/");
        QTest::newRow("spaces and more members") << QByteArray(
            " {\n\t\"x\": [1, -2.5e3, true, false, null, {}],\r\n \"longUrl\" : \"u\" } ")
                                                 << true << QByteArray("u");
        QTest::newRow("escapes") << QByteArray(
            "{\"longUrl\":\"a\\\"\\\\\\/\\n\\u00fc\\ud83d\\ude00\"}")
                                 << true << QByteArray("a\"\\/\n\xC3\xBC\xF0\x9F\x98\x80");
        QTest::newRow("last of repeated names")
            << QByteArray("{\"longUrl\":\"a\",\"longUrl\":\"b\"}") << true << QByteArray("b");
        QTest::newRow("32 deep") << QByteArray(
            "{\"longUrl\":\"d\",\"x\":" + QByteArray(31, '[') + QByteArray(31, ']') + "}")
                                 << true << QByteArray("d");
        QTest::newRow("33 deep") << QByteArray(
            "{\"longUrl\":\"d\",\"x\":" + QByteArray(32, '[') + QByteArray(32, ']') + "}")
                                 << false << QByteArray();
        QTest::newRow("empty") << QByteArray() << false << QByteArray();
        QTest::newRow("cut short") << QByteArray("{\"longUrl\":\"a") << false << QByteArray();
        QTest::newRow("trailing comma") << QByteArray("{\"a\":1,}") << false << QByteArray();
        QTest::newRow("text after") << QByteArray("{} {}") << false << QByteArray();
        QTest::newRow("single quotes") << QByteArray("{'a':1}") << false << QByteArray();
        QTest::newRow("leading zero") << QByteArray("{\"a\":01}") << false << QByteArray();
        QTest::newRow("raw line break") << QByteArray("{\"a\":\"x\ny\"}") << false << QByteArray();
        QTest::newRow("bad UTF-8") << QByteArray("{\"a\":\"\xC3\x28\"}") << false << QByteArray();
        QTest::newRow("lone surrogate")
            << QByteArray("{\"a\":\"\\ud800\"}") << false << QByteArray();
        QTest::newRow("bad escape") << QByteArray("{\"a\":\"\\x41\"}") << false << QByteArray();
        QTest::newRow("huge number") << QByteArray("{\"a\":1e999}") << false << QByteArray();
    }

    void parsesJson()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(QByteArray, longUrl);
        std::string error;
        const auto value = ParseJson(text.toStdString(), &error);
        QCOMPARE(value.has_value(), valid);
        if (!valid) {
            QVERIFY(!error.empty());
            return;
        }
        const JsonValue *member = value->member("longUrl");
        QVERIFY(member && member->string());
        QCOMPARE(QByteArray::fromStdString(*member->string()), longUrl);
    }

    void writesJsonStrings_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("plain") << QByteArray("abc") << QByteArray("\"abc\"");
        QTest::newRow("quotes and controls")
            << QByteArray("a\"b\\c\n\x01") << QByteArray("\"a\\\"b\\\\c\\u000a\\u0001\"");
        QTest::newRow("UTF-8 kept") << QByteArray("\xC3\xBC") << QByteArray("\"\xC3\xBC\"");
        QTest::newRow("bad UTF-8 replaced")
            << QByteArray("a\xFF") << QByteArray("\"a\xEF\xBF\xBD\"");
    }

    void writesJsonStrings()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, json);
        const std::string quoted = JsonQuote(text.toStdString());
        QCOMPARE(QByteArray::fromStdString(quoted), json);
        // What is written reads back.
        QVERIFY(ParseJson(quoted).has_value());
    }

    void digestsAreKnown_data()
    {
        QTest::addColumn<QByteArray>("algorithm");
        QTest::addColumn<QByteArray>("digest");
        QTest::newRow("md5") << QByteArray("md5") << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("sha256")
            << QByteArray("sha256")
            << QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("sha1 is not offered") << QByteArray("sha1") << QByteArray();
    }

    void digestsAreKnown()
    {
        QFETCH(QByteArray, algorithm);
        QFETCH(QByteArray, digest);
        const auto made = HexDigest(algorithm.toStdString(), "abc");
        QCOMPARE(made.has_value(), !digest.isEmpty());
        if (made) QCOMPARE(QByteArray::fromStdString(*made), digest);
    }

    void keysAreRandomAndUrlSafe()
    {
        const std::string first = NewApiKey();
        const std::string second = NewApiKey();
        QCOMPARE(first.size(), size_t(43));
        QVERIFY(first != second);
        for (const char c : first + second)
            QVERIFY(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    }

    void signaturesAreChecked_data()
    {
        QTest::addColumn<qint64>("skew"); // timestamp minus now
        QTest::addColumn<QByteArray>("algorithm");
        QTest::addColumn<bool>("keyFirst");
        QTest::addColumn<bool>("revoked");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("md5 now") << qint64(0) << QByteArray("md5") << false << false << true;
        QTest::newRow("md5, key first") << qint64(0) << QByteArray("md5") << true << false << true;
        QTest::newRow("sha512") << qint64(0) << QByteArray("sha512") << false << false << true;
        QTest::newRow("just inside the window")
            << qint64(-43199) << QByteArray("md5") << false << false << true;
        QTest::newRow("at the window's edge")
            << qint64(-43200) << QByteArray("md5") << false << false << false;
        QTest::newRow("too far ahead")
            << qint64(43200) << QByteArray("md5") << false << false << false;
        QTest::newRow("revoked key") << qint64(0) << QByteArray("md5") << false << true << false;
    }

    void signaturesAreChecked()
    {
        QFETCH(qint64, skew);
        QFETCH(QByteArray, algorithm);
        QFETCH(bool, keyFirst);
        QFETCH(bool, revoked);
        QFETCH(bool, accepted);
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("k.db")).toStdString());
        const std::string key = NewApiKey();
        QVERIFY(store.addKey("signer", KeyDigest(key)));
        if (revoked) QVERIFY(store.revokeKey("signer"));
        ApiKeys keys(store);
        const std::int64_t now = 1800000000;
        const std::string stamp = std::to_string(now + skew);
        const std::string signed_ = keyFirst ? KeyDigest(key) + stamp : stamp + KeyDigest(key);
        const std::string signature = *HexDigest(algorithm.toStdString(), signed_);
        QCOMPARE(keys.checkSigned(signature, now + skew, algorithm.toStdString(), now, 43200)
                     .has_value(),
            accepted);
        QCOMPARE(keys.check(key).has_value(), !revoked);
        QVERIFY(!keys.check(key + "x"));
        QVERIFY(!keys.check(KeyDigest(key))); // the digest is no key
    }

    void botsAreTold_data()
    {
        QTest::addColumn<QByteArray>("agent");
        QTest::addColumn<bool>("bot");
        QTest::newRow("Firefox") << QByteArray(
            "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0")
                                 << false;
        QTest::newRow("curl") << QByteArray("curl/7.88.1") << false;
        QTest::newRow("none") << QByteArray() << false;
        QTest::newRow("Googlebot") << QByteArray(
            "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)")
                                   << true;
        QTest::newRow("Slack preview")
            << QByteArray("Slackbot-LinkExpanding 1.0 (+https://api.slack.com/robots)") << true;
        QTest::newRow("Facebook") << QByteArray("facebookexternalhit/1.1") << true;
        QTest::newRow("WhatsApp") << QByteArray("WhatsApp/2.23.20.0") << true;
        QTest::newRow("Discord") << QByteArray(
            "Mozilla/5.0 (compatible; Discordbot/2.0; +https://discordapp.com)")
                                 << true;
    }

    void botsAreTold()
    {
        QFETCH(QByteArray, agent);
        QFETCH(bool, bot);
        QCOMPARE(IsBotAgent(agent.toStdString()), bot);
    }

    void routePatternsMatch_data()
    {
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("matches");
        QTest::newRow("code") << QByteArray("/{code}") << QByteArray("/abcDEF1") << true;
        QTest::newRow("slug") << QByteArray("/{code}") << QByteArray("/my_slug-1") << true;
        QTest::newRow("too short") << QByteArray("/{code}") << QByteArray("/abc") << false;
        QTest::newRow("dot") << QByteArray("/{code}") << QByteArray("/banner.gif") << false;
        QTest::newRow("two segments") << QByteArray("/{code}") << QByteArray("/abcd/efgh") << false;
        QTest::newRow("root") << QByteArray("/") << QByteArray("/") << true;
        QTest::newRow("inner code") << QByteArray("/rest/v3/short-urls/{code}/visits")
                                    << QByteArray("/rest/v3/short-urls/abcd/visits") << true;
        QTest::newRow("inner code missing") << QByteArray("/rest/v3/short-urls/{code}/visits")
                                            << QByteArray("/rest/v3/short-urls//visits") << false;
        QTest::newRow("longer path")
            << QByteArray("/rest/v3/short-urls") << QByteArray("/rest/v3/short-urls/x") << false;
        QTest::newRow("trailing slash")
            << QByteArray("/rest/v3/short-urls") << QByteArray("/rest/v3/short-urls/") << false;
    }

    void routePatternsMatch()
    {
        QFETCH(QByteArray, pattern);
        QFETCH(QByteArray, path);
        QFETCH(bool, matches);
        QCOMPARE(PathMatches(pattern.toStdString(), path.toStdString()), matches);
    }

    void customSlugsHaveTheirForm_data()
    {
        QTest::addColumn<QByteArray>("slug");
        QTest::addColumn<bool>("valid");
        QTest::newRow("4") << QByteArray("abcd") << true;
        QTest::newRow("3") << QByteArray("abc") << false;
        QTest::newRow("64") << QByteArray(64, 'a') << true;
        QTest::newRow("65") << QByteArray(65, 'a') << false;
        QTest::newRow("dash and underscore") << QByteArray("a-b_c") << true;
        QTest::newRow("dot") << QByteArray("a.bcd") << false;
        QTest::newRow("non-ASCII") << QByteArray("caf\xC3\xA9") << false;
    }

    void customSlugsHaveTheirForm()
    {
        QFETCH(QByteArray, slug);
        QFETCH(bool, valid);
        QCOMPARE(IsCustomSlug(slug.toStdString()), valid);
    }

    // A database of schema version 2, as the release before the APIs left
    // it: it is upgraded in place, its links and disabled links kept.
    // Under /rest/ every answer allows other origins and every error is a
    // problem of Shlink's type; a preflight names its path's methods.
    // Elsewhere answers stay as the route table gives them.
    void restAnswersBrowsers_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("withKey");
        QTest::addColumn<int>("status");
        // The problem's type after https://shlink.io/api/error/, or the
        // preflight's methods; empty: neither.
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<bool>("cors");
        QTest::newRow("preflight of a link")
            << QByteArray("OPTIONS") << QByteArray("/rest/v3/short-urls/abc12") << false << 204
            << QByteArray("GET, HEAD, DELETE, OPTIONS") << true;
        QTest::newRow("preflight of the health")
            << QByteArray("OPTIONS") << QByteArray("/rest/v3/health") << false << 204
            << QByteArray("GET, HEAD, OPTIONS") << true;
        QTest::newRow("preflight of nothing")
            << QByteArray("OPTIONS") << QByteArray("/rest/v3/nothing") << false << 404
            << QByteArray("not-found") << true;
        QTest::newRow("no route") << QByteArray("GET") << QByteArray("/rest/v3/nothing") << true
                                  << 404 << QByteArray("not-found") << true;
        QTest::newRow("wrong method") << QByteArray("PUT") << QByteArray("/rest/v3/short-urls")
                                      << true << 405 << QByteArray("method-not-allowed") << true;
        QTest::newRow("no key") << QByteArray("GET") << QByteArray("/rest/v3/domains") << false
                                << 401 << QByteArray("missing-authentication") << true;
        QTest::newRow("domains") << QByteArray("GET") << QByteArray("/rest/v3/domains") << true
                                 << 200 << QByteArray() << true;
        QTest::newRow("mercure") << QByteArray("GET") << QByteArray("/rest/v3/mercure-info") << true
                                 << 501 << QByteArray("mercure-not-configured") << true;
        QTest::newRow("unknown link")
            << QByteArray("GET") << QByteArray("/rest/v3/short-urls/zzz99") << true << 404
            << QByteArray("short-url-not-found") << true;
        QTest::newRow("outside /rest/")
            << QByteArray("GET") << QByteArray("/a/b") << false << 404 << QByteArray() << false;
        QTest::newRow("preflight outside /rest/") << QByteArray("OPTIONS") << QByteArray("/abc12")
                                                  << false << 405 << QByteArray() << false;
    }

    void restAnswersBrowsers()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(bool, withKey);
        QFETCH(int, status);
        QFETCH(QByteArray, expected);
        QFETCH(bool, cors);
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        const std::string key = NewApiKey();
        QVERIFY(store.addKey("tests", KeyDigest(key)));
        ApiKeys keys(store);
        ServiceConfig config;
        config.publicHost = "short.test";
        config.newCode = NewShortCode;
        ServiceParts parts(store, config);
        parts.api = &store;
        parts.keys = &keys;
        const auto router = std::make_shared<Router>(ServiceRoutes(parts));
        const Handler handler = WithShlinkCors(
            [router](const ServiceRequest &request) { return (*router)(request); }, router);
        ServiceRequest request;
        request.method = method.toStdString();
        request.target = target.toStdString();
        request.headers = { { "Host", "short.test" }, { "Origin", "https://app.example" } };
        if (withKey) request.headers.emplace_back("X-Api-Key", key);
        const ServiceAnswer answer = handler(request);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.header("Access-Control-Allow-Origin"), std::string_view(cors ? "*" : ""));
        if (status == 204) {
            QCOMPARE(answer.header("Access-Control-Allow-Methods"), expected.toStdString());
            for (const char *header : { "X-Api-Key", "Content-Type", "Accept" })
                QVERIFY(answer.header("Access-Control-Allow-Headers").find(header)
                    != std::string_view::npos);
            QCOMPARE(answer.header("Access-Control-Max-Age"), std::string_view("3600"));
        } else if (!expected.isEmpty()) {
            QCOMPARE(answer.header("Content-Type"), std::string_view("application/problem+json"));
            const auto body = ParseJson(answer.body);
            QVERIFY(body && body->member("type") && body->member("type")->string());
            QCOMPARE(*body->member("type")->string(),
                "https://shlink.io/api/error/" + expected.toStdString());
            QCOMPARE(std::get<double>(body->member("status")->value), double(status));
            if (status == 405) QVERIFY(!answer.header("Allow").empty());
        }
    }

    // What a visit keeps of its request: families, never the agent itself,
    // and a referrer's host, never its path, user or a numeric address.
    void visitsKeepOnlyFamilies_data()
    {
        QTest::addColumn<QByteArray>("agent");
        QTest::addColumn<QByteArray>("browser");
        QTest::addColumn<QByteArray>("os");
        QTest::addColumn<QByteArray>("device");
        QTest::newRow("firefox on linux")
            << QByteArray("Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0")
            << QByteArray("Firefox") << QByteArray("Linux") << QByteArray("desktop");
        QTest::newRow("chrome on android")
            << QByteArray("Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, "
                          "like Gecko) Chrome/128.0 Mobile Safari/537.36")
            << QByteArray("Chrome") << QByteArray("Android") << QByteArray("android");
        QTest::newRow("safari on iphone")
            << QByteArray("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) "
                          "AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 "
                          "Safari/604.1")
            << QByteArray("Safari") << QByteArray("iOS") << QByteArray("ios");
        QTest::newRow("edge on windows")
            << QByteArray("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                          "like Gecko) Chrome/128.0 Safari/537.36 Edg/128.0")
            << QByteArray("Edge") << QByteArray("Windows") << QByteArray("desktop");
        QTest::newRow("curl") << QByteArray("curl/8.0") << QByteArray("Other")
                              << QByteArray("Other") << QByteArray("desktop");
        QTest::newRow("none") << QByteArray() << QByteArray("Other") << QByteArray("Other")
                              << QByteArray("desktop");
    }

    void visitsKeepOnlyFamilies()
    {
        QFETCH(QByteArray, agent);
        QFETCH(QByteArray, browser);
        QFETCH(QByteArray, os);
        QFETCH(QByteArray, device);
        const AgentFamilies families = FamiliesOf(agent.toStdString());
        QCOMPARE(families.browser, browser.toStdString());
        QCOMPARE(families.os, os.toStdString());
        QCOMPARE(families.device, device.toStdString());
        // Shown to a client as an agent that names just these families.
        const AgentFamilies again = FamiliesOf(AgentOfFamilies(families.browser, families.os));
        QCOMPARE(again.browser, families.browser);
        QCOMPARE(again.os, families.os);
    }

    void referrersKeepTheirHostOnly_data()
    {
        QTest::addColumn<QByteArray>("referer");
        QTest::addColumn<QByteArray>("host");
        QTest::newRow("page") << QByteArray("https://News.Example.com/a/b?user=me#x")
                              << QByteArray("news.example.com");
        QTest::newRow("port") << QByteArray("http://example.org:8080/")
                              << QByteArray("example.org");
        QTest::newRow("user") << QByteArray("https://me:secret@example.org/")
                              << QByteArray("example.org");
        QTest::newRow("ipv4") << QByteArray("http://192.168.1.20/") << QByteArray();
        QTest::newRow("ipv6") << QByteArray("http://[::1]/") << QByteArray();
        QTest::newRow("app") << QByteArray("android-app://com.example.chat/")
                             << QByteArray("com.example.chat");
        QTest::newRow("junk") << QByteArray("not a url") << QByteArray();
        QTest::newRow("none") << QByteArray() << QByteArray();
    }

    void referrersKeepTheirHostOnly()
    {
        QFETCH(QByteArray, referer);
        QFETCH(QByteArray, host);
        QCOMPARE(ReferrerHost(referer.toStdString()), host.toStdString());
    }

    void isoTimesAreRead_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("seconds"); // -1: refused
        QTest::newRow("date") << QByteArray("2024-10-04") << qint64(1728000000);
        QTest::newRow("utc") << QByteArray("2024-10-04T00:00:10Z") << qint64(1728000010);
        QTest::newRow("offset") << QByteArray("2024-10-04T02:00:00+02:00") << qint64(1728000000);
        QTest::newRow("fraction") << QByteArray("2024-10-04T00:00:00.123Z") << qint64(1728000000);
        QTest::newRow("negative offset")
            << QByteArray("2024-10-03T22:00:00-02:00") << qint64(1728000000);
        QTest::newRow("month 13") << QByteArray("2024-13-04") << qint64(-1);
        QTest::newRow("words") << QByteArray("yesterday") << qint64(-1);
        QTest::newRow("bad zone") << QByteArray("2024-10-04T00:00:00CET") << qint64(-1);
    }

    void isoTimesAreRead()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, seconds);
        const auto read = ParseIsoTime(text.toStdString());
        if (seconds < 0)
            QVERIFY(!read);
        else
            QCOMPARE(read.value_or(-1), seconds);
    }

    // Shlink's conditions against requests; conditions of other forms are
    // refused with a reason.
    void ruleConditionsHold_data()
    {
        QTest::addColumn<QByteArray>("conditions");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("agent");
        QTest::addColumn<QByteArray>("language");
        QTest::addColumn<int>("holds"); // -1: refused
        const QByteArray android = "Mozilla/5.0 (Linux; Android 14) Chrome/128.0 Mobile";
        const QByteArray desktop = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";
        QTest::newRow("android") << QByteArray(R"([{"type":"device","matchValue":"android"}])")
                                 << QByteArray("/x") << android << QByteArray() << 1;
        QTest::newRow("android on desktop")
            << QByteArray(R"([{"type":"device","matchValue":"android"}])") << QByteArray("/x")
            << desktop << QByteArray() << 0;
        QTest::newRow("mobile") << QByteArray(R"([{"type":"device","matchValue":"mobile"}])")
                                << QByteArray("/x") << android << QByteArray() << 1;
        QTest::newRow("linux") << QByteArray(R"([{"type":"device","matchValue":"linux"}])")
                               << QByteArray("/x") << desktop << QByteArray() << 1;
        QTest::newRow("language, any region")
            << QByteArray(R"([{"type":"language","matchValue":"fr"}])") << QByteArray("/x")
            << desktop << QByteArray("de-DE, fr-CH;q=0.8") << 1;
        QTest::newRow("language, region")
            << QByteArray(R"([{"type":"language","matchValue":"en-US"}])") << QByteArray("/x")
            << desktop << QByteArray("en-GB, en;q=0.8") << 0;
        QTest::newRow("query") << QByteArray(
            R"([{"type":"query-param","matchKey":"foo","matchValue":"bar"}])")
                               << QByteArray("/x?foo=bar") << desktop << QByteArray() << 1;
        QTest::newRow("query, other value")
            << QByteArray(R"([{"type":"query-param","matchKey":"foo","matchValue":"bar"}])")
            << QByteArray("/x?foo=baz") << desktop << QByteArray() << 0;
        QTest::newRow("any value")
            << QByteArray(R"([{"type":"any-value-query-param","matchKey":"foo"}])")
            << QByteArray("/x?foo=1") << desktop << QByteArray() << 1;
        QTest::newRow("valueless")
            << QByteArray(R"([{"type":"valueless-query-param","matchKey":"foo"}])")
            << QByteArray("/x?foo=1") << desktop << QByteArray() << 0;
        QTest::newRow("all of them") << QByteArray(R"([{"type":"device","matchValue":"android"},)"
                                                   R"({"type":"language","matchValue":"fr"}])")
                                     << QByteArray("/x") << android << QByteArray("en") << 0;
        QTest::newRow("unknown device")
            << QByteArray(R"([{"type":"device","matchValue":"toaster"}])") << QByteArray("/x")
            << desktop << QByteArray() << -1;
        QTest::newRow("unsupported type")
            << QByteArray(R"([{"type":"ip-address","matchValue":"1.2.3.4"}])") << QByteArray("/x")
            << desktop << QByteArray() << -1;
        QTest::newRow("no array") << QByteArray(R"({"type":"device"})") << QByteArray("/x")
                                  << desktop << QByteArray() << -1;
    }

    void ruleConditionsHold()
    {
        QFETCH(QByteArray, conditions);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, agent);
        QFETCH(QByteArray, language);
        QFETCH(int, holds);
        std::string error;
        const auto json = ParseJson(conditions.toStdString());
        QVERIFY(json);
        const auto parsed = ParseRuleConditions(*json, &error);
        if (holds < 0) {
            QVERIFY(!parsed);
            QVERIFY(!error.empty());
            return;
        }
        QVERIFY2(parsed, error.c_str());
        // What is stored reads back alike.
        QCOMPARE(ParseRuleConditions(RuleConditionsJson(*parsed))->size(), parsed->size());
        ServiceRequest request;
        request.method = "GET";
        request.target = target.toStdString();
        request.headers = { { "User-Agent", agent.toStdString() },
            { "Accept-Language", language.toStdString() } };
        const bool all = std::all_of(parsed->begin(), parsed->end(),
            [&](const RuleCondition &condition) { return ConditionHolds(condition, request); });
        QCOMPARE(all, holds == 1);
    }

    void upgradesAVersion2Database()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("v2.db"));
        QVERIFY(MakeDatabase(path,
            QStringLiteral(
                "CREATE TABLE links(code TEXT PRIMARY KEY NOT NULL, long_url TEXT "
                "NOT NULL UNIQUE, created_at INTEGER NOT NULL DEFAULT "
                "(strftime('%s', 'now')));"
                "ALTER TABLE links ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0;"
                "ALTER TABLE links ADD COLUMN disabled_reason TEXT;"
                "ALTER TABLE links ADD COLUMN disabled_at INTEGER;"
                "CREATE INDEX links_disabled ON links(code) WHERE disabled;"
                "INSERT INTO links(code, long_url) VALUES('abcDEF1', 'https://a.example/');"
                "INSERT INTO links(code, long_url, disabled, disabled_reason, disabled_at)"
                " VALUES('abcDEF2', 'https://b.example/', 1, 'spam', 1700000000);"
                "PRAGMA user_version = 2;")));
        SqliteLinkStore store(path.toStdString());
        QCOMPARE(store.find("abcDEF1")->longUrl, std::string("https://a.example/"));
        QVERIFY(store.find("abcDEF2")->disabled);
        QCOMPARE(store.find("abcDEF2")->disabledReason, std::string("spam"));
        QCOMPARE(store.visitsOf("abcDEF1").total, 0);
        QCOMPARE(store.enabledCount(), 1);
        QVERIFY(store.addKey("after-upgrade", KeyDigest("k")));
        QCOMPARE(store.keys().size(), size_t(1));
        store.addVisits({ { "abcDEF1", 20000, 2, 1, 1728000000 } }, {});
        QCOMPARE(store.visitsOf("abcDEF1").total, 2);
    }

    // Version 3 kept the counts per day in a table with a second index, and
    // versions 3 and 4 each link's totals in its own row as well; the
    // upgrades keep every count, per day and in all, and the last visit, also
    // once the days are dropped.
    void upgradeKeepsTheCountsPerDay()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("v3.db"));
        QVERIFY(MakeDatabase(path,
            QStringLiteral(
                "CREATE TABLE links(code TEXT PRIMARY KEY NOT NULL, long_url TEXT "
                "NOT NULL UNIQUE, created_at INTEGER NOT NULL DEFAULT 0,"
                " disabled INTEGER NOT NULL DEFAULT 0, disabled_reason TEXT,"
                " disabled_at INTEGER, visits INTEGER NOT NULL DEFAULT 0,"
                " bot_visits INTEGER NOT NULL DEFAULT 0, last_visit_at INTEGER);"
                "CREATE INDEX links_disabled ON links(code) WHERE disabled;"
                "CREATE TABLE api_keys(name TEXT PRIMARY KEY NOT NULL, key_digest TEXT "
                "NOT NULL UNIQUE, created_at INTEGER NOT NULL DEFAULT 0,"
                " last_used_at INTEGER, revoked_at INTEGER);"
                "CREATE TABLE link_visits_daily(code TEXT NOT NULL REFERENCES links(code),"
                " day INTEGER NOT NULL, visits INTEGER NOT NULL DEFAULT 0,"
                " bot_visits INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(code, day));"
                "INSERT INTO links(code, long_url, visits, bot_visits, last_visit_at)"
                " VALUES('abcDEF1', 'https://a.example/', 7, 2, 1700000000);"
                "INSERT INTO link_visits_daily VALUES('abcDEF1', 20000, 5, 2);"
                "INSERT INTO link_visits_daily VALUES('abcDEF1', 20001, 2, 0);"
                "PRAGMA user_version = 3;")));
        SqliteLinkStore store(path.toStdString());
        store.addVisits({ { "abcDEF1", 20001, 3, 1, 1728000000 } }, {});
        const std::vector<DayVisits> days = store.visitsByDay("abcDEF1");
        QCOMPARE(days.size(), size_t(2));
        QCOMPARE(days[0].day, std::int64_t(20000));
        QCOMPARE(days[0].total, std::int64_t(5));
        QCOMPARE(days[0].bots, std::int64_t(2));
        QCOMPARE(days[1].total, std::int64_t(5));
        QCOMPARE(days[1].bots, std::int64_t(1));
        const auto countsAreKept = [&] {
            const VisitCounts counts = store.visitsOf("abcDEF1");
            QCOMPARE(counts.total, 10);
            QCOMPARE(counts.bots, 3);
            QCOMPARE(counts.lastVisitAt, 1728000000);
            QCOMPARE(store.totalVisits(), 10);
            QCOMPARE(store.allVisits().total, 10);
            QCOMPARE(store.allVisits().bots, 3);
        };
        countsAreKept();
        store.pruneVisitDays(20001);
        QCOMPARE(store.visitsByDay("abcDEF1").size(), size_t(1));
        countsAreKept();
        store.pruneVisitDays(20002);
        QVERIFY(store.visitsByDay("abcDEF1").empty());
        countsAreKept();
        // The last step's tables are there and work.
        CheckVisitRecordsAndRules(store);
    }

    void keepsVisitsAndRedirectRules()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("v.db")).toStdString());
        CheckVisitRecordsAndRules(store);
    }

    // Counts held in memory reach the store in one write, per day.
    void visitCounterAddsUp()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("v.db")).toStdString());
        QCOMPARE(store.createWithCode("counted", "https://example.org/c"), ApiStore::Made::Created);
        {
            VisitCounter counter(store, 400, {});
            const std::int64_t day = 20000 * 86400;
            counter.count("counted", false, day + 10);
            counter.count("counted", true, day + 20);
            counter.count("counted", false, day + 86400 + 5);
            counter.count("unknown", false, day);
            QCOMPARE(counter.countsOf("counted").total, 3);
            const auto unwritten = counter.daysOf("counted");
            QCOMPARE(unwritten.size(), size_t(2));
            QCOMPARE(unwritten[0].day, std::int64_t(20000));
            QCOMPARE(unwritten[0].total, 2);
            QCOMPARE(unwritten[0].bots, 1);
            QCOMPARE(unwritten[1].total, 1);
            QVERIFY(counter.flush());
            // Written, on both days, and read once.
            QCOMPARE(store.visitsOf("counted").total, 3);
            QCOMPARE(counter.countsOf("counted").total, 3);
            counter.count("counted", false, day + 86400 + 6);
            // Stored and unwritten counts of one day add up.
            const auto days = counter.daysOf("counted");
            QCOMPARE(days.size(), size_t(2));
            QCOMPARE(days[1].day, std::int64_t(20001));
            QCOMPARE(days[1].total, 2);
        } // the last one is written as the counter goes
        const VisitCounts counts = store.visitsOf("counted");
        QCOMPARE(counts.total, 4);
        QCOMPARE(counts.bots, 1);
        QCOMPARE(counts.lastVisitAt, std::int64_t(20001) * 86400 + 6);
        const auto days = store.visitsByDay("counted");
        QCOMPARE(days.size(), size_t(2));
        QCOMPARE(days[0].day, std::int64_t(20000));
        QCOMPARE(days[0].total, 2);
        QCOMPARE(days[1].total, 2);
        store.pruneVisitDays(20001);
        QCOMPARE(store.visitsByDay("counted").size(), size_t(1));
        QCOMPARE(store.visitsOf("counted").total, 4);
    }

    // Counts read while their write waits on a lock another program holds
    // are all there, also once that write fails, and once when a later one
    // lands.
    void visitCountsStayWhileTheirWriteWaits()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("w.db"));
        SqliteLinkStore store(path.toStdString(), std::chrono::milliseconds(300));
        QCOMPARE(store.createWithCode("counted", "https://example.org/w"), ApiStore::Made::Created);
        VisitCounter counter(store, 400, {});
        const std::int64_t now = 20000 * 86400;
        counter.count("counted", false, now);
        counter.count("counted", true, now + 1);
        {
            HeldWriteLock lock(path);
            QVERIFY(lock.held());
            std::atomic<bool> written = true;
            std::atomic<bool> done = false;
            std::thread writer([&] {
                written = counter.flush();
                done = true;
            });
            std::set<std::int64_t> seen; // totals, and the one day's counts
            while (!done) {
                seen.insert(counter.countsOf("counted").total);
                const auto days = counter.daysOf("counted");
                seen.insert(days.size() == 1 ? days[0].total : -1);
            }
            writer.join();
            QVERIFY(!written);
            QCOMPARE(seen, std::set<std::int64_t> { 2 });
        }
        counter.count("counted", false, now + 2);
        QVERIFY(counter.flush());
        QCOMPARE(store.visitsOf("counted").total, 3);
        const VisitCounts counts = counter.countsOf("counted");
        QCOMPARE(counts.total, 3);
        QCOMPARE(counts.bots, 1);
        QCOMPARE(counts.lastVisitAt, now + 2);
    }

    // Single visits a write could not store are kept, ahead of the later
    // ones, and go with the next write; the error says so.
    void visitsStayWhileTheirWriteFails()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("l.db"));
        SqliteLinkStore store(path.toStdString(), std::chrono::milliseconds(300));
        QCOMPARE(store.createWithCode("logged", "https://example.org/l"), ApiStore::Made::Created);
        std::vector<std::string> errors;
        std::mutex errorsMutex;
        VisitLog log(store, 400, [&](const std::string &error) {
            std::lock_guard lock(errorsMutex);
            errors.push_back(error);
        });
        ServiceRequest request;
        request.method = "GET";
        request.target = "/logged";
        request.headers = { { "User-Agent", "Mozilla/5.0 (Windows NT 10.0) Firefox/128.0" },
            { "Referer", "https://Example.COM/a?b=c" } };
        {
            // Held first: the log's own second's write fails as well.
            HeldWriteLock lock(path);
            QVERIFY(lock.held());
            log.record("logged", request, false, 1000);
            QVERIFY(!log.flush());
        }
        log.record("logged", request, true, 1001);
        QVERIFY(log.flush());
        VisitQuery query;
        query.code = "logged";
        const std::vector<VisitRecord> visits = store.visitRecords(query, 0, 10);
        QCOMPARE(visits.size(), size_t(2));
        QCOMPARE(visits[1].at, 1000);
        QCOMPARE(visits[1].referrerHost, std::string("example.com"));
        QCOMPARE(visits[1].browser, std::string("Firefox"));
        QCOMPARE(visits[1].os, std::string("Windows"));
        QVERIFY(visits[0].bot);
        std::lock_guard lock(errorsMutex);
        QVERIFY(!errors.empty());
        QVERIFY(errors[0].find("kept for the next try") != std::string::npos);
    }
};

QTEST_GUILESS_MAIN(TestServiceApiParts)
#include "tst_serviceapiparts.moc"
