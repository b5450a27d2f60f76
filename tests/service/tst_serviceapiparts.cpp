// The APIs' plain parts: the JSON reader and writer, keys and signatures,
// bot agents, link codes and route patterns.
#include "HeldWriteLock.h"
#include "VisitStoreCases.h"
#include "service/ServiceContext.h"
#include "service/ServiceRoutes.h"
#include "service/api/ApiKeys.h"
#include "service/api/Json.h"
#include "service/api/RedirectRules.h"
#include "service/api/ShlinkLinks.h"
#include "service/api/ShlinkVisits.h"
#include "service/api/VisitLog.h"
#include "service/api/YourlsAuth.h"
#include "service/http/Router.h"
#include "service/ops/AccessLog.h"
#include "service/store/LinkCatalog.h"
#include "service/store/ShortCode.h"
#include "service/store/SqliteLinkStore.h"
#include "service/store/VisitCounter.h"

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
        // Signed with the key's digest: the key was made before keys had
        // YOURLS tokens.
        QTest::addColumn<bool>("oldKey");
        QTest::newRow("md5 now") << qint64(0) << QByteArray("md5") << false << false << true
                                 << false;
        QTest::newRow("md5, token first")
            << qint64(0) << QByteArray("md5") << true << false << true << false;
        QTest::newRow("sha256") << qint64(0) << QByteArray("sha256") << false << false << true
                                << false;
        QTest::newRow("sha384, token first")
            << qint64(0) << QByteArray("sha384") << true << false << true << false;
        QTest::newRow("sha512") << qint64(0) << QByteArray("sha512") << false << false << true
                                << false;
        QTest::newRow("just inside the window")
            << qint64(-43199) << QByteArray("md5") << false << false << true << false;
        QTest::newRow("at the window's edge")
            << qint64(-43200) << QByteArray("md5") << false << false << false << false;
        QTest::newRow("too far ahead")
            << qint64(43200) << QByteArray("md5") << false << false << false << false;
        QTest::newRow("revoked key")
            << qint64(0) << QByteArray("md5") << false << true << false << false;
        QTest::newRow("key without a token, its digest")
            << qint64(0) << QByteArray("md5") << false << false << true << true;
        QTest::newRow("key without a token, revoked")
            << qint64(0) << QByteArray("md5") << true << true << false << true;
    }

    void signaturesAreChecked()
    {
        QFETCH(qint64, skew);
        QFETCH(QByteArray, algorithm);
        QFETCH(bool, keyFirst);
        QFETCH(bool, revoked);
        QFETCH(bool, accepted);
        QFETCH(bool, oldKey);
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("k.db")).toStdString());
        const std::string key = NewApiKey();
        const std::string token = oldKey ? std::string() : NewYourlsToken();
        QVERIFY(store.addKey("signer", KeyDigest(key), token));
        if (revoked) QVERIFY(store.revokeKey("signer"));
        ApiKeys keys(store);
        const std::int64_t now = 1800000000;
        const std::string stamp = std::to_string(now + skew);
        const std::string secret = oldKey ? KeyDigest(key) : token;
        const std::string signed_ = keyFirst ? secret + stamp : stamp + secret;
        const std::string signature = *HexDigest(algorithm.toStdString(), signed_);
        QCOMPARE(keys.checkSigned(signature, now + skew, algorithm.toStdString(), now, 43200)
                     .has_value(),
            accepted);
        QCOMPARE(keys.check(key).has_value(), !revoked);
        QVERIFY(!keys.check(key + "x"));
        QVERIFY(!keys.check(KeyDigest(key))); // the digest is no key
        if (!oldKey) {
            // The token works as YOURLS's plain signature; the digest of a
            // key that has a token signs nothing.
            QCOMPARE(keys.checkToken(token).has_value(), !revoked);
            QVERIFY(!keys.checkToken(KeyDigest(key)));
            const std::string byDigest
                = *HexDigest(algorithm.toStdString(), stamp + KeyDigest(key));
            QVERIFY(!keys.checkSigned(byDigest, now + skew, algorithm.toStdString(), now, 43200));
            // Revoking deletes the token from the database.
            QCOMPARE(store.keys().at(0).yourlsToken, revoked ? std::string() : token);
        }
    }

    // Checked as YOURLS checks, in its order; a password is the key itself.
    void yourlsCredentialsAreChecked_data()
    {
        QTest::addColumn<QByteArray>("parameters"); // {key}, {token}, {now}, {signed}
        QTest::addColumn<QString>("refusal"); // empty: accepted
        QTest::newRow("signature: token") << QByteArray("signature={token}") << QString();
        QTest::newRow("signature: key") << QByteArray("signature={key}") << QString();
        QTest::newRow("signature: wrong")
            << QByteArray("signature=x") << QStringLiteral("Invalid username or password");
        QTest::newRow("timestamp") << QByteArray("timestamp={now}&signature={signed}") << QString();
        QTest::newRow("timestamp, unknown hash")
            << QByteArray("timestamp={now}&signature={signed}&hash=crc32")
            << QStringLiteral("The hash must be md5, sha256, sha384 or sha512");
        QTest::newRow("timestamp not digits")
            << QByteArray("timestamp=12a&signature={signed}")
            << QStringLiteral("The timestamp must be Unix seconds");
        QTest::newRow("timestamp, the token unsigned") << QByteArray(
            "timestamp={now}&signature={token}") << QStringLiteral("Invalid username or password");
        QTest::newRow("username and key")
            << QByteArray("username=signer&password={key}") << QString();
        QTest::newRow("another name and the key") << QByteArray("username=other&password={key}")
                                                  << QStringLiteral("Invalid username or password");
        QTest::newRow("username and token") << QByteArray("username=signer&password={token}")
                                            << QStringLiteral("Invalid username or password");
        QTest::newRow("username alone")
            << QByteArray("username=signer") << QStringLiteral("Invalid username or password");
        QTest::newRow("nothing") << QByteArray() << QStringLiteral("Please log in");
    }

    void yourlsCredentialsAreChecked()
    {
        QFETCH(QByteArray, parameters);
        QFETCH(QString, refusal);
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("k.db")).toStdString());
        const std::string key = NewApiKey();
        const std::string token = NewYourlsToken();
        QCOMPARE(token.size(), size_t(32));
        QVERIFY(store.addKey("signer", KeyDigest(key), token));
        ApiKeys keys(store);
        const std::int64_t now = 1800000000;
        const std::string stamp = std::to_string(now);
        YourlsCredentials credentials;
        for (const QByteArray &pair : parameters.split('&')) {
            if (pair.isEmpty()) continue;
            const QByteArray name = pair.left(pair.indexOf('='));
            std::string value = pair.mid(pair.indexOf('=') + 1).toStdString();
            const auto fill = [&](const std::string &from, const std::string &to) {
                if (value == from) value = to;
            };
            fill("{key}", key);
            fill("{token}", token);
            fill("{now}", stamp);
            fill("{signed}", *HexDigest("md5", stamp + token));
            (name == "signature"          ? credentials.signature
                    : name == "timestamp" ? credentials.timestamp
                    : name == "hash"      ? credentials.hash
                    : name == "username"  ? credentials.username
                                          : credentials.password)
                = value;
        }
        QCOMPARE(
            QString::fromStdString(YourlsRefusal(keys, credentials, now).value_or("")), refusal);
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
        QTest::newRow("one character, as a YOURLS keyword")
            << QByteArray("/{code}") << QByteArray("/a") << true;
        QTest::newRow("no code") << QByteArray("/{code}") << QByteArray("/") << false;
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
        QCOMPARE(PathMatches(pattern.toStdString(), path.toStdString(), IsLinkCode), matches);
    }

    void customSlugsHaveTheirForm_data()
    {
        QTest::addColumn<QByteArray>("slug");
        QTest::addColumn<bool>("valid");
        QTest::newRow("4") << QByteArray("abcd") << true;
        QTest::newRow("3, as YOURLS allows") << QByteArray("abc") << true;
        QTest::newRow("1") << QByteArray("a") << true;
        QTest::newRow("empty") << QByteArray() << false;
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

    void isoTimesAreRead_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("seconds"); // -1: refused
        QTest::newRow("UTC, Z") << QByteArray("2026-12-17T10:25:17Z") << qint64(1797503117);
        QTest::newRow("offset") << QByteArray("2026-12-17T12:25:17+02:00") << qint64(1797503117);
        QTest::newRow("offset without colon")
            << QByteArray("2026-12-17T05:25:17-0500") << qint64(1797503117);
        QTest::newRow("fraction") << QByteArray("2026-12-17T10:25:17.123Z") << qint64(1797503117);
        QTest::newRow("no zone is UTC") << QByteArray("2026-12-17T10:25:17") << qint64(1797503117);
        QTest::newRow("a date alone") << QByteArray("2026-12-17") << qint64(1797465600);
        QTest::newRow("leap day") << QByteArray("2028-02-29") << qint64(1835395200);
        QTest::newRow("no leap day") << QByteArray("2027-02-29") << qint64(-1);
        QTest::newRow("31 April") << QByteArray("2026-04-31") << qint64(-1);
        QTest::newRow("month 13") << QByteArray("2026-13-01") << qint64(-1);
        QTest::newRow("hour 24") << QByteArray("2026-12-17T24:00:00Z") << qint64(-1);
        QTest::newRow("offset hour 24") << QByteArray("2026-12-17T10:00:00+24:00") << qint64(-1);
        QTest::newRow("words") << QByteArray("tomorrow") << qint64(-1);
        QTest::newRow("empty fraction") << QByteArray("2026-12-17T10:25:17.Z") << qint64(-1);
        QTest::newRow("trailing text") << QByteArray("2026-12-17T10:25:17Zx") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
        QTest::newRow("date, 2024") << QByteArray("2024-10-04") << qint64(1728000000);
        QTest::newRow("utc, 2024") << QByteArray("2024-10-04T00:00:10Z") << qint64(1728000010);
        QTest::newRow("offset, 2024")
            << QByteArray("2024-10-04T02:00:00+02:00") << qint64(1728000000);
        QTest::newRow("fraction, 2024")
            << QByteArray("2024-10-04T00:00:00.123Z") << qint64(1728000000);
        QTest::newRow("negative offset, 2024")
            << QByteArray("2024-10-03T22:00:00-02:00") << qint64(1728000000);
        QTest::newRow("month 13, 2024") << QByteArray("2024-13-04") << qint64(-1);
        QTest::newRow("words, 2024") << QByteArray("yesterday") << qint64(-1);
        QTest::newRow("bad zone, 2024") << QByteArray("2024-10-04T00:00:00CET") << qint64(-1);
    }

    void isoTimesAreRead()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, seconds);
        const auto read = ParseIsoTime(text.toStdString());
        QCOMPARE(read.has_value(), seconds >= 0);
        if (read) QCOMPARE(qint64(*read), seconds);
    }

    void redirectsForwardTheQuery_data()
    {
        QTest::addColumn<QByteArray>("longUrl");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("no query of its own")
            << QByteArray("https://a.example/p") << true << QByteArray("b=2")
            << QByteArray("https://a.example/p?b=2");
        QTest::newRow("after its query")
            << QByteArray("https://a.example/p?a=1") << true << QByteArray("b=2")
            << QByteArray("https://a.example/p?a=1&b=2");
        QTest::newRow("before its fragment")
            << QByteArray("https://a.example/p?a=1#top") << true << QByteArray("b=2")
            << QByteArray("https://a.example/p?a=1&b=2#top");
        QTest::newRow("its query ends in &")
            << QByteArray("https://a.example/p?a=1&") << true << QByteArray("b=2")
            << QByteArray("https://a.example/p?a=1&b=2");
        QTest::newRow("not forwarded") << QByteArray("https://a.example/p") << false
                                       << QByteArray("b=2") << QByteArray("https://a.example/p");
        QTest::newRow("no query asked") << QByteArray("https://a.example/p?a=1") << true
                                        << QByteArray() << QByteArray("https://a.example/p?a=1");
    }

    void redirectsForwardTheQuery()
    {
        QFETCH(QByteArray, longUrl);
        QFETCH(bool, forward);
        QFETCH(QByteArray, query);
        QFETCH(QByteArray, target);
        Link link;
        link.longUrl = longUrl.toStdString();
        link.forwardQuery = forward;
        QCOMPARE(QByteArray::fromStdString(RedirectTarget(link, query.toStdString())), target);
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
            << QByteArray("GET, HEAD, PATCH, DELETE, OPTIONS") << true;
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
        // The whole chain of wrappers, as the service answers.
        const Handler handler = ServiceHandler(
            parts, router, [](const AccessRecord &) {}, [](const std::string &) {});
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
        CheckTagVisitsAndRemoval(store);
    }

    // A database the release before titles and tags made (links-v5.sql, see
    // its README): upgraded in place, its links, disabled link, key and
    // visits kept, the new fields at Shlink's neutral values, the count of
    // enabled links right, and the new fields usable at once.
    void upgradesADatabaseOfTheReleaseBefore()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("v5.db"));
        QFile dump(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v5.sql"));
        QVERIFY(dump.open(QIODevice::ReadOnly));
        QVERIFY(MakeDatabase(path, QString::fromUtf8(dump.readAll())));
        SqliteLinkStore store(path.toStdString());
        const auto first = store.find("cc8CM7P");
        QVERIFY(first);
        QCOMPARE(first->longUrl, std::string("https://a.example/one"));
        QVERIFY(!first->title && !first->crawlable && !first->forwardQuery);
        QCOMPARE(first->validUntil, 0);
        QCOMPARE(first->maxVisits, 0);
        QVERIFY(store.find("third-link")->disabled);
        QCOMPARE(store.visitsOf("third-link").total, 4);
        QCOMPARE(store.visitsOf("third-link").bots, 1);
        QCOMPARE(store.keys().size(), size_t(1));

        LinkCatalog catalog(store);
        LinkQuery all;
        all.count = 10;
        const LinkPage page = catalog.list(all);
        QCOMPARE(page.total, 2);
        QCOMPARE(page.links.size(), size_t(2));
        LinkFields fields;
        fields.title = std::optional<std::string>("One");
        fields.tags = std::vector<std::string> { "t" };
        fields.maxVisits = 3;
        QCOMPARE(catalog.edit("cc8CM7P", fields), LinkCatalog::Edited::Done);
        QCOMPARE(*store.find("cc8CM7P")->title, std::string("One"));
        QCOMPARE(store.find("cc8CM7P")->maxVisits, 3);
        QCOMPARE(catalog.tagsOf({ "cc8CM7P" }).at("cc8CM7P"), std::vector<std::string> { "t" });
        // The kept count follows removals and the operator's disabling.
        QVERIFY(catalog.remove("cc8CM7P"));
        QVERIFY(!catalog.remove("third-link")); // disabled: it stays
        QCOMPARE(store.setDisabled("iFrCcOp", true, "test"), LinkStore::Change::Done);
        QCOMPARE(catalog.list(all).total, 0);
        QCOMPARE(
            store.shorten("https://a.example/one", [] { return std::string("newCode"); }).created,
            true);
        QCOMPARE(catalog.list(all).total, 1);
        std::int64_t mark = -1;
        catalog.changedSince(mark);
        QCOMPARE(catalog.edit("newCode", fields), LinkCatalog::Edited::Done);
        QCOMPARE(catalog.changedSince(mark), std::vector<std::string> { "newCode" });
        QVERIFY(catalog.changedSince(mark).empty());
    }

    // Counts held in memory reach the store in one write, per day.
    // A database the release before YOURLS tokens made (links-v5.sql), with
    // a key of a known value: its key keeps working, signing with its
    // digest, and new keys get tokens, revoked with them.
    void upgradesAVersion5Database()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("v5.db"));
        const std::string oldKey = NewApiKey();
        QFile dump(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v5.sql"));
        QVERIFY(dump.open(QIODevice::ReadOnly));
        QVERIFY(MakeDatabase(path,
            QString::fromUtf8(dump.readAll())
                + QStringLiteral(
                    "INSERT INTO api_keys (name, key_digest) VALUES ('before', '%1');"
                    "INSERT INTO links (code, long_url) VALUES ('kept', 'https://a.example/');")
                      .arg(QString::fromStdString(KeyDigest(oldKey)))));
        SqliteLinkStore store(path.toStdString());
        QCOMPARE(store.find("kept")->longUrl, std::string("https://a.example/"));
        ApiKeys keys(store);
        QCOMPARE(keys.check(oldKey), std::optional<std::string>("before"));
        QVERIFY(keys.checkSigned(*HexDigest("md5", "1800000000" + KeyDigest(oldKey)), 1800000000,
            "md5", 1800000000, 60));
        const std::string token = NewYourlsToken();
        QVERIFY(store.addKey("after", KeyDigest(NewApiKey()), token));
        QCOMPARE(keys.checkToken(token), std::optional<std::string>("after"));
        QVERIFY(!store.addKey("after", KeyDigest(NewApiKey()), NewYourlsToken()));
        QVERIFY(store.revokeKey("after"));
        QVERIFY(!keys.checkToken(token));
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"),
            { path, QStringLiteral("PRAGMA user_version; SELECT count(*) FROM yourls_tokens") });
        QVERIFY(sqlite.waitForFinished());
        QCOMPARE(sqlite.readAllStandardOutput(), QByteArray("8\n0\n"));
    }

    // YOURLS's stats orders and the import's outcomes, on SQLite.
    void linksComeInAndAreRanked()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("r.db")).toStdString());
        QCOMPARE(store.createWithCode("kept", "https://a.example/"), ApiStore::Made::Created);
        using Import = ApiStore::Import;
        QCOMPARE(store.importLinks({ { "in-1", "https://b.example/", 1600000000, 7 },
                     { "kept", "https://a.example/", 1600000000, 1 },
                     { "kept", "https://c.example/", 1600000000, 1 },
                     { "in-2", "https://a.example/", 1600000000, 1 },
                     { "in-3", "https://d.example/", 1500000000, 3 } }),
            std::vector<Import>({ Import::Imported, Import::Present, Import::CodeTaken,
                Import::UrlTaken, Import::Imported }));
        QCOMPARE(store.find("in-1")->createdAt, 1600000000);
        QCOMPARE(store.setDisabled("in-3", true, "off"), LinkStore::Change::Done);
        store.addVisits({ { "kept", 20000, 9, 0, 1728000000 } }, {});
        const auto codes = [](const std::vector<ExportedLink> &links) {
            std::vector<std::string> out;
            for (const ExportedLink &link : links)
                out.push_back(link.link.code + "=" + std::to_string(link.visits));
            return out;
        };
        using Codes = std::vector<std::string>;
        QCOMPARE(codes(store.rankedEnabled(ApiStore::Ranking::MostVisited, 0, 10)),
            Codes({ "kept=9", "in-1=7" }));
        QCOMPARE(
            codes(store.rankedEnabled(ApiStore::Ranking::LeastVisited, 0, 1)), Codes({ "in-1=7" }));
        QCOMPARE(codes(store.rankedEnabled(ApiStore::Ranking::Newest, 1, 10)), Codes({ "in-1=7" }));
        QCOMPARE(store.rankedEnabled(ApiStore::Ranking::Random, 0, 10).size(), size_t(2));
        // Every link, the disabled one too, in the order of their codes.
        QCOMPARE(codes(store.linksAfter("", 2)), Codes({ "in-1=7", "in-3=3" }));
        QCOMPARE(codes(store.linksAfter("in-3", 2)), Codes({ "kept=9" }));
    }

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
