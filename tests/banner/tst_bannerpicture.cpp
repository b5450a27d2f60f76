/*
 * Checks the banner picture loader against JPEG and GIF bytes that are built in memory, written to
 * a temporary folder and read back. Fixtures come from Qt's encoders, from libjpeg directly for
 * CMYK, and from the GifBuilder helpers; some are then patched byte by byte to reach size, scan
 * and damage bounds. Loading goes through LoadBannerPicture, which picks the decoder from the bare
 * name it is given, or through the loadJpeg, loadGif and fromGifData entry points. Animated
 * results are driven through their QMovie and watched with signal spies, so timing tests wait with
 * timeouts rather than fixed sleeps.
 */
#include "banner/BannerErrors.h"
#include "banner/BannerFiles.h"
#include "banner/BannerPicture.h"
#include "banner/JpegImage.h"

#include "GifBuilder.h"

#include "ImageFixtures.h"
#include "banner/BannerLimits.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QMovie>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <thread>

#include <jpeglib.h>

using namespace snipwise::branding;

namespace {

// Converts with toStdString, that is as UTF-8; every test hands paths to the loader in this form.
std::string localPath(const QString &path)
{
    return path.toStdString();
}

// Four entries, so colour indices 0 to 3 in the GIF frames below mean red, green, blue and white,
// and the pixel checks rely on that.
const QList<QRgb> Palette { qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255),
    qRgb(255, 255, 255) };

// patchJpegSize expects the SOF0 marker of a baseline file in what this returns.
QByteArray encodeJpeg(const QImage &image)
{
    return EncodeImage(image, "JPG");
}

// A CMYK JPEG as Photoshop writes it: an Adobe marker and inverted values.
// Qt cannot write one, so libjpeg makes it directly.
QByteArray encodeCmykJpeg(int width, int height, const unsigned char (&cmyk)[4])
{
    // Uses the standard libjpeg error manager, whose default on a fatal error ends the process
    // rather than throwing.
    jpeg_compress_struct cinfo {};
    jpeg_error_mgr err {};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    // jpeg_mem_dest allocates the output buffer itself and fills out and outSize once compression
    // finishes; the buffer is released with std::free further down.
    jpeg_mem_dest(&cinfo, &out, &outSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    // in_color_space must be set before jpeg_set_defaults, which reads it; for CMYK input that
    // default would be YCCK output, so jpeg_set_colorspace then forces plain CMYK.
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_CMYK);
    // With this marker written, readers take the samples as inverted, which is what the 255 minus
    // value below produces.
    cinfo.write_Adobe_marker = TRUE;
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // A single row in which every pixel holds the same four inverted bytes; for example, red {0,
    // 255, 255, 0} is stored as 255, 0, 0, 255.
    std::vector<unsigned char> row(std::size_t(width) * 4);
    for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 4; ++c)
            row[std::size_t(x) * 4 + std::size_t(c)] = static_cast<unsigned char>(255 - cmyk[c]);
    }
    // The same row is fed for every scanline, so the image is one solid colour.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[] = { row.data() };
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Copies the bytes into a QByteArray before libjpeg's buffer is freed.
    QByteArray data(reinterpret_cast<const char *>(out), qsizetype(outSize));
    std::free(out);
    return data;
}

// Sets the dimensions in a baseline JPEG's SOF0 segment.
QByteArray patchJpegSize(QByteArray jpeg, int width, int height)
{
    // Takes the first 0xFF 0xC0 pair. SOF0 has a 2-byte length and a 1-byte precision before
    // height and width, hence offsets 5 to 8, each value big-endian: 4096 becomes 0x10 0x00.
    const qsizetype sof = jpeg.indexOf("\xff\xc0");
    if (sof < 0) qFatal("no SOF0 marker");
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xff);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xff);
    return jpeg;
}

// An 8×8 red PNG, used as content that is neither JPEG nor GIF.
QByteArray pngBytes()
{
    return SolidImage(QSize(8, 8), Qt::red, "PNG");
}

// A 4×2 GIF with one frame of palette index 1 (green) and no loop block.
QByteArray oneFrameGif()
{
    return BuildGif(4, 2, Palette, { SolidGifFrame(4, 2, 1) }, std::nullopt);
}

// 6×3 frames in colours 0, 1 and 2 with delays of 2, 5 and 3 hundredths, and a loop count of 0,
// which the tests expect to mean endless; one pass lasts 20 + 50 + 30 = 100 ms.
QByteArray threeFramesLoopingGif()
{
    return BuildGif(6, 3, Palette,
        { SolidGifFrame(6, 3, 0, 2), SolidGifFrame(6, 3, 1, 5), SolidGifFrame(6, 3, 2, 3) }, 0);
}

// Two frames, red and then blue, one hundredth each, with no loop block, so it plays once.
QByteArray twoFramesWithoutLoopGif()
{
    return BuildGif(
        6, 3, Palette, { SolidGifFrame(6, 3, 0, 1), SolidGifFrame(6, 3, 2, 1) }, std::nullopt);
}

// Compares red, green and blue only, each within the tolerance, because JPEG is lossy; alpha is
// ignored.
bool near(QColor actual, QColor expected, int tolerance = 24)
{
    return std::abs(actual.red() - expected.red()) <= tolerance
        && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace

// Each private slot is a QTest case, and each *_data slot fills the rows its case runs once per
// row. All fixtures go into one temporary folder that lives for the whole run.
class TestBannerPicture final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void jpegDecodes_data();
    void jpegDecodes();
    void jpegFailsOnOtherContent_data();
    void jpegFailsOnOtherContent();
    void failedJpegLoadKeepsThePicture();
    void jpegTooManyPixelsIsRefused();
    void jpegWithTooManyScansIsRefused();
    void zeroByteFileOnJpegRouteIsEmpty();

    void oneFrameGifIsStill();
    void animatedGifLoopsEndlessly();
    void gifWithoutLoopSettingPlaysOnce();
    void gifFromAnotherEncoder();
    void damagedGifFails_data();
    void damagedGifFails();
    void gifTooManyPixelsIsRefused_data();
    void gifTooManyPixelsIsRefused();
    void largeAnimationShowsStill_data();
    void largeAnimationShowsStill();
    void frameTime_data();
    void frameTime();
    void gifFrameDelays_data();
    void gifFrameDelays();
    void framesArePaced_data();
    void framesArePaced();

    void pictureSurvivesDeletionOfItsFile_data();
    void pictureSurvivesDeletionOfItsFile();
    void decoderChosenByName_data();
    void decoderChosenByName();
    void unreadableFileFails();
    void moveKeepsTheMovie();
    void framesDecodedOnAnotherThreadAnimateHere_data();
    void framesDecodedOnAnotherThreadAnimateHere();

private:
    // Writes data under name in the temporary folder, replacing any earlier file with that name,
    // and returns the full path; a short write ends the whole run with qFatal.
    QString write(const QString &name, const QByteArray &data);
    // Lets string literals be passed directly as names.
    QString write(const char *name, const QByteArray &data)
    {
        return write(QString::fromUtf8(name), data);
    }

    // Lives as long as the test object, so every fixture stays on disk until the run ends.
    QTemporaryDir m_dir;
};

void TestBannerPicture::initTestCase()
{
    // Without a valid folder every write would fail, so the run stops here first.
    QVERIFY(m_dir.isValid());
}

QString TestBannerPicture::write(const QString &name, const QByteArray &data)
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        qFatal("cannot write the fixture");
    return path;
}

void TestBannerPicture::jpegDecodes_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QColor>("colour");

    // The three rows cover RGB, one-channel grayscale, and CMYK with inverted Adobe data; each
    // image is solid, so its centre pixel is checked within near's tolerance.
    QImage colour(40, 20, QImage::Format_RGB32);
    colour.fill(QColor(200, 40, 60));
    QTest::newRow("colour") << encodeJpeg(colour) << QSize(40, 20) << QColor(200, 40, 60);
    QImage gray(17, 9, QImage::Format_Grayscale8);
    gray.fill(QColor(120, 120, 120));
    QTest::newRow("grayscale") << encodeJpeg(gray) << QSize(17, 9) << QColor(120, 120, 120);
    // C=0, M=255, Y=255, K=0 in plain, non-inverted terms, which is red.
    const unsigned char red[4] = { 0, 255, 255, 0 };
    QTest::newRow("cmyk") << encodeCmykJpeg(16, 8, red) << QSize(16, 8) << QColor(255, 0, 0);
}

void TestBannerPicture::jpegDecodes()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(QSize, size);
    QFETCH(QColor, colour);

    // A decoded JPEG is always still: it has no movie, and currentFrame is the whole image at the
    // size given in its header.
    const BannerPicture picture = BannerPicture::loadJpeg(localPath(write("banner.jpg", jpeg)));
    QVERIFY(!picture.isEmpty());
    QVERIFY(!picture.isAnimated());
    QVERIFY(picture.movie() == nullptr);
    QCOMPARE(picture.size(), size);
    const QImage image = picture.currentFrame();
    QCOMPARE(image.size(), size);
    // Samples the centre to stay away from edge blocks; for 17×9 that is pixel (8, 4).
    const QColor centre = image.pixelColor(size.width() / 2, size.height() / 2);
    QVERIFY2(near(centre, colour), qPrintable(centre.name()));
}

void TestBannerPicture::jpegFailsOnOtherContent_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("PNG") << pngBytes();
    QTest::newRow("GIF") << oneFrameGif();
    QTest::newRow("text") << QByteArray("<html>not found</html>");
    // The first 20 bytes of a real JPEG: the start markers are there, but the file is cut short.
    QTest::newRow("JPEG start only") << encodeJpeg(QImage(8, 8, QImage::Format_RGB32)).left(20);
}

void TestBannerPicture::jpegFailsOnOtherContent()
{
    QFETCH(QByteArray, data);
    // The name ends in .png, not .gif, so LoadBannerPicture takes the JPEG route and must refuse
    // every row.
    const QString path = write("banner.png", data);
    QVERIFY_THROWS_EXCEPTION(EInvalidGraphic, LoadBannerPicture(localPath(path), "banner.png"));
    // The load does not remove the file: that is the caller's choice.
    QVERIFY(QFile::exists(path));
    // Loading the same bytes straight into JpegImage must fail as well, with a message that names
    // JPEG.
    try {
        JpegImage jpeg;
        jpeg.loadFromData(data);
        QFAIL("no error");
    } catch (const EInvalidGraphic &error) {
        QVERIFY2(error.message().find("JPEG") != std::string::npos, error.what());
    }
}

void TestBannerPicture::failedJpegLoadKeepsThePicture()
{
    QImage image(10, 5, QImage::Format_RGB32);
    image.fill(Qt::blue);
    JpegImage jpeg;
    jpeg.loadFromData(encodeJpeg(image));
    // A failed load leaves the earlier 10×5 image in place rather than clearing it.
    QVERIFY_THROWS_EXCEPTION(EInvalidGraphic, jpeg.loadFromData(pngBytes()));
    QCOMPARE(jpeg.width(), 10);
    QCOMPARE(jpeg.toImage().size(), QSize(10, 5));
}

void TestBannerPicture::jpegTooManyPixelsIsRefused()
{
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(Qt::green);
    const QByteArray small = encodeJpeg(image);
    // Just within the bound the header is taken (the data would decode grey).
    JpegImage within;
    // 4096 × 4096 is 16,777,216 pixels, against 100,000,000 for the refused size below; the pixel
    // bound lies between the two.
    within.loadFromData(patchJpegSize(small, 4096, 4096));
    QCOMPARE(within.width(), 4096);

    // Read from a file this time, so JpegImage's file path is covered as well as its data path.
    const QString path = write("huge.jpg", patchJpegSize(small, 10000, 10000));
    JpegImage jpeg;
    try {
        jpeg.loadFromFile(localPath(path));
        QFAIL("no error");
    } catch (const EInvalidGraphic &error) {
        QVERIFY2(error.message().find("10000 x 10000") != std::string::npos, error.what());
    }
    // The refused load leaves the image empty, and BannerPicture::loadJpeg passes on the same
    // error.
    QVERIFY(jpeg.isEmpty());
    QVERIFY_THROWS_EXCEPTION(EInvalidGraphic, BannerPicture::loadJpeg(localPath(path)));
}

// A progressive JPEG whose last scan is repeated: every repetition makes the
// decoder run over the whole image once more.
static QByteArray WithRepeatedLastScan(const QByteArray &progressive, int repetitions)
{
    // Finds the last start-of-scan marker (0xFF 0xDA) and the end-of-image marker (0xFF 0xD9); the
    // bytes between them are the final scan, which is inserted repetitions times just before the
    // end marker.
    const qsizetype lastScan = progressive.lastIndexOf(QByteArray("\xff\xda", 2));
    const qsizetype end = progressive.lastIndexOf(QByteArray("\xff\xd9", 2));
    const QByteArray scan = progressive.mid(lastScan, end - lastScan);
    return progressive.left(end) + scan.repeated(repetitions) + progressive.mid(end);
}

void TestBannerPicture::jpegWithTooManyScansIsRefused()
{
    QImage image(64, 16, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray progressive;
    QBuffer buffer(&progressive);
    buffer.open(QIODevice::WriteOnly);
    // Asked for a progressive write, Qt's writer emits several scans, and the check below confirms
    // this, since WithRepeatedLastScan needs a scan to repeat.
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    QVERIFY(writer.write(image));
    QVERIFY(progressive.count(QByteArray("\xff\xda", 2)) > 1);

    JpegImage some;
    // 20 extra scans stay under the limit and still decode to the full 64×16 image.
    some.loadFromData(WithRepeatedLastScan(progressive, 20));
    QCOMPARE(some.toImage().size(), QSize(64, 16));

    try {
        JpegImage jpeg;
        // MaxJpegScans + 1 extra scans, on top of the original ones, go over the limit; the error
        // may come from loading or from toImage, so both calls sit inside the try.
        jpeg.loadFromData(WithRepeatedLastScan(progressive, MaxJpegScans + 1));
        jpeg.toImage();
        QFAIL("no error");
    } catch (const EInvalidGraphic &error) {
        QVERIFY2(error.message().find("more than 500 scans") != std::string::npos, error.what());
    }
}

void TestBannerPicture::zeroByteFileOnJpegRouteIsEmpty()
{
    // A name without .gif takes the JPEG route, where an empty file yields an empty picture rather
    // than an error.
    const QString path = write("banner", QByteArray());
    const BannerPicture picture = LoadBannerPicture(localPath(path), "banner");
    QVERIFY(picture.isEmpty());
    QVERIFY(picture.currentFrame().isNull());
    QCOMPARE(picture.size(), QSize());
    // On the GIF route an empty file is no GIF.
    QVERIFY_THROWS_EXCEPTION(EInvalidGraphic, LoadBannerPicture(localPath(path), "banner.gif"));
}

void TestBannerPicture::oneFrameGifIsStill()
{
    // A single frame gives a still picture with no movie; pixel (3, 1) is the bottom-right corner,
    // green from index 1.
    const BannerPicture picture
        = BannerPicture::loadGif(localPath(write("one.gif", oneFrameGif())));
    QVERIFY(!picture.isAnimated());
    QVERIFY(picture.movie() == nullptr);
    QCOMPARE(picture.frameCount(), 1);
    QCOMPARE(picture.size(), QSize(4, 2));
    QCOMPARE(picture.currentFrame().pixelColor(3, 1), QColor(0, 255, 0));
}

void TestBannerPicture::animatedGifLoopsEndlessly()
{
    const BannerPicture picture
        = BannerPicture::loadGif(localPath(write("anim.gif", threeFramesLoopingGif())));
    QVERIFY(picture.isAnimated());
    QCOMPARE(picture.frameCount(), 3);
    QCOMPARE(picture.loopCount(), -1);
    QCOMPARE(picture.size(), QSize(6, 3));
    QMovie *movie = picture.movie();
    QVERIFY(movie);
    // Before the movie runs, the first frame shows.
    QCOMPARE(picture.currentFrame().pixelColor(0, 0), QColor(255, 0, 0));

    // Spies record signals as they arrive; the QTRY macros spin the event loop until the count is
    // met or the timeout passes.
    QSignalSpy changes(movie, &QMovie::frameChanged);
    QSignalSpy finished(movie, &QMovie::finished);
    movie->start();
    // The first frame comes at once and stays for its own delay. QMovie's
    // figure is that delay less the time the frame took to decode, so on a
    // loaded machine it is lower (17 ms for 20 seen under the sanitizers).
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().first().toInt(), 0);
    QVERIFY(movie->nextFrameDelay() <= 20);
    QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 2, 5000);
    // The second frame's own delay is 5 hundredths, 50 ms, so the figure is at most that.
    QVERIFY(movie->nextFrameDelay() <= 50);
    QCOMPARE(picture.currentFrame().pixelColor(0, 0), QColor(0, 255, 0));
    // Three passes of 0.1 s each and still running.
    QTRY_VERIFY_WITH_TIMEOUT(changes.size() >= 9, 5000);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(movie->state(), QMovie::Running);
    movie->stop();
}

void TestBannerPicture::gifWithoutLoopSettingPlaysOnce()
{
    const BannerPicture picture
        = BannerPicture::loadGif(localPath(write("twice.gif", twoFramesWithoutLoopGif())));
    QVERIFY(picture.isAnimated());
    QCOMPARE(picture.frameCount(), 2);
    // Without a loop block loopCount is 0, unlike the -1 of an endless loop.
    QCOMPARE(picture.loopCount(), 0);
    QSignalSpy changes(picture.movie(), &QMovie::frameChanged);
    QSignalSpy finished(picture.movie(), &QMovie::finished);
    picture.movie()->start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
    // Exactly two frame changes: each frame once, and no second pass.
    QCOMPARE(changes.size(), 2);
    // It rests on its last frame.
    QCOMPARE(picture.currentFrame().pixelColor(0, 0), QColor(0, 0, 255));
}

void TestBannerPicture::gifFromAnotherEncoder()
{
    // Made by a real LZW encoder, unlike the ones built here; see README.
    const QString path
        = QStringLiteral(SNIPWISE_TEST_DATA_DIR) + QStringLiteral("/banner/anim3-loop0.gif");
    // Same checks as for the built animations, on bytes from an outside encoder: three frames, an
    // endless loop and a 16×8 size.
    const BannerPicture picture = BannerPicture::loadGif(localPath(path));
    QVERIFY(picture.isAnimated());
    QCOMPARE(picture.frameCount(), 3);
    QCOMPARE(picture.loopCount(), -1);
    QCOMPARE(picture.size(), QSize(16, 8));
    QCOMPARE(picture.currentFrame().pixelColor(7, 3), QColor(0, 0, 255));
}

void TestBannerPicture::damagedGifFails_data()
{
    QTest::addColumn<QByteArray>("data");
    // Each row is either bytes of another format or a good one-frame GIF spoiled in one way.
    const QByteArray good = oneFrameGif();
    QTest::newRow("JPEG bytes") << encodeJpeg(QImage(8, 8, QImage::Format_RGB32));
    QTest::newRow("PNG bytes") << pngBytes();
    QTest::newRow("signature only") << QByteArray("GIF89a");
    // The first 25 bytes followed by the GIF trailer byte 0x3b, so the file ends before any image.
    QTest::newRow("header without frames") << good.left(25) + QByteArray(1, char(0x3b));
    // 0x99 is not a block introducer GIF defines, so parsing must stop there.
    QTest::newRow("unknown block") << good.left(25) + QByteArray("\x99garbage");
    QTest::newRow("cut in the frame data") << good.left(good.size() - 8);
    // A valid GIF that only begins after four junk bytes must still be refused, because the
    // signature has to come first.
    QTest::newRow("GIF further on") << QByteArray("junk") + good;
}

void TestBannerPicture::damagedGifFails()
{
    QFETCH(QByteArray, data);
    const QString path = write("banner.gif", data);
    QVERIFY_THROWS_EXCEPTION(EInvalidGraphic, LoadBannerPicture(localPath(path), "banner.gif"));
    // A failed load leaves the file in place.
    QVERIFY(QFile::exists(path));
}

void TestBannerPicture::gifTooManyPixelsIsRefused_data()
{
    QTest::addColumn<QByteArray>("data");
    // 5000 × 5000 is 25,000,000 pixels on the logical screen, with a single 1×1 frame.
    QTest::newRow("logical screen")
        << BuildGif(5000, 5000, Palette, { SolidGifFrame(1, 1, 0) }, std::nullopt);
    // A screen of no size takes the first frame's size.
    GifFrame large = SolidGifFrame(1, 1, 0);
    // The frame's stated size is raised after it is built, and the screen is 0×0, so the 6000×6000
    // frame size is the one that gets checked.
    large.width = 6000;
    large.height = 6000;
    QTest::newRow("first frame on a screen of no size")
        << BuildGif(0, 0, Palette, { large }, std::nullopt);
}

void TestBannerPicture::gifTooManyPixelsIsRefused()
{
    QFETCH(QByteArray, data);
    try {
        // fromGifData reads bytes directly, with no file involved; the error message must contain
        // "larger".
        BannerPicture::fromGifData(data);
        QFAIL("no error");
    } catch (const EInvalidGraphic &error) {
        QVERIFY2(error.message().find("larger") != std::string::npos, error.what());
    }
}

void TestBannerPicture::largeAnimationShowsStill_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<bool>("animated");
    // The rows put the bound at 1024 × 1024 = 1,048,576 screen pixels: at that size the GIF
    // animates, and one more row (1,049,600 pixels) makes it a still.
    QTest::newRow("banner size") << QSize(468, 60) << true;
    QTest::newRow("at the bound") << QSize(1024, 1024) << true;
    QTest::newRow("one row more") << QSize(1024, 1025) << false;
    QTest::newRow("4096 x 4096") << QSize(4096, 4096) << false;
}

void TestBannerPicture::largeAnimationShowsStill()
{
    QFETCH(QSize, screen);
    QFETCH(bool, animated);
    // Tiny frames on a large screen: the file is small, the screen is not.
    QList<GifFrame> frames;
    // Fifty 2×2 frames cycling red, green and blue, one hundredth each, keep the data tiny
    // whatever the screen size.
    for (int i = 0; i < 50; ++i)
        frames << SolidGifFrame(2, 2, i % 3, 1);
    const BannerPicture picture
        = BannerPicture::fromGifData(BuildGif(screen.width(), screen.height(), Palette, frames, 0));
    QCOMPARE(picture.isAnimated(), animated);
    QCOMPARE(picture.movie() != nullptr, animated);
    // stillForSize is expected to be true exactly when the picture was held still because of its
    // size.
    QCOMPARE(picture.stillForSize(), !animated);
    QCOMPARE(picture.frameCount(), 50);
    QCOMPARE(picture.size(), screen);
    if (!animated) {
        // Only the part the box shows is kept.
        QCOMPARE(picture.currentFrame().size(), QSize(468, 60));
        QCOMPARE(picture.currentFrame().pixelColor(0, 0), QColor(255, 0, 0));
    }
}

void TestBannerPicture::frameTime_data()
{
    QTest::addColumn<int>("own");
    QTest::addColumn<qulonglong>("pixels");
    QTest::addColumn<int>("time");
    // The rows expect an own delay under 20 ms to be raised to 100 ms, and 20 ms or more to stand;
    // a bound that grows with pixels, 250 ms at 2^20 and 4000 ms at 16 × 2^20, replaces any
    // shorter own delay.
    QTest::newRow("no delay") << 0 << qulonglong(468 * 60) << 100;
    QTest::newRow("10 ms") << 10 << qulonglong(468 * 60) << 100;
    QTest::newRow("19 ms") << 19 << qulonglong(468 * 60) << 100;
    QTest::newRow("20 ms") << 20 << qulonglong(468 * 60) << 20;
    QTest::newRow("a second") << 1000 << qulonglong(468 * 60) << 1000;
    QTest::newRow("1 Mi pixels") << 20 << qulonglong(1 << 20) << 250;
    QTest::newRow("16 Mi pixels") << 20 << qulonglong(16 << 20) << 4000;
    QTest::newRow("a longer own delay stands") << 5000 << qulonglong(1 << 20) << 5000;
}

void TestBannerPicture::frameTime()
{
    QFETCH(int, own);
    QFETCH(qulonglong, pixels);
    QFETCH(int, time);
    QCOMPARE(BannerFrameTimeMs(own, pixels), time);
}

void TestBannerPicture::gifFrameDelays_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<QList<int>>("delays");

    // Delays of 2, 0 and 150 hundredths read back as 20, 0 and 1500 ms; the loop block with count
    // 0 comes before the first control block.
    const QByteArray gif = BuildGif(6, 3, Palette,
        { SolidGifFrame(6, 3, 0, 2), SolidGifFrame(6, 3, 1, 0), SolidGifFrame(6, 3, 2, 150) }, 0);
    QTest::newRow("each its own, after the loop block") << gif << QList<int> { 20, 0, 1500 };

    QByteArray withoutLast = gif;
    // A graphic control extension starts with 0x21 0xF9 0x04 and is 8 bytes long in all, so
    // removing 8 bytes drops the third frame's delay, which then reads as 0.
    withoutLast.remove(withoutLast.lastIndexOf(QByteArray("\x21\xf9\x04", 3)), 8);
    QTest::newRow("one without a control block") << withoutLast << QList<int> { 20, 0, 0 };

    // A local colour table of 4 entries on the first frame.
    QByteArray localTable = gif;
    // The first 0x2C is the first image descriptor. Its packed byte sits at offset 9, and 0x81
    // sets the local table flag with size field 1, that is 2^(1+1) = 4 entries, so 12 bytes (4 ×
    // 3) are inserted as that table.
    const qsizetype descriptor = localTable.indexOf(char(0x2c));
    localTable[descriptor + 9] = char(0x81);
    localTable.insert(descriptor + 10, QByteArray(12, char(0x2c)));
    QTest::newRow("local colour table") << localTable << QList<int> { 20, 0, 1500 };

    // The first control block after the first descriptor belongs to the second frame; cutting 20
    // bytes past it, or putting an "x" before it, leaves only the first delay readable.
    const qsizetype secondFrame = gif.indexOf(QByteArray("\x21\xf9\x04", 3), descriptor);
    QTest::newRow("cut in the second frame") << gif.left(secondFrame + 20) << QList<int> { 20 };
    QTest::newRow("damaged block")
        << gif.left(secondFrame) + "x" + gif.mid(secondFrame) << QList<int> { 20 };
    // Bytes that are not a GIF give an empty list, not an error.
    QTest::newRow("not a GIF") << QByteArray("\x89PNG\r\n\x1a\n0123456789") << QList<int> {};
}

void TestBannerPicture::gifFrameDelays()
{
    QFETCH(QByteArray, gif);
    QFETCH(QList<int>, delays);
    const std::vector<int> read = GifFrameDelaysMs(gif);
    QCOMPARE(QList<int>(read.begin(), read.end()), delays);
}

void TestBannerPicture::framesArePaced_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("frame");
    QTest::addColumn<int>("delayCs");
    QTest::addColumn<bool>("held");
    // Each row gives the screen size, the frame size, the delay in hundredths, and whether the
    // movie is expected to pause on its first frame.
    QTest::newRow("two hundredths") << QSize(6, 3) << QSize(6, 3) << 2 << false;
    QTest::newRow("banner at a tenth") << QSize(468, 60) << QSize(6, 3) << 10 << false;
    // 1024 × 1024 is 2^20 pixels, whose 250 ms bound in frameTime exceeds the 100 ms delay, so the
    // movie is held.
    QTest::newRow("large screen at a tenth") << QSize(1024, 1024) << QSize(6, 3) << 10 << true;
    // Decoding each of these frames takes a while; that time is no reason to
    // take the frame's delay as too short.
    QTest::newRow("slow frames at two hundredths")
        << QSize(300, 250) << QSize(300, 250) << 2 << false;
}

void TestBannerPicture::framesArePaced()
{
    QFETCH(QSize, screen);
    QFETCH(QSize, frame);
    QFETCH(int, delayCs);
    QFETCH(bool, held);
    QList<GifFrame> frames;
    for (int colour = 0; colour < 3; ++colour)
        frames << SolidGifFrame(frame.width(), frame.height(), colour, delayCs);
    const BannerPicture picture
        = BannerPicture::fromGifData(BuildGif(screen.width(), screen.height(), Palette, frames, 0));
    QMovie *movie = picture.movie();
    QVERIFY(movie);
    QSignalSpy states(movie, &QMovie::stateChanged);
    QSignalSpy frameChanges(movie, &QMovie::frameChanged);
    movie->start();
    // start() shows the first frame at once, so the state can be checked right away.
    QCOMPARE(frameChanges.size(), 1);
    // A frame shown for less than its bound holds the movie until it has
    // had its time; the movie then goes on by itself.
    QCOMPARE(movie->state(), held ? QMovie::Paused : QMovie::Running);
    QTRY_VERIFY_WITH_TIMEOUT(frameChanges.size() >= 4, 10000);
    // Each stateChanged argument is the new state, so counting Paused entries shows how often the
    // movie was held; held rows must pause at least three times across four frame changes.
    qsizetype pauses = 0;
    for (const QList<QVariant> &change : states)
        pauses += change.first().value<QMovie::MovieState>() == QMovie::Paused;
    if (held)
        QVERIFY(pauses >= 3);
    else
        QCOMPARE(pauses, 0);
    movie->stop();
    QCOMPARE(movie->state(), QMovie::NotRunning);
}

void TestBannerPicture::pictureSurvivesDeletionOfItsFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("data");
    QImage image(30, 10, QImage::Format_RGB32);
    image.fill(Qt::white);
    QTest::newRow("JPEG") << "banner.jpg" << encodeJpeg(image);
    QTest::newRow("still GIF") << "banner.gif" << oneFrameGif();
    QTest::newRow("animated GIF") << "Banner.GIF" << threeFramesLoopingGif();
}

void TestBannerPicture::pictureSurvivesDeletionOfItsFile()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, data);
    // Each row uses its own name and so its own route; "Banner.GIF" checks that the extension
    // matches whatever its case.
    const QString path = write(name, data);
    const BannerPicture picture = LoadBannerPicture(localPath(path), name.toStdString());
    // The picture must keep its own copy of the bytes, because the file is gone before anything is
    // drawn.
    DeleteBannerFile(localPath(path));
    QVERIFY(!QFile::exists(path));

    QVERIFY(!picture.currentFrame().isNull());
    if (QMovie *movie = picture.movie()) {
        // Every frame still decodes from the picture's own copy.
        movie->start();
        movie->setPaused(true);
        for (int frame = 0; frame < picture.frameCount(); ++frame) {
            QVERIFY(movie->jumpToFrame(frame));
            QVERIFY(!picture.currentFrame().isNull());
        }
        // After the last jump the animated fixture shows index 2, which is blue.
        QCOMPARE(picture.currentFrame().pixelColor(0, 0), QColor(0, 0, 255));
    }
}

void TestBannerPicture::decoderChosenByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("loads");
    const QByteArray gif = oneFrameGif();
    const QByteArray jpeg = encodeJpeg(QImage(8, 8, QImage::Format_RGB32));
    // The name given decides the route: a .gif ending in any case means GIF, anything else means
    // JPEG. "banner.gif?v=2" does not end in .gif, so its GIF bytes go to the JPEG decoder and
    // fail.
    QTest::newRow("GIF named Banner.GIF") << "Banner.GIF" << gif << true;
    QTest::newRow("GIF named banner.gif?v=2") << "banner.gif?v=2" << gif << false;
    QTest::newRow("JPEG named banner.jpeg") << "banner.jpeg" << jpeg << true;
    QTest::newRow("JPEG named banner") << "banner" << jpeg << true;
    QTest::newRow("JPEG named banner.gif") << "banner.gif" << jpeg << false;
}

void TestBannerPicture::decoderChosenByName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, data);
    QFETCH(bool, loads);
    // The file's own name does not matter; the bare name given does.
    const std::string path = localPath(write("fixture", data));
    if (loads)
        QVERIFY(!LoadBannerPicture(path, name.toStdString()).isEmpty());
    else
        QVERIFY_THROWS_EXCEPTION(EInvalidGraphic, LoadBannerPicture(path, name.toStdString()));
}

void TestBannerPicture::unreadableFileFails()
{
    const std::string missing = localPath(m_dir.filePath(QStringLiteral("missing.gif")));
    // A missing file on either route, and a folder, are file errors (EBannerFileError), not
    // graphic errors.
    QVERIFY_THROWS_EXCEPTION(EBannerFileError, LoadBannerPicture(missing, "missing.gif"));
    QVERIFY_THROWS_EXCEPTION(EBannerFileError, LoadBannerPicture(missing, "missing.jpg"));
    QVERIFY_THROWS_EXCEPTION(
        EBannerFileError, LoadBannerPicture(localPath(m_dir.path()), "folder.jpg"));

    // One byte past the size bound is refused before it is parsed.
    QByteArray tooLarge = oneFrameGif();
    // 16 << 20 is 16,777,216 bytes, the size bound; resize pads the one extra byte with zero.
    tooLarge.resize((16 << 20) + 1);
    const std::string path = localPath(write("large.gif", tooLarge));
    QVERIFY_THROWS_EXCEPTION(EBannerFileError, LoadBannerPicture(path, "large.gif"));
}

void TestBannerPicture::moveKeepsTheMovie()
{
    // Keeping the movie pointer first lets the test check that moving hands over the same QMovie
    // rather than making a new one.
    BannerPicture picture = BannerPicture::fromGifData(threeFramesLoopingGif());
    QMovie *movie = picture.movie();
    BannerPicture moved(std::move(picture));
    QCOMPARE(moved.movie(), movie);
    QVERIFY(picture.isEmpty()); // NOLINT: moved-from state is specified
    // Move-assigning a still picture over an animated one replaces it fully: no animation, and the
    // new size of 4×2.
    picture = BannerPicture::fromGifData(oneFrameGif());
    moved = std::move(picture);
    QVERIFY(!moved.isAnimated());
    QCOMPARE(moved.size(), QSize(4, 2));
}

void TestBannerPicture::framesDecodedOnAnotherThreadAnimateHere_data()
{
    QTest::addColumn<QByteArray>("gif");
    QTest::addColumn<int>("frames");
    QTest::newRow("animated") << threeFramesLoopingGif() << 3;
    QTest::newRow("one frame") << oneFrameGif() << 1;
}

// The start-up decodes the banner on its branding thread; only the movie is
// made on the thread that shows it.
void TestBannerPicture::framesDecodedOnAnotherThreadAnimateHere()
{
    QFETCH(QByteArray, gif);
    QFETCH(int, frames);
    BannerPicture picture;
    // DecodeBannerFrames only decodes frames, so the picture it returns has no movie yet; join
    // makes the result visible on this thread.
    std::thread decoder([&picture, &gif] { picture = DecodeBannerFrames(gif, "banner.gif"); });
    decoder.join();
    // No Qt object of that thread outlives it.
    QVERIFY(!picture.movie());
    QCOMPARE(picture.frameCount(), frames);
    QVERIFY(!picture.currentFrame().isNull());
    // A moved picture keeps what it still has to animate.
    BannerPicture moved(std::move(picture));
    moved.animate();
    QCOMPARE(moved.isAnimated(), frames > 1);
    if (QMovie *movie = moved.movie()) {
        QCOMPARE(movie->thread(), QThread::currentThread());
        QCOMPARE(moved.loopCount(), -1);
        QSignalSpy changes(movie, &QMovie::frameChanged);
        movie->start();
        QCOMPARE(changes.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(changes.size(), 2, 5000);
        movie->stop();
    }
    // A second animate() changes nothing.
    moved.animate(); // once only
    QCOMPARE(moved.isAnimated(), frames > 1);
}

QTEST_MAIN(TestBannerPicture)
#include "tst_bannerpicture.moc"
