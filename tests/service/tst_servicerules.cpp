// The service's plain functions and its SQLite engine, without a socket.
#include "../core/HostRuleTable.h"
#include "core/PercentEncoding.h"
#include "core/ServiceHost.h"
#include "service/ServiceErrors.h"
#include "service/ServiceOptions.h"
#include "service/ServiceRoutes.h"
#include "service/api/Blocklist.h"
#include "service/api/HostName.h"
#include "service/api/LongUrl.h"
#include "service/http/ForwardedHeader.h"
#include "service/http/IpAddress.h"
#include "service/http/RateLimiter.h"
#include "service/http/RequestFraming.h"
#include "service/http/WorkPool.h"
#include "service/ops/AccessLog.h"
#include "service/ops/HealthCheck.h"
#include "service/ops/Metrics.h"
#include "service/store/BufferedWalVfs.h"
#include "service/store/CachedLinkStore.h"
#include "service/store/GroupCommit.h"
#include "service/store/LinkStore.h"
#include "service/store/ShortCode.h"
#include "service/store/SqliteLinkStore.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

using namespace snipwise::service;

namespace {

// The long URL of a link found, or nothing.
std::optional<std::string> urlOf(const std::optional<Link> &link)
{
    // A found link yields a copy of its long URL and a missing one yields nullopt, so callers can
    // compare through value_or("") or test for absence with a single QVERIFY.
    return link ? std::optional<std::string>(link->longUrl) : std::nullopt;
}

// One SQLite connection, closed when it goes; on the buffered log's VFS or the default.
struct Database
{
    // With buffered set, the connection opens on the VFS that BufferedWalVfsName() names;
    // otherwise nullptr selects SQLite's default VFS. The file is created if absent. If the open
    // fails, qFatal aborts the whole run, so no test ever holds a half-open handle.
    explicit Database(const QString &path, bool buffered = false)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &db,
                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                buffered ? BufferedWalVfsName() : nullptr)
            != SQLITE_OK)
            qFatal("cannot open %s", qPrintable(path));
    }
    // Each Database that exists holds one connection that opened successfully, and the destructor
    // closes it exactly once.
    ~Database() { sqlite3_close(db); }
    // Copying is deleted because two copies would close the same handle twice.
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Runs one or more semicolon-separated statements and discards any rows. The raw SQLite result
    // code is returned so tests can compare it with SQLITE_OK, SQLITE_FULL or an extended I/O
    // error. No error message is collected.
    int exec(const QByteArray &sql)
    {
        return sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr);
    }
    // The first column of the first row, as text.
    QByteArray value(const QByteArray &sql)
    {
        // The statement stays null and the text stays empty when preparing fails or no row comes
        // back, so a failure reads the same as an empty or NULL first column.
        sqlite3_stmt *statement = nullptr;
        QByteArray text;
        // Only the first row is stepped. The column text is copied into the QByteArray before
        // finalize frees the statement's memory, and that order keeps the pointer from dangling.
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        // Finalizing a null statement is a no-op in SQLite, so this line is safe to reach on every
        // path, including a failed prepare.
        sqlite3_finalize(statement);
        return text;
    }

    // The log and the sync on every commit, as the service's writer has them.
    bool useWriterLog()
    {
        return value("PRAGMA journal_mode=WAL") == "wal"
            && exec("PRAGMA synchronous=FULL") == SQLITE_OK;
    }

    // The handle is public so tests can pass it straight to AdoptBufferedWal. It is null only
    // until the constructor's open succeeds.
    sqlite3 *db = nullptr;
};

// Hands out the given codes in turn, then fresh ones.
struct ScriptedCodes
{
    // The codes to return first, in order. Repeats are allowed, which lets a test make the store
    // collide with one taken code several times.
    std::vector<std::string> codes;
    // Every call is counted, including calls made after the script runs out. Tests read this count
    // to check how many codes the store asked for, such as 3 for two collisions followed by a
    // success, or 0 when an existing URL is reused.
    size_t used = 0;
    std::string operator()()
    {
        // Once the script is exhausted, the comma operator still increments used before a random
        // code is returned, so the count stays accurate past the scripted entries.
        return used < codes.size() ? codes[used++] : (++used, NewShortCode());
    }
};

} // namespace

// QtTest runs each private slot as one test function, and a slot named X_data fills a table whose
// rows X then reads with QFETCH, running X once per row under that row's name. Most tests here
// call plain functions or an SQLite store on a temporary folder, with no socket involved.
class TestServiceRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The rows cover percent escapes, '+' read as a space, the first of several same-named
    // parameters winning, an escaped parameter name, and a bare name with no '=', which counts as
    // found with an empty value. A truncated or non-hex escape still counts as found, but sets the
    // malformed flag.
    void queryValue_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("malformed");
        QTest::newRow("plain") << QByteArray("url=abc") << true << QByteArray("abc") << false;
        QTest::newRow("escapes") << QByteArray("url=a%26b%23c%2Bd%25e%20f") << true
                                 << QByteArray("a&b#c+d%e f") << false;
        QTest::newRow("form plus") << QByteArray("url=a+b") << true << QByteArray("a b") << false;
        QTest::newRow("among others")
            << QByteArray("x=1&url=two&url=three") << true << QByteArray("two") << false;
        QTest::newRow("escaped name") << QByteArray("%75rl=v") << true << QByteArray("v") << false;
        QTest::newRow("no value") << QByteArray("url") << true << QByteArray() << false;
        QTest::newRow("missing") << QByteArray("urls=1&u=2") << false << QByteArray() << false;
        QTest::newRow("empty query") << QByteArray() << false << QByteArray() << false;
        QTest::newRow("cut escape") << QByteArray("url=abc%4") << true << QByteArray() << true;
        QTest::newRow("bad escape") << QByteArray("url=%zz") << true << QByteArray() << true;
    }

    // Fetches one row and calls QueryValue with the parameter name "url" and an out-flag for a
    // malformed escape.
    void queryValue()
    {
        QFETCH(QByteArray, query);
        QFETCH(bool, found);
        QFETCH(QByteArray, value);
        QFETCH(bool, malformed);
        // broken starts false so the row can check that only a bad escape sets it; a clean lookup
        // must leave it untouched.
        bool broken = false;
        const auto got = QueryValue(query.toStdString(), "url", &broken);
        QCOMPARE(got.has_value(), found);
        QCOMPARE(broken, malformed);
        // The value is compared only for well-formed hits. For a malformed one the rows make no
        // claim about what the optional holds.
        if (found && !malformed) QCOMPARE(QByteArray::fromStdString(*got), value);
    }

    // Links back to the service are refused, whatever the public host is.
    void ownLinksAreRefused_data()
    {
        QTest::addColumn<QByteArray>("publicHost");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("refused");
        // The public host short.example has no port, so a URL to that host counts as a self-link
        // at any port and with either scheme, whatever its case, trailing dot, leading www label
        // or percent-escaping.
        QTest::newRow("same host, no port")
            << QByteArray("short.example") << QByteArray("http://short.example/abc") << true;
        QTest::newRow("https, any port")
            << QByteArray("short.example") << QByteArray("https://short.example:8443/abc") << true;
        QTest::newRow("www") << QByteArray("short.example")
                             << QByteArray("http://WWW.Short.Example./?url=x") << true;
        QTest::newRow("escaped host")
            << QByteArray("short.example") << QByteArray("http://short%2Eexample/abc") << true;
        QTest::newRow("longer name")
            << QByteArray("short.example") << QByteArray("http://short.example.org/abc") << false;
        // Everything before '@' is user info, so the host actually read is other.org, and the URL
        // is allowed.
        QTest::newRow("user info is not the host")
            << QByteArray("short.example") << QByteArray("http://short.example@other.org/")
            << false;
        // Here a backslash ends the authority, so the host read is short.example and '@other.org'
        // never becomes the host. The URL is therefore refused.
        QTest::newRow("backslash ends the host")
            << QByteArray("short.example") << QByteArray("http://short.example\\@other.org/")
            << true;
        // When the public host names a port, the URL must reach that port. A missing port stands
        // for the scheme's default, so localhost:80 matches a plain http URL, 8809 does not match
        // 8808, and 08808 matches 8808 as a number.
        QTest::newRow("default port")
            << QByteArray("localhost:80") << QByteArray("http://localhost/abc") << true;
        QTest::newRow("other port")
            << QByteArray("localhost:8808") << QByteArray("http://localhost:8809/abc") << false;
        QTest::newRow("leading zeros")
            << QByteArray("localhost:8808") << QByteArray("http://localhost:08808/abc") << true;
    }

    void ownLinksAreRefused()
    {
        QFETCH(QByteArray, publicHost);
        QFETCH(QByteArray, url);
        QFETCH(bool, refused);
        // RefusalOf gives a message when the URL must not be shortened and nullopt otherwise. This
        // test pins the exact self-link message.
        const auto refusal = RefusalOf(url.toStdString(), publicHost.toStdString());
        QCOMPARE(refusal.has_value(), refused);
        if (refused)
            QCOMPARE(*refusal, std::string("The URL leads back to this shortening service."));
    }

    // Every spelling of a host comes out as the one form the URL standard
    // writes; an empty canonical form means the host is invalid.
    void canonicalHost_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("canonical");
        // Each row pairs a raw host with its expected canonical form; an empty expected form marks
        // the host as invalid.
        auto row = [](const char *name, const char *raw, const char *canonical) {
            QTest::newRow(name) << QByteArray(raw) << QByteArray(canonical);
        };
        row("dotted decimal", "127.0.0.1", "127.0.0.1");
        // IPv4 parts follow the URL standard's number forms. 127.1 puts 1 into the remaining low
        // three bytes; the single number 2130706433 is 127 × 2^24 + 1; 0x means hex; and a leading
        // 0 means octal, so 0177 is 127.
        row("two parts", "127.1", "127.0.0.1");
        row("one number", "2130706433", "127.0.0.1");
        row("hex", "0x7f000001", "127.0.0.1");
        row("octal part", "0177.0.0.1", "127.0.0.1");
        // 0X7F is 127 with the prefix in either case, and the last part 1 fills the low 24 bits,
        // which gives 127.0.0.1.
        row("hex part, upper-case X", "0X7F.1", "127.0.0.1");
        row("trailing dot", "127.0.0.1.", "127.0.0.1");
        // Percent-escapes and fullwidth digits are turned into ASCII digits before the number
        // parse, so both spellings reach the same address.
        row("escaped digits", "%31%32%37.0.0.1", "127.0.0.1");
        row("fullwidth digits", "１２７.０.０.１", "127.0.0.1");
        row("zero", "0", "0.0.0.0");
        row("private address", "10.0.0.1", "10.0.0.1");
        row("IPv6 loopback", "[::1]", "[::1]");
        row("IPv6 written out", "[0:0:0:0:0:0:0:1]", "[::1]");
        row("IPv6 unspecified", "[::]", "[::]");
        row("embedded IPv4", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]");
        // Of two equally long zero runs only the first is compressed to '::', the other is written
        // out as 0:0, and the hex digits come out lower-case.
        row("first longest zero run", "[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]");
        row("zero run at the end", "[1:0::]", "[1::]");
        // A single zero piece is never compressed; '::' needs a run of at least two.
        row("single zero not compressed", "[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]");
        row("fullwidth letters", "ｓｈｏｒｔ.example", "short.example");
        row("ideographic full stop", "short。example", "short.example");
        row("upper case, trailing dot", "Short.Example.", "short.example");
        // Non-ASCII labels come out in their punycode form, and punycode typed in capitals is
        // lower-cased to the same text.
        row("umlaut", "bücher.example", "xn--bcher-kva.example");
        row("punycode in capitals", "XN--BCHER-KVA.example", "xn--bcher-kva.example");
        row("escaped UTF-8", "b%C3%BCcher.example", "xn--bcher-kva.example");
        // Nontransitional processing keeps the sharp s as its own code point instead of mapping it
        // to "ss", so the label gets its own punycode.
        row("sharp s kept (nontransitional)", "faß.de", "xn--fa-hia.de");
        // An underscore is allowed in a name label.
        row("underscore", "under_score.example", "under_score.example");
        // A numeric-looking label that is not the last one leaves the host a domain name.
        row("number-like label inside", "127.0.0.1.example", "127.0.0.1.example");

        // From here on every row expects nullopt. 256 overflows a byte, a fifth part or a value
        // over 32 bits is refused, 09 is not valid octal, and a final label that parses as a
        // number, such as 0x, makes the whole host a broken address.
        row("part over 255", "256.0.0.1", "");
        row("five parts", "1.2.3.4.5", "");
        row("not octal", "09.0.0.1", "");
        row("over 32 bits", "4294967296", "");
        row("hex over 32 bits", "0x100000000", "");
        row("last label hex", "example.0x", "");
        // An empty part between dots invalidates an address the same way an empty label
        // invalidates a name.
        row("empty part", "1..1", "");
        // IPv6 needs a closing bracket, exactly eight pieces or one '::', and a dotted tail
        // without leading zeros.
        row("IPv6 unclosed", "[::1", "");
        row("IPv6 nine pieces", "[1:2:3:4:5:6:7:8:9]", "");
        row("IPv6 two runs", "[1::2::3]", "");
        row("IPv6 seven pieces", "[1:2:3:4:5:6:7]", "");
        row("IPv6 leading zero in IPv4", "[::ffff:127.0.0.01]", "");
        // Zone identifiers and percent-escapes inside brackets are refused rather than decoded.
        row("IPv6 zone", "[fe80::1%25eth0]", "");
        row("IPv6 escaped", "[%3A%3A1]", "");
        // A space, an escaped '%', a fullwidth solidus that maps to '/', undecodable punycode and
        // an escape that is not UTF-8 all make a host invalid.
        row("space", "exa mple.org", "");
        row("escaped percent", "exa%25mple.org", "");
        row("mapped to a slash", "a／b.example", "");
        row("bad punycode", "xn--zz.example", "");
        row("not UTF-8", "b%FFcher.example", "");
        row("empty", "", "");
        row("only a dot", ".", "");
        // Each would otherwise come out as a name that reads as something
        // else the next time ("7." is 0.0.0.7).
        row("two trailing dots", "7..", "");
        // Two trailing dots are refused on an address and on a name alike, not only on a bare
        // number.
        row("address, two trailing dots", "127.0.0.1..", "");
        row("name, two trailing dots", "example.org..", "");
        // Empty labels are refused inside a name and at its start, not only at its end.
        row("empty label inside", "a..example", "");
        row("leading dot", ".example.org", "");
    }

    // Fetches one row and compares CanonicalHost's result with the expected form.
    void canonicalHost()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, canonical);
        const auto got = CanonicalHost(raw.toStdString());
        // value_or("") turns nullopt into an empty array, so this first compare checks the text of
        // valid hosts and the emptiness of invalid ones.
        QCOMPARE(QByteArray::fromStdString(got.value_or("")), canonical);
        // The second check rejects an engaged but empty result, since an empty form in the rows
        // only ever means invalid.
        QCOMPARE(got.has_value(), !canonical.isEmpty());
    }

    void addressesOfThisMachine_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<bool>("loopback");
        QTest::addColumn<bool>("unspecified");
        QTest::newRow("127.0.0.1") << QByteArray("127.0.0.1") << true << false;
        QTest::newRow("end of 127/8") << QByteArray("127.255.255.254") << true << false;
        QTest::newRow("::1") << QByteArray("[::1]") << true << false;
        QTest::newRow("mapped 127/8") << QByteArray("[::ffff:7f01:203]") << true << false;
        QTest::newRow("0.0.0.0") << QByteArray("0.0.0.0") << false << true;
        QTest::newRow("::") << QByteArray("[::]") << false << true;
        QTest::newRow("mapped 0.0.0.0") << QByteArray("[::ffff:0:0]") << false << true;
        QTest::newRow("just past 127/8") << QByteArray("128.0.0.0") << false << false;
        QTest::newRow("private") << QByteArray("10.0.0.1") << false << false;
        // Only ::1 is IPv6 loopback, so ::2 is neither loopback nor unspecified.
        QTest::newRow("::2") << QByteArray("[::2]") << false << false;
        QTest::newRow("documentation") << QByteArray("[2001:db8::1]") << false << false;
        // A name, even localhost, is neither; only address literals are classified.
        QTest::newRow("a name") << QByteArray("localhost") << false << false;
    }

    void addressesOfThisMachine()
    {
        QFETCH(QByteArray, host);
        QFETCH(bool, loopback);
        QFETCH(bool, unspecified);
        // Both functions take the host text as the canonical form writes it, with brackets around
        // IPv6.
        QCOMPARE(IsLoopbackAddress(host.toStdString()), loopback);
        QCOMPARE(IsUnspecifiedAddress(host.toStdString()), unspecified);
    }

    // The service's own host in any spelling, and this machine's addresses at
    // any port, are refused; other hosts, private ones included, are not.
    void hostSpellingsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("publicHost");
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<QByteArray>("reason");
        // Each row expects either a refusal containing one of these three phrases, or no refusal
        // when its reason is empty. The check is a substring match, so only these fragments of the
        // messages are pinned.
        const QByteArray own = "leads back to this shortening service";
        const QByteArray local = "loopback or unspecified address";
        const QByteArray invalid = "neither a valid domain name nor an IP address";
        auto row = [](const char *name, const char *publicHost, const char *url,
                       const QByteArray &reason) {
            QTest::newRow(name) << QByteArray(publicHost) << QByteArray(url) << reason;
        };
        // Every spelling of a loopback or unspecified address gets the local reason, even when the
        // public host is a different name. The check therefore runs on the canonical address, not
        // on the raw text.
        row("127.0.0.1", "short.example", "http://127.0.0.1/abcdefg", local);
        row("127.0.0.1, service port", "localhost:8808", "http://127.0.0.1:8808/abcdefg", local);
        row("::1", "localhost:8808", "http://[::1]:8808/abc", local);
        row("127.1", "short.example", "http://127.1/abcdefg", local);
        row("one number", "short.example", "http://2130706433/abcdefg", local);
        row("hex", "short.example", "https://0x7f000001/abcdefg", local);
        row("octal", "short.example", "http://0177.0.0.1/abcdefg", local);
        row("mapped", "short.example", "http://[::ffff:127.0.0.1]/abcdefg", local);
        row("0.0.0.0", "short.example", "http://0.0.0.0:8808/abcdefg", local);
        row("::", "short.example", "http://[::]/abcdefg", local);
        // Fullwidth letters, the ideographic full stop and an escaped fullwidth byte all fold to
        // short.example, so each is refused as the service's own host.
        row("fullwidth", "short.example", "http://ｓｈｏｒｔ.example/abcdefg", own);
        row("ideographic full stop", "short.example", "http://short。example/abcdefg", own);
        row("fullwidth www", "short.example", "http://ｗｗｗ.short.example/?url=x", own);
        row("escaped fullwidth", "short.example", "http://%EF%BD%93hort.example/abcdefg", own);
        row("public host as address", "10.0.0.5:8808", "http://0xa000005:8808/abcdefg", own);
        // Capitals in the configured public host are folded too, so matching does not depend on
        // how the option was typed.
        row("public host in capitals", "Short.Example", "http://short.example/abcdefg", own);
        // A host that canonicalizes to nothing is refused as invalid, not allowed through.
        row("part over 255", "short.example", "http://256.0.0.1/", invalid);
        row("IPv6 unclosed", "short.example", "http://[::1/", invalid);
        row("bad punycode", "short.example", "http://xn--zz.example/", invalid);
        row("space in the host", "short.example", "http://exa mple.org/", invalid);

        row("plain name", "short.example", "http://example.com/", "");
        row("punycode", "short.example", "http://xn--bcher-kva.example/", "");
        row("umlaut", "short.example", "https://bücher.example/straße", "");
        // Private addresses are allowed; only loopback and unspecified addresses count as this
        // machine.
        row("private address", "short.example", "http://10.0.0.1/", "");
        row("IPv6", "short.example", "http://[2001:db8::1]:8080/", "");
        // A name whose leading labels look like an address is still a domain name, so nothing
        // refuses it.
        row("address-like name", "short.example", "http://127.0.0.1.example/", "");
        // The port 8809 differs from the public host's 8808, and a fullwidth localhost is a name,
        // not an address, so nothing refuses it.
        row("fullwidth, other port", "localhost:8808", "http://ｌｏｃａｌｈｏｓｔ:8809/", "");
    }

    void hostSpellingsAreRefused()
    {
        QFETCH(QByteArray, publicHost);
        QFETCH(QByteArray, url);
        QFETCH(QByteArray, reason);
        const auto refusal = RefusalOf(url.toStdString(), publicHost.toStdString());
        QCOMPARE(refusal.has_value(), !reason.isEmpty());
        if (refusal)
            QVERIFY2(QByteArray::fromStdString(*refusal).contains(reason), refusal->c_str());
    }

    // Header lines as "Name: value"; an empty problem means the head is fine.
    void framingProblem_data()
    {
        QTest::addColumn<QByteArrayList>("lines");
        QTest::addColumn<int>("version");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("problem");
        // version joins the HTTP digits as the row names show, 11 for HTTP/1.1 and 10 for
        // HTTP/1.0. Rows that leave out version and target get HTTP/1.1 and "/".
        auto row = [](const char *name, const QByteArrayList &lines, const QByteArray &problem,
                       int version = 11, const QByteArray &target = "/") {
            QTest::newRow(name) << lines << version << target << problem;
        };
        const QByteArray host = "Host: short.example";
        row("plain", { host }, "");
        // Host is required only on HTTP/1.1, while a second Host is refused on either version.
        // Header names match regardless of case.
        row("HTTP/1.0 without Host", {}, "", 10);
        row("HTTP/1.1 without Host", {}, "no Host header");
        row("two Hosts", { host, host }, "more than one Host");
        row("two Hosts on HTTP/1.0", { host, "host: other.example" }, "more than one Host", 10);
        // An empty Host value is accepted. Only a value that is not a host with an optional port,
        // such as one with a space or user info, is refused.
        row("empty Host", { "Host: " }, "");
        row("Host with port and IPv6", { "Host: [::1]:8808" }, "");
        row("Host with a space", { "Host: a b" }, "not a host name");
        row("Host with user info", { "Host: me@short.example" }, "not a host name");

        // The last transfer coding must be exactly chunked, in any case. Earlier codings are
        // allowed, and values from several lines join into one list.
        row("chunked", { host, "Transfer-Encoding: chunked" }, "");
        row("chunked in capitals", { host, "transfer-encoding: CHUNKED" }, "");
        row("gzip, then chunked", { host, "Transfer-Encoding: gzip, chunked" }, "");
        row("codings over two lines",
            { host, "Transfer-Encoding: gzip", "Transfer-Encoding: chunked" }, "");
        // Coding names compare whole, so xchunked is not chunked; gzip, identity or an empty list
        // as the last coding are refused too.
        row("xchunked", { host, "Transfer-Encoding: xchunked" }, "last transfer coding");
        row("gzip", { host, "Transfer-Encoding: gzip" }, "last transfer coding");
        row("identity", { host, "Transfer-Encoding: identity" }, "last transfer coding");
        row("chunked, identity", { host, "Transfer-Encoding: chunked, identity" },
            "last transfer coding");
        row("identity on a second line",
            { host, "Transfer-Encoding: chunked", "Transfer-Encoding: identity" },
            "last transfer coding");
        row("no coding", { host, "Transfer-Encoding: " }, "last transfer coding");
        // A parameter on chunked makes the last coding something other than the bare token, so it
        // is refused.
        row("chunked with a parameter", { host, "Transfer-Encoding: chunked;x=1" },
            "last transfer coding");
        // chunked may appear only once, and Transfer-Encoding is refused on HTTP/1.0 even when it
        // is well formed.
        row("chunked twice", { host, "Transfer-Encoding: chunked, chunked" }, "more than once");
        row("on HTTP/1.0", { host, "Transfer-Encoding: chunked" }, "HTTP/1.0", 10);
        // Transfer-Encoding together with Content-Length is refused in either order. The "both"
        // problem is reported even when the codings would fail on their own, as the gzip row
        // shows.
        row("with Content-Length", { host, "Transfer-Encoding: chunked", "Content-Length: 5" },
            "both");
        row("Content-Length first", { host, "Content-Length: 5", "Transfer-Encoding: gzip" },
            "both");

        row("Content-Length", { host, "Content-Length: 5" }, "");
        // Repeated lengths pass when they are equal as numbers, such as 5 and 05, whether they
        // come on separate lines or in one comma list.
        row("same length twice", { host, "Content-Length: 5", "Content-Length: 05" }, "");
        row("same length listed", { host, "Content-Length: 5, 5" }, "");
        row("two lengths", { host, "Content-Length: 5", "Content-Length: 6" }, "two different");
        row("two lengths listed", { host, "Content-Length: 5, 6" }, "two different");
        // Only plain decimal digits make a length. A sign, a hex prefix, an empty value or an
        // empty list element all fail as "not a number".
        row("negative length", { host, "Content-Length: -1" }, "not a number");
        row("hex length", { host, "Content-Length: 0x5" }, "not a number");
        row("empty length", { host, "Content-Length: " }, "not a number");
        row("empty list element", { host, "Content-Length: 5," }, "not a number");

        // An absolute-form target must carry a host of its own, without user info.
        row("absolute form", { host }, "", 11, "http://short.example/abcdefg");
        row("absolute form without a host", { host }, "no valid host", 11, "http:///abcdefg");
        row("absolute form with user info", { host }, "no valid host", 11,
            "http://me@short.example/abcdefg");
    }

    void framingProblem()
    {
        QFETCH(QByteArrayList, lines);
        QFETCH(int, version);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, problem);
        // Builds the field list the way the service's reader would pass it, one name and value per
        // header line.
        FieldList fields;
        for (const QByteArray &line : lines) {
            const qsizetype colon = line.indexOf(':');
            // Each line is split at its first colon. substr drops one byte only when the first ":
            // " starts at that colon, so "Host: " gives an empty value and "Host: [::1]:8808"
            // keeps its own colons.
            fields.emplace_back(std::string_view(line.constData(), size_t(colon)),
                std::string_view(line.constData() + colon + 1, size_t(line.size() - colon - 1))
                    .substr(line.indexOf(": ") == colon ? 1 : 0));
        }
        // A result is expected exactly when the row names a problem; a substring match then pins
        // the key phrase.
        const auto got = FramingProblem(fields, unsigned(version), target.toStdString());
        QCOMPARE(got.has_value(), !problem.isEmpty());
        if (got) QVERIFY2(QByteArray::fromStdString(*got).contains(problem), got->c_str());
    }

    void originForm_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("absolute");
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<QByteArray>("authority");
        // OriginFormOf yields nullopt for anything that is not an absolute http or https URL,
        // including an origin-form path and the asterisk form.
        QTest::newRow("origin form")
            << QByteArray("/abcdefg") << false << QByteArray() << QByteArray();
        QTest::newRow("asterisk") << QByteArray("*") << false << QByteArray() << QByteArray();
        QTest::newRow("other scheme")
            << QByteArray("ftp://short.example/") << false << QByteArray() << QByteArray();
        QTest::newRow("path and query") << QByteArray("http://short.example/?url=x%2F") << true
                                        << QByteArray("/?url=x%2F") << QByteArray("short.example");
        // The scheme matches in any case, the authority is kept as written with its port, and a
        // missing path becomes "/".
        QTest::newRow("https, capitals, port, no path")
            << QByteArray("HTTPS://Short.Example:8443") << true << QByteArray("/")
            << QByteArray("Short.Example:8443");
        // A query with no path gets "/" put in front of it.
        QTest::newRow("query without a path")
            << QByteArray("http://h?url=x") << true << QByteArray("/?url=x") << QByteArray("h");
    }

    // Fetches the target and, only when an absolute form is expected, checks the origin-form
    // target and authority it was split into.
    void originForm()
    {
        QFETCH(QByteArray, target);
        QFETCH(bool, absolute);
        const auto got = OriginFormOf(target.toStdString());
        QCOMPARE(got.has_value(), absolute);
        if (!got) return;
        QFETCH(QByteArray, origin);
        QFETCH(QByteArray, authority);
        // Escapes in the path and query pass through undecoded, so %2F stays as it is.
        QCOMPARE(QByteArray::fromStdString(got->target), origin);
        QCOMPARE(QByteArray::fromStdString(got->authority), authority);
    }

    // Draws 2000 codes. IsShortCode must accept each one, all must differ, and together they must
    // use every character of ShortCodeAlphabet, so a generator that skips part of the alphabet
    // fails.
    void shortCodesAreRandomAlphanumerics()
    {
        std::set<std::string> codes;
        std::set<char> seen;
        for (int i = 0; i < 2000; ++i) {
            const std::string code = NewShortCode();
            QVERIFY(IsShortCode(code));
            codes.insert(code);
            seen.insert(code.begin(), code.end());
        }
        QCOMPARE(codes.size(), size_t(2000));
        QCOMPARE(seen.size(), ShortCodeAlphabet.size());
        // A hyphen is outside the alphabet. "abcdefgh" is all alphanumeric, so its refusal comes
        // from its length of eight alone.
        QVERIFY(!IsShortCode("abc-def"));
        QVERIFY(!IsShortCode("abcdefgh"));
    }

    // A code taken by another URL is never reused: the next code is tried.
    void takenCodeIsRetried()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        // std::ref passes the functor by reference, so used can be read back after shorten; a copy
        // passed by value would leave this object's count at zero.
        ScriptedCodes first { { "AAAAAAA" } };
        QCOMPARE(store.shorten("http://a.example/", std::ref(first)).code, std::string("AAAAAAA"));
        // The script offers the taken code twice, so the store has to retry past two collisions
        // before it accepts BBBBBBB.
        ScriptedCodes second { { "AAAAAAA", "AAAAAAA", "BBBBBBB" } };
        QCOMPARE(store.shorten("http://b.example/", std::ref(second)).code, std::string("BBBBBBB"));
        // Exactly three calls: once a code is accepted, no further code is asked for.
        QCOMPARE(second.used, size_t(3));
        QCOMPARE(urlOf(store.find("AAAAAAA")).value_or(""), std::string("http://a.example/"));
        QCOMPARE(urlOf(store.find("BBBBBBB")).value_or(""), std::string("http://b.example/"));
        QVERIFY(!urlOf(store.find("CCCCCCC")));
        // A known URL takes no new code.
        ScriptedCodes third;
        // A URL that is already stored gets its existing code back without calling the generator
        // at all.
        QCOMPARE(store.shorten("http://b.example/", std::ref(third)).code, std::string("BBBBBBB"));
        QCOMPARE(third.used, size_t(0));
    }

    // A generator that only ever yields a code that is already taken makes shorten give up with
    // EStorageError instead of retrying forever.
    void codesRunningOutIsAnError()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        // Stores the one link whose code the later generator keeps returning.
        store.shorten("http://a.example/", [] { return std::string("AAAAAAA"); }).code;
        QVERIFY_THROWS_EXCEPTION(EStorageError,
            store.shorten("http://b.example/", [] { return std::string("AAAAAAA"); }).code);
        QVERIFY(!urlOf(store.find("BBBBBBB")));
    }

    // Shortenings that queue while a commit runs share the next one; one still
    // queued at its deadline is busy without waiting for the commit under
    // way; what a commit gives a member, a link or an error, reaches it.
    void groupCommitSharesTheNextCommit()
    {
        // started tells the test that the first batch is inside the commit callback. gate holds
        // that commit there until the test opens it, so later shortenings must queue in the
        // meantime.
        std::promise<void> started;
        std::promise<void> gate;
        const std::shared_future<void> opened = gate.get_future().share();
        std::mutex mutex;
        std::vector<std::vector<std::string>> commits;
        // The commit callback records each batch's URLs and gives each member either an
        // EStorageError, for the failing URL, or a Shortened built from the member's own newCode.
        GroupCommit group([&](const std::vector<GroupCommit::Pending *> &batch) {
            std::vector<std::string> urls;
            for (GroupCommit::Pending *member : batch) {
                urls.emplace_back(member->longUrl);
                if (member->longUrl == "http://failing.example/")
                    member->error = std::make_exception_ptr(EStorageError("disk full"));
                else
                    member->shortened = Shortened { member->newCode(), true, false };
            }
            // The mutex guards commits, which the test reads once every future is done. Only the
            // first batch blocks, and it unlocks before waiting so that no lock is held while the
            // gate is closed.
            std::unique_lock lock(mutex);
            commits.push_back(urls);
            if (commits.size() == 1) {
                lock.unlock();
                started.set_value();
                opened.wait();
            }
        });
        // Every member receives the same code, because this test checks how results reach members,
        // not whether codes are unique.
        const std::function<std::string()> newCode = [] { return std::string("AAAAAAA"); };
        const auto shortenLater = [&](const char *url) {
            // std::launch::async starts a real thread for each call, so each shorten blocks on its
            // own while the test goes on. The 30 s deadline is far beyond anything the test waits
            // for.
            return std::async(std::launch::async,
                [&, url] { return group.shorten(url, newCode, std::chrono::seconds(30)); });
        };
        auto first = shortenLater("http://a.example/");
        started.get_future().wait();
        // With the first commit held, a shorten with a 50 ms deadline expires while queued and
        // throws EStorageBusy without waiting for the commit under way.
        QVERIFY_THROWS_EXCEPTION(EStorageBusy,
            group.shorten("http://late.example/", newCode, std::chrono::milliseconds(50)));
        // The expired member has left the queue; commits[1] later holds just the two members
        // queued after it.
        QCOMPARE(group.queued(), size_t(0));
        auto second = shortenLater("http://b.example/");
        auto third = shortenLater("http://failing.example/");
        // QTRY_COMPARE polls until both async calls have joined the queue, so the gate opens only
        // once they have to share one batch.
        QTRY_COMPARE(group.queued(), size_t(2));
        gate.set_value();
        // get() waits for each commit. The first member gets its code, the second a created link
        // and the third the error that was set on it.
        QCOMPARE(first.get().code, std::string("AAAAAAA"));
        QVERIFY(second.get().created);
        QVERIFY_THROWS_EXCEPTION(EStorageError, third.get());
        // Two commits in all: the first alone, and the second with both members that queued behind
        // it.
        QCOMPARE(commits.size(), size_t(2));
        QCOMPARE(commits[1].size(), size_t(2));
    }

    // Two instances on one database: a code the cache has not seen, even one
    // asked for before it existed, is looked up in the store.
    void cacheNeverHidesNewLinks()
    {
        QTemporaryDir folder;
        const std::string path = folder.filePath(QStringLiteral("links.db")).toStdString();
        // 32 * 1024 is the cache's byte capacity, the same quantity cacheIsBoundedInBytes compares
        // cacheBytes against.
        CachedLinkStore cached(std::make_unique<SqliteLinkStore>(path), 32 * 1024);
        // other opens the same file through a separate store, so its writes bypass cached
        // entirely.
        SqliteLinkStore other(path);
        // A miss must not be remembered: after other adds the code, the same lookup must reach the
        // database.
        QVERIFY(!urlOf(cached.find("AAAAAAA")));
        other.shorten("http://a.example/", [] { return std::string("AAAAAAA"); }).code;
        QCOMPARE(urlOf(cached.find("AAAAAAA")).value_or(""), std::string("http://a.example/"));
        // More links than it holds: every one is still found.
        for (int i = 0; i < 100; ++i)
            cached.shorten("http://b.example/" + std::to_string(i), NewShortCode).code;
        // Shortening an existing URL returns its stored code, which is how the second loop gets
        // back the codes made in the first.
        for (int i = 0; i < 100; ++i) {
            const std::string url = "http://b.example/" + std::to_string(i);
            const std::string code = cached.shorten(url, NewShortCode).code;
            // The same code is looked up twice, so a second answer, which may come from the cache,
            // must agree with the first.
            QCOMPARE(urlOf(cached.find(code)).value_or(""), url);
            QCOMPARE(urlOf(cached.find(code)).value_or(""), url);
        }
    }

    // The Location keeps every byte a URI may hold and escapes only the rest.
    void locationEscapesOnlyWhatAUriCannotHold_data()
    {
        QTest::addColumn<QByteArray>("longUrl");
        QTest::addColumn<QByteArray>("location");
        // Existing escapes, '&', '+', '?' and even a second '#' are bytes a URI may hold, so the
        // Location keeps them unchanged.
        QTest::newRow("escapes and delimiters stay")
            << QByteArray("http://e.example/%41&+%2B?q=a+b&c=%26#frag#more")
            << QByteArray("http://e.example/%41&+%2B?q=a+b&c=%26#frag#more");
        QTest::newRow("space") << QByteArray("http://e.example/a b")
                               << QByteArray("http://e.example/a%20b");
        // Each byte of the UTF-8 text, host included, is escaped on its own with upper-case hex
        // digits.
        QTest::newRow("non-ASCII, upper-case hex") << QByteArray(
            "https://b\xc3\xbc"
            "cher.example/\xe6\x97\xa5") << QByteArray("https://b%C3%BCcher.example/%E6%97%A5");
        // These nine printable ASCII characters cannot appear raw in a URI, so each one is
        // escaped.
        QTest::newRow("the excluded characters")
            << QByteArray("http://e.example/\"<>\\^`{|}")
            << QByteArray("http://e.example/%22%3C%3E%5C%5E%60%7B%7C%7D");
        QTest::newRow("controls") << QByteArray("http://e.example/\x01\x7f", 19)
                                  << QByteArray("http://e.example/%01%7F");
        // A '%' not followed by two hex digits is kept as it is rather than being turned into %25.
        QTest::newRow("a stray percent stays")
            << QByteArray("http://e.example/100%") << QByteArray("http://e.example/100%");
    }

    void locationEscapesOnlyWhatAUriCannotHold()
    {
        QFETCH(QByteArray, longUrl);
        QFETCH(QByteArray, location);
        QCOMPARE(
            QByteArray::fromStdString(snipwise::EscapeOutsideUri(longUrl.toStdString())), location);
    }

    void addressRanges_data()
    {
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("contains");
        QTest::newRow("v4 /8") << "10.0.0.0/8"
                               << "10.200.3.4" << true << true;
        QTest::newRow("v4 /8 outside") << "10.0.0.0/8"
                                       << "11.0.0.1" << true << false;
        QTest::newRow("host bits cleared") << "10.1.2.3/8"
                                           << "10.9.9.9" << true << true;
        QTest::newRow("v4 /0") << "0.0.0.0/0"
                               << "203.0.113.9" << true << true;
        // A bare address is a range holding only itself.
        QTest::newRow("one address") << "192.0.2.1"
                                     << "192.0.2.1" << true << true;
        QTest::newRow("one address, other") << "192.0.2.1"
                                            << "192.0.2.2" << true << false;
        QTest::newRow("v4 /23 edge") << "192.0.2.0/23"
                                     << "192.0.3.255" << true << true;
        QTest::newRow("v4 /23 past") << "192.0.2.0/23"
                                     << "192.0.4.0" << true << false;
        QTest::newRow("v6 /64") << "2001:db8:1:2::/64"
                                << "2001:db8:1:2:ffff::1" << true << true;
        QTest::newRow("v6 /64 outside") << "2001:db8:1:2::/64"
                                        << "2001:db8:1:3::1" << true << false;
        // An IPv4-mapped IPv6 address matches an IPv4 range.
        QTest::newRow("mapped v4 peer") << "127.0.0.0/8"
                                        << "::ffff:127.0.0.1" << true << true;
        // ::/0 covers only IPv6, so a plain IPv4 address falls outside it.
        QTest::newRow("families differ") << "::/0"
                                         << "192.0.2.1" << true << false;
        // A prefix over 32 on IPv4, an empty prefix, a signed prefix or a name instead of an
        // address all make the range invalid.
        QTest::newRow("prefix too long") << "10.0.0.0/33"
                                         << "10.0.0.1" << false << false;
        QTest::newRow("not an address") << "localhost/8"
                                        << "127.0.0.1" << false << false;
        QTest::newRow("empty prefix") << "10.0.0.0/"
                                      << "10.0.0.1" << false << false;
        QTest::newRow("signed prefix") << "10.0.0.0/+8"
                                       << "10.0.0.1" << false << false;
    }

    // Parses the range and, only when it is valid, checks whether it contains the parsed address.
    void addressRanges()
    {
        QFETCH(QString, range);
        QFETCH(QString, address);
        QFETCH(bool, valid);
        QFETCH(bool, contains);
        // An invalid range ends the row before any address is parsed.
        const auto parsed = ParseAddressRange(range.toStdString());
        QCOMPARE(parsed.has_value(), valid);
        if (!valid) return;
        const auto ip = ParseIpAddress(address.toStdString());
        QVERIFY(ip);
        QCOMPARE(parsed->contains(*ip), contains);
    }

    // The client is the peer, unless a trusted proxy names it in Forwarded,
    // X-Forwarded-For or X-Real-IP; what a client writes there itself counts
    // for nothing. A trusted proxy that names no client, or names it two
    // ways, sends its own unnamed client, which is no loopback address.
    void clientOfProxyHeaders_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QStringList>("headers"); // "Name: value" each
        QTest::addColumn<QString>("client"); // "unnamed"; empty: refused
        const auto row
            = [](const char *name, const char *peer, QStringList headers, const char *client) {
                  QTest::newRow(name)
                      << QString::fromLatin1(peer) << headers << QString::fromLatin1(client);
              };
        row("no proxy", "192.0.2.7", {}, "192.0.2.7");
        row("untrusted peer's header ignored", "192.0.2.7",
            { QStringLiteral("X-Forwarded-For: 198.51.100.1") }, "192.0.2.7");
        row("untrusted peer's Forwarded ignored", "192.0.2.7",
            { QStringLiteral("Forwarded: for=127.0.0.1") }, "192.0.2.7");
        // Only the last X-Forwarded-For entry counts, since the trusted proxy is the one that adds
        // it; any earlier entries could have come from the client.
        row("trusted proxy, last entry", "10.0.0.2",
            { QStringLiteral("X-Forwarded-For: 203.0.113.5, 198.51.100.1") }, "198.51.100.1");
        // Repeated X-Forwarded-For lines join into one list, and the last entry of the joined list
        // wins.
        row("two headers are one list", "10.0.0.2",
            { QStringLiteral("X-Forwarded-For: 203.0.113.5"),
                QStringLiteral("X-Forwarded-For:  198.51.100.9 ") },
            "198.51.100.9");
        row("IPv6 client", "10.0.0.2", { QStringLiteral("X-Forwarded-For: 2001:db8::5") },
            "2001:db8::5");
        // A trusted proxy that names nobody, whether from 10/8 or loopback, yields its own address
        // as an unnamed client.
        row("trusted proxy, no header", "10.0.0.2", {}, "unnamed");
        row("loopback proxy, no header", "127.0.0.1", {}, "unnamed");
        // unknown names no address, so the client is unnamed rather than refused.
        row("X-Forwarded-For unknown", "10.0.0.2", { QStringLiteral("X-Forwarded-For: unknown") },
            "unnamed");
        // A port in X-Forwarded-For, or an empty last entry, is not an address, so the request is
        // refused.
        row("X-Forwarded-For with a port", "10.0.0.2",
            { QStringLiteral("X-Forwarded-For: 198.51.100.1:4711") }, "");
        row("X-Forwarded-For empty last entry", "10.0.0.2",
            { QStringLiteral("X-Forwarded-For: 198.51.100.1,") }, "");
        // RFC 7239.
        row("Forwarded for=", "10.0.0.2", { QStringLiteral("Forwarded: for=198.51.100.1") },
            "198.51.100.1");
        // Parameter names match regardless of case, and whitespace before ';' is allowed.
        row("Forwarded, case and spaces", "10.0.0.2",
            { QStringLiteral("Forwarded: For=198.51.100.1 ;Proto=https;by=10.0.0.2") },
            "198.51.100.1");
        // As with X-Forwarded-For, only the last element counts, whether elements come on one line
        // or several.
        row("Forwarded, the last element", "10.0.0.2",
            { QStringLiteral("Forwarded: for=192.0.2.43, for=198.51.100.17;proto=http") },
            "198.51.100.17");
        row("Forwarded, lines are one list", "10.0.0.2",
            { QStringLiteral("Forwarded: for=192.0.2.43"),
                QStringLiteral("Forwarded: for=198.51.100.17") },
            "198.51.100.17");
        row("Forwarded, quoted IPv4 with a port", "10.0.0.2",
            { QStringLiteral("Forwarded: for=\"198.51.100.1:4711\"") }, "198.51.100.1");
        row("Forwarded, quoted IPv6 with a port", "10.0.0.2",
            { QStringLiteral("Forwarded: for=\"[2001:db8:cafe::17]:4711\"") }, "2001:db8:cafe::17");
        row("Forwarded, quoted IPv6", "10.0.0.2",
            { QStringLiteral("Forwarded: for=\"[2001:db8::1]\"") }, "2001:db8::1");
        row("Forwarded, obfuscated port", "10.0.0.2",
            { QStringLiteral("Forwarded: for=\"198.51.100.1:_p1\"") }, "198.51.100.1");
        // A comma inside quotes does not split elements.
        row("Forwarded, quoted comma", "10.0.0.2",
            { QStringLiteral("Forwarded: by=\"a,b\";for=198.51.100.1") }, "198.51.100.1");
        row("Forwarded unknown", "10.0.0.2", { QStringLiteral("Forwarded: for=unknown") },
            "unnamed");
        row("Forwarded obfuscated", "10.0.0.2", { QStringLiteral("Forwarded: for=_hidden") },
            "unnamed");
        // The last element carries no for=, so it names nobody even though an earlier element did.
        row("Forwarded, last element without for=", "10.0.0.2",
            { QStringLiteral("Forwarded: for=198.51.100.1, proto=https") }, "unnamed");
        // Unquoted IPv6, IPv6 without brackets, an unclosed quote, two for= in one element, a host
        // name and a non-numeric port are all refused.
        row("Forwarded, IPv6 unquoted", "10.0.0.2",
            { QStringLiteral("Forwarded: for=2001:db8::1") }, "");
        row("Forwarded, IPv6 without brackets", "10.0.0.2",
            { QStringLiteral("Forwarded: for=\"2001:db8::1\"") }, "");
        row("Forwarded, open quote", "10.0.0.2",
            { QStringLiteral("Forwarded: for=\"198.51.100.1") }, "");
        row("Forwarded, two for=", "10.0.0.2",
            { QStringLiteral("Forwarded: for=198.51.100.1;for=198.51.100.2") }, "");
        row("Forwarded, a host name", "10.0.0.2", { QStringLiteral("Forwarded: for=client.lan") },
            "");
        row("Forwarded, bad port", "10.0.0.2",
            { QStringLiteral("Forwarded: for=\"198.51.100.1:80x\"") }, "");
        // nginx's proxy_set_header X-Real-IP $remote_addr.
        row("X-Real-IP", "10.0.0.2", { QStringLiteral("X-Real-IP: 198.51.100.1") }, "198.51.100.1");
        row("X-Real-IP IPv6", "10.0.0.2", { QStringLiteral("X-Real-IP: 2001:db8::9") },
            "2001:db8::9");
        // X-Real-IP must hold exactly one address on exactly one line; a list or a repeat is
        // refused.
        row("X-Real-IP a list", "10.0.0.2", { QStringLiteral("X-Real-IP: 198.51.100.1, 10.0.0.1") },
            "");
        row("X-Real-IP twice", "10.0.0.2",
            { QStringLiteral("X-Real-IP: 198.51.100.1"),
                QStringLiteral("X-Real-IP: 198.51.100.1") },
            "");
        // Several: they must agree, as a client can send any it likes.
        row("all three agree", "10.0.0.2",
            { QStringLiteral("Forwarded: for=198.51.100.1"),
                QStringLiteral("X-Forwarded-For: 203.0.113.5, 198.51.100.1"),
                QStringLiteral("X-Real-IP: 198.51.100.1") },
            "198.51.100.1");
        // When the headers disagree the client is unnamed rather than any one of them, so a header
        // the client wrote itself cannot choose its address.
        row("the client's own Forwarded beside the proxy's X-Real-IP", "10.0.0.2",
            { QStringLiteral("Forwarded: for=127.0.0.1"),
                QStringLiteral("X-Real-IP: 198.51.100.1") },
            "unnamed");
        row("the client's own X-Real-IP beside the proxy's X-Forwarded-For", "10.0.0.2",
            { QStringLiteral("X-Real-IP: 127.0.0.1"),
                QStringLiteral("X-Forwarded-For: 198.51.100.1") },
            "unnamed");
        // unknown beside an address counts as disagreement too.
        row("an address and unknown", "10.0.0.2",
            { QStringLiteral("Forwarded: for=unknown"),
                QStringLiteral("X-Forwarded-For: 198.51.100.1") },
            "unnamed");
        // One malformed header refuses the whole request, even when another header names a valid
        // address.
        row("a malformed one among them", "10.0.0.2",
            { QStringLiteral("Forwarded: for=198.51.100.1"),
                QStringLiteral("X-Forwarded-For: garbage") },
            "");
    }

    void clientOfProxyHeaders()
    {
        QFETCH(QString, peer);
        QFETCH(QStringList, headers);
        QFETCH(QString, client);
        ServiceRequest request;
        // Every row's peer is a valid address, so the parsed optional is dereferenced directly.
        request.peer = *ParseIpAddress(peer.toStdString());
        for (const QString &header : headers) {
            const qsizetype colon = header.indexOf(u':');
            // Each header is split at its first colon and its value trimmed, so spaces after the
            // colon or at the end never reach ClientOf.
            request.headers.emplace_back(
                header.left(colon).toStdString(), header.mid(colon + 1).trimmed().toStdString());
        }
        std::string error;
        const auto found = ClientOf(request, *ParseAddressRanges("10.0.0.0/8,127.0.0.0/8"), &error);
        QCOMPARE(found.has_value(), !client.isEmpty());
        if (!found) {
            // Every refusal carries the same message fragment, whichever header caused it.
            QVERIFY2(error.find("header names no IP address") != std::string::npos, error.c_str());
            return;
        }
        if (client == u"unnamed") {
            QVERIFY(!found->named);
            QCOMPARE(found->address, request.peer); // the proxy's own bucket
            // An unnamed client must carry a reason in why.
            QVERIFY(!found->why.empty());
        } else {
            QVERIFY(found->named);
            QCOMPARE(QString::fromStdString(found->address.text()), client);
        }
    }

    void tokenBucket()
    {
        using namespace std::chrono_literals;
        RateLimiter limiter({ 3, 6 }); // 3 at once, then one every 10 s
        // A fixed time point is used and handed to take explicitly, so no real time passes during
        // the test.
        const auto start = RateLimiter::Clock::time_point() + 1000h;
        const IpAddress client = *ParseIpAddress("192.0.2.1");
        for (int i = 0; i < 3; ++i)
            QVERIFY(!limiter.take(client, start));
        // The fourth take at the same instant finds the bucket empty and returns the wait for the
        // next token, 60 s / 6 = 10 s.
        QCOMPARE(limiter.take(client, start).value_or(0s), 10s);
        // Four seconds later, 10 − 4 = 6 s of waiting remain.
        QCOMPARE(limiter.take(client, start + 4s).value_or(0s), 6s);
        // At 10 s one token has refilled: take returns nullopt, meaning the request is allowed,
        // and the next take at that same instant is limited again.
        QVERIFY(!limiter.take(client, start + 10s));
        QVERIFY(limiter.take(client, start + 10s));
        // Others have buckets of their own, and a long pause fills one only to the burst.
        QVERIFY(!limiter.take(*ParseIpAddress("192.0.2.2"), start));
        // After an hour the bucket holds only its burst of 3, not the 360 tokens that six per
        // minute would add, so three takes pass and the fourth is limited.
        for (int i = 0; i < 3; ++i)
            QVERIFY(!limiter.take(client, start + 1h));
        QVERIFY(limiter.take(client, start + 1h));
        // One IPv6 subscriber's /64 is one client.
        QVERIFY(!limiter.take(*ParseIpAddress("2001:db8:0:1::1"), start));
        QVERIFY(!limiter.take(*ParseIpAddress("2001:db8:0:1::2"), start));
        QVERIFY(!limiter.take(*ParseIpAddress("2001:db8:0:1::3"), start));
        QVERIFY(limiter.take(*ParseIpAddress("2001:db8:0:1:ffff::9"), start));
        QVERIFY(!limiter.take(*ParseIpAddress("2001:db8:0:2::1"), start));
        // A burst and rate of zero turn the limiter off. The second argument bounds how many
        // clients are tracked, as tokenBucketsAreBounded shows.
        QVERIFY(!RateLimiter({ 0, 0 }, 16).enabled());
    }

    // Memory stays bounded: past the capacity the client heard from longest
    // ago is forgotten, never the one just seen.
    void tokenBucketsAreBounded()
    {
        // One token, one refill per minute, and room for at most 64 clients.
        RateLimiter limiter({ 1, 1 }, 64);
        const auto now = RateLimiter::Clock::now();
        const IpAddress busy = *ParseIpAddress("198.51.100.1");
        QVERIFY(!limiter.take(busy, now));
        for (int i = 0; i < 10000; ++i) {
            // Each i from 0 to 9999 gives the distinct client 10.0.x.y, with x and y the high and
            // low bytes of i.
            IpAddress other = *ParseIpAddress("10.0.0.0");
            other.bytes[2] = std::uint8_t(i >> 8);
            other.bytes[3] = std::uint8_t(i);
            limiter.take(other, now);
            // busy is taken every other step, so it is never among the clients heard from longest
            // ago. Had it been forgotten, a fresh bucket would let this take pass and the check
            // would fail.
            if (i % 2 == 0) QVERIFY(limiter.take(busy, now)); // seen again: still limited
        }
        // After 10001 distinct clients, the tracked count still stays within the capacity of 64.
        QVERIFY(limiter.clients() <= 64);
    }

    void blocklistLines_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::addColumn<int>("size");
        // Comments after '#', blank lines, a CR before the newline, surrounding spaces, case and a
        // trailing dot are all accepted, leaving four entries.
        QTest::newRow("names, comments, blanks") << QByteArray(
            "# phishing\nevil.example\n\n  Bad.Example.  # trailing\r\n192.0.2.8\n::1\n")
                                                 << QString() << 4;
        QTest::newRow("empty") << QByteArray() << QString() << 0;
        QTest::newRow("a URL") << QByteArray("ok.example\nhttp://evil.example/\n")
                               << QStringLiteral(
                                      "line 2: 'http://evil.example/' is not a host name")
                               << 0;
        QTest::newRow("a space") << QByteArray("\n\nevil example\n")
                                 << QStringLiteral("line 3: 'evil example' is not a host name")
                                 << 0;
        // A wildcard, a port or an empty label also fails the parse; these rows pin only the line
        // and the text.
        QTest::newRow("a wildcard")
            << QByteArray("*.evil.example") << QStringLiteral("line 1: '*.evil.example'") << 0;
        QTest::newRow("a port") << QByteArray("evil.example:80")
                                << QStringLiteral("line 1: 'evil.example:80'") << 0;
        QTest::newRow("an empty label")
            << QByteArray("evil..example") << QStringLiteral("line 1: 'evil..example'") << 0;
    }

    // Parses the file and checks either the entry count or that the thrown message contains the
    // expected text.
    void blocklistLines()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, error);
        QFETCH(int, size);
        try {
            // Reaching the size check means the parse succeeded, so the row must not expect an
            // error.
            const Blocklist list = Blocklist::Parse(file.toStdString());
            QVERIFY2(error.isEmpty(), "accepted");
            QCOMPARE(int(list.size()), size);
        } catch (const EBlocklistError &thrown) {
            QVERIFY2(!error.isEmpty(), thrown.what());
            QVERIFY2(QString::fromStdString(thrown.message()).contains(error), thrown.what());
        }
    }

    // A listed name covers itself and its subdomains, however the URL spells
    // the host.
    void blocklistMatches_data()
    {
        QTest::addColumn<QByteArray>("url");
        QTest::addColumn<bool>("blocked");
        QTest::newRow("the name") << QByteArray("https://evil.example/login") << true;
        QTest::newRow("a subdomain") << QByteArray("http://a.b.evil.example/") << true;
        QTest::newRow("upper case") << QByteArray("http://EVIL.Example/") << true;
        QTest::newRow("trailing dot") << QByteArray("http://evil.example./") << true;
        QTest::newRow("escaped") << QByteArray("http://evil%2Eexample/") << true;
        QTest::newRow("user info and port") << QByteArray("http://u:p@evil.example:8080/") << true;
        // Names match in either spelling: a UTF-8 host matches a punycode entry, and a punycode
        // host matches an entry written in UTF-8.
        QTest::newRow("IDN listed as punycode") << QByteArray("https://b\xc3\xbc"
                                                              "cher.example/")
                                                << true;
        QTest::newRow("punycode listed as IDN")
            << QByteArray("https://xn--mnchen-3ya.example/") << true;
        // Addresses are listed and matched like names, an IPv6 literal included, with any port
        // ignored.
        QTest::newRow("address") << QByteArray("http://192.0.2.8/x") << true;
        QTest::newRow("IPv6 address") << QByteArray("http://[::1]:8080/x") << true;
        // Matching goes by whole labels from the right, so notevil.example and evil.example.org
        // are not covered.
        QTest::newRow("a longer name") << QByteArray("http://notevil.example/") << false;
        QTest::newRow("the name further on") << QByteArray("http://evil.example.org/") << false;
        // Only the host counts, so the listed name in the path or in the user info does not block
        // the URL.
        QTest::newRow("in the path") << QByteArray("http://good.example/evil.example") << false;
        QTest::newRow("in the user info")
            << QByteArray("http://evil.example@good.example/") << false;
    }

    void blocklistMatches()
    {
        QFETCH(QByteArray, url);
        QFETCH(bool, blocked);
        // The same five-entry list serves every row, with names in both spellings and two address
        // literals.
        const Blocklist list = Blocklist::Parse(
            "evil.example\nxn--bcher-kva.example\nm\xc3\xbcnchen.example\n192.0.2.8\n::1\n");
        QCOMPARE(list.blocksUrl(url.toStdString()), blocked);
    }

    // Load fails with EBlocklistError both on a missing file and on a path that is a directory.
    void blocklistFileThatCannotBeRead()
    {
        QTemporaryDir folder;
        QVERIFY_THROWS_EXCEPTION(EBlocklistError,
            Blocklist::Load(folder.filePath(QStringLiteral("missing")).toStdString()));
        QVERIFY_THROWS_EXCEPTION(EBlocklistError, Blocklist::Load(folder.path().toStdString()));
    }

    // Method and path choose the route; everything else is 404 or 405 with
    // the methods that would be answered.
    void routeTable_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("route");
        QTest::newRow("shorten") << QByteArray("GET")
                                 << QByteArray("/?url=http%3A%2F%2Fa.example%2F") << "127.0.0.1"
                                 << 200 << "shorten";
        // HEAD is routed like GET. AAAAAAA is stored, so the redirect route answers 301.
        QTest::newRow("redirect, HEAD")
            << QByteArray("HEAD") << QByteArray("/AAAAAAA") << "127.0.0.1" << 301 << "redirect";
        // An unknown code still goes to the redirect route and gets 404 there.
        QTest::newRow("unknown code")
            << QByteArray("GET") << QByteArray("/ZZZZZZZ") << "127.0.0.1" << 404 << "redirect";
        QTest::newRow("banner") << QByteArray("GET") << QByteArray("/banner.gif") << "127.0.0.1"
                                << 200 << "banner";
        // The health route answers any peer, even one outside every configured range.
        QTest::newRow("health") << QByteArray("GET") << QByteArray("/healthz") << "192.0.2.1" << 200
                                << "healthz";
        // /metrics answers loopback and the metricsFrom range, and gives any other peer 403.
        QTest::newRow("metrics, loopback")
            << QByteArray("GET") << QByteArray("/metrics") << "::1" << 200 << "metrics";
        QTest::newRow("metrics, allowed range")
            << QByteArray("GET") << QByteArray("/metrics") << "10.1.1.1" << 200 << "metrics";
        QTest::newRow("metrics, anyone else")
            << QByteArray("GET") << QByteArray("/metrics") << "192.0.2.1" << 403 << "metrics";
        // After '|' comes an X-Forwarded-For value. A loopback peer that is not a trusted proxy
        // here is refused once it carries that header.
        QTest::newRow("metrics through an untrusted proxy")
            << QByteArray("GET") << QByteArray("/metrics") << "127.0.0.1|198.51.100.1" << 403
            << "metrics";
        QTest::newRow("metrics through a trusted proxy, outside")
            << QByteArray("GET") << QByteArray("/metrics") << "192.0.2.9|198.51.100.1" << 403
            << "metrics";
        QTest::newRow("metrics through a trusted proxy, allowed")
            << QByteArray("GET") << QByteArray("/metrics") << "192.0.2.9|10.2.3.4" << 200
            << "metrics";
        // POST to a path that has routes gives 405, and the Allow header lists the methods those
        // routes answer.
        QTest::newRow("POST") << QByteArray("POST") << QByteArray("/") << "127.0.0.1" << 405
                              << "unmatched";
        QTest::newRow("nothing there")
            << QByteArray("GET") << QByteArray("/a/b") << "127.0.0.1" << 404 << "unmatched";
    }

    // Builds the full route table over a store holding AAAAAAA, sends one request, and checks the
    // status, the route name, Allow on 405, and the HTML content type on every error.
    void routeTable()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QString, peer);
        QFETCH(int, status);
        QFETCH(QString, route);
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        // AAAAAAA is stored so the redirect rows can tell a known code from an unknown one.
        store.shorten("http://b.example/", [] { return std::string("AAAAAAA"); });
        ServiceConfig config;
        config.publicHost = "short.test";
        config.newCode = NewShortCode;
        config.metricsFrom = *ParseAddressRanges("10.0.0.0/8");
        config.trustedProxies = *ParseAddressRanges("192.0.2.0/24");
        Metrics metrics(AnswerNames());
        ServiceParts parts(store, config);
        parts.metrics = &metrics;
        const Router router = ServiceRoutes(parts);
        ServiceRequest request;
        request.method = method.toStdString();
        request.target = target.toStdString();
        request.headers = { { "Host", "www.short.test" } };
        // "PEER|FORWARDED-FOR": a request through a proxy.
        const QStringList hops = peer.split(u'|');
        request.peer = *ParseIpAddress(hops[0].toStdString());
        if (hops.size() > 1) request.headers.emplace_back("X-Forwarded-For", hops[1].toStdString());
        const ServiceAnswer answer = router(request);
        QCOMPARE(answer.status, status);
        QCOMPARE(QString::fromStdString(answer.route), route);
        // A 405 must list exactly "GET, HEAD", and every error answer must be HTML.
        if (status == 405) QCOMPARE(answer.header("Allow"), std::string_view("GET, HEAD"));
        if (status >= 400)
            QCOMPARE(answer.header("Content-Type"), std::string_view("text/html; charset=utf-8"));
    }

    // Which requests go to the database threads: shortening and the health
    // probe always, a redirect only when its link is not in memory, the rest
    // never.
    void whatNeedsTheDatabase_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("needs");
        // Shortening and health always need the database. A redirect needs it only when its code
        // is not in memory, and the banner, metrics and unmatched requests never do.
        QTest::newRow("shorten") << QByteArray("GET") << QByteArray("/?url=x") << true;
        QTest::newRow("redirect, cached") << QByteArray("GET") << QByteArray("/AAAAAAA") << false;
        QTest::newRow("redirect, not cached")
            << QByteArray("HEAD") << QByteArray("/BBBBBBB") << true;
        QTest::newRow("banner") << QByteArray("GET") << QByteArray("/banner.gif") << false;
        QTest::newRow("health") << QByteArray("GET") << QByteArray("/healthz") << true;
        QTest::newRow("metrics") << QByteArray("GET") << QByteArray("/metrics") << false;
        QTest::newRow("wrong method") << QByteArray("POST") << QByteArray("/") << false;
        QTest::newRow("nothing there") << QByteArray("GET") << QByteArray("/a/b") << false;
    }

    void whatNeedsTheDatabase()
    {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(bool, needs);
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        ServiceConfig config;
        config.publicHost = "short.test";
        config.newCode = NewShortCode;
        ServiceParts parts(store, config);
        // isCached alone decides the redirect rows: only AAAAAAA counts as in memory, and the
        // store itself is empty.
        parts.isCached = [](std::string_view code) { return code == "AAAAAAA"; };
        const Router router = ServiceRoutes(parts);
        ServiceRequest request;
        request.method = method.toStdString();
        request.target = target.toStdString();
        // Only needsDatabase is called, so no handler runs and the answer depends on method, path
        // and isCached alone.
        QCOMPARE(router.needsDatabase(request), needs);
    }

    // A request the database pool could not take is 503 with Retry-After,
    // counted under its route, and its handler never runs.
    void busyRequestIsAnsweredWithoutItsHandler()
    {
        bool called = false;
        Router router;
        router.add({ "shorten", { "GET" }, "/", [&](const ServiceRequest &) {
                        called = true;
                        return ServiceAnswer {};
                    } });
        ServiceRequest request;
        request.method = "GET";
        request.target = "/?url=x";
        // busy marks a request the database pool could not take; the router must answer it without
        // calling the handler.
        request.busy = true;
        const ServiceAnswer answer = router(request);
        QCOMPARE(answer.status, 503);
        // Retry-After tells the client to wait 5 seconds, and the body says the service is busy.
        QCOMPARE(answer.header("Retry-After"), std::string_view("5"));
        QVERIFY(answer.body.find("busy") != std::string::npos);
        // The answer keeps the matched route's name, so it is counted under shorten rather than as
        // unmatched.
        QCOMPARE(answer.route, std::string("shorten"));
        QVERIFY(!called);
    }

    // A full queue refuses at once; queued work runs once a thread is free.
    void workPoolIsBounded()
    {
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::atomic<int> done { 0 };
        // One thread and a queue of one: the running job fills the thread and the next job fills
        // the queue.
        WorkPool pool(1, 1);
        std::promise<void> started;
        QVERIFY(pool.trySubmit([&] {
            started.set_value();
            opened.wait();
            ++done;
        }));
        // Waiting for started ensures the first job has left the queue before the second is
        // submitted, so the queue slot is free.
        started.get_future().wait();
        QVERIFY(pool.trySubmit([&] { ++done; }));
        // pending counts both running and queued jobs, 2 here.
        QCOMPARE(pool.pending(), size_t(2));
        // A third job finds the queue full and is refused at once rather than waiting.
        QVERIFY(!pool.trySubmit([&] { ++done; }));
        gate.set_value();
        QTRY_COMPARE(done.load(), 2);
        // Both jobs run once the gate opens, and pending drops to 0 only after they finish.
        QTRY_COMPARE(pool.pending(), size_t(0));
    }

    // Every thread takes a job while the others hold theirs, round after
    // round: a job queued while its thread went to sleep is never left
    // waiting with threads idle.
    void workPoolWakesEveryThread()
    {
        constexpr int Threads = 4;
        WorkPool pool(Threads, 64);
        std::mutex mutex;
        std::condition_variable finished;
        // Each of the 200 rounds repeats the race between a thread going idle and a job arriving
        // for it.
        for (int round = 0; round < 200; ++round) {
            // The latch releases only when all four jobs run at the same time. If one thread
            // failed to wake, the other three would block in arrive_and_wait, and done would stay
            // below 4.
            std::latch allRunning(Threads);
            int done = 0;
            for (int i = 0; i < Threads; ++i)
                QVERIFY(pool.trySubmit([&] {
                    allRunning.arrive_and_wait();
                    std::lock_guard lock(mutex);
                    if (++done == Threads) finished.notify_one();
                }));
            // Jobs increment done under the same mutex the test waits on, so a notify cannot slip
            // past the wait, and the predicate also covers spurious wakeups.
            std::unique_lock lock(mutex);
            // The 10 s timeout turns a hang into a failure that reports the round and how many
            // jobs ran.
            QVERIFY2(
                finished.wait_for(lock, std::chrono::seconds(10), [&] { return done == Threads; }),
                qPrintable(QStringLiteral("round %1: %2 of %3 jobs ran")
                               .arg(round)
                               .arg(done)
                               .arg(Threads)));
        }
    }

    // Links of different sizes through a small cache: it never holds more
    // bytes than asked, the link used after every other one stays, and the
    // counters match what it holds.
    void cacheIsBoundedInBytes()
    {
        QTemporaryDir folder;
        const std::string path = folder.filePath(QStringLiteral("links.db")).toStdString();
        // 64 KiB of cache, so a single link may cost at most 64 × 1024 / 16 = 4096 bytes before it
        // is allowed to stay out.
        constexpr size_t Capacity = 64 * 1024;
        CachedLinkStore cached(std::make_unique<SqliteLinkStore>(path), Capacity);
        // hot is made first and then looked up after every other link, so it is always the most
        // recently used.
        const std::string hot = cached.shorten("http://hot.example/", NewShortCode).code;
        QVERIFY(cached.find(hot));
        const std::uint64_t missesBefore = cached.counters().cacheMisses;
        constexpr int Links = 120;
        for (int i = 0; i < Links; ++i) {
            // URL i carries i × 20 padding bytes, so sizes grow up to 119 × 20 = 2380 bytes of
            // padding on the last link.
            const std::string url
                = "http://e.example/" + std::to_string(i) + "/" + std::string(size_t(i) * 20, 'x');
            const std::string code = cached.shorten(url, NewShortCode).code;
            QCOMPARE(cached.find(code)->longUrl, url);
            // A fresh link must be held, unless its cost exceeds a sixteenth of the capacity.
            QVERIFY(
                cached.holds(code) || CachedLinkStore::costOf(*cached.find(code)) > Capacity / 16);
            QVERIFY(cached.find(hot));
            // cacheBytes never exceeds the capacity after any step.
            QVERIFY(cached.counters().cacheBytes <= std::int64_t(Capacity));
        }
        QVERIFY(cached.holds(hot));
        // The hot link never missed again; every other link missed once.
        QCOMPARE(cached.counters().cacheMisses - missesBefore, std::uint64_t(Links));
        QVERIFY(cached.counters().cacheEntries > 0);
        // Fewer entries than links shows eviction happened; more than zero shows links are still
        // kept.
        QVERIFY(cached.counters().cacheEntries < Links);
    }

    // A request whose head could not be read carries its reason in unreadable, and the router
    // answers it with 400 and that reason.
    void unreadableRequestGetsItsReason()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        ServiceConfig config;
        config.publicHost = "short.test";
        config.newCode = NewShortCode;
        ServiceParts parts(store, config);
        const Router router = ServiceRoutes(parts);
        ServiceRequest request;
        request.unreadable = "The request line and headers are larger than 32 KiB.";
        // WithStandardHeaders wraps the router, so even this error answer gets headers such as
        // nosniff.
        const ServiceAnswer answer = WithStandardHeaders(router)(request);
        QCOMPARE(answer.status, 400);
        QVERIFY(answer.body.find("larger than 32 KiB") != std::string::npos);
        QCOMPARE(answer.header("X-Content-Type-Options"), std::string_view("nosniff"));
    }

    void httpDate()
    {
        // Time is formatted as weekday, two-digit day, month name, year, 24-hour time and "GMT".
        // Time 0 is the Unix epoch.
        QCOMPARE(HttpDate(std::chrono::system_clock::from_time_t(784111777)),
            std::string("Sun, 06 Nov 1994 08:49:37 GMT"));
        QCOMPARE(HttpDate(std::chrono::system_clock::from_time_t(0)),
            std::string("Thu, 01 Jan 1970 00:00:00 GMT"));
    }

    // A probe that hangs costs the caller its limit, not more; callers in
    // the meantime share it, and the next one after it returns is fresh.
    void healthCheckIsBounded()
    {
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::atomic<bool> fail { false };
        // The probe blocks on the gate, then throws only if fail is set, so the test controls both
        // a hang and a failure.
        HealthCheck health([&] {
            opened.wait();
            if (fail) throw EStorageError("disk on fire");
        });
        // The first check gives up after its 50 ms and says so in its reason.
        const auto reason = health.check(std::chrono::milliseconds(50));
        QVERIFY(reason && reason->find("did not answer within 50 ms") != std::string::npos);
        // A second check while the probe still hangs also reports a problem, bounded here by 10
        // ms.
        QVERIFY(health.check(std::chrono::milliseconds(10)));
        gate.set_value();
        // Once the gate opens, the hung probe returns, and the next check runs a fresh probe that
        // succeeds. nullopt means healthy.
        QVERIFY(!health.check(std::chrono::milliseconds(5000)));
        // A fresh probe that throws reports the exception's message as the reason.
        fail = true;
        QCOMPARE(health.check(std::chrono::milliseconds(1000)).value_or(""),
            std::string("disk on fire"));
    }

    // While a probe hangs past a caller's limit, later callers hear so at
    // once instead of each waiting its limit again.
    void hangingProbeIsReportedAtOnce()
    {
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        HealthCheck health([&] { opened.wait(); });
        // The probe goes on in any case, so that the check's thread can end.
        auto release = qScopeGuard([&] { gate.set_value(); });
        // The first check waits its 50 ms and reports failure.
        QVERIFY(health.check(std::chrono::milliseconds(50)));
        // Only an answer that did not wait says how long the probe has hung.
        const auto reason = health.check(std::chrono::milliseconds(50));
        QVERIFY(reason && reason->find("has not answered for") != std::string::npos);
        // The guard is dismissed and the gate opened by hand, so the probe is released before the
        // final check instead of at scope exit.
        release.dismiss();
        gate.set_value();
        // After the release, a fresh probe answers within the limit.
        QVERIFY(!health.check(std::chrono::milliseconds(5000)));
    }

    // The writer's log frames reach the file by the time anything else looks
    // at it: many small commits over several restarts of the log, one
    // transaction that outgrows the page cache and reads back its own spilled
    // frames, and rows larger than a page.
    void bufferedWalKeepsEveryWrite_data()
    {
        QTest::addColumn<int>("transactions");
        QTest::addColumn<int>("rowsEach");
        QTest::addColumn<int>("rowBytes");
        // Each row gives transactions × rows × bytes per row: 3000 single-row commits, one
        // transaction of 20000 rows of 200 bytes (4,000,000 bytes against a 50-page cache), and 40
        // × 5 rows of 20000 bytes each.
        QTest::newRow("a commit a row, past checkpoints") << 3000 << 1 << 300;
        QTest::newRow("larger than the page cache") << 1 << 20000 << 200;
        QTest::newRow("rows over several pages") << 40 << 5 << 20000;
    }

    void bufferedWalKeepsEveryWrite()
    {
        QFETCH(int, transactions);
        QFETCH(int, rowsEach);
        QFETCH(int, rowBytes);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("w.db"));
        // The writer uses the buffered VFS and the reader the default one on the same file, so the
        // reader sees only what has reached the file.
        Database writer(path, true);
        QVERIFY(writer.useWriterLog());
        // cache_size=50 keeps few pages in memory, so a large transaction spills before it
        // commits. UNIQUE adds an index that every insert also writes.
        QCOMPARE(writer.exec("PRAGMA cache_size=50;"
                             "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT UNIQUE)"),
            SQLITE_OK);
        Database reader(path);
        for (int t = 0; t < transactions; ++t) {
            QCOMPARE(writer.exec("BEGIN"), SQLITE_OK);
            for (int r = 0; r < rowsEach; ++r)
                QCOMPARE(writer.exec("INSERT INTO t(body) VALUES(printf('%d-%d-', "
                             + QByteArray::number(t) + ", " + QByteArray::number(r)
                             + ") || hex(randomblob(" + QByteArray::number(rowBytes / 2) + ")))"),
                    SQLITE_OK);
            QCOMPARE(writer.exec("COMMIT"), SQLITE_OK);
            // Another connection sees each commit whole.
            if (t % 500 == 0 || t == transactions - 1)
                QCOMPARE(reader.value("SELECT count(*) FROM t").toInt(), (t + 1) * rowsEach);
        }
        QCOMPARE(writer.value("SELECT count(*) FROM t").toInt(), transactions * rowsEach);
        // An integrity check by the default-VFS reader reads the file as any other process would.
        QCOMPARE(reader.value("PRAGMA integrity_check"), QByteArray("ok"));
        // A minimum length of at least rowBytes shows that no row was cut short.
        QCOMPARE(
            reader.value("SELECT min(length(body)) >= " + QByteArray::number(rowBytes) + " FROM t"),
            QByteArray("1"));
    }

    // A write the log cannot take fails its commit, which is then not in the
    // database; the commits before it stay, and the next one succeeds.
    void bufferedWalReportsAFailedWrite()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("w.db"));
        {
            Database writer(path, true);
            QVERIFY(writer.useWriterLog());
            QCOMPARE(writer.exec("CREATE TABLE t(body TEXT); INSERT INTO t VALUES('before')"),
                SQLITE_OK);
            {
                rlimit previous {};
                // RLIMIT_FSIZE caps how large this process may make any file. The guard restores
                // the old limit and signal handler at block exit, even if a check fails.
                QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
                // With SIGXFSZ ignored, an over-limit write fails with an error instead of killing
                // the process.
                const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
                const auto restore = qScopeGuard([&] {
                    setrlimit(RLIMIT_FSIZE, &previous);
                    std::signal(SIGXFSZ, oldHandler);
                });
                // Only the soft limit drops, to 256 KiB; the hard limit is kept so the old soft
                // limit can be set again.
                const rlimit small { 256 * 1024, previous.rlim_max };
                QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
                // 400000 random bytes written as hex make 800000 characters, well past 262144
                // bytes, so this commit's write must fail.
                const int failed = writer.exec("INSERT INTO t VALUES(hex(randomblob(400000)))");
                // The failure may come back as SQLITE_FULL or as an extended I/O error, whose low
                // byte is SQLITE_IOERR.
                QVERIFY2(failed == SQLITE_FULL || (failed & 0xff) == SQLITE_IOERR,
                    QByteArray::number(failed));
            }
            // With the limit lifted, the same connection commits again.
            QCOMPARE(writer.exec("INSERT INTO t VALUES('after')"), SQLITE_OK);
        }
        // A fresh default-VFS reader sees only the rows before and after the failed commit.
        Database reader(path);
        QCOMPARE(reader.value("SELECT group_concat(body, ',') FROM t"), QByteArray("before,after"));
        QCOMPARE(reader.value("PRAGMA integrity_check"), QByteArray("ok"));
    }

    // The buffer holds a commit's frames until the commit syncs the log:
    // under synchronous=NORMAL nothing syncs it, so another connection reads
    // a commit the log's index has and its file has not. The writer refuses
    // to be used so.
    void bufferedWalNeedsFullSync()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("w.db"));
        Database writer(path, true);
        QCOMPARE(writer.value("PRAGMA journal_mode=WAL"), QByteArray("wal"));
        QCOMPARE(writer.exec("PRAGMA synchronous=NORMAL"), SQLITE_OK);
        QCOMPARE(
            writer.exec("CREATE TABLE t(body TEXT); INSERT INTO t VALUES('committed')"), SQLITE_OK);
        Database reader(path);
        QVERIFY(reader.value("SELECT group_concat(body) FROM t") != QByteArray("committed"));
        try {
            // AdoptBufferedWal must throw EStorageError naming synchronous=FULL. Reaching QFAIL
            // would mean it accepted the writer.
            AdoptBufferedWal(writer.db);
            QFAIL("a writer under synchronous=NORMAL was taken");
        } catch (const EStorageError &error) {
            QVERIFY2(error.message().find("synchronous=FULL") != std::string::npos,
                error.message().c_str());
        }
        // After switching to FULL, the same handle is accepted without throwing.
        QCOMPARE(writer.exec("PRAGMA synchronous=FULL"), SQLITE_OK);
        AdoptBufferedWal(writer.db);
    }

    // A rolled-back transaction's spilled frames are dropped from the buffer:
    // written later, they would land over the frames another connection
    // committed in their place meanwhile.
    void bufferedWalDropsARolledBackTransaction_data()
    {
        QTest::addColumn<bool>("adopted");
        QTest::newRow("as the service's writer") << true;
        QTest::newRow("without AdoptBufferedWal") << false;
    }

    void bufferedWalDropsARolledBackTransaction()
    {
        QFETCH(bool, adopted);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("w.db"));
        Database writer(path, true);
        QVERIFY(writer.useWriterLog());
        // Both rows use the buffered VFS; only the adopted row calls AdoptBufferedWal on the
        // writer.
        if (adopted) AdoptBufferedWal(writer.db);
        // The log emptied, so that the rollback reads no page back from it
        // (which would write the buffer out while the write lock is still
        // held, where it does no harm).
        QCOMPARE(writer.exec("PRAGMA cache_size=10; CREATE TABLE t(body TEXT);"
                             "PRAGMA wal_checkpoint(TRUNCATE)"),
            SQLITE_OK);
        QCOMPARE(writer.exec("BEGIN"), SQLITE_OK);
        // With a 10-page cache, forty rows of 2000 hex characters each make the transaction spill
        // frames before it is rolled back.
        for (int i = 0; i < 40; ++i)
            QCOMPARE(writer.exec("INSERT INTO t VALUES(hex(randomblob(1000)))"), SQLITE_OK);
        QCOMPARE(writer.exec("ROLLBACK"), SQLITE_OK);
        {
            // other commits with FULL sync through the default VFS, and leaving its scope closes
            // it before the writer reads again.
            Database other(path);
            QCOMPARE(
                other.exec("PRAGMA synchronous=FULL; INSERT INTO t VALUES('other')"), SQLITE_OK);
        }
        writer.value("SELECT count(*) FROM t"); // the writer reads the log again
        Database reader(path);
        const QByteArray seen = reader.value("SELECT group_concat(body) FROM t");
        // Left in the buffer, the rolled-back frames went over the other's.
        if (adopted)
            QCOMPARE(seen, QByteArray("other"));
        else
            QVERIFY(seen != QByteArray("other"));
    }

    // A database of schema version 1 is upgraded in place: every link keeps
    // its code, and two services opening it at once upgrade it once.
    void upgradeKeepsEveryLink()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("links.db"));
        // The fixture is copied so the upgrade changes only a private copy. setPermissions then
        // makes the copy owner-writable, whatever mode the source file had.
        QVERIFY(QFile::copy(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v1.db"), path));
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
        // Two stores open the same file from two threads at once, and each must either perform the
        // upgrade or find it already done, with no EStorageError.
        std::vector<std::unique_ptr<SqliteLinkStore>> stores(2);
        std::vector<std::thread> openers;
        std::atomic<int> failures { 0 };
        for (auto &store : stores)
            openers.emplace_back([&] {
                try {
                    // Each thread writes only its own element of stores, and join makes the
                    // results visible to the test.
                    store = std::make_unique<SqliteLinkStore>(path.toStdString());
                } catch (const EStorageError &) {
                    ++failures;
                }
            });
        for (auto &opener : openers)
            opener.join();
        QCOMPARE(failures.load(), 0);
        QFile expected(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/service/links-v1.db.txt"));
        QVERIFY(expected.open(QIODevice::ReadOnly));
        int links = 0;
        // Each line of the expected listing has a 7-character code at the start and the URL from
        // index 8 on.
        for (const QByteArray &line : expected.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            const std::string code = line.left(7).toStdString();
            const std::string url = line.mid(8).toStdString();
            const auto link = stores[1]->find(code);
            QVERIFY2(link, code.c_str());
            QCOMPARE(link->longUrl, url);
            QVERIFY(!link->disabled);
            QVERIFY(link->createdAt > 1700000000);
            // Shortening a listed URL through the other store returns the old code, so the upgrade
            // kept the URL-to-code mapping that reuse depends on.
            QCOMPARE(stores[0]->shorten(url, NewShortCode).code, code);
            ++links;
        }
        QCOMPARE(links, 7);
        // Listing the newest links returns all seven.
        QCOMPARE(int(stores[0]->newest(0, 100).size()), 7);
        QCOMPARE(SqliteLinkStore::SchemaVersion, 8);
    }

    void disableAndEnable()
    {
        QTemporaryDir folder;
        SqliteLinkStore store(folder.filePath(QStringLiteral("links.db")).toStdString());
        store.shorten("http://a.example/", [] { return std::string("AAAAAAA"); });
        using Change = LinkStore::Change;
        // setDisabled reports Done on a change, AlreadySo when the state already matches, and
        // Unknown for a code that is not stored.
        QCOMPARE(store.setDisabled("AAAAAAA", true, "phishing"), Change::Done);
        // An AlreadySo call leaves the stored reason alone, so it stays "phishing".
        QCOMPARE(store.setDisabled("AAAAAAA", true, "again"), Change::AlreadySo);
        QCOMPARE(store.setDisabled("ZZZZZZZ", true, ""), Change::Unknown);
        const auto link = store.find("AAAAAAA");
        QVERIFY(link && link->disabled);
        QCOMPARE(link->disabledReason, std::string("phishing"));
        QVERIFY(link->disabledAt > 0);
        // The code stays the disabled URL's: asked again, it is not made anew.
        ScriptedCodes codes;
        const Shortened again = store.shorten("http://a.example/", std::ref(codes));
        // The link comes back flagged disabled and not created.
        QVERIFY(again.disabled && !again.created);
        QCOMPARE(codes.used, size_t(0));
        // disabledCodes lists exactly the codes that are disabled.
        QCOMPARE(store.disabledCodes(), std::vector<std::string> { "AAAAAAA" });
        QCOMPARE(store.setDisabled("AAAAAAA", false, ""), Change::Done);
        QCOMPARE(store.setDisabled("AAAAAAA", false, ""), Change::AlreadySo);
        // Enabling clears both the flag and the reason.
        QVERIFY(!store.find("AAAAAAA")->disabled);
        QVERIFY(store.find("AAAAAAA")->disabledReason.empty());
    }

    // Another process disabling a cached link: the cache stops answering
    // for it within the watch's delay.
    void cacheDropsALinkDisabledElsewhere()
    {
        QTemporaryDir folder;
        const std::string path = folder.filePath(QStringLiteral("links.db")).toStdString();
        CachedLinkStore cached(std::make_unique<SqliteLinkStore>(path), 32 * 1024);
        SqliteLinkStore other(path);
        cached.shorten("http://a.example/", [] { return std::string("AAAAAAA"); });
        // The second lookup is served from the cache, as the hit count confirms.
        QVERIFY(!cached.find("AAAAAAA")->disabled);
        QVERIFY(!cached.find("AAAAAAA")->disabled);
        QVERIFY(cached.counters().cacheHits >= 1);
        QCOMPARE(other.setDisabled("AAAAAAA", true, ""), LinkStore::Change::Done);
        // QTRY polls for up to 2000 ms until the cache stops returning the stale state; the same
        // applies when the link is enabled again.
        QTRY_VERIFY_WITH_TIMEOUT(cached.find("AAAAAAA")->disabled, 2000);
        QCOMPARE(other.setDisabled("AAAAAAA", false, ""), LinkStore::Change::Done);
        QTRY_VERIFY_WITH_TIMEOUT(!cached.find("AAAAAAA")->disabled, 2000);
        // A watch has read the state once by the time it is made: a cache
        // never meets its first reading later, in a stall of the database.
        std::atomic<int> readings { 0 };
        // The callback has run once by the time watchDisabled returns.
        const auto watch = other.watchDisabled([&readings] { ++readings; });
        QCOMPARE(readings.load(), 1);
    }

    void metricsCountByRouteAndStatus()
    {
        Metrics metrics(AnswerNames());
        // 300 µs and 2 ms both count under redirect/301, giving 2; 50 µs counts under shorten/429.
        metrics.countRequest("redirect", 301, std::chrono::microseconds(300));
        metrics.countRequest("redirect", 301, std::chrono::milliseconds(2));
        metrics.countRequest("shorten", 429, std::chrono::microseconds(50));
        // A route and code not in AnswerNames are counted as other/other rather than as new
        // series.
        metrics.countRequest("made-up", 299, std::chrono::seconds(3));
        ++metrics.linksCreated;
        const std::string text = metrics.exposition({});
        const auto has = [&](const char *line) { return text.find(line) != std::string::npos; };
        QVERIFY(has("snipwise_requests_total{route=\"redirect\",code=\"301\"} 2\n"));
        QVERIFY(has("snipwise_requests_total{route=\"shorten\",code=\"429\"} 1\n"));
        QVERIFY(has("snipwise_requests_total{route=\"other\",code=\"other\"} 1\n"));
        // Buckets are cumulative: 50 µs and 300 µs fall within le=0.0005, adding 2 ms gives 3
        // within le=0.0025, and the 3 s request appears only in +Inf, for 4.
        QVERIFY(has("snipwise_request_duration_seconds_bucket{le=\"0.0005\"} 2\n"));
        QVERIFY(has("snipwise_request_duration_seconds_bucket{le=\"0.0025\"} 3\n"));
        QVERIFY(has("snipwise_request_duration_seconds_bucket{le=\"+Inf\"} 4\n"));
        QVERIFY(has("snipwise_request_duration_seconds_count 4\n"));
        QVERIFY(has("snipwise_links_created_total 1\n"));
    }

    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("listen");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("host");
        const QString defaultHost = QString::fromUtf8(snipwise::ServiceHost.data());
        // listen is compared as the parsed address, then ':' and the port, so [::1]:9000 comes
        // back as ::1:9000 without brackets.
        QTest::newRow("defaults") << QStringList() << QString() << QStringLiteral("127.0.0.1:8808")
                                  << QString() << defaultHost;
        QTest::newRow("all, spaced") << QStringList { QStringLiteral("--listen"),
            QStringLiteral("0.0.0.0:80"), QStringLiteral("--db"), QStringLiteral("/x/l.db"),
            QStringLiteral("--public-host"), QStringLiteral("sho.rt") }
                                     << QString() << QStringLiteral("0.0.0.0:80")
                                     << QStringLiteral("/x/l.db") << QStringLiteral("sho.rt");
        QTest::newRow("with equals") << QStringList { QStringLiteral("--listen=[::1]:9000"),
            QStringLiteral("--db=postgresql://db/links") }
                                     << QString() << QStringLiteral("::1:9000")
                                     << QStringLiteral("postgresql://db/links") << defaultHost;
        // 70000 is outside the port range, and a missing port fails the same way.
        QTest::newRow("port too big")
            << QStringList { QStringLiteral("--listen"), QStringLiteral("127.0.0.1:70000") }
            << QStringLiteral("--listen wants ADDR:PORT") << QString() << QString() << QString();
        QTest::newRow("no port") << QStringList { QStringLiteral("--listen"),
            QStringLiteral("127.0.0.1") }
                                 << QStringLiteral("--listen wants ADDR:PORT") << QString()
                                 << QString() << QString();
        QTest::newRow("empty db") << QStringList { QStringLiteral("--db=") }
                                  << QStringLiteral("--db needs a path") << QString() << QString()
                                  << QString();
        QTest::newRow("host with path")
            << QStringList { QStringLiteral("--public-host"), QStringLiteral("sho.rt/x") }
            << QStringLiteral("--public-host wants") << QString() << QString() << QString();
        QTest::newRow("no threads") << QStringList { QStringLiteral("--threads=0") }
                                    << QStringLiteral("--threads wants a number from 1 to 999")
                                    << QString() << QString() << QString();
        const auto bad = [](const char *name, QStringList arguments, const char *error) {
            QTest::newRow(name) << arguments << QString::fromUtf8(error) << QString() << QString()
                                << QString();
        };
        // --create-limit takes BURST/PER-MINUTE with both parts above zero; a bare 0, which
        // limitAndRedirectOptions accepts, is the only form without a slash.
        bad("limit without rate", { QStringLiteral("--create-limit=30") }, "--create-limit wants");
        bad("limit of no burst", { QStringLiteral("--create-limit=0/10") }, "--create-limit wants");
        bad("limit of no rate", { QStringLiteral("--create-limit=5/0") }, "--create-limit wants");
        bad("proxy not a range", { QStringLiteral("--trusted-proxy=10.0.0.0/8,proxy.lan") },
            "--trusted-proxy wants CIDR");
        bad("metrics range", { QStringLiteral("--metrics-from=10.0.0.0/40") },
            "--metrics-from wants CIDR");
        // Only 301, 302, 307 and 308 are accepted as the redirect status.
        bad("redirect 303", { QStringLiteral("--redirect-status=303") },
            "--redirect-status wants 301, 302, 307 or 308");
        // -1 is refused, as is 31536001, which is past the year the row name refers to.
        bad("negative age", { QStringLiteral("--redirect-max-age=-1") },
            "--redirect-max-age wants seconds");
        bad("age over a year", { QStringLiteral("--redirect-max-age=31536001") },
            "--redirect-max-age wants seconds");
        bad("time limit too short", { QStringLiteral("--db-timeout=10") },
            "--db-timeout wants a number from 100 to 600000");
        bad("no database threads", { QStringLiteral("--db-threads=0") },
            "--db-threads wants a number from 1 to 256");
        bad("queue not a number", { QStringLiteral("--db-queue=lots") },
            "--db-queue wants a number");
        bad("negative cache", { QStringLiteral("--cache-mib=-1") }, "--cache-mib wants a number");
        bad("connection cap too big", { QStringLiteral("--max-connections-per-client=99999999") },
            "--max-connections-per-client wants a number from 0 to 1000000");
        // A positional argument is reported as an unknown option.
        QTest::newRow("stray argument")
            << QStringList { QStringLiteral("links.db") }
            << QStringLiteral("Unknown option 'links.db'") << QString() << QString() << QString();
    }

    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        std::vector<std::string> texts;
        for (const QString &argument : arguments)
            texts.push_back(argument.toStdString());
        try {
            // ParseOptions throws EOptionError on bad input, so a row that expects an error must
            // never reach these comparisons.
            const ServiceOptions options = ParseOptions(texts);
            QVERIFY2(error.isEmpty(), "no error");
            QFETCH(QString, listen);
            QFETCH(QString, database);
            QFETCH(QString, host);
            QCOMPARE(QString::fromStdString(options.listenAddress) + u':'
                    + QString::number(options.listenPort),
                listen);
            QCOMPARE(QString::fromStdString(options.database), database);
            QCOMPARE(QString::fromStdString(options.publicHost), host);
        } catch (const EOptionError &thrown) {
            QVERIFY2(!error.isEmpty(), thrown.what());
            QVERIFY2(QString::fromStdString(thrown.message()).contains(error), thrown.what());
        }
    }

    // --public-host follows the one rule of a host with an optional :port,
    // on the table every place that applies it reads; a refusal says why.
    void publicHostOption_data() { AddHostRuleRows(); }

    void publicHostOption()
    {
        QFETCH(QString, host);
        QFETCH(bool, valid);
        try {
            // The catch takes the base exception type, so any error class thrown counts as a
            // refusal; every refusal must mention the 1 to 65535 port range.
            const ServiceOptions options = ParseOptions({ "--public-host", host.toStdString() });
            QVERIFY2(valid, "taken");
            QCOMPARE(QString::fromStdString(options.publicHost), host);
        } catch (const snipwise::Exception &error) {
            QVERIFY2(!valid, error.message().c_str());
            QVERIFY2(error.message().find("from 1 to 65535") != std::string::npos,
                error.message().c_str());
        }
    }

    void limitAndRedirectOptions()
    {
        const ServiceOptions defaults = ParseOptions({});
        QCOMPARE(defaults.createLimit.burst, 30u);
        QCOMPARE(defaults.createLimit.perMinute, 10u);
        QCOMPARE(defaults.redirectStatus, 301);
        QCOMPARE(defaults.redirectMaxAge, 3600u);
        // --trusted-proxy may repeat and take comma lists: two ranges plus one address gives 3.
        const ServiceOptions set = ParseOptions({ "--create-limit", "5/2", "--redirect-status=308",
            "--redirect-max-age=0", "--trusted-proxy=10.0.0.0/8,::1", "--trusted-proxy",
            "192.0.2.1", "--metrics-from", "192.0.2.0/24", "--blocklist", "/etc/blocked" });
        QCOMPARE(set.createLimit.burst, 5u);
        QCOMPARE(set.createLimit.perMinute, 2u);
        QCOMPARE(set.redirectStatus, 308);
        QCOMPARE(set.redirectMaxAge, 0u);
        QCOMPARE(set.trustedProxies.size(), size_t(3));
        QCOMPARE(set.metricsFrom.size(), size_t(1));
        QCOMPARE(set.blocklistPath, std::string("/etc/blocked"));
        // A bare 0 sets a zero burst, the setting under which RateLimiter reports itself disabled.
        QCOMPARE(ParseOptions({ "--create-limit=0" }).createLimit.burst, 0u);
    }

    void stallAndLimitOptions()
    {
        const ServiceOptions defaults = ParseOptions({});
        QCOMPARE(defaults.dbTimeoutMs, 5000u);
        QCOMPARE(defaults.dbThreads, 4u);
        QCOMPARE(defaults.dbQueue, 64u);
        QCOMPARE(defaults.cacheMib, 64u);
        QCOMPARE(defaults.maxConnectionsPerClient, 256u);
        // A queue of 0 and a per-client connection cap of 0 are accepted, unlike zero database
        // threads.
        const ServiceOptions set = ParseOptions({ "--db-timeout", "250", "--db-threads=2",
            "--db-queue=0", "--cache-mib", "1", "--max-connections-per-client=0" });
        QCOMPARE(set.dbTimeoutMs, 250u);
        QCOMPARE(set.dbThreads, 2u);
        QCOMPARE(set.dbQueue, 0u);
        QCOMPARE(set.cacheMib, 1u);
        QCOMPARE(set.maxConnectionsPerClient, 0u);
    }

    void defaultDatabaseFollowsXdg()
    {
        // An absolute XDG_DATA_HOME is used directly as the base of the default database path.
        qputenv("XDG_DATA_HOME", "/data/home");
        QCOMPARE(DefaultDatabasePath(), std::string("/data/home/snipwise/links.db"));
        // A relative XDG_DATA_HOME is ignored, and the path falls back to .local/share under HOME.
        qputenv("XDG_DATA_HOME", "relative/is/ignored");
        qputenv("HOME", "/home/someone");
        QCOMPARE(
            DefaultDatabasePath(), std::string("/home/someone/.local/share/snipwise/links.db"));
    }

    // A client cannot write a line of its own into the log.
    void accessLogEscapesThePath()
    {
        // The path holds CR, LF, spaces and a backslash. Each is written as \x followed by two
        // lower-case hex digits, so the entry stays one line and the path one field.
        const std::string line = AccessLogLine(
            { "GET", "/a\r\n2026 GET /forged 200\\", 404, std::chrono::microseconds(1500) },
            std::chrono::system_clock::from_time_t(0));
        // 1500 µs prints as 1.500ms, and time 0 is the epoch in UTC with a Z suffix.
        QCOMPARE(line,
            std::string(
                "1970-01-01T00:00:00Z GET /a\\x0d\\x0a2026\\x20GET\\x20/forged\\x20200\\x5c "
                "404 1.500ms\n"));
    }
};

// QTEST_GUILESS_MAIN builds a main with a QCoreApplication and no GUI that runs every private
// slot. The moc include supplies the Q_OBJECT code for a class defined in a .cpp file.
QTEST_GUILESS_MAIN(TestServiceRules)
#include "tst_servicerules.moc"
