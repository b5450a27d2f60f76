#include "ChildProcesses.h"
#include "ImageFixtures.h"
#include "TestHttpServer.h"
#include "Xdotool.h"
#include "core/ServiceHost.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <atomic>
#include <memory>

namespace {

const QString BrandTitle = QStringLiteral("Acme Links");

// Waits until exactly `count` visible windows carry a name matching `pattern`.
QList<WId> waitForWindows(const QString &pattern, qsizetype count, int timeoutMs = 20000)
{
    QElapsedTimer clock;
    clock.start();
    QList<WId> ids;
    while (clock.elapsed() < timeoutMs) {
        ids = WindowsNamed(pattern);
        if (ids.size() == count) return ids;
        QTest::qWait(100);
    }
    return ids;
}

void xdotool(const QStringList &arguments)
{
    QVERIFY2(Xdotool(arguments),
        qPrintable(QStringLiteral("xdotool %1 failed").arg(arguments.join(u' '))));
}

void clickAt(WId window, int x, int y)
{
    xdotool(ClickArguments(window, x, y));
}

// Asks a window to close as a window manager would (WM_DELETE_WINDOW).
void closeWindow(WId window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    QVERIFY(x11);
    xcb_connection_t *connection = x11->connection();
    auto atom = [connection](const char *name) {
        const xcb_intern_atom_cookie_t cookie
            = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
            xcb_intern_atom_reply(connection, cookie, nullptr), &free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window);
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT,
        reinterpret_cast<const char *>(&event));
    xcb_flush(connection);
}

void saveArtifact(WId window, const QString &name)
{
    QDir().mkpath(QStringLiteral(SNIPWISE_ARTIFACT_DIR));
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
    QVERIFY(!shot.isNull());
    QVERIFY(shot.save(QStringLiteral(SNIPWISE_ARTIFACT_DIR "/") + name));
}

QByteArray clipboardText()
{
    return RunTool(QStringLiteral("xclip"),
        { QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard") });
}

// A copy of the program in a folder of its own, as a distributor ships it.
struct InstalledCopy
{
    QTemporaryDir folder;
    QProcess process;

    QString path(const QString &name) const { return folder.filePath(name); }

    bool install()
    {
        // The page parser process sits beside the program, as the package
        // installs it.
        const auto permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        return folder.isValid()
            && QFile::copy(QStringLiteral(SNIPWISE_BINARY), path(QStringLiteral("snipwise")))
            && QFile::setPermissions(path(QStringLiteral("snipwise")), permissions)
            && QFile::copy(QStringLiteral(SNIPWISE_PARSER), path(QStringLiteral("snipwise-parse")))
            && QFile::setPermissions(path(QStringLiteral("snipwise-parse")), permissions);
    }

    bool brand(const QByteArray &bannerUrl)
    {
        int code = -1;
        RunTool(QStringLiteral(SNIPWISE_BRAND_TOOL),
            { QStringLiteral("make"), QStringLiteral("--title"), BrandTitle,
                QStringLiteral("--banner"), QString::fromUtf8(bannerUrl), QStringLiteral("--link"),
                QStringLiteral("https://acme.example/"), QStringLiteral("-o"),
                path(QStringLiteral("snipwise.dat")) },
            &code);
        return code == 0;
    }

    // A stand-in for the desktop's xdg-open, found first on PATH: it notes
    // each text it is asked to open, one per line.
    QTemporaryDir desktop;

    QString openedLog() const { return desktop.filePath(QStringLiteral("opened.txt")); }

    QStringList opened() const
    {
        QFile log(openedLog());
        if (!log.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
    }

    // Keep what the program writes to stderr for the test to read.
    bool captureErrors = false;

    void start()
    {
        QFile stub(desktop.filePath(QStringLiteral("xdg-open")));
        if (stub.open(QIODevice::WriteOnly)) {
            stub.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + openedLog().toUtf8() + "'\n");
            stub.close();
            stub.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("PATH"),
            desktop.path() + u':' + environment.value(QStringLiteral("PATH")));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(
            captureErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
        process.setWorkingDirectory(QDir::tempPath());
        process.start(path(QStringLiteral("snipwise")), {});
    }

    // Waits for the program to end by itself; its exit code, or -1.
    int waitForExit(int timeoutMs = 15000)
    {
        if (!process.waitForFinished(timeoutMs)) return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    ~InstalledCopy()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
};

} // namespace

class TestRealBinary : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestHttpServer> m_service;
    quint16 m_port = 0;
    // The service answers with a page the parser runs away on.
    std::shared_ptr<std::atomic<bool>> m_hostile = std::make_shared<std::atomic<bool>>(false);

    QByteArray prefix() const
    {
        return QByteArray(snipwise::ShortLinkPrefix.data(), snipwise::ShortLinkPrefix.size());
    }

    QList<TestHttpServer::Request> shortenRequests() const
    {
        QList<TestHttpServer::Request> found;
        for (const auto &request : m_service->requests())
            if (request.path == "/") found << request;
        return found;
    }

    // Presses "Copy Short URL to Clipboard", closes the confirmation with the
    // keyboard and returns what the X clipboard then holds.
    QByteArray copyShortUrl(WId mainWindow)
    {
        clickAt(mainWindow, 108, 164);
        const QList<WId> withBox = waitForWindows(QStringLiteral("^") + BrandTitle + u'$', 2);
        if (withBox.size() != 2) return "<no confirmation box>";
        xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
        if (waitForWindows(QStringLiteral("^") + BrandTitle + u'$', 1).size() != 1)
            return "<confirmation box stayed open>";
        return clipboardText();
    }

    // Installs, brands and starts a copy; `mainWindow` is its window once it
    // is on screen under the brand title.
    void startBrandedCopy(InstalledCopy &copy, WId &mainWindow)
    {
        QVERIFY(copy.install());
        QVERIFY(copy.brand(m_service->baseUrl() + "/banner.jpg"));
        copy.start();
        const QList<WId> windows = waitForWindows(QStringLiteral("^") + BrandTitle + u'$', 1);
        QCOMPARE(windows.size(), 1);
        mainWindow = windows[0];
        QTest::qWait(300);
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString host
            = QString::fromUtf8(snipwise::ServiceHost.data(), snipwise::ServiceHost.size());
        const QRegularExpressionMatch local
            = QRegularExpression(QStringLiteral("^localhost:(\\d+)$")).match(host);
        if (!local.hasMatch()) QSKIP("The service host of this build is not a loopback port");
        m_port = local.captured(1).toUShort();
        const QByteArray page = "<html><body><p>Your short URL:</p><a href=\"" + prefix()
            + "/abc123\">" + prefix() + "/abc123</a></body></html>";
        const QByteArray banner = SolidImage(QSize(468, 60), QColor(0x1d, 0x4a, 0x9a), "JPG");
        m_service = std::make_unique<TestHttpServer>(
            [page, banner, hostile = m_hostile](const TestHttpServer::Request &request) {
                if (hostile->load() && request.path == "/")
                    return TestHttpServer::html(QByteArray("<rt>").repeated(2000000));
                if (request.path == "/banner.jpg") {
                    auto response = TestHttpServer::html(banner);
                    response.headers.append(
                        qMakePair(QByteArray("Content-Type"), QByteArray("image/jpeg")));
                    return response;
                }
                return TestHttpServer::html(page);
            },
            m_port);
        QVERIFY2(
            m_service->isListening(), qPrintable(QStringLiteral("port %1 is taken").arg(m_port)));
    }

    void brandedCopyShortensAndCopies()
    {
        InstalledCopy copy;
        WId mainWindow = 0;
        startBrandedCopy(copy, mainWindow);
        QVERIFY(mainWindow);

        QStringList files = QDir(copy.folder.path()).entryList(QDir::Files);
        files.sort();
        QCOMPARE(files,
            QStringList({ QStringLiteral("snipwise"), QStringLiteral("snipwise-parse"),
                QStringLiteral("snipwise.dat") }));
        saveArtifact(mainWindow, QStringLiteral("main-window.png"));

        const QString longUrl
            = QStringLiteral("https://example.org/a/long/path?x=1&y=two words#part");
        xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"),
            QString::number(mainWindow) });
        xdotool(
            { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), longUrl });
        clickAt(mainWindow, 432, 90);
        QTRY_COMPARE_WITH_TIMEOUT(shortenRequests().size(), 1, 15000);
        QCOMPARE(QString::fromUtf8(shortenRequests()[0].queryValue("url")), longUrl);
        // The wait window goes once the page is in.
        QTRY_VERIFY_WITH_TIMEOUT(WindowsNamed(QStringLiteral("^WaitForm$")).isEmpty(), 15000);
        QTest::qWait(200);
        saveArtifact(mainWindow, QStringLiteral("main-window-shortened.png"));

        QCOMPARE(copyShortUrl(mainWindow), prefix() + "/abc123");

        // A click on the short URL opens it, one on the banner opens the link.
        clickAt(mainWindow, 20, 134);
        QTRY_COMPARE_WITH_TIMEOUT(
            copy.opened(), QStringList { QString::fromUtf8(prefix() + "/abc123") }, 10000);
        clickAt(mainWindow, 460, 320);
        QTRY_COMPARE_WITH_TIMEOUT(
            copy.opened().value(1), QStringLiteral("https://acme.example/"), 10000);

        closeWindow(mainWindow);
        QCOMPARE(copy.waitForExit(), 0);
    }

    void closingDuringARunawayPageEndsTheProgram()
    {
        InstalledCopy copy;
        WId mainWindow = 0;
        startBrandedCopy(copy, mainWindow);
        QVERIFY(mainWindow);
        m_hostile->store(true);
        const auto calm = qScopeGuard([this] { m_hostile->store(false); });
        clickAt(mainWindow, 432, 90);

        const auto program = pid_t(copy.process.processId());
        pid_t parser = -1;
        for (int i = 0; i < 400 && parser < 0; ++i) {
            const auto parsers = ChildProcesses("snipwise-parse", program);
            if (parsers.size() == 1 && parsers[0].cpuTicks >= 20)
                parser = parsers[0].pid;
            else
                QTest::qWait(50);
        }
        QVERIFY2(parser > 0, "the parser process never got busy with the page");

        QElapsedTimer clock;
        clock.start();
        closeWindow(mainWindow);
        // Far sooner than the parser's own processor limit (5 s) would end
        // the page: the close kills it.
        QCOMPARE(copy.waitForExit(4000), 0);
        qInfo("the program ended %lld ms after the close", static_cast<long long>(clock.elapsed()));
        QVERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(parser)));
    }

    void untouchedCaptionIsCopiedAsItIs()
    {
        InstalledCopy copy;
        WId mainWindow = 0;
        startBrandedCopy(copy, mainWindow);
        QVERIFY(mainWindow);
        QCOMPARE(copyShortUrl(mainWindow), QByteArray("No URL currently generated"));
        closeWindow(mainWindow);
        QCOMPARE(copy.waitForExit(), 0);
    }

    void unbrandedCopyWarnsAndEnds()
    {
        InstalledCopy copy;
        QVERIFY(copy.install());
        const qsizetype requestsBefore = m_service->requests().size();
        copy.start();
        QCOMPARE(waitForWindows(QStringLiteral("^Warning$"), 1).size(), 1);
        // The warning comes before any window of the program is on screen.
        QVERIFY(WindowsNamed(QStringLiteral("^Snipwise$")).isEmpty());
        saveArtifact(WindowsNamed(QStringLiteral("^Warning$")).value(0),
            QStringLiteral("unbranded-warning.png"));
        xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
        QCOMPARE(copy.waitForExit(), 0);
        QCOMPARE(m_service->requests().size(), requestsBefore);
    }

    // A banner host that accepts the connection and never answers: the
    // program gives up after 10 s of silence (not the 60 s of the whole
    // download), warns, ends, and leaves nothing in its folder.
    void silentBannerHostEndsInTheWarning()
    {
        TestHttpServer silent([](const TestHttpServer::Request &) {
            TestHttpServer::Response response;
            response.neverAnswer = true;
            return response;
        });
        QVERIFY(silent.isListening());
        InstalledCopy copy;
        QVERIFY(copy.install());
        QVERIFY(copy.brand(silent.baseUrl() + "/banner.gif"));
        copy.captureErrors = true;
        copy.start();
        QCOMPARE(waitForWindows(QStringLiteral("^Warning$"), 1, 50000).size(), 1);
        xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
        QCOMPARE(copy.waitForExit(), 0);
        const QByteArray errors = copy.process.readAllStandardError();
        QVERIFY2(errors.contains("snipwise: not branded: failed at download: The host sent less "
                                 "than 1024 bytes a second for 10 s"),
            errors.constData());
        QCOMPARE(QDir(copy.folder.path())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList { QStringLiteral("snipwise"), QStringLiteral("snipwise-parse"),
                QStringLiteral("snipwise.dat") }));
    }
};

QTEST_MAIN(TestRealBinary)
#include "tst_realbinary.moc"
