// QR codes of short URLs: what a reader decodes from the picture, the
// picture's geometry, and the texts that do not fit.
#include "QrDecode.h"
#include "qrcode/QrCode.h"

#include <QTest>

using namespace snipwise::qrcode;

namespace {

// Builds a URL of exactly `length` bytes: the 22-byte prefix, then characters from the
// 39-character list picked by the current size modulo 39, so byte 23 is 'w' (index 22). left()
// also cuts the prefix when length is below 22.
QByteArray longUrl(int length)
{
    QByteArray url = "http://localhost:8808/";
    while (url.size() < length)
        url += "abcdefghijklmnopqrstuvwxyz0123456789-_~"[url.size() % 39];
    return url.left(length);
}

} // namespace

class TestQrCode : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Rows run from a short URL up to MaxBytes, at 2 to 4 pixels a module. The UTF-8 and
    // upper-case rows check that bytes come back unchanged, not re-cased or re-encoded.
    void readerDecodesTheExactBytes_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("modulePixels");
        QTest::newRow("short URL") << QByteArray("http://localhost:8808/Ab3") << 4;
        QTest::newRow("query characters") << QByteArray("http://sho.rt/a?b=c&d=e+f#g%20h") << 3;
        QTest::newRow("non-ASCII UTF-8")
            << QByteArray("http://sho.rt/Gr\xC3\xBC\xC3\x9F\x65-\xE2\x82\xAC-\xE6\x97\xA5") << 4;
        QTest::newRow("capitals, alphanumeric-looking") << QByteArray("HTTP://SHO.RT/ABC123") << 2;
        QTest::newRow("longest short URL (2048 bytes)") << longUrl(2048) << 2;
        QTest::newRow("most a code holds") << longUrl(int(MaxBytes)) << 2;
    }

    // Fails, rather than skips, when zbarimg is missing. Otherwise it renders the matrix at the
    // row's scale and compares what the reader returns with the original bytes.
    void readerDecodesTheExactBytes()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, modulePixels);
        QVERIFY2(ZbarAvailable(), "zbarimg is needed: scripts/install-deps.sh --test");
        const QrMatrix matrix = EncodeQr(text.toStdString());
        QString error;
        const auto decoded = DecodeQr(QrImage(matrix, modulePixels), &error);
        QVERIFY2(decoded, qPrintable(error));
        QCOMPARE(*decoded, text);
    }

    // Whole pixels per module, a quiet zone of four light modules, and only
    // pure black and white: nothing blurred.
    void pictureIsCrisp()
    {
        const QrMatrix matrix = EncodeQr("http://localhost:8808/Ab3");
        QCOMPARE(matrix.width, 25); // version 2 at level M
        const int scale = 3;
        const QImage image = QrImage(matrix, scale);
        // With 25 modules, four quiet-zone modules on each side and scale 3, the picture is (25 +
        // 8) * 3 = 99 pixels square.
        QCOMPARE(image.width(), (matrix.width + 2 * QuietZoneModules) * scale);
        QCOMPARE(image.height(), image.width());
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // Maps each pixel back to its module, so x = 14 gives 14 / 3 - 4 = 0, the first
                // module column. A negative or too-large index is quiet zone and must be white.
                const int mx = x / scale - QuietZoneModules;
                const int my = y / scale - QuietZoneModules;
                const bool inside = mx >= 0 && my >= 0 && mx < matrix.width && my < matrix.width;
                const bool dark = inside && matrix.isDark(mx, my);
                if (image.pixelColor(x, y) != (dark ? QColor(Qt::black) : QColor(Qt::white)))
                    QFAIL(qPrintable(QStringLiteral("pixel %1,%2").arg(x).arg(y)));
            }
        }
        // The finder pattern's corner module is dark.
        QVERIFY(matrix.isDark(0, 0));
    }

    // The rows agree with side / (width + 8), rounded down: 296 / 29 gives 10, 296 / 33 gives 8
    // and 444 / 33 gives 13. For width 177 that gives 1, and 2 is expected instead.
    void moduleSize_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("side");
        QTest::addColumn<int>("pixels");
        QTest::newRow("version 1 in 296") << 21 << 296 << 10;
        QTest::newRow("version 2 in 296") << 25 << 296 << 8;
        QTest::newRow("version 2 in 444 (1.5x)") << 25 << 444 << 13;
        QTest::newRow("version 40 never below two") << 177 << 296 << 2;
    }

    void moduleSize()
    {
        QFETCH(int, width);
        QFETCH(int, side);
        QFETCH(int, pixels);
        QCOMPARE(ModulePixelsFor(width, side), pixels);
    }

    // The last row's size follows from a 21-module code: (21 + 8) * 1000 = 29000 pixels, above the
    // 8192 limit.
    void refusedClearly_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("modulePixels");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << QByteArray() << 2 << "There is no text to put into a QR code";
        QTest::newRow("one byte too many")
            << longUrl(int(MaxBytes) + 1) << 2
            << "The text is too long for a QR code: 2332 bytes, at most 2331";
        QTest::newRow("no pixels per module")
            << QByteArray("http://x/") << 0 << "A QR code module needs at least one pixel";
        QTest::newRow("picture too large") << QByteArray("http://x/") << 1000
                                           << "The QR code picture would be 29000 pixels wide, "
                                              "more than 8192";
    }

    // EncodeQr and QrImage run in one expression, so the error may come from either, and its
    // message must match the row's exactly.
    void refusedClearly()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, modulePixels);
        QFETCH(QString, message);
        try {
            QrImage(EncodeQr(text.toStdString()), modulePixels);
            QFAIL("no error");
        } catch (const EQrCodeError &error) {
            QCOMPARE(QString::fromStdString(error.message()), message);
        }
    }

    // The PNG must start with its eight-byte signature and load back to the same pixels. The
    // loaded image is converted to the original's format first, since loading may pick another
    // format. A null image is refused.
    void pngRoundTrip()
    {
        const QImage image = QrImage(EncodeQr("http://localhost:8808/Ab3"), 2);
        const QByteArray png = EncodePng(image);
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        QImage back;
        QVERIFY(back.loadFromData(png, "PNG"));
        QCOMPARE(back.convertToFormat(image.format()), image);
        QVERIFY_THROWS_EXCEPTION(EQrCodeError, EncodePng(QImage()));
    }
};

QTEST_GUILESS_MAIN(TestQrCode)
#include "tst_qrcode.moc"
