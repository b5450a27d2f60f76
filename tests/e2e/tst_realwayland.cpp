// The real program as a native client of a Wayland compositor: weston on its
// X11 backend inside the private Xvfb (tests/support/weston-session.sh). It
// shows its branded window, shortens, shows the short URL's QR code, copies
// the short URL (read back with wl-paste, as any Wayland program reads it),
// and the short URL stays on the clipboard after the program has ended.
// xdotool types and clicks into weston's X11 window, which hands the input to
// the Wayland client under the pointer or with the focus; the screen is read
// back from the X server.
#include "BrandCases.h"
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
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString BrandTitle = QStringLiteral("Acme Links");
const QColor BannerColour(0x1d, 0x4a, 0x9a);
const QSize BannerSize(468, 60);

QImage screenShot()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(
        QImage::Format_RGB32);
}

bool isBanner(QRgb pixel)
{
    // The banner is a JPEG: near its colour, not exactly it.
    return qAbs(qRed(pixel) - BannerColour.red()) < 16
        && qAbs(qGreen(pixel) - BannerColour.green()) < 16
        && qAbs(qBlue(pixel) - BannerColour.blue()) < 16;
}

// The top-left corner of the banner on screen, or nothing.
std::optional<QPoint> bannerOn(const QImage &shot)
{
    for (int y = 0; y + BannerSize.height() <= shot.height(); ++y)
        for (int x = 0; x + BannerSize.width() <= shot.width(); ++x)
            if (isBanner(shot.pixel(x, y))
                && isBanner(shot.pixel(x + BannerSize.width() - 1, y + BannerSize.height() - 1))
                && isBanner(shot.pixel(x + BannerSize.width() / 2, y + BannerSize.height() / 2))
                && (x == 0 || !isBanner(shot.pixel(x - 1, y)))
                && (y == 0 || !isBanner(shot.pixel(x, y - 1))))
                return QPoint(x, y);
    return std::nullopt;
}

void xdotool(const QStringList &arguments)
{
    QVERIFY2(Xdotool(arguments),
        qPrintable(QStringLiteral("xdotool %1 failed").arg(arguments.join(u' '))));
}

QByteArray pasted()
{
    return RunTool(QStringLiteral("wl-paste"), { QStringLiteral("--no-newline") });
}

// The program's copy in a folder of its own, branded, started on Wayland.
struct InstalledCopy
{
    QTemporaryDir folder;
    QProcess process;

    QString path(const QString &name) const { return folder.filePath(name); }

    bool install(const QByteArray &bannerUrl)
    {
        const auto permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
        int code = -1;
        if (!folder.isValid()
            || !QFile::copy(QStringLiteral(SNIPWISE_BINARY), path(QStringLiteral("snipwise")))
            || !QFile::setPermissions(path(QStringLiteral("snipwise")), permissions)
            || !QFile::copy(QStringLiteral(SNIPWISE_HELPER), path(QStringLiteral("snipwise-fetch")))
            || !QFile::setPermissions(path(QStringLiteral("snipwise-fetch")), permissions))
            return false;
        RunTool(QStringLiteral(SNIPWISE_BRAND_TOOL),
            { QStringLiteral("make"), QStringLiteral("--title"), BrandTitle,
                QStringLiteral("--banner"), QString::fromUtf8(bannerUrl), QStringLiteral("--link"),
                QStringLiteral("https://acme.example/"), QStringLiteral("-o"),
                path(QStringLiteral("snipwise.dat")) },
            &code);
        return code == 0;
    }

    void start()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        // The program's history goes into the test's folder, not the user's.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.setWorkingDirectory(QDir::tempPath());
        process.start(path(QStringLiteral("snipwise")), {});
    }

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

class TestRealWayland : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestHttpServer> m_service;

    QByteArray shortUrl() const
    {
        return QByteArray(snipwise::ShortLinkPrefix.data(), snipwise::ShortLinkPrefix.size())
            + "/abc123";
    }

    qsizetype shortenRequests() const
    {
        qsizetype count = 0;
        for (const auto &request : m_service->requests())
            if (request.path == "/") ++count;
        return count;
    }

    // Starts a branded copy; `origin` is its client area's top left on
    // screen once the compositor shows it.
    void startCopy(InstalledCopy &copy, QPoint &origin)
    {
        QVERIFY(copy.install(m_service->baseUrl() + "/banner.jpg"));
        copy.start();
        std::optional<QPoint> banner;
        QElapsedTimer clock;
        clock.start();
        while (!banner && clock.elapsed() < 30000) {
            QVERIFY2(copy.process.state() != QProcess::NotRunning, "the program ended");
            banner = bannerOn(screenShot());
            if (!banner) QTest::qWait(100);
        }
        QVERIFY2(banner, "the window never showed its banner");
        origin = *banner - QPoint(12, 267);
        // weston follows the pointer once it has entered its window, and
        // Xvfb starts it inside: out first, then in, over the program.
        xdotool({ QStringLiteral("mousemove"), QStringLiteral("1270"), QStringLiteral("1015") });
        xdotool({ QStringLiteral("mousemove"), QString::number(origin.x() + 240),
            QString::number(origin.y() + 40) });
    }

    // Types the URL into the focused edit box, presses Shorten URL from the
    // keyboard and waits until the short URL's label has changed.
    void shorten(const QPoint &origin)
    {
        const QRect label(origin + QPoint(10, 128), QSize(300, 14));
        const QImage before = screenShot().copy(label);
        const qsizetype requests = shortenRequests();
        xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"),
            QStringLiteral("https://example.org/on/wayland") });
        xdotool({ QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("space") });
        QTRY_COMPARE_WITH_TIMEOUT(shortenRequests(), requests + 1, 15000);
        QTRY_VERIFY_WITH_TIMEOUT(screenShot().copy(label) != before, 15000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"), "runs in weston-session.sh");
        const QString host
            = QString::fromUtf8(snipwise::ServiceHost.data(), snipwise::ServiceHost.size());
        const QRegularExpressionMatch local
            = QRegularExpression(QStringLiteral("^localhost:(\\d+)$")).match(host);
        if (!local.hasMatch()) QSKIP("The service host of this build is not a loopback port");
        const QByteArray page = "<html><body><p>Your short URL:</p><a href=\"" + shortUrl() + "\">"
            + shortUrl() + "</a></body></html>";
        const QByteArray banner = SolidImage(BannerSize, BannerColour, "JPG");
        m_service = std::make_unique<TestHttpServer>(
            [page, banner](const TestHttpServer::Request &request) {
                if (request.path == "/banner.jpg") {
                    auto response = TestHttpServer::html(banner);
                    response.headers.append(
                        qMakePair(QByteArray("Content-Type"), QByteArray("image/jpeg")));
                    return response;
                }
                return TestHttpServer::html(page);
            },
            local.captured(1).toUShort());
        QVERIFY(m_service->isListening());
    }

    void shortensShowsTheQrCodeAndCopies()
    {
        InstalledCopy copy;
        QPoint origin;
        startCopy(copy, origin);
        if (QTest::currentTestFailed()) return;
        shorten(origin);
        if (QTest::currentTestFailed()) return;

        // The short URL's menu, from a right click; up from its first item
        // wraps round to the last, "History...", and on to "Show QR Code".
        xdotool({ QStringLiteral("mousemove"), QString::number(origin.x() + 20),
            QString::number(origin.y() + 134), QStringLiteral("click"), QStringLiteral("3") });
        xdotool({ QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("300"),
            QStringLiteral("Up"), QStringLiteral("Up"), QStringLiteral("Return") });
        std::optional<QByteArray> shown;
        QString error;
        QElapsedTimer clock;
        clock.start();
        while (!shown && clock.elapsed() < 20000) {
            shown = DecodeQr(screenShot(), &error);
            if (!shown) QTest::qWait(200);
        }
        QVERIFY2(shown, qPrintable(error));
        QCOMPARE(*shown, shortUrl());
        xdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
        QTRY_VERIFY_WITH_TIMEOUT(!DecodeQr(screenShot(), &error), 10000);

        // The copy button, clicked; the confirmation closed from the keyboard.
        xdotool({ QStringLiteral("mousemove"), QString::number(origin.x() + 108),
            QString::number(origin.y() + 164), QStringLiteral("click"), QStringLiteral("1") });
        QTRY_COMPARE_WITH_TIMEOUT(pasted(), shortUrl(), 15000);
        xdotool({ QStringLiteral("key"), QStringLiteral("Return") });

        // Ended as a desktop's log-out ends it: the compositor's clipboard
        // keeps the text of a client that has gone.
        copy.process.terminate();
        QCOMPARE(copy.waitForExit(), 0);
        QCOMPARE(pasted(), shortUrl());
    }
};

int main(int argc, char **argv)
{
    // The test reads the screen of the X server that weston draws into; the
    // program it starts is the Wayland client.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    TestRealWayland test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_realwayland.moc"
