// snipwise-shorten --copy under Xvfb, and as a client of a Wayland compositor:
// the short URL is on the clipboard after the command has ended, served by a
// process in the background until another program takes the clipboard; read
// back with xclip, or wl-paste on Wayland.

#include "ShortenCli.h"
#include "ShortenService.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Processes whose parent is this test: as a subreaper it inherits the
// clipboard process once the command that started it has ended.
QList<pid_t> adoptedProcesses()
{
    QList<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid ...; comm may hold blanks and parentheses.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == ::getpid()) found << pid;
    }
    return found;
}

// Whether our child `pid` has ended; reaps it. Asked again, it stays true.
bool reaped(pid_t pid)
{
    const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
    return result == pid || (result < 0 && errno == ECHILD);
}

bool onWayland()
{
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

QByteArray readClipboard()
{
    QProcess reader;
    if (onWayland())
        reader.start(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline") });
    else
        reader.start(QStringLiteral("xclip"),
            { QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard") });
    if (!reader.waitForFinished(30000)) {
        reader.kill();
        reader.waitForFinished();
    }
    return reader.exitCode() == 0 ? reader.readAllStandardOutput() : QByteArray();
}

// Another program takes the clipboard with `text`, and serves it until it
// is killed; on X11, unless `untilKilled`, until it has been read once.
void takeClipboard(QProcess &other, const QByteArray &text, bool untilKilled = false)
{
    if (onWayland()) {
        other.start(
            QStringLiteral("wl-copy"), { QStringLiteral("--foreground"), QString::fromUtf8(text) });
        return;
    }
    QStringList arguments { QStringLiteral("-i"), QStringLiteral("-selection"),
        QStringLiteral("clipboard"), QStringLiteral("-quiet") };
    if (!untilKilled) arguments << QStringLiteral("-loops") << QStringLiteral("1");
    other.start(QStringLiteral("xclip"), arguments);
    if (!other.waitForStarted(30000)) return;
    other.write(text);
    other.closeWriteChannel();
}

QStringList copyArguments(const ShortenService &service, const QString &longUrl)
{
    return { QStringLiteral("--copy"), QStringLiteral("--service"),
        QStringLiteral("localhost:%1").arg(service.port.load()), longUrl };
}

} // namespace

class TestShortenCliClipboard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs under Xvfb");
    }

    // Nothing the command left in the background outlives a test.
    void cleanup()
    {
        for (const pid_t pid : adoptedProcesses()) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    void copiedUrlOutlivesTheCommand()
    {
        ShortenService service;
        const CliRun run
            = runShortenCli(copyArguments(service, QStringLiteral("https://example.org/x")));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, service.prefix() + "/abc123\n");
        QVERIFY2(run.err.isEmpty(), run.err.constData());

        const QList<pid_t> server = adoptedProcesses();
        QCOMPARE(server.size(), 1);
        QCOMPARE(readClipboard(), service.prefix() + "/abc123");
        QCOMPARE(readClipboard(), service.prefix() + "/abc123");
        QVERIFY(!reaped(server[0]));

        // Another owner takes the clipboard: the short URL's process ends.
        QProcess other;
        takeClipboard(other, "other text");
        QVERIFY(other.waitForStarted(30000));
        QTRY_VERIFY_WITH_TIMEOUT(reaped(server[0]), 30000);
        QCOMPARE(readClipboard(), QByteArray("other text"));
        if (onWayland()) other.kill();
        QVERIFY(other.waitForFinished(30000));
    }

    // A short URL that leads elsewhere is printed, with the status of a
    // mismatch, but not copied; a failed request copies nothing.
    void nothingCopiedAfterAFailure_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("leads elsewhere") << -1 << 3;
        QTest::newRow("service error") << int(ShortenService::ServerError) << 1;
    }

    void nothingCopiedAfterAFailure()
    {
        QFETCH(int, kind);
        QFETCH(int, exitCode);
        CliRun run;
        if (kind < 0) {
            LinkService links;
            links.kind = LinkService::Mangled;
            run = runShortenCli({ QStringLiteral("--copy"), QStringLiteral("--service"),
                QStringLiteral("localhost:%1").arg(links.server.port()), CheckedLongUrl });
            QCOMPARE(run.out, links.prefix() + "/s1\n");
            QVERIFY2(
                run.err.contains("does not lead to the URL you shortened"), run.err.constData());
        } else {
            ShortenService service;
            service.kind = kind;
            run = runShortenCli(copyArguments(service, QStringLiteral("https://example.org/x")));
            QVERIFY(run.out.isEmpty());
            QVERIFY2(run.err.contains("HTTP status 500"), run.err.constData());
        }
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY(adoptedProcesses().isEmpty());
        QVERIFY(!readClipboard().contains("/s1"));
    }

    // --from-clipboard shortens the one URL on the clipboard, trimmed;
    // anything else is a clear error and nothing is asked of the service.
    void shortensTheClipboardsUrl_data()
    {
        QTest::addColumn<QByteArray>("clipboard");
        QTest::addColumn<QString>("longUrl");
        QTest::addColumn<QString>("wording");
        QTest::newRow("a URL") << QByteArray("https://example.org/from?clip=1")
                               << QStringLiteral("https://example.org/from?clip=1") << QString();
        QTest::newRow("blanks and a line end around it")
            << QByteArray(" \thttp://example.org/x\n") << QStringLiteral("http://example.org/x")
            << QString();
        QTest::newRow("two URLs") << QByteArray("https://a.example/ https://b.example/")
                                  << QString() << QStringLiteral("not one URL");
        QTest::newRow("another scheme") << QByteArray("ftp://example.org/") << QString()
                                        << QStringLiteral("no http or https URL");
    }

    void shortensTheClipboardsUrl()
    {
        QFETCH(QByteArray, clipboard);
        QFETCH(QString, longUrl);
        QFETCH(QString, wording);
        QProcess owner;
        takeClipboard(owner, clipboard, true);
        QVERIFY(owner.waitForStarted(30000));
        QTRY_COMPARE_WITH_TIMEOUT(readClipboard(), clipboard, 30000);
        ShortenService service;
        const CliRun run = runShortenCli({ QStringLiteral("--from-clipboard"),
            QStringLiteral("--service"), QStringLiteral("localhost:%1").arg(service.port.load()) });
        owner.kill();
        owner.waitForFinished();
        if (wording.isEmpty()) {
            QCOMPARE(run.exitCode, 0);
            QCOMPARE(run.out, service.prefix() + "/abc123\n");
            QCOMPARE(service.server.requests().value(0).queryValue("url"), longUrl.toUtf8());
        } else {
            QCOMPARE(run.exitCode, 1);
            QVERIFY(run.out.isEmpty());
            QVERIFY2(QString::fromUtf8(run.err).contains(wording), run.err.constData());
            QVERIFY(service.server.requests().isEmpty());
        }
    }

    void noUsableDisplay_data()
    {
        QTest::addColumn<QString>("unset");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("wording");
        QTest::newRow("no display at all") << QStringLiteral("DISPLAY") << QString()
                                           << QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY");
        QTest::newRow("Qt's offscreen platform")
            << QString() << QStringLiteral("offscreen")
            << QStringLiteral("needs an X11 or Wayland display");
    }

    void noUsableDisplay()
    {
        QFETCH(QString, unset);
        QFETCH(QString, platform);
        QFETCH(QString, wording);
        ShortenService service;
        QProcessEnvironment environment = shortenCliEnvironment();
        if (!unset.isEmpty()) environment.remove(unset);
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (!platform.isEmpty()) environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
        const CliRun run = runShortenCli(
            copyArguments(service, QStringLiteral("https://example.org/x")), environment);
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.out.isEmpty());
        QVERIFY2(QString::fromUtf8(run.err).contains(wording), run.err.constData());
        // Refused before the service is asked.
        QVERIFY(service.server.requests().isEmpty());
        QVERIFY(adoptedProcesses().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestShortenCliClipboard)
#include "tst_shortencli_clipboard.moc"
