/*
 * Checks what TMainForm::FormCreate does with a brand file beside the program: each test writes
 * encoded lines into a temporary program folder, under the program path's name with .dat in place
 * of its last extension, and a local TestHttpServer serves the banner images those lines point to.
 * After FormCreate the tests compare window title, application title, banner link, banner picture,
 * message boxes, quit requests and the files left in the folder. A copy that brands shows no box;
 * one that does not shows a single warning and, in branding, asks once to quit. sameEndAsCheck
 * replays the cases BrandCaseHosts supplies and matches the failing step named in the diagnostics.
 * initTestCase must run first, as url() and the data functions use the server and hosts it makes.
 */
#include "AppTestSupport.h"

#include "BrandCases.h"
#include "GifBuilder.h"
#include "ImageFixtures.h"
#include "TestHttpServer.h"
#include "app/ImageBox.h"
#include "branding/BrandLine.h"
#include "ui_MainForm.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QMovie>
#include <QTemporaryDir>
#include <QWindow>

#include <sstream>

using namespace snipwise;
using namespace snipwise::app;

namespace {

// A still 100x40 GIF: two palette colours, one solid frame and no loop count; rows expecting
// "still 100x40" are served this.
QByteArray oneFrameGif()
{
    return BuildGif(
        100, 40, { qRgb(255, 0, 0), qRgb(0, 0, 255) }, { SolidGifFrame(100, 40, 1) }, std::nullopt);
}

// Three solid 60x20 frames, one per palette colour, and a loop count of 0, which branding expects
// QMovie to report as -1, playing endlessly.
QByteArray animatedGif()
{
    return BuildGif(60, 20, { qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 255, 0) },
        { SolidGifFrame(60, 20, 0, 5), SolidGifFrame(60, 20, 1, 5), SolidGifFrame(60, 20, 2, 5) },
        0);
}

// Serves banners by the last part of the path.
TestHttpServer::Response banners(const TestHttpServer::Request &request)
{
    // The path is percent-decoded first, so a backslash sent encoded is matched as a backslash and
    // a request for "..\x.gif" ends in "x.gif".
    const QByteArray path = QByteArray::fromPercentEncoding(request.path);
    TestHttpServer::Response response;
    response.headers.append(
        qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    // endsWith is case-sensitive, so the upper-case name has its own test; a path with no
    // extension gets the same JPEG as "/banner.jpg", "/damaged.gif" gets the first 14 bytes of a
    // good GIF followed by 20 filler bytes, which download but do not decode, and any other path
    // answers 404.
    if (path.endsWith("/banner.gif") || path.endsWith("/Banner.GIF") || path.endsWith("x.gif"))
        response.body = oneFrameGif();
    else if (path.endsWith("/anim.gif"))
        response.body = animatedGif();
    else if (path.endsWith("/banner.jpg") || path.endsWith("/banner"))
        response.body = SolidImage(QSize(600, 80), Qt::blue, "JPG");
    else if (path.endsWith("/banner.png"))
        response.body = SolidImage(QSize(40, 20), Qt::green, "PNG");
    else if (path.endsWith("/damaged.gif"))
        response.body = oneFrameGif().left(14) + QByteArray(20, '\x7f');
    else
        response.status = 404;
    return response;
}

// Writes a brand file made with the build's key: one line per text.
bool writeBrandFile(const QString &path, const QByteArrayList &texts, const QByteArray &lineBreak)
{
    // Each text is encoded with the build's key and IV, and the lines are joined by lineBreak with
    // none after the last, so tests can try CRLF and lone LF; an empty list gives an empty file.
    // Returns false if the file cannot be opened or the write fails.
    QByteArrayList lines;
    for (const QByteArray &text : texts)
        lines << QByteArray::fromStdString(branding::EncodeBrandLine(
            text.toStdString(), branding::BuildBrandKey(), branding::BuildBrandIV()));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(lines.join(lineBreak)) >= 0;
}

} // namespace

class TestFormCreate : public QObject
{
    Q_OBJECT

private:
    // One server for all tests, made in initTestCase; its request log is shared across tests,
    // which is why branding counts requests before and after.
    std::unique_ptr<TestHttpServer> m_server;
    std::unique_ptr<BrandCaseHosts> m_hosts;

    // An absolute URL on the test server for the given path, e.g. "/img/banner.gif".
    QByteArray url(const QByteArray &path) const { return m_server->baseUrl() + path; }

private Q_SLOTS:
    void initTestCase()
    {
        m_server = std::make_unique<TestHttpServer>(&banners);
        QVERIFY(m_server->isListening());
        m_hosts = std::make_unique<BrandCaseHosts>();
        // ready() must hold before sameEndAsCheck_data asks for the cases.
        QVERIFY(m_hosts->ready());
    }

    void branding_data()
    {
        QTest::addColumn<QByteArrayList>("lines"); // decoded texts; "<none>" for no brand file
        QTest::addColumn<bool>("branded");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("appTitle");
        QTest::addColumn<QString>("bannerLink");
        QTest::addColumn<QString>("picture"); // "still WxH", "animated N", "none"
        QTest::addColumn<QStringList>("filesLeft"); // besides the brand file

        // The third line; it becomes BannerLink only in the rows that brand.
        const QByteArray link = "https://acme.example/welcome";
        QTest::newRow("GIF of one frame")
            << QByteArrayList { "Acme Links", url("/img/banner.gif"), link } << true << "Acme Links"
            << "Acme Links" << QString::fromUtf8(link) << "still 100x40" << QStringList();
        QTest::newRow("animated GIF")
            << QByteArrayList { "Acme Links", url("/img/anim.gif"), link } << true << "Acme Links"
            << "Acme Links" << QString::fromUtf8(link) << "animated 3" << QStringList();
        QTest::newRow("upper-case .GIF")
            << QByteArrayList { "Acme", url("/img/Banner.GIF"), link } << true << "Acme"
            << "Acme" << QString::fromUtf8(link) << "still 100x40" << QStringList();
        QTest::newRow("JPEG, larger than the box")
            << QByteArrayList { "Acme", url("/img/banner.jpg"), link } << true << "Acme"
            << "Acme" << QString::fromUtf8(link) << "still 600x80" << QStringList();
        QTest::newRow("no extension takes the JPEG route")
            << QByteArrayList { "Acme", url("/img/banner"), link } << true << "Acme"
            << "Acme" << QString::fromUtf8(link) << "still 600x80" << QStringList();
        // Each backslash is dropped from the first line, in both titles.
        QTest::newRow("backslashes leave the title")
            << QByteArrayList { "Acme\\Links\\", url("/img/banner.gif"), link } << true
            << "AcmeLinks"
            << "AcmeLinks" << QString::fromUtf8(link) << "still 100x40" << QStringList();
        QTest::newRow("..\\x.gif lands in the program folder as x.gif")
            << QByteArrayList { "Acme", url("/img/..\\x.gif"), link } << true << "Acme"
            << "Acme" << QString::fromUtf8(link) << "still 100x40" << QStringList();
        // A banner that downloads but does not decode is removed all the same.
        QTest::newRow("PNG named .png is removed")
            << QByteArrayList { "Acme", url("/img/banner.png"), link } << false << "Snipwise"
            << "Acme"
            << ""
            << "none" << QStringList();
        QTest::newRow("damaged GIF is removed")
            << QByteArrayList { "Acme", url("/img/damaged.gif"), link } << false << "Snipwise"
            << "Acme"
            << ""
            << "none" << QStringList();
        QTest::newRow("query string: a GIF on the JPEG route, removed")
            << QByteArrayList { "Acme", url("/img/banner.gif?v=2"), link } << false << "Snipwise"
            << "Acme"
            << ""
            << "none" << QStringList();
        QTest::newRow("URL ending in /")
            << QByteArrayList { "Acme", url("/img/"), link } << false << "Snipwise"
            << "Acme"
            << ""
            << "none" << QStringList();
        QTest::newRow("URL ending in /..")
            << QByteArrayList { "Acme", url("/img/.."), link } << false << "Snipwise"
            << "Acme"
            << ""
            << "none" << QStringList();
        QTest::newRow("banner not found")
            << QByteArrayList { "Acme", url("/img/missing.gif"), link } << false << "Snipwise"
            << "Acme"
            << ""
            << "none" << QStringList();
        // The only unbranded row with a picture: the banner is already shown when branding fails,
        // and its file is gone all the same.
        QTest::newRow("missing third line: banner loaded and deleted first")
            << QByteArrayList { "Acme", url("/img/banner.gif") } << false << "Snipwise"
            << "Acme"
            << ""
            << "still 100x40" << QStringList();
        // An empty brand file and no brand file alike leave the application title empty and the
        // caption at the default.
        QTest::newRow("empty brand file") << QByteArrayList {} << false << "Snipwise"
                                          << ""
                                          << ""
                                          << "none" << QStringList();
        QTest::newRow("no brand file") << QByteArrayList { "<none>" } << false << "Snipwise"
                                       << ""
                                       << ""
                                       << "none" << QStringList();
    }

    void branding()
    {
        QFETCH(QByteArrayList, lines);
        QFETCH(bool, branded);
        QFETCH(QString, caption);
        QFETCH(QString, appTitle);
        QFETCH(QString, bannerLink);
        QFETCH(QString, picture);
        QFETCH(QStringList, filesLeft);

        QTemporaryDir programFolder;
        QVERIFY(programFolder.isValid());
        const QString exe = programFolder.filePath(QStringLiteral("snipwise"));
        const QString brandFile = programFolder.filePath(QStringLiteral("snipwise.dat"));
        const bool hasBrandFile = lines != QByteArrayList { "<none>" };
        // Lines are joined with CRLF here.
        if (hasBrandFile) QVERIFY(writeBrandFile(brandFile, lines, "\r\n"));

        TestPlatform test;
        test.brandFrom(exe.toStdString());
        int quitRequests = 0;
        // Quit requests are counted rather than acted on, so an unbranded row can check it asked
        // exactly once.
        test.platform.requestQuit = [&quitRequests] { ++quitRequests; };
        // The application title is set to a known value first; the rows without a brand file or
        // without lines then expect FormCreate to have emptied it.
        Application::instance()->setTitle("Snipwise");
        // Counted before FormCreate so a row without a brand file can show nothing was downloaded.
        const qsizetype requestsBefore = m_server->requests().size();

        TMainForm form(test.platform);
        form.FormCreate();

        const auto &boxes = FakeDialogs::current().boxes;
        if (branded) {
            QVERIFY(boxes.empty());
            QCOMPARE(quitRequests, 0);
        } else {
            QCOMPARE(boxes.size(), std::size_t(1));
            QCOMPARE(qs(boxes[0].kind), QStringLiteral("warning"));
            QCOMPARE(qs(boxes[0].title), QStringLiteral("Warning"));
            QCOMPARE(qs(boxes[0].text), QStringLiteral("This program copy is not branded yet!"));
            QCOMPARE(quitRequests, 1);
            // An unbranded form is not shown.
            QVERIFY(!form.isVisible());
        }
        QCOMPARE(form.windowTitle(), caption);
        QCOMPARE(qs(Application::instance()->title()), appTitle);
        QCOMPARE(qs(form.BannerLink), bannerLink);

        const ImageBox *image = form.ui().Image;
        if (picture == QStringLiteral("none")) {
            QVERIFY(image->image().isNull() && !image->movie());
        } else if (picture.startsWith(QStringLiteral("animated"))) {
            QVERIFY(image->movie());
            // section(' ', 1) takes the count after the space: "animated 3" gives 3.
            QCOMPARE(image->movie()->frameCount(), picture.section(u' ', 1).toInt());
            QCOMPARE(image->movie()->state(), QMovie::Running);
            QCOMPARE(image->movie()->loopCount(), -1); // endlessly
        } else {
            QVERIFY(!image->movie());
            // The still picture's size is put in the column's form, e.g. a 600x80 JPEG gives
            // "still 600x80", so a mismatch shows both sizes.
            QCOMPARE(QStringLiteral("still %1x%2")
                         .arg(image->image().width())
                         .arg(image->image().height()),
                picture);
        }

        // Hidden files are listed too, so no leftover banner file escapes the check.
        QStringList left = QDir(programFolder.path())
                               .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        // removeAll returns how many entries it removed: the brand file must be there exactly once
        // when written and absent otherwise, and what remains must match filesLeft, which is empty
        // in every row.
        QCOMPARE(left.removeAll(QStringLiteral("snipwise.dat")), hasBrandFile ? 1 : 0);
        QCOMPARE(left, filesLeft);
        if (!hasBrandFile)
            QCOMPARE(m_server->requests().size(), requestsBefore); // nothing downloaded
    }

    // The same brand files and hosts as snipwise-brand check's test: the
    // program must come to the same end.
    void sameEndAsCheck_data()
    {
        // Only the index is carried in the row; the case itself is fetched again from m_hosts in
        // sameEndAsCheck, which relies on cases() keeping its order.
        QTest::addColumn<int>("index");
        const QList<BrandCase> cases = m_hosts->cases();
        for (int i = 0; i < cases.size(); ++i)
            QTest::newRow(cases[i].name) << i;
    }

    void sameEndAsCheck()
    {
        QFETCH(int, index);
        const BrandCase brandCase = m_hosts->cases().at(index);
        QTemporaryDir programFolder;
        QVERIFY(programFolder.isValid());
        const QString brandFile = programFolder.filePath(QStringLiteral("snipwise.dat"));
        // WriteBrandFile comes from the support code, not the local writeBrandFile.
        QVERIFY(WriteBrandFile(brandFile, brandCase.texts));
        QFile before(brandFile);
        QVERIFY(before.open(QIODevice::ReadOnly));
        // The bytes are kept to show FormCreate leaves the brand file unchanged.
        const QByteArray brandBytes = before.readAll();

        TestPlatform test;
        test.brandFrom(programFolder.filePath(QStringLiteral("snipwise")).toStdString());
        // Quit requests are ignored here; only the box and the diagnostics are checked.
        test.platform.requestQuit = [] {};
        std::ostringstream diagnostics;
        // Diagnostics go to a string stream so their text can be matched below.
        test.platform.diagnostics = &diagnostics;
        TMainForm form(test.platform);
        form.FormCreate();

        const QString said = QString::fromStdString(diagnostics.str());
        // Printed so the run's log shows what FormCreate said.
        if (!said.isEmpty()) qInfo("%s", qPrintable(said.trimmed()));
        // An empty failingStep means the case should brand: no box, nothing said, and a fixed
        // caption.
        if (brandCase.failingStep.isEmpty()) {
            QVERIFY2(FakeDialogs::current().boxes.empty(), qPrintable(said));
            QVERIFY(said.isEmpty());
            QCOMPARE(form.windowTitle(), QStringLiteral("Acme"));
        } else {
            QCOMPARE(FakeDialogs::current().boxes.size(), std::size_t(1));
            QCOMPARE(qs(FakeDialogs::current().boxes[0].text),
                QStringLiteral("This program copy is not branded yet!"));
            // Otherwise the diagnostics must begin with the fixed prefix followed by the case's
            // failingStep and a colon.
            QVERIFY2(said.startsWith(QStringLiteral("snipwise: not branded: failed at ")
                         + QString::fromUtf8(brandCase.failingStep) + QStringLiteral(": ")),
                qPrintable(said));
        }
        // Whatever the outcome, only the brand file may be left in the folder.
        QCOMPARE(QDir(programFolder.path())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("snipwise.dat") });
        QFile after(brandFile);
        QVERIFY(after.open(QIODevice::ReadOnly));
        QCOMPARE(after.readAll(), brandBytes);
    }

    // A file that bears the banner's name already is someone else's: it stays
    // as it was, and the banner shows from the download all the same.
    void fileOfTheBannerNameIsKept()
    {
        QTemporaryDir programFolder;
        // The third line "x" stands as the banner link; it is not checked here.
        QVERIFY(WriteBrandFile(programFolder.filePath(QStringLiteral("snipwise.dat")),
            { "Acme", url("/img/banner.gif"), "x" }));
        QFile mine(programFolder.filePath(QStringLiteral("banner.gif")));
        QVERIFY(mine.open(QIODevice::WriteOnly) && mine.write("my own notes") > 0);
        mine.close();

        TestPlatform test;
        test.brandFrom(programFolder.filePath(QStringLiteral("snipwise")).toStdString());
        TMainForm form(test.platform);
        form.FormCreate();
        QVERIFY(FakeDialogs::current().boxes.empty());
        // The picture has the served GIF's size, 100x40.
        QCOMPARE(form.ui().Image->image().size(), QSize(100, 40));
        QVERIFY(mine.open(QIODevice::ReadOnly));
        QCOMPARE(mine.readAll(), QByteArray("my own notes"));
        // Exactly these two entries remain: the existing file is not removed and no other file is
        // left.
        QCOMPARE(QDir(programFolder.path())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList { QStringLiteral("banner.gif"), QStringLiteral("snipwise.dat") }));
    }

    void titleIsShownAsItIs()
    {
        QTemporaryDir programFolder;
        // "[*]" is the placeholder QWidget::setWindowTitle treats as the modified mark; the test
        // checks it reaches both titles as plain text.
        QVERIFY(writeBrandFile(programFolder.filePath(QStringLiteral("snipwise.dat")),
            { "Acme [*] Links", url("/img/banner.gif"), "x" }, "\r\n"));
        TestPlatform test;
        test.brandFrom(programFolder.filePath(QStringLiteral("snipwise")).toStdString());
        TMainForm form(test.platform);
        form.FormCreate();
        QVERIFY(FakeDialogs::current().boxes.empty());
        form.winId(); // the title the window system gets
        QCOMPARE(form.windowHandle()->title(), QStringLiteral("Acme [*] Links"));
        QCOMPARE(qs(Application::instance()->title()), QStringLiteral("Acme [*] Links"));
    }

    void pictureStaysAfterItsFileIsGone()
    {
        QTemporaryDir programFolder;
        // Lone LFs, and a file name with two dots.
        QVERIFY(writeBrandFile(programFolder.filePath(QStringLiteral("Acme.tool.dat")),
            { "Acme", url("/img/anim.gif"), "x" }, "\n"));
        TestPlatform test;
        // The program path ends ".tool.bin" and the brand file ".tool.dat", so only the last
        // extension is swapped.
        test.brandFrom(programFolder.filePath(QStringLiteral("Acme.tool.bin")).toStdString());
        TMainForm form(test.platform);
        form.FormCreate();
        QVERIFY(FakeDialogs::current().boxes.empty());
        QMovie *movie = form.ui().Image->movie();
        QVERIFY(movie);
        // The movie goes on through its frames from its own copy of the data.
        QTRY_VERIFY(movie->currentFrameNumber() > 0);
        // The frame shown after moving on is still a real picture.
        QVERIFY(!movie->currentImage().isNull());
    }
};

SNIPWISE_GUI_TEST_MAIN(TestFormCreate)
#include "tst_formcreate.moc"
