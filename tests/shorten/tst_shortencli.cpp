// snipwise-shorten against loopback services: the short URL on standard
// output, every failure of the window's request as the window words it on
// standard error, the short URL's check, and the usage errors.

#include "../core/HostRuleTable.h"
#include "FakeNotifications.h"
#include "HostilePages.h"
#include "HostileServer.h"
#include "ShortenCli.h"
#include "ShortenService.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using Behaviour = HostileServer::Behaviour;

// Registers Behaviour with Qt's meta-type system so that QTest::addColumn<Behaviour> and QFETCH in
// hostileService can carry it in data rows.
Q_DECLARE_METATYPE(HostileServer::Behaviour)

namespace {

// Builds the --service value for a loopback listener, e.g. port 8080 gives "localhost:8080". Every
// test that starts a local service passes its port through here.
QString serviceHost(quint16 port)
{
    return QStringLiteral("localhost:%1").arg(port);
}

// What a failed run must look like: one line naming the error, nothing
// printed as a short URL.
void verifyFailure(const CliRun &run, const QString &wording)
{
    // Status 1 marks a failed request. The usage tests expect 2 for argument errors, and
    // checksTheShortUrl expects 3 for a short URL that leads elsewhere.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.isEmpty(), run.out.constData());
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(err.startsWith(QStringLiteral("snipwise-shorten: ")), run.err.constData());
    QVERIFY2(err.contains(wording), run.err.constData());
    QVERIFY2(err.endsWith(QStringLiteral(".\n")), run.err.constData());
    // Together with the ".\n" ending, exactly one newline means the whole message is one line with
    // nothing printed after it.
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
}

} // namespace

// Each private slot is a QTest test function; each `_data` slot fills the rows that QFETCH reads
// in the slot of the same name.
class TestShortenCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The service must decode exactly what was given, whatever it holds.
    void shortens_data()
    {
        QTest::addColumn<QString>("longUrl");
        QTest::newRow("query and fragment") << "https://example.org/p?a=1&b=2#part";
        QTest::newRow("percent, plus and blanks") << "https://example.org/a%20b+c d";
        QTest::newRow("non-ASCII")
            << QString::fromUtf8("https://example.org/caf\xc3\xa9?q=\xe2\x82\xac");
        // A URL beginning with '-' would be parsed as an option, so shortens() passes "--" before
        // it.
        QTest::newRow("begins with a dash, after --") << "-not-an-option";
    }

    void shortens()
    {
        QFETCH(QString, longUrl);
        ShortenService service;
        QStringList arguments { QStringLiteral("--service"), serviceHost(service.port) };
        if (longUrl.startsWith(QLatin1Char('-'))) arguments << QStringLiteral("--");
        const CliRun run = runShortenCli(arguments << longUrl);
        QCOMPARE(run.exitCode, 0);
        // Whatever the long URL, the service's page yields prefix + "/abc123", printed with one
        // trailing newline.
        QCOMPARE(run.out, service.prefix() + "/abc123\n");
        QVERIFY2(run.err.isEmpty(), run.err.constData());
        const auto requests = service.server.requests();
        QVERIFY(!requests.isEmpty());
        // The first request must go to path "/", with its url query value equal to the long URL's
        // UTF-8 bytes. So "a%20b+c d" must arrive as those literal characters, not as a decoded
        // blank or '+'.
        QCOMPARE(requests[0].path, QByteArray("/"));
        QCOMPARE(requests[0].queryValue("url"), longUrl.toUtf8());
    }

    void failingService_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("wording");
        // Rows come from shortenFailures(), and each one names how the service fails, its time-out
        // in milliseconds and the expected wording.
        for (const ShortenFailure &failure : shortenFailures())
            QTest::newRow(failure.name) << failure.kind << failure.timeoutMs << failure.wording;
    }

    void failingService()
    {
        QFETCH(int, kind);
        QFETCH(int, timeoutMs);
        QFETCH(QString, wording);
        ShortenService service;
        service.kind = kind;
        // --timeout takes whole seconds from 1 up, so the milliseconds are divided by 1000 and
        // raised to at least 1: 2500 ms gives 2, and 300 ms gives 1.
        const CliRun run = runShortenCli({ QStringLiteral("--service"), serviceHost(service.port),
            QStringLiteral("--timeout"), QString::number(std::max(1, timeoutMs / 1000)),
            QStringLiteral("https://example.org/") });
        verifyFailure(run, wording);
    }

    void unreachableService()
    {
        // The service is made only to obtain a port. It is destroyed at the end of the block, so
        // nothing listens there when the command connects.
        quint16 closedPort = 0;
        {
            ShortenService gone;
            closedPort = gone.port;
        }
        const CliRun run = runShortenCli({ QStringLiteral("--service"), serviceHost(closedPort),
            QStringLiteral("https://x.org/") });
        // The message names the service by host and the same port, e.g. "localhost:" followed by
        // the closed port number.
        verifyFailure(run,
            QStringLiteral("Could not reach the shortening service at localhost:")
                + QString::number(closedPort));
    }

    void hostileService_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QString>("wording");
        for (const HostileServiceFailure &failure : hostileServiceFailures())
            QTest::newRow(failure.name) << failure.behaviour << failure.wording;
    }

    void hostileService()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QString, wording);
        HostileServer server;
        QVERIFY(server.isListening());
        // This behaviour redirects to a TLS listener that must be started first. An empty return
        // from startUntrustedTls means it failed, with the cause written into problem.
        if (behaviour == Behaviour::RedirectToUntrustedTls) {
            QString problem;
            QVERIFY2(!server.startUntrustedTls(&problem).isEmpty(), qPrintable(problem));
        }
        server.setBehaviour(behaviour);
        const CliRun run = runShortenCli({ QStringLiteral("--service"), serviceHost(server.port()),
            QStringLiteral("--timeout"), QStringLiteral("5"), QStringLiteral("https://x.org/") });
        verifyFailure(run, wording);
    }

    void hostilePage_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QString>("wording");
        // Pages marked Refused must fail on the nesting limit of 1024, and any other page on the
        // parser being stopped.
        for (const HostilePage &page : HostilePages())
            QTest::newRow(page.name)
                << page.body
                << (page.outcome == HostilePage::Refused
                           ? QStringLiteral("could not be read. The page nests its elements more "
                                            "than 1024 deep")
                           // The processor's or the clock's bound, whichever a busy machine
                           // reaches first.
                           : QStringLiteral("could not be read. The page parser stopped"));
    }

    void hostilePage()
    {
        QFETCH(QByteArray, page);
        QFETCH(QString, wording);
        // The server answers every request, whatever its path, with the row's page as HTML.
        TestHttpServer server(
            [page](const TestHttpServer::Request &) { return TestHttpServer::html(page); });
        const CliRun run = runShortenCli({ QStringLiteral("--service"), serviceHost(server.port()),
            QStringLiteral("https://x.org/") });
        verifyFailure(run, QStringLiteral("The shortening service's page ") + wording);
    }

    // The short URL is asked where it leads; a mismatch is said on standard
    // error with its own status, and a check that cannot be made says nothing.
    void checksTheShortUrl_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("exitCode");
        // Only a mismatch changes the status, to 3. A short URL that cannot be checked, such as a
        // page, a 404 or a time-out, still exits 0 with nothing on standard error.
        QTest::newRow("leads to the long URL") << int(LinkService::Correct) << 0;
        QTest::newRow("leads to a mangled URL") << int(LinkService::Mangled) << 3;
        QTest::newRow("405, then GET: mangled") << int(LinkService::HeadRefusedMangled) << 3;
        QTest::newRow("no redirect: a page") << int(LinkService::Page) << 0;
        QTest::newRow("no redirect: 404") << int(LinkService::NotFound) << 0;
        QTest::newRow("slow: time-out") << int(LinkService::Slow) << 0;
    }

    void checksTheShortUrl()
    {
        QFETCH(int, kind);
        QFETCH(int, exitCode);
        LinkService service;
        service.kind = kind;
        const CliRun run
            = runShortenCli({ QStringLiteral("--service"), serviceHost(service.server.port()),
                QStringLiteral("--timeout"), QStringLiteral("1"), CheckedLongUrl });
        QCOMPARE(run.exitCode, exitCode);
        // The short URL is printed in every row, mismatched ones included.
        QCOMPARE(run.out, service.prefix() + "/s1\n");
        if (exitCode == 0) {
            QVERIFY2(run.err.isEmpty(), run.err.constData());
        } else {
            // The mismatch message names the short URL first and must also contain the long URL in
            // the form checked below.
            QVERIFY2(run.err.startsWith("snipwise-shorten: The short URL " + service.prefix()
                         + "/s1 does not lead to the URL you shortened."),
                run.err.constData());
            QVERIFY(run.err.contains("https://example.org/a%20b?q=fish%26chips=1#menu"));
        }
    }

    // --service follows the one rule of a host with an optional :port, on
    // the table every place that applies it reads.
    void serviceOption_data() { AddHostRuleRows(); }

    // AddHostRuleRows supplies each host string and whether the shared host rule accepts it.
    void serviceOption()
    {
        QFETCH(QString, host);
        QFETCH(bool, valid);
        // No URL: a host that is taken leads to that usage error instead.
        const CliRun run = runShortenCli({ QStringLiteral("--service"), host });
        // Both outcomes exit with usage status 2. An accepted host goes on to fail for the missing
        // URL, and a refused one fails on the port range.
        QCOMPARE(run.exitCode, 2);
        const QString err = QString::fromUtf8(run.err);
        QVERIFY2(err.contains(valid ? QStringLiteral("no URL to shorten")
                                    : QStringLiteral("from 1 to 65535")),
            run.err.constData());
    }

    // --notify tells the desktop's notification service what the command
    // prints; a session without the service is no error.
    void notifiesTheDesktop_data()
    {
        QTest::addColumn<bool>("withService");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("body");
        // Each row picks the service's answer and the summary and body text the notification must
        // carry.
        QTest::newRow("short URL") << true << int(ShortenService::Shorten) << 0
                                   << QStringLiteral("Short URL") << QStringLiteral("/abc123");
        QTest::newRow("failure") << true << int(ShortenService::ServerError) << 1
                                 << QStringLiteral("URL not shortened")
                                 << QStringLiteral("HTTP status 500");
        // With no notification service on the bus, --notify still lets the command succeed with
        // exit 0.
        QTest::newRow("no notification service")
            << false << int(ShortenService::Shorten) << 0 << QString() << QString();
    }

    void notifiesTheDesktop()
    {
        QFETCH(bool, withService);
        QFETCH(int, kind);
        QFETCH(int, exitCode);
        QFETCH(QString, summary);
        QFETCH(QString, body);
        // The command runs against a private session bus. start(withService) decides whether the
        // fake notification service is on it, and environment() adds the bus to the command's
        // environment.
        PrivateSessionBus bus;
        QVERIFY2(bus.start(withService), "the private session bus did not start");
        ShortenService service;
        service.kind = kind;
        const CliRun run = runShortenCli(
            { QStringLiteral("--notify"), QStringLiteral("--service"), serviceHost(service.port),
                QStringLiteral("https://example.org/n") },
            bus.environment(shortenCliEnvironment()));
        QCOMPARE(run.exitCode, exitCode);
        if (exitCode == 0) {
            QCOMPARE(run.out, service.prefix() + "/abc123\n");
            QVERIFY2(run.err.isEmpty(), run.err.constData());
        }
        // Without the service there is nothing to inspect, so only the exit status and output are
        // checked.
        if (!withService) return;
        const auto shown = bus.service->shown();
        // One run shows exactly one notification, whether it succeeded or failed.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].appName, QStringLiteral("Snipwise"));
        QCOMPARE(shown[0].icon, QStringLiteral("io.snipwise.Snipwise"));
        QCOMPARE(shown[0].summary, summary);
        // The body is matched by contains, so it may hold more than the expected text, such as the
        // prefix before "/abc123".
        QVERIFY2(shown[0].body.contains(body), qPrintable(shown[0].body));
    }

    // Each short URL made is kept, newest first, unless --no-history.
    void historyKeepsWhatIsShortened()
    {
        QTemporaryDir data;
        QProcessEnvironment environment = shortenCliEnvironment();
        // Pointing XDG_DATA_HOME at an empty temporary directory gives the runs a fresh history at
        // snipwise/history under it.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        ShortenService service;
        const QStringList withService { QStringLiteral("--service"), serviceHost(service.port) };
        QCOMPARE(
            runShortenCli(
                withService + QStringList { QStringLiteral("https://example.org/1") }, environment)
                .exitCode,
            0);
        // This run succeeds like the others but must leave no entry, so the list below has two
        // lines from three runs.
        QCOMPARE(runShortenCli(withService
                         + QStringList { QStringLiteral("--no-history"),
                             QStringLiteral("https://example.org/left-out") },
                     environment)
                     .exitCode,
            0);
        QCOMPARE(runShortenCli(
                     withService + QStringList { QStringLiteral("https://example.org/tab\there") },
                     environment)
                     .exitCode,
            0);
        const CliRun listed = runShortenCli({ QStringLiteral("--history") }, environment);
        QCOMPARE(listed.exitCode, 0);
        QVERIFY2(listed.err.isEmpty(), listed.err.constData());
        const QList<QByteArray> lines = listed.out.split('\n');
        // The output ends with a newline, so splitting its two lines on '\n' gives a third, empty
        // piece.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[2].isEmpty());
        // Each entry starts with a UTC time to the second, e.g. "2000-01-01T00:00:00Z".
        const QRegularExpression time(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
        for (const QByteArray &line : lines.mid(0, 2)) {
            const QList<QByteArray> fields = line.split('\t');
            // There are three tab-separated fields: time, short URL and long URL. The tab inside
            // the long URL must be escaped, or this line would split into four.
            QCOMPARE(fields.size(), 3);
            QVERIFY2(time.match(QString::fromLatin1(fields[0])).hasMatch(), line.constData());
            QCOMPARE(fields[1], service.prefix() + "/abc123");
        }
        // Newest first; a tab in a URL is written as \t.
        QCOMPARE(lines[0].split('\t').value(2), QByteArray("https://example.org/tab\\there"));
        QCOMPARE(lines[1].split('\t').value(2), QByteArray("https://example.org/1"));
        QFile file(data.filePath(QStringLiteral("snipwise/history")));
        // After masking out the owner's read and write bits, nothing must remain, so no group,
        // other or execute permission is set.
        QCOMPARE(file.permissions()
                & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
            QFile::Permissions());
    }

    // A history that cannot be read stops no shortening: one clear message,
    // and the file stays as it was.
    void unreadableHistoryStopsNoShortening()
    {
        QTemporaryDir data;
        // A file with unrecognised content is placed at the history path before the command runs.
        QVERIFY(QDir().mkpath(data.filePath(QStringLiteral("snipwise"))));
        QFile notes(data.filePath(QStringLiteral("snipwise/history")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("my own notes\n");
        notes.close();
        QProcessEnvironment environment = shortenCliEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        ShortenService service;
        const CliRun run = runShortenCli({ QStringLiteral("--service"), serviceHost(service.port),
                                             QStringLiteral("https://example.org/") },
            environment);
        // The history failure leaves the shortening itself successful, with exit 0 and the short
        // URL on standard output.
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, service.prefix() + "/abc123\n");
        // Exactly one line on standard error explains that the entry was not kept and the file was
        // left alone.
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY2(
            run.err.contains("is not kept in the history") && run.err.contains("left as it is"),
            run.err.constData());
        QVERIFY(notes.open(QIODevice::ReadOnly));
        QCOMPARE(notes.readAll(), QByteArray("my own notes\n"));
        const CliRun listed = runShortenCli({ QStringLiteral("--history") }, environment);
        // Listing the same unrecognised file fails with status 1 and says it is no history file.
        QCOMPARE(listed.exitCode, 1);
        QVERIFY2(listed.err.contains("not a Snipwise history file"), listed.err.constData());
    }

    void usage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("wording");
        // --help prints usage on standard output with status 0. Every other row is a usage error
        // with status 2, worded on standard error.
        QTest::newRow("--help") << QStringList { QStringLiteral("--help") } << 0
                                << QStringLiteral("Usage: snipwise-shorten");
        QTest::newRow("no URL") << QStringList {} << 2 << QStringLiteral("no URL to shorten");
        QTest::newRow("two URLs") << QStringList { QStringLiteral("a"), QStringLiteral("b") } << 2
                                  << QStringLiteral("only one URL");
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--paste"),
            QStringLiteral("a") } << 2 << QStringLiteral("unknown option --paste");
        // --timeout as the last argument has no value after it.
        QTest::newRow("option without its value") << QStringList { QStringLiteral("a"),
            QStringLiteral("--timeout") } << 2 << QStringLiteral("--timeout needs a value");
        QTest::newRow("time-out not a number") << QStringList { QStringLiteral("--timeout"),
            QStringLiteral("5s"), QStringLiteral("a") }
                                               << 2 << QStringLiteral("from 1 to 3600");
        QTest::newRow("time-out zero")
            << QStringList { QStringLiteral("--timeout"), QStringLiteral("0"), QStringLiteral("a") }
            << 2 << QStringLiteral("from 1 to 3600");
        QTest::newRow("service with a path") << QStringList { QStringLiteral("--service"),
            QStringLiteral("evil.example/x?"), QStringLiteral("a") }
                                             << 2 << QStringLiteral("is not a host name");
        QTest::newRow("a URL with --history") << QStringList { QStringLiteral("--history"),
            QStringLiteral("a") } << 2 << QStringLiteral("give no URL or other action");
        QTest::newRow("a URL with --from-clipboard")
            << QStringList { QStringLiteral("--from-clipboard"), QStringLiteral("a") } << 2
            << QStringLiteral("give no URL with it");
        // Port 70000 is past 65535, and it is reported by the host rule's "is not a host name"
        // wording.
        QTest::newRow("service port out of range") << QStringList { QStringLiteral("--service"),
            QStringLiteral("localhost:70000"), QStringLiteral("a") }
                                                   << 2 << QStringLiteral("is not a host name");
    }

    void usage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, wording);
        const CliRun run = runShortenCli(arguments);
        QCOMPARE(run.exitCode, exitCode);
        // The wording is looked for on standard output for --help and on standard error otherwise.
        const QByteArray &shown = exitCode == 0 ? run.out : run.err;
        QVERIFY2(QString::fromUtf8(shown).contains(wording), shown.constData());
        // The other stream must be empty, so usage text and errors never mix.
        QVERIFY((exitCode == 0 ? run.err : run.out).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestShortenCli)
#include "tst_shortencli.moc"
