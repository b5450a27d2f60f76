// The Qt clipboard backend on a real X server, read back by another program
// (xclip). This process owns the selection and answers xclip's requests from
// its event loop, so xclip is run asynchronously while that loop spins.
#include "QrDecode.h"
#include "clipboard/Clipboard.h"
#include "clipboard/QtClipboardPlatform.h"
#include "qrcode/QrCode.h"

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

using namespace snipwise::clipboard;
using namespace snipwise::qrcode;

namespace {

// Runs xclip with the event loop running; false when it did not finish
// normally within the time.
bool runXclip(const QStringList &arguments, const QByteArray &input, QByteArray *output)
{
    QProcess xclip;
    // No output means writing with -i. xclip then stays running to serve the selection, so its
    // output goes to the null device rather than a pipe.
    if (!output) {
        // xclip -i stays behind to serve the selection; keep it off our pipes.
        xclip.setStandardOutputFile(QProcess::nullDevice());
        xclip.setStandardErrorFile(QProcess::nullDevice());
    }
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    // The nested loop ends on whichever comes first: the process finishing, a start or run error,
    // or the timeout.
    QObject::connect(&xclip, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&xclip, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    xclip.start(QStringLiteral("xclip"), arguments);
    // A null array means nothing is sent, and stdin is not closed for readers.
    if (!input.isNull()) {
        xclip.write(input);
        xclip.closeWriteChannel();
    }
    timeout.start(10000);
    // The loop is skipped if xclip has already stopped, for example after failing to start, so it
    // does not wait for a signal that has already gone by.
    if (xclip.state() != QProcess::NotRunning) loop.exec();
    // Still running here means the 10-second timeout fired. The process is killed and the call
    // reports failure.
    if (xclip.state() != QProcess::NotRunning) {
        xclip.kill();
        xclip.waitForFinished(1000);
        return false;
    }
    // Output is only taken after a normal exit with code 0.
    if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return false;
    if (output) *output = xclip.readAllStandardOutput();
    return true;
}

// Asks the clipboard selection for its UTF8_STRING form and returns the bytes through `text`.
bool readClipboard(QByteArray *text)
{
    return runXclip(
        { QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
            QStringLiteral("-t"), QStringLiteral("UTF8_STRING") },
        QByteArray(), text);
}

} // namespace

class TestX11Clipboard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void otherProgramsReadTheText_data();
    void otherProgramsReadTheText();
    void otherProgramsReadThePicture();
};

void TestX11Clipboard::initTestCase()
{
    // Every test needs the xcb platform. `QSKIP` in `initTestCase` skips the whole class when
    // xclip is missing.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty())
        QSKIP("xclip is not installed");
}

void TestX11Clipboard::otherProgramsReadTheText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("short url") << QByteArray("http://sho.rt/Ab3");
    QTest::newRow("utf-8") << QByteArray(
        "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC");
    QTest::newRow("default caption") << QByteArray("No URL currently generated");
}

void TestX11Clipboard::otherProgramsReadTheText()
{
    QFETCH(QByteArray, text);

    // Another program owns the clipboard first.
    const QByteArray earlier = "earlier content from xclip";
    QVERIFY(runXclip(
        { QStringLiteral("-i"), QStringLiteral("-selection"), QStringLiteral("clipboard") },
        earlier, nullptr));
    QByteArray read;
    // `QTRY_VERIFY` retries while spinning events until xclip's own content reads back, proving
    // another program owns the clipboard.
    QTRY_VERIFY(readClipboard(&read) && read == earlier);
    QVERIFY(!QGuiApplication::clipboard()->ownsClipboard());

    QtClipboardPlatform platform;
    CopyTextToClipboard(platform, text.toStdString());
    // Ownership arrives through the event loop, so it is polled rather than checked once.
    QTRY_VERIFY(QGuiApplication::clipboard()->ownsClipboard());

    // `runXclip` spins the event loop while waiting, which lets this process answer xclip's
    // request.
    QVERIFY(readClipboard(&read));
    QCOMPARE(read, text);
}

void TestX11Clipboard::otherProgramsReadThePicture()
{
    // A QR code for the URL is encoded to PNG and copied. xclip must return the identical bytes,
    // which must load as PNG and decode to the same URL.
    const QrMatrix matrix = EncodeQr("http://sho.rt/Ab3");
    const QByteArray png = EncodePng(QrImage(matrix, 4));
    QtClipboardPlatform platform;
    CopyPngToClipboard(platform, std::string_view(png.constData(), std::size_t(png.size())));
    // The read can only succeed once this process owns the selection.
    QTRY_VERIFY(QGuiApplication::clipboard()->ownsClipboard());

    QByteArray read;
    QVERIFY(
        runXclip({ QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard"),
                     QStringLiteral("-t"), QStringLiteral("image/png") },
            QByteArray(), &read));
    QCOMPARE(read, png);
    QImage image;
    QVERIFY(image.loadFromData(read, "PNG"));
    QString error;
    const auto decoded = DecodeQr(image, &error);
    QVERIFY2(decoded, qPrintable(error));
    QCOMPARE(*decoded, QByteArray("http://sho.rt/Ab3"));
}

QTEST_MAIN(TestX11Clipboard)
#include "tst_x11clipboard.moc"
