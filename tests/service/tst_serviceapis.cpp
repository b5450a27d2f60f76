// The Shlink and YOURLS APIs of the running service, its API keys and its
// visit counts, over real sockets.
#include "ApiClient.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QtTest>

namespace {

// Exercises the running service over loopback sockets: its Shlink-style REST API, its YOURLS-style
// API, the keys command, rate limits on creation and on wrong keys, and how visits are counted,
// stored and listed. One shared service is started in initTestCase on a temporary database and
// stopped in cleanupTestCase. Between those two calls it holds the key, the token and the links
// "taken-slug" and "yourls-taken", which many table rows rely on. The data-driven tests pair each
// _data table with a test method that fills the placeholders through filled(), sends the request
// and checks the status, media type and body. Tests that need other options or an empty database
// start their own ServiceProcess in their own QTemporaryDir and stop it before they return. Json
// is used both as the request's Content-Type and as the expected answer type.
const QByteArray Json = "application/json";

// Returns the lower-case hex of the text's SHA-256: 64 characters for any input. The keys test
// compares it with the stored key_digest column, and filled() uses it to build the {digest}
// signature.
QByteArray sha256Hex(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex();
}

QByteArray encoded(const QByteArray &value)
{
    return QUrl::toPercentEncoding(QString::fromUtf8(value));
}

// Drops any parameters from the Content-Type header, so "application/json; charset=utf-8" compares
// as "application/json". An empty header gives an empty result, because value(0) of the split list
// is then the empty element.
QByteArray mediaType(const HttpReply &reply)
{
    return reply.header("Content-Type").split(';').value(0).trimmed();
}

QString unique(const char *stem)
{
    return QStringLiteral("https://example.org/%1/%2")
        .arg(QLatin1String(stem))
        .arg(QDateTime::currentMSecsSinceEpoch());
}

} // namespace

// Drives the service from outside, as a client would, through the helpers of ApiClient.h. QtTest
// runs the private slots in their order of declaration. Later tests therefore see the links and
// keys made by earlier ones in the shared database, as listIsPaged relies on.
class TestServiceApis : public QObject
{
    Q_OBJECT

    QTemporaryDir m_folder;
    // The shared service used by tests that do not start their own. It is started in initTestCase
    // and stopped in cleanupTestCase, and port() is only meaningful in between.
    ServiceProcess m_service;
    // The secret key made in initTestCase. It is sent as X-Api-Key, as a raw YOURLS signature and
    // as the YOURLS password, and it replaces the {key} and KEY placeholders.
    QByteArray m_key;
    // initTestCase checks that it is 32 lower-case hex characters. filled() hashes it together
    // with a timestamp for the signed YOURLS rows.
    QByteArray m_token; // the key's YOURLS token

    // The database file inside the temporary folder. The service and the key helpers open it
    // directly, so keys added while the service runs are then accepted by it, as the keys test
    // shows.
    QString database() const { return m_folder.filePath(QStringLiteral("links.db")); }
    // The shared service's port, read again on every call rather than cached.
    quint16 port() const { return m_service.port(); }

    // Sends a raw JSON body to the v3 create endpoint with the given key. The body is passed on
    // unchecked, so the callers must build valid JSON themselves.
    HttpReply create(const QByteArray &body, const QByteArray &key)
    {
        return Send(port(), "POST", "/rest/v3/short-urls",
            { { "X-Api-Key", key }, { "Content-Type", Json } }, body);
    }

    // Placeholders in the tables' rows: {key}, {token}, a timestamp signed
    // with the token ({md5}, {sha256}, {sha256-after}, {sha512}), one 13 hours
    // old ({expired}) and one signed with the key's digest ({digest}), as
    // only keys made before tokens sign.
    QByteArray filled(QByteArray text) const
    {
        // The timestamp as decimal seconds. It is computed once, so every signature made in one
        // call signs the same value.
        const QByteArray now = QByteArray::number(QDateTime::currentSecsSinceEpoch());
        // A timestamp 13 × 3600 = 46800 seconds back, one hour past the 12-hour window that the
        // "expired timestamp" row expects the service to enforce.
        const QByteArray old = QByteArray::number(QDateTime::currentSecsSinceEpoch() - 13 * 3600);
        const QByteArray token = m_token;
        // Hashes the text with the chosen algorithm and returns its lower-case hex, as the
        // signatures in the query expect.
        const auto sign = [](QCryptographicHash::Algorithm algorithm, const QByteArray &text) {
            return QCryptographicHash::hash(text, algorithm).toHex();
        };
        // The md5 form has no hash parameter. It signs the timestamp followed by the token: for a
        // timestamp of "1000" and a token T, the signature is md5("1000" + T).
        text.replace("{md5}",
            "timestamp=" + now + "&signature=" + sign(QCryptographicHash::Md5, now + token));
        // The same timestamp-then-token order, but with SHA-256 and an explicit hash=sha256
        // parameter.
        text.replace("{sha256}",
            "timestamp=" + now
                + "&hash=sha256&signature=" + sign(QCryptographicHash::Sha256, now + token));
        // Puts the token before the timestamp. The "sha256, key first" row expects this order to
        // be accepted as well.
        text.replace("{sha256-after}",
            "timestamp=" + now
                + "&hash=sha256&signature=" + sign(QCryptographicHash::Sha256, token + now));
        // SHA-512 with the token first, matching the "sha512, token first" row.
        text.replace("{sha512}",
            "timestamp=" + now
                + "&hash=sha512&signature=" + sign(QCryptographicHash::Sha512, token + now));
        // Signs the old timestamp with md5 exactly as {md5} does, so the only reason for the
        // expected 403 is its age.
        text.replace("{expired}",
            "timestamp=" + old + "&signature=" + sign(QCryptographicHash::Md5, old + token));
        // Signs with the key's SHA-256 hex instead of the token. The row using it expects 403,
        // because this key has a token and therefore has to be signed with it.
        text.replace("{digest}",
            "timestamp=" + now
                + "&signature=" + sign(QCryptographicHash::Md5, now + sha256Hex(m_key)));
        // The plain {key} and {token} go in last. Their alphabets contain no braces, so no
        // substitution can create a new placeholder, and text without placeholders comes back
        // unchanged.
        text.replace("{key}", m_key);
        text.replace("{token}", m_token);
        return text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The folder must exist before database() gives a usable path inside it.
        QVERIFY(m_folder.isValid());
        // On failure the service's log becomes the failure message, so a refused option or a busy
        // port shows up in the test output.
        QVERIFY2(m_service.start({ QStringLiteral("--db"), database(),
                     QStringLiteral("--create-limit"), QStringLiteral("0") }),
            m_service.lastLog());
        // Adds the key named "tests" directly into the running service's database. That name is
        // what the YOURLS username rows send, with the key as the password.
        const NewKey made = AddKeyAndToken(database(), QStringLiteral("tests"));
        m_key = made.key;
        m_token = made.yourlsToken;
        // A key must exist before any row that substitutes {key}. The token's format is checked
        // next because every signed row depends on it.
        QVERIFY(!m_key.isEmpty());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$"))
                    .match(QString::fromLatin1(m_token))
                    .hasMatch());
        // Taken for the cases below.
        QCOMPARE(create("{\"longUrl\":\"https://example.org/taken\",\"customSlug\":\"taken-slug\"}",
                     m_key)
                     .status,
            200);
        // Makes "yourls-taken" through the YOURLS API, with the raw key as the signature. The rows
        // for a stored URL, a taken keyword, expand and url-stats, and the ShareX and JS client
        // tests, all rely on it.
        QCOMPARE(
            Send(port(), "GET",
                "/yourls-api.php?signature=" + m_key + "&action=shorturl&keyword=yourls-taken&url="
                    + encoded("https://example.org/yourls-taken"))
                .status,
            200);
    }

    // Covers a key's whole life on the live service: made by the keys helper, stored only as a
    // digest, listed with its last use, and revoked together with its YOURLS token, after which
    // both APIs refuse it.
    void keysAreMadeListedAndRevoked()
    {
        // A key is 43 characters drawn from letters, digits, "_" and "-".
        const QByteArray key = AddKey(database(), QStringLiteral("revocable"));
        QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$"))
                    .match(QString::fromLatin1(key))
                    .hasMatch());
        // A second key with another name must differ, so keys cannot be guessed from one another.
        QVERIFY(AddKey(database(), QStringLiteral("other")) != key);
        // Only the digest is stored.
        QProcess sqlite;
        // Reads the stored column with the sqlite3 command-line tool. The value must equal
        // sha256Hex(key), and the next check makes sure the raw key appears nowhere in the file's
        // bytes.
        sqlite.start(QStringLiteral("sqlite3"),
            { database(),
                QStringLiteral("SELECT key_digest FROM api_keys WHERE name = 'revocable'") });
        QVERIFY(sqlite.waitForFinished());
        QCOMPARE(sqlite.readAllStandardOutput().trimmed(), sha256Hex(key));
        QFile file(database());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(key));

        // The list shows the name, two spaces and then "created ". Before any use there is no
        // "last used" part for this check to need.
        QVERIFY(RunKeys({ QStringLiteral("list"), QStringLiteral("--db"), database() })
                    .out.contains("revocable  created "));
        // One authenticated request, after which the list must show a last-use time that begins
        // with 20.
        QCOMPARE(Send(port(), "GET", "/rest/v3/short-urls", { { "X-Api-Key", key } }).status, 200);
        QVERIFY(
            QRegularExpression(QStringLiteral("revocable  created \\S+  last used 20"))
                .match(QString::fromUtf8(
                    RunKeys({ QStringLiteral("list"), QStringLiteral("--db"), database() }).out))
                .hasMatch());

        // Keeps the run so that its exit code can be checked after the other effects of the
        // revocation have been checked.
        const CommandRun revoked = RunKeys({ QStringLiteral("revoke"), QStringLiteral("revocable"),
            QStringLiteral("--db"), database() });
        QCOMPARE(revoked.exitCode, 0);
        // The YOURLS token goes with its key.
        QProcess tokens;
        // Revoking removes the key's row in yourls_tokens too, so the count by name is 0.
        tokens.start(QStringLiteral("sqlite3"),
            { database(),
                QStringLiteral("SELECT count(*) FROM yourls_tokens WHERE name = 'revocable'") });
        QVERIFY(tokens.waitForFinished());
        QCOMPARE(tokens.readAllStandardOutput().trimmed(), QByteArray("0"));
        // The running service refuses the revoked key at once, without a restart: 401 with the
        // invalid-api-key problem type.
        const HttpReply shlink
            = Send(port(), "GET", "/rest/v3/short-urls", { { "X-Api-Key", key } });
        QCOMPARE(shlink.status, 401);
        QCOMPARE(JsonOf(shlink).value(QStringLiteral("type")).toString(),
            QStringLiteral("https://shlink.io/api/error/invalid-api-key"));
        // The YOURLS API refuses it in its own way: 403 with the message "Invalid username or
        // password".
        const HttpReply yourls
            = Send(port(), "GET", "/yourls-api.php?action=version&format=json&signature=" + key);
        QCOMPARE(yourls.status, 403);
        QCOMPARE(JsonOf(yourls).value(QStringLiteral("message")).toString(),
            QStringLiteral("Invalid username or password"));
        // A name stays taken; a revoked key is not revoked twice.
        QCOMPARE(RunKeys({ QStringLiteral("add"), QStringLiteral("revocable"),
                             QStringLiteral("--db"), database() })
                     .exitCode,
            1);
        QCOMPARE(revoked.exitCode, 0);
        // A second revocation of the same name exits with 1, as adding an existing name does.
        QCOMPARE(RunKeys({ QStringLiteral("revoke"), QStringLiteral("revocable"),
                             QStringLiteral("--db"), database() })
                     .exitCode,
            1);
    }

    // Usage errors (no command, an unknown command or option, a missing or malformed name) must
    // exit with 2. A well-formed command that cannot open its database must exit with 1.
    void keysCommandRefusesBadInput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("no command") << QStringList {} << 2;
        QTest::newRow("unknown command") << QStringList { QStringLiteral("make") } << 2;
        QTest::newRow("add without name") << QStringList { QStringLiteral("add") } << 2;
        QTest::newRow("name with space")
            << QStringList { QStringLiteral("add"), QStringLiteral("a b") } << 2;
        QTest::newRow("unknown option")
            << QStringList { QStringLiteral("list"), QStringLiteral("--all") } << 2;
        QTest::newRow("no database") << QStringList { QStringLiteral("list"),
            QStringLiteral("--db"), QStringLiteral("/nonexistent/links.db") }
                                     << 1;
    }

    // Whatever the failure, the helper's standard error starts with the program's name and a
    // colon, and nothing is written to standard output.
    void keysCommandRefusesBadInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        const CommandRun run = RunKeys(arguments);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY(run.error.startsWith("snipwise-service: "));
        QVERIFY(run.out.isEmpty());
    }

    // A row gives the request (method, target, Content-Type, key and body) and the expected answer
    // (status, media type and problem type). In the key column, "{key}" becomes the real key and
    // an empty value sends no X-Api-Key header. An empty Content-Type sends no such header.
    void shlinkAnswers_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answerType");
        QTest::addColumn<QString>("errorType"); // empty for a success

        const QByteArray post = "POST", get = "GET";
        const QByteArray base = "/rest/v3/short-urls";
        // Every refused row expects RFC 7807 problem JSON instead of plain JSON.
        const QByteArray problem = "application/problem+json";
        const auto body = [](const char *json) { return QByteArray(json); };
        // Creates a link with a generated code. shlinkAnswers then follows the link to check the
        // redirect.
        QTest::newRow("created") << post << base << Json << QByteArray("{key}")
                                 << body("{\"longUrl\":\"https://example.org/created\"}") << 200
                                 << Json << QString();
        // A custom slug may mix upper- and lower-case letters, digits, "_" and "-".
        QTest::newRow("custom slug")
            << post << base << Json << QByteArray("{key}")
            << body("{\"longUrl\":\"https://example.org/s\",\"customSlug\":\"my_Slug-1\"}") << 200
            << Json << QString();
        // The v2 path creates links just as v3 does.
        QTest::newRow("on v2 too")
            << post << QByteArray("/rest/v2/short-urls") << Json << QByteArray("{key}")
            << body("{\"longUrl\":\"https://example.org/v2\"}") << 200 << Json << QString();
        // "taken-slug" was made in initTestCase, so reusing it gives non-unique-slug.
        QTest::newRow("slug taken")
            << post << base << Json << QByteArray("{key}")
            << body("{\"longUrl\":\"https://example.org/other\",\"customSlug\":\"taken-slug\"}")
            << 400 << problem << QStringLiteral("non-unique-slug");
        // "healthz" is a path of the service itself and is refused as a taken slug, not as invalid
        // data.
        QTest::newRow("slug of the service's own")
            << post << base << Json << QByteArray("{key}")
            << body("{\"longUrl\":\"https://example.org/own\",\"customSlug\":\"healthz\"}") << 400
            << problem << QStringLiteral("non-unique-slug");
        // An empty customSlug is refused as invalid data rather than replaced by a generated code.
        QTest::newRow("slug empty")
            << post << base << Json << QByteArray("{key}")
            << body("{\"longUrl\":\"https://example.org/short\",\"customSlug\":\"\"}") << 400
            << problem << QStringLiteral("invalid-data");
        // A slash would give the slug two path segments, so it is refused.
        QTest::newRow("slug with a slash")
            << post << base << Json << QByteArray("{key}")
            << body("{\"longUrl\":\"https://example.org/slash\",\"customSlug\":\"a/bcd\"}") << 400
            << problem << QStringLiteral("invalid-data");
        // No header gives missing-authentication. An unknown key gives invalid-api-key. Both are
        // 401, told apart only by the problem type.
        QTest::newRow("no key") << post << base << Json << QByteArray()
                                << body("{\"longUrl\":\"https://example.org/nokey\"}") << 401
                                << problem << QStringLiteral("missing-authentication");
        QTest::newRow("unknown key") << post << base << Json << QByteArray("nope")
                                     << body("{\"longUrl\":\"https://example.org/badkey\"}") << 401
                                     << problem << QStringLiteral("invalid-api-key");
        // The body is cut off after "longUrl":, so it does not parse.
        QTest::newRow("malformed JSON")
            << post << base << Json << QByteArray("{key}") << body("{\"longUrl\":") << 400
            << problem << QStringLiteral("invalid-data");
        // Valid JSON, but an array where an object is required.
        QTest::newRow("not an object")
            << post << base << Json << QByteArray("{key}") << body("[\"https://example.org/\"]")
            << 400 << problem << QStringLiteral("invalid-data");
        // A valid key does not make a form-encoded body acceptable: only JSON is read.
        QTest::newRow("form body")
            << post << base << QByteArray("application/x-www-form-urlencoded")
            << QByteArray("{key}") << body("longUrl=https://example.org/f") << 400 << problem
            << QStringLiteral("invalid-data");
        QTest::newRow("no longUrl")
            << post << base << Json << QByteArray("{key}") << body("{\"customSlug\":\"nolong\"}")
            << 400 << problem << QStringLiteral("invalid-data");
        // A long URL with a javascript: scheme is refused as invalid data.
        QTest::newRow("refused long URL") << post << base << Json << QByteArray("{key}")
                                          << body("{\"longUrl\":\"javascript:alert(1)\"}") << 400
                                          << problem << QStringLiteral("invalid-data");
        // A long URL pointing at the service's own host would redirect back into the service, so
        // it is refused.
        QTest::newRow("link back to the service")
            << post << base << Json << QByteArray("{key}")
            << QByteArray("{\"longUrl\":\"http://" + ServiceHostBytes() + "/abcdefg\"}") << 400
            << problem << QStringLiteral("invalid-data");
        // The unknown field holds 40 nested arrays, deep enough that the row expects the whole
        // body to be refused even though longUrl is valid.
        QTest::newRow("nested too deeply")
            << post << base << Json << QByteArray("{key}")
            << QByteArray("{\"longUrl\":\"https://example.org/d\",\"x\":" + QByteArray(40, '[')
                   + QByteArray(40, ']') + "}")
            << 400 << problem << QStringLiteral("invalid-data");
        // The title holds 65 × 1024 = 66560 bytes, so the body exceeds 64 KiB. It gets 413 while
        // its problem type is still invalid-data.
        QTest::newRow("body over 64 KiB")
            << post << base << Json << QByteArray("{key}")
            << QByteArray("{\"longUrl\":\"https://example.org/big\",\"title\":\""
                   + QByteArray(65 * 1024, 'a') + "\"}")
            << 413 << problem << QStringLiteral("invalid-data");
        // pathPrefix is a field this service refuses rather than ignores.
        QTest::newRow("pathPrefix not supported")
            << post << base << Json << QByteArray("{key}")
            << body("{\"longUrl\":\"https://example.org/max\",\"pathPrefix\":\"p\"}") << 400
            << problem << QStringLiteral("invalid-data");
        // The list needs a key but no body and no Content-Type.
        QTest::newRow("list") << get << base << QByteArray() << QByteArray("{key}") << QByteArray()
                              << 200 << Json << QString();
        // itemsPerPage=0 is refused as invalid data instead of giving an empty page.
        QTest::newRow("list, bad page size")
            << get << base + "?itemsPerPage=0" << QByteArray() << QByteArray("{key}")
            << QByteArray() << 400 << problem << QStringLiteral("invalid-data");
        QTest::newRow("list without key")
            << get << base << QByteArray() << QByteArray() << QByteArray() << 401 << problem
            << QStringLiteral("missing-authentication");
        // Reading, listing the visits of and deleting a code use the same path. An unknown code
        // gives short-url-not-found for each of them.
        QTest::newRow("read") << get << base + "/taken-slug" << QByteArray() << QByteArray("{key}")
                              << QByteArray() << 200 << Json << QString();
        QTest::newRow("read unknown")
            << get << base + "/nosuchcode" << QByteArray() << QByteArray("{key}") << QByteArray()
            << 404 << problem << QStringLiteral("short-url-not-found");
        QTest::newRow("visits") << get << base + "/taken-slug/visits" << QByteArray()
                                << QByteArray("{key}") << QByteArray() << 200 << Json << QString();
        QTest::newRow("visits of unknown")
            << get << base + "/nosuchcode/visits" << QByteArray() << QByteArray("{key}")
            << QByteArray() << 404 << problem << QStringLiteral("short-url-not-found");
        // Deletion is only tried on an unknown code here, so the links that later tests need stay
        // in place.
        QTest::newRow("delete unknown")
            << QByteArray("DELETE") << base + "/nosuchcode" << QByteArray() << QByteArray("{key}")
            << QByteArray() << 404 << problem << QStringLiteral("short-url-not-found");
        // The health path answers without a key, with its own media type.
        QTest::newRow("health, no key")
            << get << QByteArray("/rest/health") << QByteArray() << QByteArray() << QByteArray()
            << 200 << QByteArray("application/health+json") << QString();
    }

    void shlinkAnswers()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QByteArray, answerType);
        QFETCH(QString, errorType);
        QList<QPair<QByteArray, QByteArray>> headers;
        // The header is added only when the row names a key, so the "no key" rows really send
        // none. filled() leaves "nope" as it is.
        if (!key.isEmpty()) headers.append({ "X-Api-Key", filled(key) });
        if (!contentType.isEmpty()) headers.append({ "Content-Type", contentType });
        const HttpReply reply = Send(port(), method, target, headers, body);
        QCOMPARE(reply.status, status);
        QCOMPARE(mediaType(reply), answerType);
        // Every answer, success or error, allows any origin.
        QCOMPARE(reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
        const QJsonObject answer = JsonOf(reply);
        // For problem rows the body's type is the Shlink error URL plus the row's suffix, its
        // status repeats the HTTP status, and its detail must not be empty.
        if (!errorType.isEmpty()) {
            QCOMPARE(answer.value(QStringLiteral("type")).toString(),
                QStringLiteral("https://shlink.io/api/error/") + errorType);
            QCOMPARE(answer.value(QStringLiteral("status")).toInt(), status);
            QVERIFY(!answer.value(QStringLiteral("detail")).toString().isEmpty());
            return;
        }
        // Only the POST rows check the created link. The GET rows end after the status, media type
        // and CORS checks.
        if (method == "POST") {
            const QString code = answer.value(QStringLiteral("shortCode")).toString();
            // The short URL is the service's own host followed by the code, over http.
            QCOMPARE(answer.value(QStringLiteral("shortUrl")).toString(),
                QStringLiteral("http://%1/%2").arg(QString::fromLatin1(ServiceHostBytes()), code));
            // Creation dates are given with a "+00:00" offset.
            QVERIFY(answer.value(QStringLiteral("dateCreated"))
                        .toString()
                        .endsWith(QStringLiteral("+00:00")));
            // toInt(-1) makes a missing total read as -1 rather than 0, so the check also proves
            // the field exists.
            QCOMPARE(answer.value(QStringLiteral("visitsSummary"))
                         .toObject()
                         .value(QStringLiteral("total"))
                         .toInt(-1),
                0);
            // The link works, custom slugs as much as codes.
            const HttpReply followed = Request(port(), "GET", "/" + code.toLatin1());
            // Following the code, or the custom slug of the "custom slug" row, must give 301 to
            // the long URL the answer reports.
            QCOMPARE(followed.status, 301);
            QCOMPARE(followed.header("Location"),
                answer.value(QStringLiteral("longUrl")).toString().toUtf8());
        }
    }

    // A deleted short URL is removed as Shlink removes it: it no longer
    // redirects, and its code and long URL may be used again.
    void deletedShortUrlCanBeMadeAgain()
    {
        // A fresh long URL, so that the second creation at the end cannot be confused with a link
        // made earlier in the run.
        const QString longUrl = unique("deleted");
        const HttpReply made = create(
            QJsonDocument(QJsonObject { { QStringLiteral("longUrl"), longUrl },
                              { QStringLiteral("customSlug"), QStringLiteral("gone-soon") } })
                .toJson(),
            m_key);
        QCOMPARE(made.status, 200);
        const QByteArray path = "/rest/v3/short-urls/gone-soon";
        // Deleting gives 204, and after that the read, a second delete and the redirect all give
        // 404, so deleting twice is not silently accepted.
        QCOMPARE(Send(port(), "DELETE", path, { { "X-Api-Key", m_key } }).status, 204);
        QCOMPARE(Send(port(), "GET", path, { { "X-Api-Key", m_key } }).status, 404);
        QCOMPARE(Send(port(), "DELETE", path, { { "X-Api-Key", m_key } }).status, 404);
        QCOMPARE(Request(port(), "GET", "/gone-soon").status, 404);
        // Searches the serialised text of a page of up to 100 links for the slug, so no entry
        // anywhere in the page may keep it.
        const QJsonObject list = JsonOf(Send(
            port(), "GET", "/rest/v3/short-urls?itemsPerPage=100", { { "X-Api-Key", m_key } }));
        QVERIFY(!QJsonDocument(list).toJson().contains("gone-soon"));
        // The same slug and long URL are accepted again, and the redirect goes to the long URL.
        const HttpReply again = create(
            QJsonDocument(QJsonObject { { QStringLiteral("longUrl"), longUrl },
                              { QStringLiteral("customSlug"), QStringLiteral("gone-soon") } })
                .toJson(),
            m_key);
        QCOMPARE(again.status, 200);
        QCOMPARE(Request(port(), "GET", "/gone-soon").header("Location"), longUrl.toUtf8());
    }

    // Relies on the links made by initTestCase and shlinkAnswers, which run before it, for at
    // least three items.
    void listIsPaged()
    {
        // The first page, with two items per page.
        const QJsonObject first
            = JsonOf(Send(port(), "GET", "/rest/v3/short-urls?itemsPerPage=2&page=1",
                         { { "X-Api-Key", m_key } }))
                  .value(QStringLiteral("shortUrls"))
                  .toObject();
        const QJsonObject pagination = first.value(QStringLiteral("pagination")).toObject();
        const int total = pagination.value(QStringLiteral("totalItems")).toInt();
        QVERIFY(total >= 3);
        QCOMPARE(first.value(QStringLiteral("data")).toArray().size(), 2);
        // pagesCount rounds up: (total + 1) / 2 in integer division, so 7 items give 4 pages and 8
        // give 4.
        QCOMPARE(pagination.value(QStringLiteral("pagesCount")).toInt(), (total + 1) / 2);
        // The second page has to start with another link than the first, so pages do not repeat.
        const QJsonObject second
            = JsonOf(Send(port(), "GET", "/rest/v3/short-urls?itemsPerPage=2&page=2",
                         { { "X-Api-Key", m_key } }))
                  .value(QStringLiteral("shortUrls"))
                  .toObject();
        QVERIFY(first.value(QStringLiteral("data"))
                    .toArray()[0]
                    .toObject()
                    .value(QStringLiteral("shortCode"))
            != second.value(QStringLiteral("data"))
                   .toArray()[0]
                   .toObject()
                   .value(QStringLiteral("shortCode")));
    }

    // A preflight that names a method and lower-case headers must get 204, any origin, and allow
    // lists that include the method and the header names.
    void corsPreflightIsAnswered()
    {
        const HttpReply reply = Send(port(), "OPTIONS", "/rest/v3/short-urls",
            { { "Origin", "https://app.example" }, { "Access-Control-Request-Method", "POST" },
                { "Access-Control-Request-Headers", "x-api-key, content-type" } });
        QCOMPARE(reply.status, 204);
        QCOMPARE(reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
        QVERIFY(reply.header("Access-Control-Allow-Methods").contains("POST"));
        QVERIFY(reply.header("Access-Control-Allow-Headers").contains("X-Api-Key"));
        QVERIFY(reply.header("Access-Control-Allow-Headers").contains("Content-Type"));
        // Each path names its own methods: a link's are read and delete.
        const HttpReply link = Send(port(), "OPTIONS", "/rest/v3/short-urls/taken-slug",
            { { "Origin", "https://app.example" }, { "Access-Control-Request-Method", "DELETE" },
                { "Access-Control-Request-Headers", "x-api-key" } });
        // For a single link's path the allowed methods include DELETE but not POST.
        QCOMPARE(link.status, 204);
        QVERIFY(link.header("Access-Control-Allow-Methods").contains("DELETE"));
        QVERIFY(!link.header("Access-Control-Allow-Methods").contains("POST"));
    }

    // A row gives the request method, the parameters with placeholders, the status, the media type
    // without its charset, and a regular expression the body must match. The expression is matched
    // with "." also matching newlines.
    void yourlsAnswers_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("parameters");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("bodyHas"); // a regular expression

        const QByteArray get = "GET", post = "POST";
        const QByteArray xml = "application/xml", text = "text/plain";
        // The base long URL. Each shorturl row appends its own "-N" outside the encoding, such as
        // "https%3A%2F%2Fexample.org%2Fyourls-new-1", because a URL that is already stored gets
        // 400, as the "stored URL" rows show.
        const QByteArray url = "url=" + encoded("https://example.org/yourls-new");
        // The host is escaped for use in a regular expression, so its dots and colon match only
        // themselves.
        const QByteArray host
            = QRegularExpression::escape(QString::fromLatin1(ServiceHostBytes())).toLatin1();
        // A generated short URL is the host followed by exactly seven letters or digits.
        const QByteArray shortUrl = "http://" + host + "/[0-9A-Za-z]{7}";
        QTest::newRow("shorturl json")
            << get << "signature={key}&action=shorturl&format=json&" + url + "-1" << 200 << Json
            << QByteArray("\"status\":\"success\".*\"shorturl\":\"" + shortUrl
                   + "\".*\"statusCode\":\"200\"");
        // Without a format the answer is XML, starting with the XML declaration.
        QTest::newRow("shorturl xml, the default")
            << get << "signature={key}&action=shorturl&" + url + "-2" << 200 << xml
            << QByteArray(
                   "^<\\?xml version=\"1.0\"\\?>\n<root>.*<status>success</status>.*<shorturl>"
                   + shortUrl + "</shorturl>");
        QTest::newRow("shorturl simple")
            << get << "signature={key}&action=shorturl&format=simple&" + url + "-3" << 200 << text
            << QByteArray("^" + shortUrl + "$");
        // The same parameters as a form POST body give the same answer.
        QTest::newRow("shorturl by form POST")
            << post << "signature={key}&action=shorturl&format=simple&" + url + "-4" << 200 << text
            << QByteArray("^" + shortUrl + "$");
        // In the keyword "my.key+word", the "+" (a space in form encoding) and the dot are
        // dropped, leaving "mykeyword".
        QTest::newRow("shorturl with keyword")
            << get
            << "signature={key}&action=shorturl&format=simple&keyword=my.key+word&" + url + "-5"
            << 200 << text << QByteArray("^http://" + host + "/mykeyword$");
        // A long URL that is already stored gives a 400 fail with error:url, and the answer still
        // names the existing short URL.
        QTest::newRow("shorturl of a stored URL")
            << get
            << "signature={key}&action=shorturl&format=json&url="
                + encoded("https://example.org/yourls-taken")
            << 400 << Json
            << QByteArray("\"status\":\"fail\",\"code\":\"error:url\",\"message\":\"https://"
                          "example.org/yourls-taken already exists in database \\(short URL: "
                   + host + "/yourls-taken\\)\".*\"shorturl\":\"http://" + host
                   + "/yourls-taken\"");
        // In simple format the same refusal is only the existing short URL, still with 400.
        QTest::newRow("shorturl of a stored URL, simple")
            << get
            << "signature={key}&action=shorturl&format=simple&url="
                + encoded("https://example.org/yourls-taken")
            << 400 << text << QByteArray("^http://" + host + "/yourls-taken$");
        QTest::newRow("keyword taken")
            << get
            << "signature={key}&action=shorturl&format=json&keyword=yourls-taken&" + url + "-6"
            << 400 << Json
            << QByteArray("\"code\":\"error:keyword\",\"message\":\"Short URL yourls-taken already "
                          "exists in database or is reserved\"");
        // "metrics", a path the service serves itself, is refused as a keyword.
        QTest::newRow("keyword reserved")
            << get << "signature={key}&action=shorturl&format=json&keyword=metrics&" + url + "-7"
            << 400 << Json << QByteArray("\"code\":\"error:keyword\"");
        QTest::newRow("no url")
            << get << QByteArray("signature={key}&action=shorturl&format=json") << 400 << Json
            << QByteArray("\"code\":\"error:nourl\",\"message\":\"Missing or malformed URL\"");
        // A file: URL is refused with error:nourl, the same code as a missing URL.
        QTest::newRow("refused url")
            << get
            << "signature={key}&action=shorturl&format=json&url=" + encoded("file:///etc/passwd")
            << 400 << Json << QByteArray("\"status\":\"fail\",\"code\":\"error:nourl\"");
        QTest::newRow("expand json")
            << get << QByteArray("signature={key}&action=expand&format=json&shorturl=yourls-taken")
            << 200 << Json
            << QByteArray("\"keyword\":\"yourls-taken\".*\"longurl\":\"https://example.org/"
                          "yourls-taken\".*\"statusCode\":\"200\"");
        // expand also takes a whole short URL, percent-encoded, instead of just the keyword.
        QTest::newRow("expand full short URL, simple")
            << get
            << "signature={key}&action=expand&format=simple&shorturl="
                + encoded("http://" + ServiceHostBytes() + "/yourls-taken")
            << 200 << text << QByteArray("^https://example.org/yourls-taken$");
        QTest::newRow("expand xml")
            << get << QByteArray("signature={key}&action=expand&shorturl=yourls-taken") << 200
            << xml << QByteArray("<longurl>https://example.org/yourls-taken</longurl>");
        QTest::newRow("expand unknown")
            << get << QByteArray("signature={key}&action=expand&format=json&shorturl=nothing-here")
            << 404 << Json
            << QByteArray("\"message\":\"Error: short URL not found\",\"errorCode\":\"404\"");
        // In simple format an unknown link is the bare text "not found" with 404.
        QTest::newRow("expand unknown, simple")
            << get
            << QByteArray("signature={key}&action=expand&format=simple&shorturl=nothing-here")
            << 404 << text << QByteArray("^not found$");
        // url-stats gives the link's short and long URL and a click count, which the regular
        // expression only requires to be a number.
        QTest::newRow("url-stats json")
            << get
            << QByteArray("signature={key}&action=url-stats&format=json&shorturl=yourls-taken")
            << 200 << Json
            << QByteArray("\"statusCode\":\"200\",\"message\":\"success\",\"link\":\\{\"shorturl\":"
                          "\"http://"
                   + host
                   + "/yourls-taken\",\"url\":\"https://example.org/"
                     "yourls-taken\".*\"clicks\":\\d+\\}");
        // Stats in simple format are refused with a text message but status 200.
        QTest::newRow("url-stats simple")
            << get
            << QByteArray("signature={key}&action=url-stats&format=simple&shorturl=yourls-taken")
            << 200 << text << QByteArray("^Need either XML or JSON format for stats$");
        QTest::newRow("url-stats unknown")
            << get
            << QByteArray("signature={key}&action=url-stats&format=json&shorturl=nothing-here")
            << 404 << Json
            << QByteArray(
                   "^\\{\"statusCode\":\"404\",\"message\":\"Error: short URL not found\"\\}$");
        QTest::newRow("db-stats json")
            << get << QByteArray("signature={key}&action=db-stats&format=json") << 200 << Json
            << QByteArray("^\\{\"db-stats\":\\{\"total_links\":\\d+,\"total_clicks\":\\d+\\},"
                          "\"statusCode\":\"200\",\"message\":\"success\"\\}$");
        QTest::newRow("db-stats xml")
            << get << QByteArray("signature={key}&action=db-stats") << 200 << xml
            << QByteArray("<db-stats><total_links>\\d+</total_links><total_clicks>\\d+</"
                          "total_clicks></db-stats>");
        QTest::newRow("version json")
            << get << QByteArray("signature={key}&action=version&format=json") << 200 << Json
            << QByteArray("\"version\":\"1\\.\\d+\\.\\d+\"");
        QTest::newRow("version simple")
            << get << QByteArray("signature={key}&action=version&format=simple") << 200 << text
            << QByteArray("^1\\.\\d+\\.\\d+$");
        // The signed forms built by filled(): md5, SHA-256 in both orders, and further down
        // SHA-512. Each is accepted with 200.
        QTest::newRow("md5 timestamp") << get << QByteArray("{md5}&action=version&format=json")
                                       << 200 << Json << QByteArray("\"statusCode\":\"200\"");
        QTest::newRow("sha256 timestamp")
            << get << QByteArray("{sha256}&action=version&format=json") << 200 << Json
            << QByteArray("\"statusCode\":\"200\"");
        QTest::newRow("sha256, key first")
            << get << QByteArray("{sha256-after}&action=version&format=json") << 200 << Json
            << QByteArray("\"statusCode\":\"200\"");
        // A timestamp signed correctly but 13 hours old is refused with a message that starts with
        // the 12-hour limit.
        QTest::newRow("expired timestamp")
            << get << QByteArray("{expired}&action=version&format=json") << 403 << Json
            << QByteArray(
                   "\"message\":\"The timestamp is more than 12 hours.*\",\"errorCode\":\"403\"");
        // Without any credentials the JSON answer is exactly these three fields, with an empty
        // callback.
        QTest::newRow("no signature")
            << get << QByteArray("action=version&format=json") << 403 << Json
            << QByteArray(
                   "^\\{\"message\":\"Please log in\",\"errorCode\":\"403\",\"callback\":\"\"\\}$");
        QTest::newRow("no signature, simple") << get << QByteArray("action=version&format=simple")
                                              << 403 << text << QByteArray("^Please log in$");
        QTest::newRow("wrong signature")
            << get << QByteArray("signature=abc&action=version&format=json") << 403 << Json
            << QByteArray("\"message\":\"Invalid username or password\"");
        QTest::newRow("wrong signature, xml")
            << get << QByteArray("signature=abc&action=version") << 403 << xml
            << QByteArray("<message>Invalid username or password</message>");
        // The expected text contains \\\" in the expression, which matches a backslash and a
        // quote, because the JSON body escapes the quotes around the word action.
        QTest::newRow("unknown action")
            << get << QByteArray("signature={key}&action=stats-all&format=json") << 400 << Json
            << QByteArray("^\\{\"errorCode\":\"400\",\"message\":\"Unknown or missing "
                          "\\\\\"action\\\\\" parameter\"\\}$");
        // The simple answer to a missing action shows the same message with plain quotes.
        QTest::newRow("no action, simple")
            << get << QByteArray("signature={key}&format=simple") << 400 << text
            << QByteArray("^Unknown or missing \"action\" parameter$");
        // An unknown format is answered as simple text.
        QTest::newRow("unknown format, as simple")
            << get << QByteArray("signature={key}&action=version&format=yaml") << 200 << text
            << QByteArray("^1\\.10\\.4$");
        // format=txt is treated as simple.
        QTest::newRow("txt, as simple")
            << get << "signature={key}&action=shorturl&format=txt&" + url + "-8" << 200 << text
            << QByteArray("^" + shortUrl + "$");
        const QByteArray js = "application/javascript";
        // JSONP wraps the JSON in the callback's name, the JSON repeats the name as its callback
        // field, and the answer is served as JavaScript.
        QTest::newRow("jsonp")
            << get << QByteArray("signature={key}&action=version&format=jsonp&callback=cb") << 200
            << js << QByteArray("^cb\\(\\{\"version\":\"1\\.10\\.4\",.*\"callback\":\"cb\"\\}\\)$");
        // The callback can also be named by the jsonp parameter, and the name may contain dots,
        // "$", "_" and digits.
        QTest::newRow("jsonp named by jsonp=")
            << get << QByteArray("signature={key}&action=db-stats&format=jsonp&jsonp=my.ns$_1")
            << 200 << js << QByteArray("^my\\.ns\\$_1\\(\\{\"db-stats\".*\\}\\)$");
        // Refusals and not-found answers are wrapped in the callback too, so a JSONP caller gets
        // them through its function.
        QTest::newRow("jsonp, refused")
            << get << QByteArray("action=version&format=jsonp&callback=cb") << 403 << js
            << QByteArray("^cb\\(\\{\"message\":\"Please log in\",\"errorCode\":\"403\","
                          "\"callback\":\"cb\"\\}\\)$");
        QTest::newRow("jsonp, not found")
            << get
            << QByteArray(
                   "signature={key}&action=expand&format=jsonp&callback=cb&shorturl=nothing-here")
            << 404 << js << QByteArray("^cb\\(\\{\"keyword\":\"nothing-here\"");
        // Parentheses, a percent-encoded backslash escape, a space and an empty name are each
        // refused with 400. The refusal is plain JSON, not wrapped, because no valid function name
        // exists to wrap it in.
        for (const QByteArray &bad : { QByteArray("alert(1)"), QByteArray("cb%5Cu0041"),
                 QByteArray("a%20b"), QByteArray() }) {
            // Each row is named after its callback, so the empty one appears as "jsonp, callback
            // ''".
            QTest::addRow("jsonp, callback '%s'", bad.constData())
                << get << "signature={key}&action=version&format=jsonp&callback=" + bad << 400
                << Json
                << QByteArray(
                       "^\\{\"errorCode\":\"400\",\"error\":\"Invalid callback parameter\"\\}$");
        }
        // With format=json a callback is only echoed as the last field. The answer stays plain
        // JSON.
        QTest::newRow("json with a callback")
            << get << QByteArray("signature={key}&action=version&format=json&callback=cb") << 200
            << Json << QByteArray("\"message\":\"success\",\"callback\":\"cb\"\\}$");
        // db=1 adds a db_version field after version.
        QTest::newRow("version with db_version")
            << get << QByteArray("signature={key}&action=version&format=json&db=1") << 200 << Json
            << QByteArray("\"version\":\"1\\.10\\.4\",\"db_version\":\"\\d+\"");
        // The top-2 list keys its entries link_1 and link_2. Each entry has a timestamp like
        // "YYYY-MM-DD HH:MM:SS" and an empty ip, and the totals follow in stats.
        QTest::newRow("stats, top 2")
            << get << QByteArray("signature={key}&action=stats&filter=top&limit=2&format=json")
            << 200 << Json
            << QByteArray("^\\{\"links\":\\{\"link_1\":\\{\"shorturl\":\"http://" + host
                   + "/[^\"]+\",\"url\":\"[^\"]+\",\"title\":\"[^\"]*\",\"timestamp\":\"\\d{4}-"
                     "\\d\\d-"
                     "\\d\\d "
                     "\\d\\d:\\d\\d:\\d\\d\",\"ip\":\"\",\"clicks\":\\d+\\},\"link_2\":\\{[^}]*\\}"
                     "\\},"
                     "\"stats\":\\{\"total_links\":\\d+,\"total_clicks\":\\d+\\},\"statusCode\":"
                     "\"200\","
                     "\"message\":\"success\"\\}$");
        // Without a limit the answer has no links object at all, only the totals.
        QTest::newRow("stats without a limit lists none")
            << get << QByteArray("signature={key}&action=stats&format=json") << 200 << Json
            << QByteArray("^\\{\"stats\":\\{\"total_links\":\\d+,\"total_clicks\":\\d+\\},"
                          "\"statusCode\":\"200\",\"message\":\"success\"\\}$");
        QTest::newRow("stats, last, xml")
            << get << QByteArray("signature={key}&action=stats&filter=last&limit=1") << 200 << xml
            << QByteArray("<links><link_1><shorturl>http://" + host
                   + "/[^<]+</shorturl>.*</link_1></"
                     "links><stats><total_links>");
        // A start far past the number of links gives no links object either, so the answer begins
        // with stats.
        QTest::newRow("stats, bottom, past the end")
            << get
            << QByteArray(
                   "signature={key}&action=stats&filter=bottom&limit=5&start=99999&format=json")
            << 200 << Json << QByteArray("^\\{\"stats\":");
        QTest::newRow("stats, random")
            << get << QByteArray("signature={key}&action=stats&filter=rand&limit=1&format=json")
            << 200 << Json << QByteArray("\"link_1\":\\{\"shorturl\"");
        QTest::newRow("stats, simple")
            << get << QByteArray("signature={key}&action=stats&limit=1&format=simple") << 200
            << text << QByteArray("^Need either XML or JSON format for stats$");
        // The token itself, sent as the signature, is accepted.
        QTest::newRow("the token as signature")
            << get << QByteArray("signature={token}&action=version&format=json") << 200 << Json
            << QByteArray("\"statusCode\":\"200\"");
        QTest::newRow("sha512, token first")
            << get << QByteArray("{sha512}&action=version&format=json") << 200 << Json
            << QByteArray("\"statusCode\":\"200\"");
        // A signature over the key's digest is refused, because this key has a token.
        QTest::newRow("signed with the digest of a key that has a token")
            << get << QByteArray("{digest}&action=version&format=json") << 403 << Json
            << QByteArray("\"message\":\"Invalid username or password\"");
        // Username and password are the key's name from initTestCase and the key itself, sent in a
        // form POST.
        QTest::newRow("username and password: the key's name and the key")
            << post << QByteArray("username=tests&password={key}&action=version&format=json") << 200
            << Json << QByteArray("\"statusCode\":\"200\"");
        QTest::newRow("username and a wrong password")
            << get << QByteArray("username=tests&password=nope&action=version&format=json") << 403
            << Json
            << QByteArray("^\\{\"message\":\"Invalid username or password\",\"errorCode\":\"403\","
                          "\"callback\":\"\"\\}$");
        // Keywords of one and three characters are accepted, and upper case and hyphens are kept.
        QTest::newRow("keyword of 1 character")
            << get << "signature={key}&action=shorturl&format=simple&keyword=Z&" + url + "-9" << 200
            << text << QByteArray("^http://" + host + "/Z$");
        QTest::newRow("keyword of 3 characters")
            << get << "signature={key}&action=shorturl&format=simple&keyword=z-3&" + url + "-10"
            << 200 << text << QByteArray("^http://" + host + "/z-3$");
        // "admin" and "healthz" are both refused as keywords.
        QTest::newRow("keyword admin, reserved as YOURLS does")
            << get << "signature={key}&action=shorturl&format=json&keyword=admin&" + url + "-11"
            << 400 << Json << QByteArray("\"code\":\"error:keyword\"");
        QTest::newRow("keyword healthz, the service's own path")
            << get << "signature={key}&action=shorturl&format=json&keyword=healthz&" + url + "-12"
            << 400 << Json << QByteArray("\"code\":\"error:keyword\"");
        // Shortening one of the service's own short URLs gives error:noloop.
        QTest::newRow("its own short URL")
            << get
            << "signature={key}&action=shorturl&format=json&url="
                + encoded("http://" + ServiceHostBytes() + "/yourls-taken")
            << 400 << Json
            << QByteArray("\"status\":\"fail\",\"code\":\"error:noloop\",\"message\":\"URL is a "
                          "short URL\"");
        // Markup is removed from the title and its whitespace collapsed: "  <b>Big</b>\t\n news
        // <i>today</i> " gives "Big news today", which comes just before shorturl in the JSON.
        QTest::newRow("title with markup") << get
                                           << "signature={key}&action=shorturl&format=json&title="
                + encoded("  <b>Big</b>\t\n news  <i>today</i> ") + "&" + url
                + "-13" << 200 << Json << QByteArray("\"title\":\"Big news today\",\"shorturl\"");
        // "%zz" is not valid percent-encoding, so the request is refused with a message that names
        // it.
        QTest::newRow("broken encoding")
            << get << QByteArray("signature={key}&action=shorturl&format=json&url=%zz") << 400
            << Json << QByteArray("percent-encoding");
    }

    void yourlsAnswers()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, parameters);
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, bodyHas);
        // The placeholders are filled at run time, so the timestamps are current when the request
        // is sent.
        const QByteArray filledParameters = filled(parameters);
        // GET rows put the parameters in the query. POST rows send the same text as a form-encoded
        // body.
        const HttpReply reply = method == "GET"
            ? Send(port(), "GET", "/yourls-api.php?" + filledParameters)
            : Send(port(), "POST", "/yourls-api.php",
                { { "Content-Type", "application/x-www-form-urlencoded" } }, filledParameters);
        QCOMPARE(reply.status, status);
        QCOMPARE(mediaType(reply), contentType);
        // Every YOURLS answer, whatever its format or status, declares charset=utf-8.
        QCOMPARE(reply.header("Content-Type").endsWith("; charset=utf-8"), true);
        // On a mismatch the body itself becomes the failure message.
        QVERIFY2(QRegularExpression(
                     QString::fromUtf8(bodyHas), QRegularExpression::DotMatchesEverythingOption)
                     .match(QString::fromUtf8(reply.body))
                     .hasMatch(),
            reply.body.constData());
    }

    // The request ShareX makes from the custom uploader docs/apis.md offers.
    void shareXUploaderShortens()
    {
        // The uploader's JSON file is found at the path the macro gives.
        QFile file(QStringLiteral(SNIPWISE_SHAREX_UPLOADER));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // DestinationType URLShortener together with URL "{response}" means the whole answer body
        // is taken as the short URL, which is why the simple format matters here.
        const QJsonObject uploader = QJsonDocument::fromJson(file.readAll()).object();
        QCOMPARE(uploader.value(QStringLiteral("DestinationType")).toString(),
            QStringLiteral("URLShortener"));
        QCOMPARE(uploader.value(QStringLiteral("URL")).toString(), QStringLiteral("{response}"));
        // Only the path of RequestURL is used. The request goes to the test service's port.
        const QUrl requestUrl(uploader.value(QStringLiteral("RequestURL")).toString());
        QUrlQuery query;
        // The long URL carries its own "&", "=" and a non-ASCII character, so it checks that
        // encoding survives the round trip.
        const QString longUrl = unique("sharex") + QStringLiteral("?a=1&b=\u00fc");
        const QJsonObject parameters = uploader.value(QStringLiteral("Parameters")).toObject();
        // Each parameter is copied from the uploader. The signature is replaced by the real key
        // and "{input}" by the long URL.
        for (auto it = parameters.begin(); it != parameters.end(); ++it) {
            QString value = it.value().toString();
            if (it.key() == QStringLiteral("signature")) value = QString::fromLatin1(m_key);
            value.replace(QStringLiteral("{input}"), longUrl);
            // The value is percent-encoded before being added, so the "&" and "=" in the long URL
            // cannot split the query. query(QUrl::FullyEncoded) then keeps that encoding as it is.
            query.addQueryItem(it.key(), QString::fromLatin1(QUrl::toPercentEncoding(value)));
        }
        QCOMPARE(uploader.value(QStringLiteral("RequestMethod")).toString(), QStringLiteral("GET"));
        const HttpReply reply = Send(port(), "GET",
            requestUrl.path().toLatin1() + "?" + query.query(QUrl::FullyEncoded).toLatin1());
        QCOMPARE(reply.status, 200);
        const QByteArray shortUrl = reply.body;
        // The answer body must be a short URL of the service's own host.
        QVERIFY2(shortUrl.startsWith("http://" + ServiceHostBytes() + "/"), shortUrl.constData());
        const HttpReply followed = Request(port(), "GET", shortUrl.mid(shortUrl.lastIndexOf('/')));
        QCOMPARE(followed.status, 301);
        // The Location header is decoded before comparing, so the encoded non-ASCII character must
        // come back as the same character.
        QCOMPARE(QUrl::fromEncoded(followed.header("Location")).toString(), longUrl);
    }

    // The APIs make links under the page's rules: its blocklist and its
    // creation limit per client, each refused in the API's own format.
    void creationFollowsThePagesRules()
    {
        // Its own folder and service, so the limit and blocklist do not touch the shared service.
        QTemporaryDir folder;
        const QString db = folder.filePath(QStringLiteral("rules.db"));
        QFile blocklist(folder.filePath(QStringLiteral("blocked.txt")));
        QVERIFY(blocklist.open(QIODevice::WriteOnly));
        // The blocklist names one domain. The Shlink case below shows that its www subdomain is
        // refused too.
        blocklist.write("blocked.example\n");
        blocklist.close();
        ServiceProcess service;
        // The limit "1/1" lets this client make one new link. The second one gets 429.
        QVERIFY2(service.start({ QStringLiteral("--db"), db, QStringLiteral("--create-limit"),
                     QStringLiteral("1/1"), QStringLiteral("--blocklist"), blocklist.fileName() }),
            service.lastLog());
        const QByteArray key = AddKey(db, QStringLiteral("rules"));
        // The long URL is put into the JSON without escaping, so only plain URLs are passed.
        const auto shlink = [&](const QByteArray &longUrl) {
            return Send(service.port(), "POST", "/rest/v3/short-urls",
                { { "X-Api-Key", key }, { "Content-Type", Json } },
                "{\"longUrl\":\"" + longUrl + "\"}");
        };
        const HttpReply blocked = shlink("https://www.blocked.example/x");
        QCOMPARE(blocked.status, 400);
        QCOMPARE(JsonOf(blocked).value(QStringLiteral("type")).toString(),
            QStringLiteral("https://shlink.io/api/error/invalid-data"));
        // The YOURLS API refuses a blocked URL with error:nourl, its code for a refused URL.
        const HttpReply yourlsBlocked = Send(service.port(), "GET",
            "/yourls-api.php?format=json&action=shorturl&signature=" + key
                + "&url=" + encoded("https://blocked.example/y"));
        QCOMPARE(yourlsBlocked.status, 400);
        QCOMPARE(JsonOf(yourlsBlocked).value(QStringLiteral("code")).toString(),
            QStringLiteral("error:nourl"));

        // Both blocked attempts came before this one, and it still succeeds, so refused URLs do
        // not use up the allowance.
        QCOMPARE(shlink("https://example.org/first").status, 200);
        const HttpReply limited = shlink("https://example.org/second");
        // A second new link is refused with 429, the too-many-requests problem type and a positive
        // Retry-After.
        QCOMPARE(limited.status, 429);
        QCOMPARE(JsonOf(limited).value(QStringLiteral("type")).toString(),
            QStringLiteral("https://shlink.io/api/error/too-many-requests"));
        QVERIFY(limited.header("Retry-After").toInt() > 0);
        // The YOURLS API counts against the same limit and reports it as error:flood.
        const HttpReply flood = Send(service.port(), "GET",
            "/yourls-api.php?format=json&action=shorturl&signature=" + key
                + "&url=" + encoded("https://example.org/third"));
        QCOMPARE(flood.status, 429);
        QCOMPARE(
            JsonOf(flood).value(QStringLiteral("code")).toString(), QStringLiteral("error:flood"));
        // A URL that has its link already is no creation, so not limited.
        QCOMPARE(shlink("https://example.org/first").status, 200);
        // Nothing refused was stored.
        QCOMPARE(TotalItems(
                     Send(service.port(), "GET", "/rest/v3/short-urls", { { "X-Api-Key", key } })),
            1);
        // Exit code 0 shows the service stopped normally.
        QCOMPARE(service.stop(), 0);
    }

    // A wrong key or signature costs its client a creation token: a scan of
    // keys shows in the metrics and, once the bucket is empty, gets 429 in
    // the API's own format. A right key still works for what needs none.
    void wrongKeysCostCreationTokens_data()
    {
        QTest::addColumn<bool>("yourls");
        QTest::newRow("Shlink X-Api-Key") << false;
        QTest::newRow("YOURLS signature") << true;
    }

    void wrongKeysCostCreationTokens()
    {
        // The same scan is run once against each API.
        QFETCH(bool, yourls);
        QTemporaryDir folder;
        const QString db = folder.filePath(QStringLiteral("scan.db"));
        ServiceProcess service;
        // With "3/1", this test shows three wrong keys getting the API's usual refusal and the
        // fourth getting 429.
        QVERIFY2(service.start({ QStringLiteral("--db"), db, QStringLiteral("--create-limit"),
                     QStringLiteral("3/1") }),
            service.lastLog());
        const QByteArray key = AddKey(db, QStringLiteral("scan"));
        // Both calls only read, YOURLS db-stats or the Shlink list, so the right key's call makes
        // no link and costs nothing.
        const auto call = [&](const QByteArray &guess) {
            if (yourls)
                return Send(service.port(), "GET",
                    "/yourls-api.php?format=json&action=db-stats&signature=" + guess);
            return Send(service.port(), "GET", "/rest/v3/short-urls", { { "X-Api-Key", guess } });
        };
        QCOMPARE(call(key).status, 200);
        // 43 characters, the length of a real key, so the guess is refused as an unknown key
        // rather than by its shape.
        const QByteArray wrong(43, 'w');
        for (int i = 0; i < 3; ++i)
            QCOMPARE(call(wrong).status, yourls ? 403 : 401);
        // The fourth wrong key finds the bucket empty: 429 with a positive Retry-After, in YOURLS
        // text or as a Shlink problem.
        const HttpReply scanned = call(wrong);
        QCOMPARE(scanned.status, 429);
        QVERIFY(scanned.header("Retry-After").toInt() > 0);
        if (yourls)
            QVERIFY2(scanned.body.contains("Too many wrong signatures"), scanned.body);
        else
            QCOMPARE(JsonOf(scanned).value(QStringLiteral("type")).toString(),
                QStringLiteral("https://shlink.io/api/error/too-many-requests"));
        // The bucket is the creation limit's: no new link for this client now.
        const HttpReply page = Request(service.port(), "GET",
            "/?url=" + QByteArray("https%3A%2F%2Fexample.org%2Fscan"), "www." + ServiceHostBytes());
        QCOMPARE(page.status, 429);
        const QByteArray metrics = Request(service.port(), "GET", "/metrics").body;
        // The counter is 4: the three refused keys and the fourth, answered 429, are all counted.
        QVERIFY2(metrics.contains("\nsnipwise_api_key_failures_total 4\n"), metrics);
        QCOMPARE(service.stop(), 0);
    }

    // Expect: 100-continue (RFC 9110 10.1.1), as curl sends it with any body
    // over 1 KiB: the head alone gets the final answer when it decides it,
    // else 100 Continue, and only then the client sends the body. Each read
    // below is the gate: the client waits for the answer, as curl does.
    void expectContinueIsAnsweredFromTheHead_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("headers");
        // Every occurrence of KEY is replaced by the real key, in the body and in the headers.
        QTest::addColumn<QByteArray>("body"); // sent after a 100, with KEY replaced
        QTest::addColumn<int>("length"); // declared; 0: the body's
        QTest::addColumn<int>("status"); // 100: then the body, then 200
        const QByteArray shlink = "/rest/v3/short-urls";
        const QByteArray json = "Content-Type: application/json\r\n";
        const QByteArray link = "{\"longUrl\":\"https://example.org/expect-continue\"}";
        QTest::newRow("Shlink, no key") << shlink << json << link << 0 << 401;
        QTest::newRow("Shlink, wrong key")
            << shlink << json + "X-Api-Key: " + QByteArray(43, 'w') + "\r\n"
            << link << 0 << 401;
        QTest::newRow("Shlink, not JSON")
            << shlink << QByteArray("Content-Type: text/plain\r\nX-Api-Key: KEY\r\n") << link << 0
            << 415;
        // The declared length of 70000 bytes is over the 64 KiB limit, so the head alone decides
        // on 413.
        QTest::newRow("Shlink, too long") << shlink << json + "X-Api-Key: KEY\r\n"
                                          << link << 70000 << 413;
        QTest::newRow("Shlink, acceptable") << shlink << json + "X-Api-Key: KEY\r\n"
                                            << link << 0 << 100;
        // With no form body the signature can only be in the query, so the head alone decides on
        // 403.
        const QByteArray yourls = "/yourls-api.php?format=json&action=version";
        QTest::newRow("YOURLS, wrong signature, no form")
            << yourls + "&signature=" + QByteArray(43, 'w') << json << link << 0 << 403;
        QTest::newRow("YOURLS, no signature, no form") << yourls << json << link << 0 << 403;
        // A form body may carry the signature, so the head cannot refuse it and must be answered
        // with 100.
        QTest::newRow("YOURLS, a form may hold the signature")
            << QByteArray("/yourls-api.php")
            << QByteArray("Content-Type: application/x-www-form-urlencoded\r\n")
            << QByteArray("format=json&action=version&signature=KEY") << 0 << 100;
    }

    void expectContinueIsAnsweredFromTheHead()
    {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, length);
        QFETCH(int, status);
        // The body is sent only after a 100, so it is filled here. The headers are filled while
        // the head is built.
        body.replace("KEY", m_key);
        LoopbackSocket socket(m_service.port(), 5000);
        // Only the head is sent. Content-Length is the row's declared length, or else the body's
        // real size.
        QVERIFY(socket.send("POST " + target + " HTTP/1.1\r\nHost: " + ServiceHostBytes()
            + "\r\nExpect: 100-continue\r\n" + QByteArray(headers).replace("KEY", m_key)
            + "Content-Length: " + QByteArray::number(length ? length : body.size()) + "\r\n\r\n"));
        QByteArray first;
        // If the service waited for the body before answering, this read would get nothing and the
        // check would fail.
        QVERIFY2(socket.readAnswer(first), "no answer before the body");
        QCOMPARE(ParseReply(first).status, status);
        // After a final answer the body is never sent, so the service has to close the connection;
        // otherwise it would wait for body bytes that never come. readToEnd succeeding shows the
        // close, and the header says so.
        if (status != 100) {
            QVERIFY2(socket.readToEnd(first), "the connection was kept open");
            QCOMPARE(ParseReply(first).header("Connection").toLower(), QByteArray("close"));
            return;
        }
        // The interim answer is exactly the status line and an empty header section.
        QVERIFY2(first.startsWith("HTTP/1.1 100 Continue\r\n\r\n"), first);
        QVERIFY(socket.send(body));
        // Any bytes after the interim answer's blank line already belong to the final answer, so
        // they are kept and the next read continues from them.
        QByteArray rest = first.mid(first.indexOf("\r\n\r\n") + 4);
        QVERIFY(socket.readAnswer(rest));
        const HttpReply answered = ParseReply(rest);
        QCOMPARE(answered.status, 200);
        // The Shlink answer repeats the long URL. The YOURLS answer holds a version field.
        QVERIFY2(answered.body.contains(target.startsWith("/rest")
                         ? QByteArray("https://example.org/expect-continue")
                         : QByteArray("\"version\"")),
            answered.body);
    }

    void visitsDaysIsChecked_data()
    {
        QTest::addColumn<QString>("days");
        // The three values are zero, text and 100000, one past the largest accepted value, 99999.
        QTest::newRow("zero") << QStringLiteral("0");
        QTest::newRow("not a number") << QStringLiteral("a year");
        QTest::newRow("too many") << QStringLiteral("100000");
    }

    void visitsDaysIsChecked()
    {
        QFETCH(QString, days);
        QTemporaryDir folder;
        ServiceProcess service;
        // The service must refuse to start, exit with 2 and name the accepted range in its log.
        QVERIFY(!service.start({ QStringLiteral("--db"), folder.filePath(QStringLiteral("d.db")),
            QStringLiteral("--visits-days"), days }));
        QCOMPARE(service.exitCode(), 2);
        QVERIFY2(service.lastLog().contains("--visits-days wants a number from 1 to 99999"),
            service.lastLog().constData());
    }

    // Counts are held in memory and written once a second; SIGTERM writes
    // what is held, so none are lost.
    void visitsAreCountedAndSurviveSigterm()
    {
        QTemporaryDir folder;
        const QString db = folder.filePath(QStringLiteral("visits.db"));
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), db }), service.lastLog());
        const QByteArray key = AddKey(db, QStringLiteral("visits"));
        const HttpReply made = Send(service.port(), "POST", "/rest/v3/short-urls",
            { { "X-Api-Key", key }, { "Content-Type", Json } },
            "{\"longUrl\":\"https://example.org/visited\",\"customSlug\":\"visited\"}");
        QCOMPARE(made.status, 200);
        // 300 visits with a browser agent and 40 with a crawler agent, 340 in total.
        constexpr int people = 300, bots = 40;
        {
            // All requests go over one connection, one after another without waiting. The last one
            // asks for the connection to close, so readToEnd ends.
            LoopbackSocket socket(service.port());
            QByteArray requests;
            // The first 40 requests (i < bots) carry the crawler agent and the rest the browser
            // agent. All of them carry a referrer with a path.
            for (int i = 0; i < people + bots; ++i)
                requests += "GET /visited HTTP/1.1\r\nHost: " + ServiceHostBytes()
                    + (i < bots ? "\r\nUser-Agent: Mozilla/5.0 (compatible; Googlebot/2.1)"
                                : "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0")
                    + "\r\nReferer: https://private.example/\r\n\r\n";
            // HEAD is a check, not a visit.
            requests += "HEAD /visited HTTP/1.1\r\nHost: " + ServiceHostBytes()
                + "\r\nConnection: close\r\n\r\n";
            QVERIFY(socket.send(requests));
            QByteArray answers;
            socket.readToEnd(answers);
            // 341 redirects are answered, the HEAD included, but only the 340 GETs count as visits
            // below.
            QCOMPARE(answers.count("HTTP/1.1 301"), people + bots + 1);
        }
        // At once, whether the second's write is done or not: the summary
        // and the days of one answer agree.
        const QJsonObject early = JsonOf(Send(
            service.port(), "GET", "/rest/v3/short-urls/visited/visits", { { "X-Api-Key", key } }));
        // Asked at once, the total is already 340, whether or not it has been written yet.
        QCOMPARE(early.value(QStringLiteral("visitsSummary"))
                     .toObject()
                     .value(QStringLiteral("total"))
                     .toInt(),
            people + bots);
        const QJsonArray earlyDays = early.value(QStringLiteral("visitsByDay")).toArray();
        // All visits fall on one day, with the same total as the summary.
        QCOMPARE(earlyDays.size(), 1);
        QCOMPARE(earlyDays[0].toObject().value(QStringLiteral("total")).toInt(), people + bots);
        // The counts are read back with RunLinks from the database after the stop, which shows
        // they were written.
        QCOMPARE(service.stop(), 0);
        const CommandRun shown = RunLinks(
            { QStringLiteral("show"), QStringLiteral("visited"), QStringLiteral("--db"), db });
        QCOMPARE(shown.exitCode, 0);
        // The show output gives the total, the bots among them, and a last visit starting with 20.
        QVERIFY2(shown.out.contains("visits: 340 (40 by bots), last 20"), shown.out.constData());

        // No visitor's address, agent or referrer's page was kept anywhere;
        // of the agent its families, of the referrer its host.
        QFile file(db);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // None of the exact agent, its platform, the referrer's page or the loopback address is in
        // the file.
        QVERIFY(!bytes.contains("Firefox/128") && !bytes.contains("x86_64")
            && !bytes.contains("https://private.example/") && !bytes.contains("127.0.0.1"));
        // What is kept is the agent's family and the referrer's host.
        QVERIFY(bytes.contains("Firefox") && bytes.contains("private.example"));

        // The restarted service may listen on another port, so service.port() is read again for
        // each request.
        QVERIFY2(service.start({ QStringLiteral("--db"), db }), service.lastLog());
        const QJsonObject visits = JsonOf(Send(
            service.port(), "GET", "/rest/v3/short-urls/visited/visits", { { "X-Api-Key", key } }));
        const QJsonObject summary = visits.value(QStringLiteral("visitsSummary")).toObject();
        QCOMPARE(summary.value(QStringLiteral("total")).toInt(), 340);
        QCOMPARE(summary.value(QStringLiteral("nonBots")).toInt(), 300);
        QCOMPARE(summary.value(QStringLiteral("bots")).toInt(), 40);
        const QJsonArray days = visits.value(QStringLiteral("visitsByDay")).toArray();
        QCOMPARE(days.size(), 1);
        // The one day is today's date in UTC, in "yyyy-MM-dd" form.
        QCOMPARE(days[0].toObject().value(QStringLiteral("date")).toString(),
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd")));
        // The single visits agree with the counts, all of them written.
        const QJsonObject list = visits.value(QStringLiteral("visits")).toObject();
        // The stored single visits number 340, and the default page holds all of them.
        QCOMPARE(list.value(QStringLiteral("pagination"))
                     .toObject()
                     .value(QStringLiteral("totalItems"))
                     .toInt(),
            340);
        QCOMPARE(list.value(QStringLiteral("data")).toArray().size(), 340);
        const QJsonObject visit = list.value(QStringLiteral("data")).toArray()[0].toObject();
        QCOMPARE(visit.value(QStringLiteral("referer")).toString(),
            QStringLiteral("https://private.example"));
        QVERIFY(visit.value(QStringLiteral("userAgent")).toString().contains(u"Firefox"));
        // Bots left out, 7 per page and page 2: 300 visits make ceil(300 / 7) = 43 pages, since 42
        // × 7 = 294 and 6 remain, and page 2 is full with 7.
        const QJsonObject humans = JsonOf(Send(service.port(), "GET",
            "/rest/v3/short-urls/visited/visits?excludeBots=true&itemsPerPage=7&page=2",
            { { "X-Api-Key", key } }));
        const QJsonObject pages = humans.value(QStringLiteral("visits"))
                                      .toObject()
                                      .value(QStringLiteral("pagination"))
                                      .toObject();
        QCOMPARE(pages.value(QStringLiteral("totalItems")).toInt(), 300);
        QCOMPARE(pages.value(QStringLiteral("pagesCount")).toInt(), 43);
        QCOMPARE(pages.value(QStringLiteral("itemsInCurrentPage")).toInt(), 7);
        // The default domain's and every link's visits are these too.
        for (const QByteArray &path : { QByteArray("/rest/v3/domains/DEFAULT/visits"),
                 QByteArray("/rest/v3/visits/non-orphan") })
            QCOMPARE(JsonOf(Send(service.port(), "GET", path + "?itemsPerPage=1",
                                { { "X-Api-Key", key } }))
                         .value(QStringLiteral("visits"))
                         .toObject()
                         .value(QStringLiteral("pagination"))
                         .toObject()
                         .value(QStringLiteral("totalItems"))
                         .toInt(),
                340);
        // A tag's are its links': none before the link carries it.
        QCOMPARE(Send(service.port(), "GET", "/rest/v3/tags/news/visits", { { "X-Api-Key", key } })
                     .status,
            404);
        // Tagging the link with "news" makes the tag's visits its visits. With bots left out, that
        // is 300.
        QCOMPARE(Send(service.port(), "PATCH", "/rest/v3/short-urls/visited",
                     { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
                     "{\"tags\":[\"news\"]}")
                     .status,
            200);
        const QJsonObject tagged = JsonOf(Send(service.port(), "GET",
            "/rest/v3/tags/news/visits?excludeBots=true", { { "X-Api-Key", key } }));
        QCOMPARE(tagged.value(QStringLiteral("visits"))
                     .toObject()
                     .value(QStringLiteral("pagination"))
                     .toObject()
                     .value(QStringLiteral("totalItems"))
                     .toInt(),
            300);
        // A domain the service does not serve gives 404.
        QCOMPARE(Send(service.port(), "GET", "/rest/v3/domains/other.example/visits",
                     { { "X-Api-Key", key } })
                     .status,
            404);
        // The YOURLS clicks count all 340 visits, bots included.
        const QJsonObject stats = JsonOf(Send(service.port(), "GET",
            "/yourls-api.php?format=json&action=url-stats&shorturl=visited&signature=" + key));
        QCOMPARE(
            stats.value(QStringLiteral("link")).toObject().value(QStringLiteral("clicks")).toInt(),
            340);
        // Deleted, the link's single visits and redirect rules go with it:
        // made again under its code, it has none, in its list or in every
        // link's, and redirects to its own long URL.
        const HttpReply ruled
            = Send(service.port(), "POST", "/rest/v3/short-urls/visited/redirect-rules",
                { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
                R"({"redirectRules":[{"longUrl":"https://example.org/for-ios","conditions":)"
                R"([{"type":"device","matchValue":"ios","matchKey":null}]}]})");
        // The rule sends iOS devices elsewhere, and the next check proves it is in force before
        // the delete.
        QCOMPARE(ruled.status, 200);
        const QList<QPair<QByteArray, QByteArray>> iphone { { "User-Agent",
            "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)" } };
        QCOMPARE(Send(service.port(), "GET", "/visited", iphone).header("Location"),
            QByteArray("https://example.org/for-ios"));
        // Deleting the link must take its visits and its rule with it.
        QCOMPARE(
            Send(service.port(), "DELETE", "/rest/v3/short-urls/visited", { { "X-Api-Key", key } })
                .status,
            204);
        // The same code is made again with a different long URL.
        QCOMPARE(Send(service.port(), "POST", "/rest/v3/short-urls",
                     { { "X-Api-Key", key }, { "Content-Type", "application/json" } },
                     "{\"longUrl\":\"https://again.example/\",\"customSlug\":\"visited\"}")
                     .status,
            200);
        // The new link has no visits, neither in its own list nor in the list over every link.
        for (const QByteArray &path : { QByteArray("/rest/v3/short-urls/visited/visits"),
                 QByteArray("/rest/v3/visits/non-orphan") })
            QCOMPARE(JsonOf(Send(service.port(), "GET", path, { { "X-Api-Key", key } }))
                         .value(QStringLiteral("visits"))
                         .toObject()
                         .value(QStringLiteral("pagination"))
                         .toObject()
                         .value(QStringLiteral("totalItems"))
                         .toInt(),
                0);
        // An iOS device now goes to the new long URL, so the old rule is gone.
        QCOMPARE(Send(service.port(), "GET", "/visited", iphone).header("Location"),
            QByteArray("https://again.example/"));
        QCOMPARE(service.stop(), 0);
    }

    // The three kinds of orphan visits, each listed with its type; deleting
    // them, and a link's visits, empties their lists.
    void orphanVisitsAreTold()
    {
        QTemporaryDir folder;
        const QString db = folder.filePath(QStringLiteral("orphans.db"));
        ServiceProcess service;
        QVERIFY2(service.start({ QStringLiteral("--db"), db }), service.lastLog());
        const QByteArray key = AddKey(db, QStringLiteral("orphans"));
        // A request to an unknown code, one to the root (answered 400) and one to a deeper unknown
        // path: three orphan visits, one of each type.
        QCOMPARE(Request(service.port(), "GET", "/nosuchcode").status, 404);
        QCOMPARE(Request(service.port(), "GET", "/").status, 400);
        // The query is dropped: the visitedUrl checked further down is only "/a/b/c".
        QCOMPARE(Request(service.port(), "GET", "/a/b/c?secret=1").status, 404);
        // Not visits: the API's own 404, and a check.
        QCOMPARE(Request(service.port(), "GET", "/rest/v3/nothing").status, 404);
        QCOMPARE(Request(service.port(), "HEAD", "/other404").status, 404);
        const auto orphans = [&](const QByteArray &query) {
            return JsonOf(Send(service.port(), "GET", "/rest/v3/visits/orphan" + query,
                              { { "X-Api-Key", key } }))
                .value(QStringLiteral("visits"))
                .toObject();
        };
        // The orphans may not be listed at once, so the loop asks again every 50 ms for up to
        // 10000 ms until three are there.
        QElapsedTimer clock;
        clock.start();
        while (orphans("").value(QStringLiteral("data")).toArray().size() < 3
            && clock.elapsed() < 10000)
            QTest::qWait(50);
        const QJsonArray all = orphans("").value(QStringLiteral("data")).toArray();
        QCOMPARE(all.size(), 3);
        QSet<QString> types;
        for (const QJsonValue &visit : all)
            types.insert(visit.toObject().value(QStringLiteral("type")).toString());
        // Each of the three types occurs, each exactly once.
        QCOMPARE(types,
            QSet<QString>({ QStringLiteral("invalid_short_url"), QStringLiteral("base_url"),
                QStringLiteral("regular_404") }));
        const QJsonArray typed
            = orphans("?type=regular_404").value(QStringLiteral("data")).toArray();
        QCOMPARE(typed.size(), 1);
        QCOMPARE(typed[0].toObject().value(QStringLiteral("visitedUrl")).toString(),
            QString::fromLatin1("http://" + ServiceHostBytes() + "/a/b/c"));
        // An unknown type filter is refused with 400 rather than ignored.
        QCOMPARE(Send(service.port(), "GET", "/rest/v3/visits/orphan?type=other",
                     { { "X-Api-Key", key } })
                     .status,
            400);
        // The overview counts the same three orphan visits.
        const QJsonObject overview
            = JsonOf(Send(service.port(), "GET", "/rest/v3/visits", { { "X-Api-Key", key } }));
        QCOMPARE(overview.value(QStringLiteral("visits"))
                     .toObject()
                     .value(QStringLiteral("orphanVisits"))
                     .toObject()
                     .value(QStringLiteral("total"))
                     .toInt(),
            3);
        // Deleting reports how many were removed, and the list is empty afterwards.
        const QJsonObject gone = JsonOf(
            Send(service.port(), "DELETE", "/rest/v3/visits/orphan", { { "X-Api-Key", key } }));
        QCOMPARE(gone.value(QStringLiteral("deletedVisits")).toInt(), 3);
        QCOMPARE(orphans("").value(QStringLiteral("data")).toArray().size(), 0);
        QCOMPARE(service.stop(), 0);
    }

    // --visit-details off keeps counts only: nothing of a visit but its day.
    void visitDetailsCanBeTurnedOff()
    {
        QTemporaryDir folder;
        const QString db = folder.filePath(QStringLiteral("counts.db"));
        ServiceProcess service;
        // Visit details are turned off from the first start, so no detail can be written at any
        // point.
        QVERIFY2(service.start({ QStringLiteral("--db"), db, QStringLiteral("--visit-details"),
                     QStringLiteral("off") }),
            service.lastLog());
        const QByteArray key = AddKey(db, QStringLiteral("counts"));
        QCOMPARE(Send(service.port(), "POST", "/rest/v3/short-urls",
                     { { "X-Api-Key", key }, { "Content-Type", Json } },
                     "{\"longUrl\":\"https://example.org/counted\",\"customSlug\":\"counted\"}")
                     .status,
            200);
        // Each visit sends an agent and a referrer that must not be stored.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(Send(service.port(), "GET", "/counted",
                         { { "User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0" },
                             { "Referer", "https://private.example/page" } })
                         .status,
                301);
        // A request to an unknown code, which must leave no trace either.
        QCOMPARE(Request(service.port(), "GET", "/nosuchcode").status, 404);
        // Restarted with the same option, so the counts below are the ones written to the
        // database.
        QCOMPARE(service.stop(), 0);
        QVERIFY2(service.start({ QStringLiteral("--db"), db, QStringLiteral("--visit-details"),
                     QStringLiteral("off") }),
            service.lastLog());
        const QJsonObject visits = JsonOf(Send(
            service.port(), "GET", "/rest/v3/short-urls/counted/visits", { { "X-Api-Key", key } }));
        // The count survives, but the list of single visits is empty.
        QCOMPARE(visits.value(QStringLiteral("visitsSummary"))
                     .toObject()
                     .value(QStringLiteral("total"))
                     .toInt(),
            3);
        QVERIFY(visits.value(QStringLiteral("visits"))
                    .toObject()
                    .value(QStringLiteral("data"))
                    .toArray()
                    .isEmpty());
        QCOMPARE(service.stop(), 0);
        QFile file(db);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Neither agent, referrer nor unknown code is anywhere in the file's bytes.
        QVERIFY(!bytes.contains("Firefox") && !bytes.contains("private.example")
            && !bytes.contains("nosuchcode"));
        // Only "on" and "off" are accepted, and the log says so.
        QVERIFY(!service.start({ QStringLiteral("--db"), db, QStringLiteral("--visit-details"),
            QStringLiteral("some") }));
        QVERIFY(service.lastLog().contains("--visit-details wants on or off"));
    }

    // A rule set through the API steers the next redirect at once, the
    // link's cached one too, and leaves the others where they went.
    void redirectRulesSteerCachedRedirects()
    {
        // Works on the shared "taken-slug" link. Its rules are cleared again at the end, so later
        // tests find it unchanged.
        const QByteArray base = "/rest/v3/short-urls/taken-slug";
        // Follows the link with the given headers and returns only the Location header.
        const auto location = [&](const QList<QPair<QByteArray, QByteArray>> &headers) {
            return Send(port(), "GET", "/taken-slug", headers).header("Location");
        };
        QCOMPARE(location({}), QByteArray("https://example.org/taken")); // now cached
        // Two rules: iOS devices, and a query with beta=1.
        const HttpReply set = Send(port(), "POST", base + "/redirect-rules",
            { { "X-Api-Key", m_key }, { "Content-Type", Json } },
            R"({"redirectRules":[{"longUrl":"https://example.org/for-ios","conditions":)"
            R"([{"type":"device","matchValue":"ios","matchKey":null}]},)"
            R"({"longUrl":"https://example.org/beta","conditions":)"
            R"([{"type":"query-param","matchKey":"beta","matchValue":"1"}]}]})");
        QCOMPARE(set.status, 200);
        // The rules read back with the link's default long URL. Priorities follow the order given,
        // so the second rule has priority 2.
        const QJsonObject read
            = JsonOf(Send(port(), "GET", base + "/redirect-rules", { { "X-Api-Key", m_key } }));
        QCOMPARE(read.value(QStringLiteral("defaultLongUrl")).toString(),
            QStringLiteral("https://example.org/taken"));
        const QJsonArray rules = read.value(QStringLiteral("redirectRules")).toArray();
        QCOMPARE(rules.size(), 2);
        QCOMPARE(rules[1].toObject().value(QStringLiteral("priority")).toInt(), 2);
        // The link itself now reports that it has redirect rules.
        QVERIFY(JsonOf(Send(port(), "GET", base, { { "X-Api-Key", m_key } }))
                    .value(QStringLiteral("hasRedirectRules"))
                    .toBool());
        // The iOS agent gets the rule's target, even though the link's redirect was cached just
        // before the rules were set.
        QCOMPARE(location({ { "User-Agent",
                     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)" } }),
            QByteArray("https://example.org/for-ios"));
        // The rule's target gets the query, as the link forwards it (Shlink's
        // default for a link its API made).
        QCOMPARE(Send(port(), "GET", "/taken-slug?beta=1").header("Location"),
            QByteArray("https://example.org/beta?beta=1"));
        // A desktop agent still goes to the default long URL.
        QCOMPARE(location({ { "User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0" } }),
            QByteArray("https://example.org/taken"));
        // Refused: a type this service does not evaluate, a link's own host.
        for (const QByteArray &body :
            { QByteArray(R"({"redirectRules":[{"longUrl":"https://example.org/x","conditions":)"
                         R"([{"type":"geolocation-country-code","matchValue":"FR"}]}]})"),
                "{\"redirectRules\":[{\"longUrl\":\"http://" + ServiceHostBytes()
                    + "/loop\",\"conditions\":[{\"type\":\"device\",\"matchValue\":\"ios\"}]}]}" })
            QCOMPARE(Send(port(), "POST", base + "/redirect-rules",
                         { { "X-Api-Key", m_key }, { "Content-Type", Json } }, body)
                         .status,
                400);
        // An empty list removes every rule, and the iOS agent then goes to the default again.
        QCOMPARE(Send(port(), "POST", base + "/redirect-rules",
                     { { "X-Api-Key", m_key }, { "Content-Type", Json } }, "{\"redirectRules\":[]}")
                     .status,
            200);
        QCOMPARE(location({ { "User-Agent",
                     "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)" } }),
            QByteArray("https://example.org/taken"));
        // Rules of an unknown code give 404.
        QCOMPARE(Send(port(), "GET", "/rest/v3/short-urls/nosuchcode/redirect-rules",
                     { { "X-Api-Key", m_key } })
                     .status,
            404);
    }

    // Shlink's own JavaScript client, run by Node against the service.
    void shlinkJsClientWorks()
    {
        // Missing clients fail the test instead of skipping it, and the message says how to
        // install them.
        if (!QFile::exists(QStringLiteral(
                SNIPWISE_JS_CLIENTS "/node_modules/@shlinkio/shlink-js-sdk/package.json")))
            QFAIL("The JS clients are not installed: run scripts/install-deps.sh --test");
        QProcess node;
        // Merged channels, so the failure message also shows what the script wrote to standard
        // error.
        node.setProcessChannelMode(QProcess::MergedChannels);
        node.start(QStringLiteral("node"),
            { QStringLiteral(SNIPWISE_JS_CLIENTS "/shlink-sdk.mjs"),
                QStringLiteral("http://127.0.0.1:%1").arg(port()), QString::fromLatin1(m_key),
                QString::fromLatin1(ServiceHostBytes()) });
        // The script has up to 60000 ms to finish. A non-zero exit code fails the test, with its
        // output as the message.
        QVERIFY(node.waitForFinished(60000));
        const QByteArray output = node.readAll();
        QVERIFY2(
            node.exitStatus() == QProcess::NormalExit && node.exitCode() == 0, output.constData());
    }

    // The shared service must stop with exit code 0, after every test that used it.
    void cleanupTestCase() { QCOMPARE(m_service.stop(), 0); }
};

// Runs the tests with a QCoreApplication and no GUI. The moc include is needed because the class
// with Q_OBJECT is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestServiceApis)
#include "tst_serviceapis.moc"
