#include "BrandCases.h"
#include "ChildProcesses.h"
#include "ImageFixtures.h"
#include "QrDecode.h"
#include "TestHttpServer.h"
#include "Xdotool.h"
#include "core/ServiceHost.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <vector>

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

xcb_connection_t *xConnection()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name)
{
    const xcb_intern_atom_cookie_t cookie
        = xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The window that owns an X selection, or XCB_NONE.
xcb_window_t selectionOwner(const char *selection)
{
    xcb_connection_t *connection = xConnection();
    if (!connection) return XCB_NONE;
    const xcb_get_selection_owner_cookie_t cookie
        = xcb_get_selection_owner(connection, internAtom(connection, selection));
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&free)> reply(
        xcb_get_selection_owner_reply(connection, cookie, nullptr), &free);
    return reply ? reply->owner : xcb_window_t(XCB_NONE);
}

// The names a window gives the window manager: _NET_WM_NAME (UTF-8) and
// WM_NAME, each as its bytes, "<none>" when the window has no such property.
QByteArrayList windowNames(WId window)
{
    QByteArrayList names;
    xcb_connection_t *connection = xConnection();
    if (!connection) return names;
    for (const xcb_atom_t name :
        { internAtom(connection, "_NET_WM_NAME"), xcb_atom_t(XCB_ATOM_WM_NAME) }) {
        const xcb_get_property_cookie_t cookie = xcb_get_property(
            connection, 0, xcb_window_t(window), name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
            xcb_get_property_reply(connection, cookie, nullptr), &free);
        if (!reply || reply->type == XCB_NONE)
            names << "<none>";
        else
            names << QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())),
                xcb_get_property_value_length(reply.get()));
    }
    return names;
}

// Sets the X resources that programs read at start (the root window's
// RESOURCE_MANAGER), or removes them when empty.
void setRootResources(const QByteArray &resources)
{
    xcb_connection_t *connection = xConnection();
    if (!connection) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    if (resources.isEmpty())
        xcb_delete_property(connection, root, XCB_ATOM_RESOURCE_MANAGER);
    else
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER,
            XCB_ATOM_STRING, 8, uint32_t(resources.size()), resources.constData());
    xcb_flush(connection);
}

// Asks a window to close as a window manager would (WM_DELETE_WINDOW).
void closeWindow(WId window)
{
    xcb_connection_t *connection = xConnection();
    QVERIFY(connection);
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window);
    event.type = internAtom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = internAtom(connection, "WM_DELETE_WINDOW");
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

// The grey level of each pixel, row by row.
std::vector<double> greyLevels(const QImage &image)
{
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    std::vector<double> levels;
    levels.reserve(std::size_t(grey.width()) * std::size_t(grey.height()));
    for (int y = 0; y < grey.height(); ++y) {
        const uchar *row = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x)
            levels.push_back(row[x]);
    }
    return levels;
}

// How alike two pictures of one size are: the normalised cross-correlation of
// their grey levels, 1 for the same picture, near 0 for unrelated ones.
double likeness(const QImage &a, const QImage &b)
{
    const std::vector<double> x = greyLevels(a);
    const std::vector<double> y = greyLevels(b);
    if (x.size() != y.size() || x.empty()) return 0;
    double meanX = 0, meanY = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        meanX += x[i];
        meanY += y[i];
    }
    meanX /= double(x.size());
    meanY /= double(y.size());
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        xy += (x[i] - meanX) * (y[i] - meanY);
        xx += (x[i] - meanX) * (x[i] - meanX);
        yy += (y[i] - meanY) * (y[i] - meanY);
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// The fine detail of a picture: the mean square difference of neighbouring
// pixels' grey levels. A picture blown up from fewer pixels has soft edges
// and less of it than one drawn at its own resolution.
double edgeDetail(const QImage &image)
{
    const std::vector<double> levels = greyLevels(image);
    const auto width = std::size_t(image.width());
    const auto height = std::size_t(image.height());
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t y = 0; y + 1 < height; ++y)
        for (std::size_t x = 0; x + 1 < width; ++x) {
            const double here = levels[y * width + x];
            const double right = levels[y * width + x + 1] - here;
            const double below = levels[(y + 1) * width + x] - here;
            sum += right * right + below * below;
            ++count;
        }
    return count ? sum / double(count) : 0;
}

// A desktop's clipboard manager: Xfce's settings daemon, which takes the
// CLIPBOARD_MANAGER selection and saves a closing program's clipboard when
// asked (SAVE_TARGETS). It runs on a session bus of its own, which takes its
// settings store with it when it goes, so nothing outlives the manager.
class ClipboardManager final
{
public:
    ClipboardManager() = default;
    ClipboardManager(const ClipboardManager &) = delete;
    ClipboardManager &operator=(const ClipboardManager &) = delete;

    // Empty when the manager owns CLIPBOARD_MANAGER, else what went wrong.
    QString start()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xfsettingsd")).isEmpty())
            return QStringLiteral("xfsettingsd is missing: run scripts/install-deps.sh --test");
        if (!m_home.isValid()) return QStringLiteral("no folder for its settings");
        m_bus.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1") });
        QByteArray address;
        while (!address.contains('\n') && m_bus.waitForReadyRead(10000))
            address += m_bus.readAllStandardOutput();
        if (!address.contains('\n')) return QStringLiteral("its session bus did not start");

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("XFSETTINGSD_NO_CLIPBOARD"));
        environment.insert(
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(address.trimmed()));
        // Keeps GTK from starting an accessibility bus that would stay behind.
        environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        environment.insert(QStringLiteral("GTK_A11Y"), QStringLiteral("none"));
        for (const char *name : { "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME" })
            environment.insert(QString::fromLatin1(name), m_home.path());
        m_daemon.setProcessEnvironment(environment);
        m_daemon.setStandardOutputFile(m_home.filePath(QStringLiteral("xfsettingsd.log")));
        m_daemon.setStandardErrorFile(m_home.filePath(QStringLiteral("xfsettingsd.log")));
        // No window manager runs here; it would wait for one.
        m_daemon.start(QStringLiteral("xfsettingsd"), { QStringLiteral("--disable-wm-check") });
        QElapsedTimer clock;
        clock.start();
        while (selectionOwner("CLIPBOARD_MANAGER") == XCB_NONE && clock.elapsed() < 20000) {
            if (m_daemon.state() == QProcess::NotRunning)
                return QStringLiteral("xfsettingsd ended at once");
            QTest::qWait(100);
        }
        if (selectionOwner("CLIPBOARD_MANAGER") == XCB_NONE)
            return QStringLiteral("xfsettingsd never took the CLIPBOARD_MANAGER selection");
        return {};
    }

    ~ClipboardManager()
    {
        for (QProcess *process : { &m_daemon, &m_bus }) {
            if (process->state() == QProcess::NotRunning) continue;
            process->terminate();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

private:
    QTemporaryDir m_home;
    QProcess m_bus;
    QProcess m_daemon;
};

// A copy of the program in a folder of its own, as a distributor ships it.
struct InstalledCopy
{
    QTemporaryDir folder;
    QProcess process;

    QString path(const QString &name) const { return folder.filePath(name); }

    bool install()
    {
        // The network helper sits beside the program, as the package installs
        // it.
        const auto permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        return folder.isValid()
            && QFile::copy(QStringLiteral(SNIPWISE_BINARY), path(QStringLiteral("snipwise")))
            && QFile::setPermissions(path(QStringLiteral("snipwise")), permissions)
            && QFile::copy(QStringLiteral(SNIPWISE_HELPER), path(QStringLiteral("snipwise-fetch")))
            && QFile::setPermissions(path(QStringLiteral("snipwise-fetch")), permissions);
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
    // Set for the program on top of the test's own environment.
    QMap<QString, QString> environment;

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
        // The program's history goes into the test's folder, not the user's.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), desktop.path());
        environment.insert(QStringLiteral("PATH"),
            desktop.path() + u':' + environment.value(QStringLiteral("PATH")));
        for (auto variable = this->environment.cbegin(); variable != this->environment.cend();
             ++variable)
            environment.insert(variable.key(), variable.value());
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
    // The main window at 1x, for the other densities to be compared with.
    QImage m_baseShot;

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

    // Types longUrl, presses "Shorten URL" and waits until the service has
    // been asked once more and the wait window has gone.
    void shorten(WId mainWindow, const QString &longUrl)
    {
        const qsizetype before = shortenRequests().size();
        xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"),
            QString::number(mainWindow) });
        xdotool(
            { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), longUrl });
        clickAt(mainWindow, 432, 90);
        QTRY_COMPARE_WITH_TIMEOUT(shortenRequests().size(), before + 1, 15000);
        QCOMPARE(QString::fromUtf8(shortenRequests().last().queryValue("url")), longUrl);
        // The wait window goes once the page is in.
        QTRY_VERIFY_WITH_TIMEOUT(WindowsNamed(QStringLiteral("^WaitForm$")).isEmpty(), 15000);
        QTest::qWait(200);
    }

    // The main window of a copy started at a screen scale factor, as on
    // screen once it has been drawn: two grabs in a row that agree.
    // The factor comes from QT_SCALE_FACTOR or, as a desktop sets it, from
    // the X resource Xft.dpi (96 dots per inch for 1x).
    void windowShot(double scaleFactor, QImage &shot, bool fromXftDpi = false)
    {
        InstalledCopy copy;
        if (fromXftDpi) {
            setRootResources("Xft.dpi:\t" + QByteArray::number(qRound(96 * scaleFactor)) + '\n');
            copy.environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1"));
        } else {
            copy.environment.insert(
                QStringLiteral("QT_SCALE_FACTOR"), QString::number(scaleFactor));
        }
        const auto noResources = qScopeGuard([] { setRootResources({}); });
        WId mainWindow = 0;
        startBrandedCopy(copy, mainWindow);
        QVERIFY(mainWindow);
        QImage previous;
        for (int i = 0; i < 100; ++i) {
            shot = QGuiApplication::primaryScreen()->grabWindow(mainWindow).toImage();
            if (!shot.isNull() && shot == previous) break;
            previous = shot;
            QTest::qWait(100);
        }
        QVERIFY(!shot.isNull() && shot == previous);
        QDir().mkpath(QStringLiteral(SNIPWISE_ARTIFACT_DIR));
        shot.save(QStringLiteral(SNIPWISE_ARTIFACT_DIR "/main-window-x%1.png").arg(scaleFactor));
        closeWindow(mainWindow);
        QCOMPARE(copy.waitForExit(), 0);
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
            QStringList({ QStringLiteral("snipwise"), QStringLiteral("snipwise-fetch"),
                QStringLiteral("snipwise.dat") }));
        saveArtifact(mainWindow, QStringLiteral("main-window.png"));

        const QString longUrl
            = QStringLiteral("https://example.org/a/long/path?x=1&y=two words#part");
        shorten(mainWindow, longUrl);
        saveArtifact(mainWindow, QStringLiteral("main-window-shortened.png"));

        QCOMPARE(copyShortUrl(mainWindow), prefix() + "/abc123");
        // The brand, the page and the short URL's check: one helper for all.
        QCOMPARE(ChildProcesses("snipwise-fetch", pid_t(copy.process.processId())).size(), 1);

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

    // On X11 the copied text lives in the program that copied it. At its end
    // the program hands it to the desktop's clipboard manager, which then
    // serves it; without a manager it is gone, and the end does not wait. A
    // kill (SIGTERM) ends the program as a close does.
    void shortUrlOutlivesTheProgram_data()
    {
        QTest::addColumn<bool>("withManager");
        QTest::addColumn<bool>("killed");
        QTest::newRow("clipboard manager, window closed") << true << false;
        QTest::newRow("clipboard manager, SIGTERM") << true << true;
        QTest::newRow("no clipboard manager") << false << false;
    }

    void shortUrlOutlivesTheProgram()
    {
        QFETCH(bool, withManager);
        QFETCH(bool, killed);
        ClipboardManager manager;
        if (withManager) {
            const QString failed = manager.start();
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
        } else {
            QCOMPARE(selectionOwner("CLIPBOARD_MANAGER"), xcb_window_t(XCB_NONE));
        }

        InstalledCopy copy;
        WId mainWindow = 0;
        startBrandedCopy(copy, mainWindow);
        QVERIFY(mainWindow);
        shorten(mainWindow, QStringLiteral("https://example.org/kept?after=exit"));
        QCOMPARE(copyShortUrl(mainWindow), prefix() + "/abc123");

        QElapsedTimer clock;
        clock.start();
        if (killed)
            copy.process.terminate();
        else
            closeWindow(mainWindow);
        QCOMPARE(copy.waitForExit(), 0);
        qInfo("the program ended %lld ms after it was told to", qint64(clock.elapsed()));
        if (withManager) {
            QVERIFY(selectionOwner("CLIPBOARD") != XCB_NONE);
            QCOMPARE(clipboardText(), prefix() + "/abc123");
        } else {
            QCOMPARE(selectionOwner("CLIPBOARD"), xcb_window_t(XCB_NONE));
            QCOMPARE(clipboardText(), QByteArray());
        }
    }

    // On a denser screen the window is the same window scaled: its size in
    // proportion, its layout where it was (so nothing is cut off that is not
    // at 1x), and its text drawn at the screen's own resolution, sharper than
    // the 1x window blown up.
    void keepsItsLayoutAtEveryDensity_data()
    {
        QTest::addColumn<double>("scaleFactor");
        QTest::addColumn<bool>("fromXftDpi");
        QTest::newRow("QT_SCALE_FACTOR 1.5") << 1.5 << false;
        QTest::newRow("QT_SCALE_FACTOR 2") << 2.0 << false;
        QTest::newRow("Xft.dpi 144") << 1.5 << true;
        QTest::newRow("Xft.dpi 192") << 2.0 << true;
    }

    void keepsItsLayoutAtEveryDensity()
    {
        QFETCH(double, scaleFactor);
        QFETCH(bool, fromXftDpi);
        if (m_baseShot.isNull()) windowShot(1.0, m_baseShot);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(m_baseShot.size(), QSize(492, 339));
        QImage dense;
        windowShot(scaleFactor, dense, fromXftDpi);
        if (QTest::currentTestFailed()) return;

        const QSize expected = (QSizeF(m_baseShot.size()) * scaleFactor).toSize();
        QVERIFY2(std::abs(dense.width() - expected.width()) <= 2
                && std::abs(dense.height() - expected.height()) <= 2,
            qPrintable(QStringLiteral("%1x%2, not %3x%4")
                           .arg(dense.width())
                           .arg(dense.height())
                           .arg(expected.width())
                           .arg(expected.height())));

        const double alike = likeness(
            dense.scaled(m_baseShot.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
            m_baseShot);
        const double detail = edgeDetail(dense);
        const double blownUp = edgeDetail(
            m_baseShot.scaled(dense.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        qInfo(
            "likeness to 1x %.3f, detail %.0f against %.0f of 1x blown up", alike, detail, blownUp);
        QVERIFY2(alike >= 0.9, "the layout differs from the 1x window");
        QVERIFY2(detail >= 1.25 * blownUp, "the window looks blown up from 1x, not drawn sharp");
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
            const auto parsers = ChildProcesses("snipwise-fetch", program);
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

    // Keyboard only: Alt+U reaches the short URL, the Menu key opens its
    // menu, "Show QR Code" a window whose picture, on screen and pasted from
    // the clipboard, reads back as the short URL.
    void keyboardShowsAndCopiesTheQrCode()
    {
        InstalledCopy copy;
        WId mainWindow = 0;
        startBrandedCopy(copy, mainWindow);
        QVERIFY(mainWindow);
        xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"),
            QString::number(mainWindow) });
        xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"),
            QStringLiteral("https://example.org/") });
        const qsizetype before = shortenRequests().size();
        xdotool({ QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("space") });
        QTRY_COMPARE_WITH_TIMEOUT(shortenRequests().size(), before + 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(WindowsNamed(QStringLiteral("^WaitForm$")).isEmpty(), 15000);
        QTest::qWait(300);

        // Up from the first item wraps round to the last, "History...", and
        // once more to "Show QR Code".
        xdotool({ QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("300"),
            QStringLiteral("alt+u"), QStringLiteral("Menu"), QStringLiteral("Up"),
            QStringLiteral("Up"), QStringLiteral("Return") });
        const QList<WId> qr = waitForWindows(QStringLiteral("^QR Code$"), 1);
        QCOMPARE(qr.size(), 1);
        QTest::qWait(300);
        saveArtifact(qr[0], QStringLiteral("qr-code-window.png"));
        QString error;
        const auto shown
            = DecodeQr(QGuiApplication::primaryScreen()->grabWindow(qr[0]).toImage(), &error);
        QVERIFY2(shown, qPrintable(error));
        QCOMPARE(*shown, prefix() + "/abc123");

        xdotool(
            { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(qr[0]) });
        xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+c") });
        QCOMPARE(waitForWindows(QStringLiteral("^") + BrandTitle + u'$', 2).size(), 2);
        xdotool({ QStringLiteral("key"), QStringLiteral("Return") });
        QImage pasted;
        QVERIFY(pasted.loadFromData(
            RunTool(QStringLiteral("xclip"),
                { QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                    QStringLiteral("-t"), QStringLiteral("image/png") }),
            "PNG"));
        const auto fromClipboard = DecodeQr(pasted, &error);
        QVERIFY2(fromClipboard, qPrintable(error));
        QCOMPARE(*fromClipboard, prefix() + "/abc123");

        xdotool(
            { QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(qr[0]) });
        xdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
        QTRY_VERIFY_WITH_TIMEOUT(WindowsNamed(QStringLiteral("^QR Code$")).isEmpty(), 10000);

        // Closing the main window ends the program, also with a QR code open.
        xdotool({ QStringLiteral("windowfocus"), QStringLiteral("--sync"),
            QString::number(mainWindow) });
        xdotool({ QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("300"),
            QStringLiteral("alt+u"), QStringLiteral("shift+F10"), QStringLiteral("Up"),
            QStringLiteral("Up"), QStringLiteral("Return") });
        QCOMPARE(waitForWindows(QStringLiteral("^QR Code$"), 1).size(), 1);
        closeWindow(mainWindow);
        QCOMPARE(copy.waitForExit(), 0);
    }

    // The window manager shows the brand's title as it is; an empty one (a
    // title of backslashes only) leaves the title bar empty, with no program
    // name in its place.
    void windowManagerGetsTheBrandTitle_data()
    {
        QTest::addColumn<QByteArray>("brandTitle");
        QTest::addColumn<QByteArray>("shown");
        QTest::newRow("a title") << QByteArray("Acme Links") << QByteArray("Acme Links");
        QTest::newRow("empty") << QByteArray("\\\\") << QByteArray();
    }

    void windowManagerGetsTheBrandTitle()
    {
        QFETCH(QByteArray, brandTitle);
        QFETCH(QByteArray, shown);
        InstalledCopy copy;
        QVERIFY(copy.install());
        QVERIFY(WriteBrandFile(copy.path(QStringLiteral("snipwise.dat")),
            { brandTitle, m_service->baseUrl() + "/banner.jpg", "https://acme.example/" }));
        copy.start();
        QList<WId> windows;
        QTRY_VERIFY_WITH_TIMEOUT(
            (windows = WindowsOf(copy.process.processId())).size() == 1, 20000);
        QCOMPARE(windowNames(windows[0]), (QByteArrayList { shown, shown }));
        closeWindow(windows[0]);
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
            (QStringList { QStringLiteral("snipwise"), QStringLiteral("snipwise-fetch"),
                QStringLiteral("snipwise.dat") }));
    }
};

QTEST_MAIN(TestRealBinary)
#include "tst_realbinary.moc"
