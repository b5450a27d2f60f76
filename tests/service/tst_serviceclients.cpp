// Real HTTP clients following short links: each must arrive where the long
// URL itself takes it. A loopback target server records the request line
// every client sends, for the long URL directly and through the short link.
#include "ApiClient.h"
#include "core/PercentEncoding.h"
#include "shorten/ShortUrlCheck.h"
#include "shorten/ShortenRequest.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Answers every request with a small page and keeps its request line. It
// listens on 127.0.0.1 and [::1] at one port, so that "localhost" reaches it
// whichever address a client tries first: the service refuses long URLs on a
// loopback address, but not on the name.
class TargetServer final
{
public:
    // The IPv4 listener asks for port 0 so the kernel picks a free port; the IPv6 one then reuses
    // it, and the thread starts only after both descriptors are set.
    TargetServer()
    {
        m_listeners[0] = listenOn(AF_INET, 0);
        if (m_port != 0) m_listeners[1] = listenOn(AF_INET6, m_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The thread is joined before the listeners are closed, so serve never polls a descriptor that
    // is already closed.
    ~TargetServer()
    {
        m_stopping = true;
        m_thread.join();
        for (const int listener : m_listeners)
            if (listener >= 0) ::close(listener);
    }
    TargetServer(const TargetServer &) = delete;
    TargetServer &operator=(const TargetServer &) = delete;

    quint16 port() const { return m_port; }

    // Returns a copy taken under the lock, so callers can count and index it while serve keeps
    // appending.
    QList<QByteArray> requestLines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    // A listening socket on the loopback address of `family`, or -1 (a
    // machine without IPv6 has only the first).
    int listenOn(int family, quint16 port)
    {
        const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener < 0) return -1;
        sockaddr_storage storage {};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto *address = reinterpret_cast<sockaddr_in *>(&storage);
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address->sin_port = htons(port);
            length = sizeof *address;
        } else {
            auto *address = reinterpret_cast<sockaddr_in6 *>(&storage);
            address->sin6_family = AF_INET6;
            address->sin6_addr = in6addr_loopback;
            address->sin6_port = htons(port);
            length = sizeof *address;
            const int only = 1;
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        }
        auto *address = reinterpret_cast<sockaddr *>(&storage);
        if (::bind(listener, address, length) != 0 || ::listen(listener, 16) != 0
            || ::getsockname(listener, address, &length) != 0) {
            ::close(listener);
            return -1;
        }
        // Only the IPv4 port is read back: it was requested as 0, while the IPv6 socket was bound
        // to that same known port.
        if (family == AF_INET) m_port = ntohs(reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
        return listener;
    }

    void serve()
    {
        while (!m_stopping) {
            // Rebuilt on each pass because poll overwrites revents; a slot holding -1 is ignored
            // by poll, so a machine without IPv6 polls only the IPv4 listener.
            pollfd entries[2] = { { m_listeners[0], POLLIN, 0 }, { m_listeners[1], POLLIN, 0 } };
            // The 100 ms timeout bounds how long the loop takes to notice m_stopping, so the
            // destructor's join does not wait on a silent socket forever.
            if (::poll(entries, 2, 100) <= 0) continue;
            // When both listeners are ready the IPv4 one is served first; poll is level-triggered,
            // so the other is still ready on the next pass.
            const pollfd &ready = (entries[0].revents & POLLIN) ? entries[0] : entries[1];
            if (!(ready.revents & POLLIN)) continue;
            const int client = ::accept(ready.fd, nullptr, nullptr);
            if (client < 0) continue;
            // A client that connects and never sends a blank line holds this single-threaded loop
            // for at most 10 seconds per recv.
            timeval timeout { 10, 0 };
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            QByteArray head;
            char buffer[4096];
            // Only the head is read, up to the blank line that ends it or 64 KiB; the body is
            // never needed because only the request line is kept.
            while (!head.contains("\r\n\r\n") && head.size() < 65536) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, n);
            }
            {
                std::lock_guard lock(m_mutex);
                // Each accepted connection adds exactly one entry, even when recv failed at once
                // and the head is empty, so fetch can index by count.
                m_lines.append(head.left(head.indexOf("\r\n")));
            }
            // Content-Length 13 is the size of "<p>target</p>" (3 + 6 + 4 bytes), and Connection:
            // close keeps a client from reusing the socket this loop closes.
            static const QByteArray answer
                = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
                  "Connection: close\r\n\r\n<p>target</p>";
            ::send(client, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int m_listeners[2] = { -1, -1 };
    quint16 m_port = 0;
    // Written by the test thread in the destructor and read by the server thread in its loop.
    std::atomic<bool> m_stopping { false };
    // Mutable so that the const requestLines can still lock it.
    mutable std::mutex m_mutex;
    QList<QByteArray> m_lines;
    std::thread m_thread;
};

// A program and the arguments that come before the URL, which fetch appends last.
struct Client
{
    QString program;
    QStringList arguments; // the URL follows
};

// The target of a request line: "GET /a%20b HTTP/1.1" gives "/a%20b".
QByteArray targetOf(const QByteArray &requestLine)
{
    // Anything other than exactly three parts gives an empty target: "GET /a b HTTP/1.1" splits
    // into four parts and so yields "".
    const QList<QByteArray> parts = requestLine.split(' ');
    return parts.size() == 3 ? parts[1] : QByteArray();
}

} // namespace

// Starts one service and one target server for the whole run; every row shares them, so fetch
// tells requests apart only by the count taken before each run.
class TestServiceClients : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    ServiceProcess m_service;
    TargetServer m_target;
    // Used as HOME for every client and as the browser profile, created under the temporary folder
    // in initTestCase.
    QString m_browserHome;

    // Runs one client on a URL; the request line the target then received
    // first, or nothing when the client failed.
    std::optional<QByteArray> fetch(const Client &client, const QByteArray &url)
    {
        // Lines recorded from here on belong to this run; lines[before] is the first request that
        // reached the target, after any redirect the service answered.
        const qsizetype before = m_target.requestLines().size();
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_browserHome);
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        process.setProcessEnvironment(environment);
        process.start(client.program, client.arguments + QStringList { QString::fromUtf8(url) });
        // A hang past 60 seconds, a crash or a nonzero exit all count as failure; the last 300
        // bytes of merged output are logged to show why.
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            qInfo("%s failed on %s: %s", qPrintable(client.program), url.constData(),
                process.readAll().right(300).constData());
            return std::nullopt;
        }
        const QList<QByteArray> lines = m_target.requestLines();
        // A client that exits with 0 but never reached the target also gives nothing.
        if (lines.size() <= before) return std::nullopt;
        return lines[before];
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        QVERIFY(m_target.port() != 0);
        // The browser runs as an unprivileged user when the tests run as
        // root, with its sandbox; its profile must be theirs to write.
        m_browserHome = m_folder.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(m_browserHome));
        // In Qt's flag layout 0x7777 grants read, write and execute to owner, user, group and
        // others, so the unprivileged browser can write its profile here.
        QFile::setPermissions(m_browserHome, QFileDevice::Permissions(0x7777));
        // 0x7755 leaves group and others read and execute only, enough for the unprivileged user
        // to reach the home folder inside.
        QFile::setPermissions(m_folder.path(), QFileDevice::Permissions(0x7755));
        QVERIFY2(
            m_service.start({ QStringLiteral("--db"), m_folder.filePath(QStringLiteral("l.db")),
                QStringLiteral("--create-limit"), QStringLiteral("0") }),
            m_service.lastLog());
    }

    void clientsArriveWhereTheLongUrlLeads_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<QByteArray>("pathAndQuery");
        // The paths mix raw blanks, raw non-ASCII bytes, percent escapes in both letter cases,
        // plus signs, characters outside the URL set and a doubled fragment.
        const QList<QByteArray> urls {
            "/a b?x=%41&y=+&z=%2B&w=%2b#frag",
            "/stra\xc3\x9f"
            "e?q=\xe6\x97\xa5\xe6\x9c\xac&amp;%26",
            "/p\"q<r>s^t`{u|v}w",
            "/plain/path?k=v&k2=%2F%3F#a#b",
        };
        // Five clients times four URLs give twenty rows, named like "curl 0" or "chromium 3".
        for (const char *client : { "curl", "wget", "python", "node", "chromium" })
            for (int i = 0; i < urls.size(); ++i)
                QTest::addRow("%s %d", client, i) << QString::fromLatin1(client) << urls[i];
    }

    void clientsArriveWhereTheLongUrlLeads()
    {
        QFETCH(QString, client);
        QFETCH(QByteArray, pathAndQuery);
        Client run;
        if (client == QStringLiteral("curl")) {
            // -g turns off curl's globbing so the braces in the third URL are sent as they are,
            // and -L makes it follow the redirect.
            run = { QStringLiteral("curl"),
                { QStringLiteral("-sSgL"), QStringLiteral("-o"), QStringLiteral("/dev/null") } };
        } else if (client == QStringLiteral("wget")) {
            run = { QStringLiteral("wget"),
                { QStringLiteral("-q"), QStringLiteral("-O"), QStringLiteral("/dev/null") } };
        } else if (client == QStringLiteral("python")) {
            run = { QStringLiteral("python3"),
                { QStringLiteral("-c"),
                    QStringLiteral("import sys, urllib.request; "
                                   "urllib.request.urlopen(sys.argv[1], timeout=30).read()") } };
        } else if (client == QStringLiteral("node")) {
            run = { QStringLiteral("node"),
                { QStringLiteral("-e"),
                    QStringLiteral("fetch(process.argv[1]).then(r => r.text()).then(() => "
                                   "process.exit(0), e => { console.error(String(e)); "
                                   "process.exit(1); })") } };
        } else {
            const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
            if (chromium.isEmpty())
                QFAIL("chromium is not installed (scripts/install-deps.sh --test)");
            QStringList arguments { QStringLiteral("--headless=new"),
                QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
                QStringLiteral("--user-data-dir=") + m_browserHome, QStringLiteral("--dump-dom") };
            // As root, the browser runs as nobody through runuser, which is why initTestCase
            // opened up the home folder.
            if (::geteuid() == 0) {
                run = { QStringLiteral("runuser"),
                    QStringList { QStringLiteral("-u"), QStringLiteral("nobody"),
                        QStringLiteral("--"), chromium }
                        + arguments };
            } else {
                run = { chromium, arguments };
            }
        }
        // Checked for every client, so a missing program fails the row by name instead of counting
        // as a client that did not follow.
        if (QStandardPaths::findExecutable(run.program).isEmpty())
            QFAIL(qPrintable(run.program + QStringLiteral(" is not installed")));

        // The host is the name "localhost", since the service refuses long URLs on a loopback
        // address.
        const QByteArray origin = "http://localhost:" + QByteArray::number(m_target.port());
        const QByteArray longUrl = origin + pathAndQuery;
        // The long URL goes in percent-encoded as one query value, so its own '?', '&' and '#'
        // reach the service as part of the value.
        const HttpReply page = Request(m_service.port(), "GET",
            "/?url="
                + QByteArray::fromStdString(
                    snipwise::shorten::PercentEncodeQueryValue(longUrl.toStdString())),
            "www." + ServiceHostBytes());
        // A seven-character code is required before any client runs; anything else means the page
        // did not hold a new link.
        const QByteArray code = CodeIn(page.body);
        QCOMPARE(code.size(), 7);
        const QByteArray shortUrl
            = "http://127.0.0.1:" + QByteArray::number(m_service.port()) + "/" + code;
        // The redirect is read once without any client, and its Location is used only when the
        // client refuses the long URL itself.
        const QByteArray location = Request(m_service.port(), "GET", "/" + code).header("Location");

        // The short link is fetched first; each fetch takes its own count, so the order only
        // decides which request line each result holds.
        const auto followed = fetch(run, shortUrl);
        QVERIFY2(followed, "the client did not follow the short link");
        const auto direct = fetch(run, longUrl);
        if (direct) {
            // It asks for what it asks when given the long URL itself, as
            // the program's comparison of URLs sees it.
            QVERIFY2(snipwise::shorten::SameUrl((origin + targetOf(*direct)).toStdString(),
                         (origin + targetOf(*followed)).toStdString()),
                (*direct + " / " + *followed).constData());
        } else {
            // Some clients refuse a long URL with raw blanks or non-ASCII
            // bytes outright; through the short link they ask for exactly
            // what the Location says, fragment aside.
            QByteArray expected = location.mid(origin.size());
            // The fragment is cut because clients never send it: a Location ending "%2F%3F#a#b" is
            // expected as the request target ending "%2F%3F".
            expected = expected.left(
                expected.indexOf('#') < 0 ? expected.size() : expected.indexOf('#'));
            QCOMPARE(targetOf(*followed), expected);
        }
    }

    // Debian's curl sends Expect: 100-continue with a POST body over 1 KiB
    // and waits for the answer to it before the body; told to wait longer
    // than it may run, it only ends when the service answers the head.
    void curlWaitsForContinue_data()
    {
        QTest::addColumn<bool>("rightKey");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("wrong key: 401 from the head") << false << QByteArray("401");
        QTest::newRow("right key: 100, then the link") << true << QByteArray("200");
    }

    void curlWaitsForContinue()
    {
        QFETCH(bool, rightKey);
        QFETCH(QByteArray, status);
        // Static, so the key is added to the database once and both rows use it.
        static const QByteArray key
            = AddKey(m_folder.filePath(QStringLiteral("l.db")), QStringLiteral("curl"));
        QVERIFY(!key.isEmpty());
        QFile body(m_folder.filePath(QStringLiteral("body.json")));
        QVERIFY(body.open(QIODevice::WriteOnly));
        // The 2000 padding bytes push the body past the 1 KiB at which curl asks to continue.
        body.write("{\"longUrl\":\"https://example.org/curl?pad=" + QByteArray(2000, 'p') + "\"}");
        body.close();
        QProcess curl;
        // With --expect100-timeout at 120 and --max-time at 60, curl never sends the body on its
        // own, so the status printed by -w must come from the service's answer to the head.
        curl.start(QStringLiteral("curl"),
            { QStringLiteral("-sS"), QStringLiteral("--expect100-timeout"), QStringLiteral("120"),
                QStringLiteral("--max-time"), QStringLiteral("60"), QStringLiteral("-o"),
                QStringLiteral("/dev/null"), QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                QStringLiteral("-H"),
                QStringLiteral("X-Api-Key: ")
                    + QString::fromLatin1(rightKey ? key : QByteArray(43, 'w')),
                QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                QStringLiteral("--data-binary"), QStringLiteral("@") + body.fileName(),
                QStringLiteral("http://127.0.0.1:%1/rest/v3/short-urls").arg(m_service.port()) });
        // 90 seconds leaves room beyond curl's own 60-second limit, so a hang shows up as curl's
        // error rather than this wait.
        QVERIFY(curl.waitForFinished(90000));
        QVERIFY2(curl.exitCode() == 0, curl.readAllStandardError().constData());
        QCOMPARE(curl.readAllStandardOutput(), status);
    }

    // YOURLS's JSONP answer as a browser runs it: a page's script element
    // that names its callback.
    void browserRunsYourlsJsonp()
    {
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty()) QFAIL("chromium is not installed (scripts/install-deps.sh --test)");
        const CommandRun added = RunServiceCommand(QStringLiteral("keys"),
            { QStringLiteral("add"), QStringLiteral("jsonp"), QStringLiteral("--db"),
                m_folder.filePath(QStringLiteral("l.db")) });
        QCOMPARE(added.exitCode, 0);
        // The key is taken as the first line that the keys command prints.
        const QByteArray key = added.out.split('\n').value(0);
        const QString page = m_folder.filePath(QStringLiteral("jsonp.html"));
        {
            QFile file(page);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The second script's answer must call shown to change the title; if it never runs,
            // the title stays "none" and the check below fails.
            file.write("<!doctype html><title>none</title><script>"
                       "function shown(r) { document.title = r.version + ' ' + r.statusCode; }"
                       "</script><script src=\"http://127.0.0.1:"
                + QByteArray::number(m_service.port())
                + "/yourls-api.php?action=version&format=jsonp&callback=shown&signature=" + key
                + "\"></script>");
        }
        // 0x7744 lets the unprivileged browser read the page.
        QFile::setPermissions(page, QFileDevice::Permissions(0x7744));
        const QStringList arguments { QStringLiteral("--headless=new"),
            QStringLiteral("--disable-gpu"), QStringLiteral("--no-first-run"),
            QStringLiteral("--user-data-dir=") + m_browserHome, QStringLiteral("--dump-dom"),
            QUrl::fromLocalFile(page).toString() };
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), m_browserHome);
        process.setProcessEnvironment(environment);
        if (::geteuid() == 0)
            process.start(QStringLiteral("runuser"),
                QStringList {
                    QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), chromium }
                    + arguments);
        else
            process.start(chromium, arguments);
        QVERIFY(process.waitForFinished(60000));
        const QByteArray dom = process.readAllStandardOutput();
        // The title carries the version and status code from the answer, and the dumped DOM is
        // printed when it does not match.
        QVERIFY2(dom.contains("<title>1.10.4 200</title>"), dom.constData());
    }

    // The service must exit with code 0 when stopped.
    void cleanupTestCase() { QCOMPARE(m_service.stop(), 0); }
};

QTEST_GUILESS_MAIN(TestServiceClients)
#include "tst_serviceclients.moc"
