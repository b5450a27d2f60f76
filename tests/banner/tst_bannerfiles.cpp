/*
 * Checks how the banner code names, fetches and places a banner file. It covers taking a file
 * name, bare name and extension from a URL, and which names name no file. It covers how
 * DownloadFile and FetchBannerFile save bytes from HTTP and file URLs, or fail without leaving a
 * target behind. Most download cases run against a TestHttpServer whose handler shapes each
 * response, then check the target path and the server's request log. BannerFile cases write into
 * the path it hands out, move, place or drop it, and then list the folder. initTestCase runs
 * first: it redirects TMPDIR and creates the CurlGlobal that lives through every case, while m_dir
 * is shared, so each case removes what it made.
 */
#include "banner/BannerErrors.h"
#include "banner/BannerFiles.h"
#include "banner/BannerNames.h"
#include "banner/Download.h"

#include "TestHttpServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace snipwise::branding;
using namespace std::chrono_literals;

namespace {

// Gives the path as UTF-8 bytes through toStdString, the form the banner functions take and
// return.
std::string localPath(const QString &path)
{
    return path.toStdString();
}

QByteArray readAllOf(const QString &path)
{
    // An unopenable or missing file yields an empty array, so it never compares equal to a
    // non-empty payload.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Bytes that survive only a binary-clean transfer.
QByteArray payloadOfSize(qsizetype size)
{
    // Each byte is (i * 7 + 3) & 0xff, so i = 0, 1, 2 give 3, 10, 17; because 7 is odd, every
    // block of 256 bytes holds each byte value once.
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = char((i * 7 + 3) & 0xff);
    // Needs a size of at least 3. A leading NUL ends any C-string copy early, and CR LF is what a
    // text-mode transfer would rewrite, so a lossy path shows up as a mismatch.
    data[0] = '\0';
    data[1] = '\r';
    data[2] = '\n';
    return data;
}

} // namespace

class TestBannerFiles final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before every other case, so TMPDIR is already set when PrivateBannerFolder is
    // first asked for.
    void initTestCase();

    void names_data();
    void names();
    void extension_data();
    void extension();
    void namesNoFile_data();
    void namesNoFile();

    void privateFolderHoldsTheDownload_data();
    void privateFolderHoldsTheDownload();

    void downloadSavesTheBytes();
    void downloadOfFileUrl();
    void failedDownloadLeavesNoFile_data();
    void failedDownloadLeavesNoFile();
    void stoppedDownloadLeavesNoFile_data();
    void stoppedDownloadLeavesNoFile();
    void sizeBound_data();
    void sizeBound();
    void nameThatNamesNoFileIsNotFetched_data();
    void nameThatNamesNoFileIsNotFetched();
    void redirectToLocalFileIsRefused();
    void onlyRegularFilesForFileUrls_data();
    void onlyRegularFilesForFileUrls();
    void slowHostIsGivenUp_data();
    void slowHostIsGivenUp();
    void bannerFileIsPlacedWithoutReplacing_data();
    void bannerFileIsPlacedWithoutReplacing();
    void bannerFileGoesOnEveryPath();

private:
    // Created in initTestCase and released only when the test object goes, after the last case.
    std::unique_ptr<snipwise::http::CurlGlobal> m_curl;
    QTemporaryDir m_tmp; // TMPDIR of this test, so the private folder lands here
    // Target folder shared by the download cases; each case removes its own files so later
    // listings start empty.
    QTemporaryDir m_dir;
};

void TestBannerFiles::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    QVERIFY(m_dir.isValid());
    // Must precede the first call of PrivateBannerFolder, whose path privateFolderHoldsTheDownload
    // expects under m_tmp.
    qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    m_curl = std::make_unique<snipwise::http::CurlGlobal>();
}

void TestBannerFiles::names_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("urlFileName");
    QTest::addColumn<QString>("bareName");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<bool>("gif");

    // Columns: the URL; everything after its last slash; that name cut again after a backslash or
    // colon; the extension from the last dot, lower-cased; and whether that extension is exactly
    // .gif.
    QTest::newRow("upper-case GIF") << "http://example.com/img/Banner.GIF"
                                    << "Banner.GIF"
                                    << "Banner.GIF"
                                    << ".gif" << true;
    QTest::newRow("jpg") << "http://example.com/banner.jpg"
                         << "banner.jpg"
                         << "banner.jpg"
                         << ".jpg" << false;
    QTest::newRow("jpeg") << "http://example.com/banner.jpeg"
                          << "banner.jpeg"
                          << "banner.jpeg"
                          << ".jpeg" << false;
    QTest::newRow("no extension") << "http://example.com/banner"
                                  << "banner"
                                  << "banner"
                                  << "" << false;
    // The query belongs to the name, so the extension is ".gif?v=2" and is not taken as GIF.
    QTest::newRow("query stays") << "http://example.com/banner.gif?v=2"
                                 << "banner.gif?v=2"
                                 << "banner.gif?v=2"
                                 << ".gif?v=2" << false;
    QTest::newRow("escapes and fragment stay") << "http://example.com/a%20b.gif#top"
                                               << "a%20b.gif#top"
                                               << "a%20b.gif#top"
                                               << ".gif#top" << false;
    QTest::newRow("ends in slash") << "http://example.com/img/"
                                   << ""
                                   << ""
                                   << "" << false;
    // Only the text from the last dot counts, so ".." yields the extension ".".
    QTest::newRow("ends in slash and two dots") << "http://example.com/img/.."
                                                << ".."
                                                << ".."
                                                << "." << false;
    QTest::newRow("no slash") << "banner.gif"
                              << "banner.gif"
                              << "banner.gif"
                              << ".gif" << true;
    // A colon ends a prefix as a separator does, leaving "banner.gif" as the bare name.
    QTest::newRow("drive prefix") << "C:banner.gif"
                                  << "C:banner.gif"
                                  << "banner.gif"
                                  << ".gif" << true;
    // The URL name keeps the backslash, but the bare name drops everything up to it, so the climb
    // out of the folder is gone.
    QTest::newRow("backslash climb") << "http://example.com/..\\x.gif"
                                     << "..\\x.gif"
                                     << "x.gif"
                                     << ".gif" << true;
    QTest::newRow("dot in host only") << "http://a.b/c"
                                      << "c"
                                      << "c"
                                      << "" << false;
    // The dot sits before the backslash, so the bare name "c" has no extension.
    QTest::newRow("dot before backslash") << "http://example.com/a.b\\c"
                                          << "a.b\\c"
                                          << "c"
                                          << "" << false;
    // A trailing backslash leaves an empty bare name, and so no extension.
    QTest::newRow("ends in backslash") << "http://example.com/img\\"
                                       << "img\\"
                                       << ""
                                       << "" << false;
}

void TestBannerFiles::names()
{
    QFETCH(QString, url);
    QFETCH(QString, urlFileName);
    QFETCH(QString, bareName);
    QFETCH(QString, extension);
    QFETCH(bool, gif);

    // Each step feeds the next, as the program uses them: URL name, then bare name, then
    // extension, then the GIF test.
    const std::string fileName = UrlFileName(url.toStdString());
    QCOMPARE(QString::fromStdString(fileName), urlFileName);
    const std::string bare = BareFileName(fileName);
    QCOMPARE(QString::fromStdString(bare), bareName);
    QCOMPARE(QString::fromStdString(BannerExtension(bare)), extension);
    QCOMPARE(IsGifExtension(BannerExtension(bare)), gif);
}

void TestBannerFiles::extension_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("extension");

    // The extension runs from the last dot to the end and is lower-cased, for example "a.GiF" to
    // ".gif".
    QTest::newRow("mixed case") << QByteArray("a.GiF") << QByteArray(".gif");
    QTest::newRow("last dot counts") << QByteArray("a.gif.JPG") << QByteArray(".jpg");
    QTest::newRow("dot only") << QByteArray("a.") << QByteArray(".");
    QTest::newRow("leading dot") << QByteArray(".gif") << QByteArray(".gif");
    // A dot followed later by a backslash, colon or slash belongs to a folder part, so the result
    // is empty.
    QTest::newRow("backslash after dot") << QByteArray("a.b\\c") << QByteArray();
    QTest::newRow("colon after dot") << QByteArray("a.b:c") << QByteArray();
    QTest::newRow("slash after dot") << QByteArray("a.b/c") << QByteArray();
    QTest::newRow("dot after slash") << QByteArray("a/b.GIF") << QByteArray(".gif");
    // Only A-Z change; bytes of other letters stay as they are.
    QTest::newRow("non-ASCII") << QByteArray("a.\xc3\x84Gif") << QByteArray(".\xc3\x84gif");
}

void TestBannerFiles::extension()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, extension);
    QCOMPARE(QByteArray::fromStdString(BannerExtension(name.toStdString())), extension);
}

void TestBannerFiles::namesNoFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("noFile");
    // Only "", "." and ".." name no file; three dots and a leading-dot name are ordinary names.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("one dot") << "." << true;
    QTest::newRow("two dots") << ".." << true;
    QTest::newRow("three dots") << "..." << false;
    QTest::newRow("hidden name") << ".banner" << false;
    QTest::newRow("plain") << "banner" << false;
}

void TestBannerFiles::namesNoFile()
{
    QFETCH(QString, name);
    QFETCH(bool, noFile);
    QCOMPARE(NamesNoFile(name.toStdString()), noFile);
}

void TestBannerFiles::privateFolderHoldsTheDownload_data()
{
    QTest::addColumn<bool>("folderTakesIt");
    QTest::newRow("moved into the program folder") << true;
    QTest::newRow("a folder nobody may write: read where it is") << false;
}

void TestBannerFiles::privateFolderHoldsTheDownload()
{
    QFETCH(bool, folderTakesIt);
    // Stands for the program folder; it must stay empty until moveInto succeeds.
    QTemporaryDir program;
    QVERIFY(program.isValid());
    const auto entries = [](const QString &folder) {
        // Hidden entries are listed too, so a dot-named temporary file left there would show.
        return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };

    // Expected directly under the TMPDIR set in initTestCase, with a "snipwise-" prefix and a
    // trailing slash.
    const std::string folder = PrivateBannerFolder();
    const QString path = QString::fromStdString(folder);
    QVERIFY2(path.startsWith(m_tmp.path() + QStringLiteral("/snipwise-")), qPrintable(path));
    QVERIFY(path.endsWith(QLatin1Char('/')));
    struct stat info
    {
    };
    QCOMPARE(::stat(folder.c_str(), &info), 0);
    QVERIFY(S_ISDIR(info.st_mode));
    // Only the permission bits are compared: the owner alone may read, write and enter the folder.
    QCOMPARE(info.st_mode & 0777, 0700u);
    // One folder per process while it is in use.
    QCOMPARE(PrivateBannerFolder(), folder);

    {
        // Creates its file in the private folder; path() gives that file until a move changes it.
        BannerFile banner(folder);
        {
            QFile file(QString::fromStdString(banner.path()));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("banner bytes") > 0);
        }
        // Nothing of the download is in the program folder.
        QCOMPARE(entries(program.path()), QStringList());
        // Nobody may create files in /proc/, so in the second row moveInto fails and the banner
        // stays where it was.
        const std::string target = folderTakesIt ? localPath(program.path()) : "/proc/";
        QCOMPARE(banner.moveInto(target, "banner.gif"), folderTakesIt);
        if (folderTakesIt) {
            QCOMPARE(entries(program.path()), QStringList { QStringLiteral("banner.gif") });
            // The private folder went with it.
            QVERIFY(!QFileInfo::exists(path));
        } else {
            // On failure path() still points into the private folder.
            QVERIFY(QString::fromStdString(banner.path()).startsWith(path));
        }
        // Either way the bytes are readable at whatever path() now gives.
        QCOMPARE(readAllOf(QString::fromStdString(banner.path())), QByteArray("banner bytes"));
    }
    // Once the BannerFile is gone, in both rows the program folder is empty and the private folder
    // no longer exists.
    QCOMPARE(entries(program.path()), QStringList());
    QVERIFY(!QFileInfo::exists(path));
}

void TestBannerFiles::downloadSavesTheBytes()
{
    // 100 KiB, large enough to span many reads.
    const QByteArray payload = payloadOfSize(100 * 1024);
    TestHttpServer server([&payload](const TestHttpServer::Request &) {
        TestHttpServer::Response response;
        response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/gif")));
        response.body = payload;
        return response;
    });
    QVERIFY(server.isListening());
    const QString target = m_dir.filePath(QStringLiteral("Banner.GIF"));

    // The URL keeps the upper-case name; the server must see exactly this path.
    QVERIFY(DownloadFile((server.baseUrl() + "/img/Banner.GIF").toStdString(), localPath(target)));
    QCOMPARE(readAllOf(target), payload);
    // One request only: the download is neither repeated nor preceded by a probe.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().path, QByteArray("/img/Banner.GIF"));
    QFile::remove(target);
}

void TestBannerFiles::downloadOfFileUrl()
{
    const QString source = m_dir.filePath(QStringLiteral("source.jpg"));
    const QByteArray payload = payloadOfSize(4096);
    {
        QFile file(source);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(payload);
    }
    const QString target = m_dir.filePath(QStringLiteral("banner.jpg"));
    QVERIFY(DownloadFile("file://" + localPath(source), localPath(target)));
    QCOMPARE(readAllOf(target), payload);
    QFile::remove(target);
    QFile::remove(source);
}

void TestBannerFiles::failedDownloadLeavesNoFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("not found") << "404";
    QTest::newRow("server error") << "500";
    QTest::newRow("connection refused") << "refused";
    QTest::newRow("missing local file") << "missing-file";
    QTest::newRow("unsupported scheme") << "scheme";
    QTest::newRow("not a URL") << "garbage";
}

void TestBannerFiles::failedDownloadLeavesNoFile()
{
    QFETCH(QString, kind);
    // Answers 500 for the path /500 and 404 for every other path.
    TestHttpServer server([](const TestHttpServer::Request &request) {
        return TestHttpServer::html(
            "<html><body>gone</body></html>", request.path == "/500" ? 500 : 404);
    });
    QVERIFY(server.isListening());

    std::string url;
    if (kind == QStringLiteral("404") || kind == QStringLiteral("500")) {
        url = (server.baseUrl() + '/' + kind.toLatin1()).toStdString();
    } else if (kind == QStringLiteral("refused")) {
        // Binds a free local port and closes it at once, so nothing listens there and the
        // connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const quint16 port = probe.serverPort();
        probe.close();
        url = "http://127.0.0.1:" + std::to_string(port) + "/banner.gif";
    } else if (kind == QStringLiteral("missing-file")) {
        url = "file://" + localPath(m_dir.filePath(QStringLiteral("no-such-file.gif")));
    } else if (kind == QStringLiteral("scheme")) {
        // A scheme the download code does not handle.
        url = "gopher://127.0.0.1/banner.gif";
    } else {
        url = "::not a url::";
    }

    const QString target = m_dir.filePath(QStringLiteral("banner.gif"));
    // Each failure kind must both return false and leave no target, not even an empty or partial
    // one.
    QVERIFY(!DownloadFile(url, localPath(target)));
    QVERIFY(!QFileInfo::exists(target));
}

void TestBannerFiles::stoppedDownloadLeavesNoFile_data()
{
    QTest::addColumn<bool>("silent");
    QTest::newRow("larger than the bound") << false;
    QTest::newRow("server never answers") << true;
}

void TestBannerFiles::stoppedDownloadLeavesNoFile()
{
    QFETCH(bool, silent);
    TestHttpServer server([silent](const TestHttpServer::Request &) {
        TestHttpServer::Response response;
        response.body = payloadOfSize(64 * 1024);
        response.neverAnswer = silent;
        return response;
    });
    QVERIFY(server.isListening());

    // Starts from the program's options and tightens only the bound and total time, so each row
    // fails fast.
    snipwise::http::FetchOptions options = BannerDownloadOptions();
    // The 64 KiB body goes far past 1000 bytes in the first row; the silent server in the second
    // runs into the 500 ms limit.
    options.maxBytes = 1000;
    options.totalTimeout = 500ms;
    const QString target = m_dir.filePath(QStringLiteral("banner.jpg"));
    QVERIFY(!DownloadFile(
        (server.baseUrl() + "/banner.jpg").toStdString(), localPath(target), options));
    QVERIFY(!QFileInfo::exists(target));
}

void TestBannerFiles::sizeBound_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("saved");
    // 16 << 20 is 16,777,216 bytes: with the program's default options that size is saved, one
    // byte more is refused and leaves no file.
    QTest::newRow("exactly 16 MiB") << qsizetype(16 << 20) << true;
    QTest::newRow("one byte more") << qsizetype((16 << 20) + 1) << false;
}

void TestBannerFiles::sizeBound()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, saved);
    const QByteArray payload(size, 'x');
    TestHttpServer server([&payload](const TestHttpServer::Request &) {
        TestHttpServer::Response response;
        response.body = payload;
        return response;
    });
    QVERIFY(server.isListening());
    const QString target = m_dir.filePath(QStringLiteral("banner.jpg"));
    QCOMPARE(
        DownloadFile((server.baseUrl() + "/banner.jpg").toStdString(), localPath(target)), saved);
    QCOMPARE(QFileInfo::exists(target), saved);
    if (saved) {
        QCOMPARE(QFileInfo(target).size(), size);
        // The saved file must also be read back whole by ReadBannerBytes at the bound.
        QVERIFY(ReadBannerBytes(localPath(target)).size() == static_cast<std::size_t>(size));
    }
    QFile::remove(target);
}

void TestBannerFiles::nameThatNamesNoFileIsNotFetched_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("empty") << "";
    QTest::newRow("one dot") << ".";
    QTest::newRow("two dots") << "..";
}

void TestBannerFiles::nameThatNamesNoFileIsNotFetched()
{
    QFETCH(QString, name);
    TestHttpServer server(
        [](const TestHttpServer::Request &) { return TestHttpServer::html("banner"); });
    QVERIFY(server.isListening());
    const QString folder = m_dir.path() + QLatin1Char('/');
    // Listing before the call, so any file or folder the call creates shows as a difference.
    const auto before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    // With "", "." or ".." the target is the folder itself or its parent, and the URL names no
    // file.
    QVERIFY(!DownloadFile(
        (server.baseUrl() + "/img/" + name.toLatin1()).toStdString(), localPath(folder + name)));
    // Refused before any network traffic: the server logs no request.
    QVERIFY(server.requests().isEmpty());
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

void TestBannerFiles::redirectToLocalFileIsRefused()
{
    const QString secret = m_dir.filePath(QStringLiteral("secret.txt"));
    {
        QFile file(secret);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("local data");
    }
    // The HTTP answer redirects to a local file holding other data.
    const QByteArray location = "file://" + QFile::encodeName(secret);
    TestHttpServer server([&location](const TestHttpServer::Request &) {
        return TestHttpServer::redirect(location);
    });
    QVERIFY(server.isListening());

    const QString target = m_dir.filePath(QStringLiteral("banner.gif"));
    // The redirect must not be followed to the file: the call fails and nothing is copied to the
    // target.
    QVERIFY(!DownloadFile((server.baseUrl() + "/banner.gif").toStdString(), localPath(target)));
    QVERIFY(!QFileInfo::exists(target));
    QFile::remove(secret);
}

void TestBannerFiles::onlyRegularFilesForFileUrls_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO without a writer") << "fifo";
    QTest::newRow("folder") << "folder";
    QTest::newRow("character device") << "device";
    QTest::newRow("symbolic link to a FIFO") << "link";
}

void TestBannerFiles::onlyRegularFilesForFileUrls()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("fifo.gif")));
    // Made in every row, since the link row points at it and the FIFO row reads it directly.
    QVERIFY(::mkfifo(fifo.constData(), 0600) == 0);
    QByteArray source = fifo;
    if (kind == QStringLiteral("folder")) source = QFile::encodeName(dir.path());
    // /dev/zero is a character device that would give bytes without end.
    if (kind == QStringLiteral("device")) source = "/dev/zero";
    if (kind == QStringLiteral("link")) {
        source = QFile::encodeName(dir.filePath(QStringLiteral("link.gif")));
        QVERIFY(::symlink(fifo.constData(), source.constData()) == 0);
    }
    // Opening the FIFO for reading would wait for a writer for ever.
    const QString target = dir.filePath(QStringLiteral("banner.gif"));
    // Unlike DownloadFile, FetchBannerFile returns a DownloadOutcome carrying the error text
    // checked next.
    const DownloadOutcome outcome = FetchBannerFile(
        "file://" + source.toStdString(), localPath(target), BannerDownloadOptions());
    QVERIFY(!outcome.ok);
    // The refusal must name its reason, not fail in some other way.
    QVERIFY2(outcome.error.find("not a regular file") != std::string::npos, outcome.error.c_str());
    QVERIFY(!QFileInfo::exists(target));

    // A regular file behind a link, with an escape in its name, is read.
    const QString regular = dir.filePath(QStringLiteral("a b.gif"));
    QFile file(regular);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(payloadOfSize(3000)) == 3000);
    file.close();
    // The host "localhost" is accepted and %20 is decoded to the space in the file name.
    const QByteArray url = "file://localhost" + QFile::encodeName(dir.path()) + "/a%20b.gif";
    QVERIFY(FetchBannerFile(url.toStdString(), localPath(target), BannerDownloadOptions()).ok);
    QCOMPARE(readAllOf(target), payloadOfSize(3000));
    // Any other host in a file URL is refused.
    QVERIFY(!FetchBannerFile(
        "file://elsewhere" + localPath(regular), localPath(target), BannerDownloadOptions())
                 .ok);
}

void TestBannerFiles::slowHostIsGivenUp_data()
{
    QTest::addColumn<bool>("silent");
    QTest::newRow("sends nothing") << true;
    QTest::newRow("trickles") << false;
}

void TestBannerFiles::slowHostIsGivenUp()
{
    QFETCH(bool, silent);
    TestHttpServer server([silent](const TestHttpServer::Request &) {
        TestHttpServer::Response response;
        response.body = payloadOfSize(500);
        response.neverAnswer = silent;
        // With 500 bytes paced 200 ms apart, or nothing at all, the rate stays under 100 bytes a
        // second.
        response.trickleMs = 200;
        return response;
    });
    QVERIFY(server.isListening());
    // The program's rule, on a scale a test can wait for: well within the
    // total time, 100 bytes a second for 1 s is too slow.
    snipwise::http::FetchOptions options = BannerDownloadOptions();
    // The program's own rule: under 1024 bytes a second for 10 s gives up the download.
    QCOMPARE(options.lowSpeedBytesPerSecond, 1024L);
    QCOMPARE(options.lowSpeedTime, std::chrono::seconds(10));
    // The same rule scaled down, so the case ends in about a second.
    options.lowSpeedBytesPerSecond = 100;
    options.lowSpeedTime = std::chrono::seconds(1);
    const QString target = m_dir.filePath(QStringLiteral("slow.gif"));
    const DownloadOutcome outcome = FetchBannerFile(
        (server.baseUrl() + "/slow.gif").toStdString(), localPath(target), options);
    QVERIFY(!outcome.ok);
    // The error states the rate and time in force, here the lowered values.
    QVERIFY2(outcome.error.find("The host sent less than 100 bytes a second for 1 s")
            != std::string::npos,
        outcome.error.c_str());
    QVERIFY(!QFileInfo::exists(target));
}

void TestBannerFiles::bannerFileIsPlacedWithoutReplacing_data()
{
    QTest::addColumn<QString>("existing"); // "" for none, "file", "folder", "link"
    QTest::newRow("free name") << "";
    QTest::newRow("a file of that name") << "file";
    QTest::newRow("a folder of that name") << "folder";
    QTest::newRow("a dangling link of that name") << "link";
}

void TestBannerFiles::bannerFileIsPlacedWithoutReplacing()
{
    QFETCH(QString, existing);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString name = QStringLiteral("banner.gif");
    const QString taken = dir.filePath(name);
    if (existing == QStringLiteral("file")) {
        QFile file(taken);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("someone's data") > 0);
    } else if (existing == QStringLiteral("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(name));
    } else if (existing == QStringLiteral("link")) {
        // A relative link to a name that does not exist, so it is dangling yet still occupies the
        // name.
        QVERIFY(::symlink("nowhere", QFile::encodeName(taken).constData()) == 0);
    }
    const auto entries = [&dir] {
        // System entries are listed too, so a dangling link is counted.
        return QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };

    {
        // Creates a hidden temporary file in the folder at once, whose name starts with
        // ".snipwise-banner-".
        BannerFile banner(localPath(dir.path()));
        const QString temporary = QString::fromStdString(banner.path());
        QVERIFY2(QFileInfo(temporary).fileName().startsWith(QStringLiteral(".snipwise-banner-")),
            qPrintable(temporary));
        {
            QFile file(temporary);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("banner bytes") > 0);
        }
        // Succeeds only when nothing of any kind bears the name; otherwise the banner stays at its
        // temporary path.
        const bool placed = banner.placeAs(localPath(name));
        QCOMPARE(placed, existing.isEmpty());
        QCOMPARE(QString::fromStdString(banner.path()), placed ? taken : temporary);
        QCOMPARE(readAllOf(QString::fromStdString(banner.path())), QByteArray("banner bytes"));
    }
    // The banner is gone; whatever bore the name before is as it was.
    if (existing.isEmpty())
        QCOMPARE(entries(), QStringList());
    else
        QCOMPARE(entries(), QStringList { name });
    // An existing file keeps its own bytes; the banner was not written over it.
    if (existing == QStringLiteral("file"))
        QCOMPARE(readAllOf(taken), QByteArray("someone's data"));
    if (existing == QStringLiteral("folder")) QVERIFY(QFileInfo(taken).isDir());
    if (existing == QStringLiteral("link")) QVERIFY(QFileInfo(taken).isSymLink());
}

void TestBannerFiles::bannerFileGoesOnEveryPath()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto entries = [&dir] {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    };
    // Removed early, then not again.
    {
        BannerFile banner(localPath(dir.path()));
        // After placing, path() is banner.jpg in the folder, and remove() deletes that.
        QVERIFY(banner.placeAs("banner.jpg"));
        banner.remove();
        QCOMPARE(entries(), QStringList());
        // A second remove finds nothing left and must not throw.
        banner.remove();
    }
    // Left by an exception.
    try {
        BannerFile banner(localPath(dir.path()));
        // The constructor has already created the temporary file before anything is written to it.
        QCOMPARE(entries().size(), 1);
        throw std::runtime_error("decoding failed");
    } catch (const std::runtime_error &) { }
    // Unwinding destroyed the BannerFile and with it the temporary file.
    QCOMPARE(entries(), QStringList());
    // A folder nobody may write: the reason is given.
    try {
        // The constructor throws when it cannot create its file, and the message names the folder.
        BannerFile banner("/proc/");
        QFAIL("no error");
    } catch (const EBannerFileError &error) {
        QVERIFY2(error.message().find("/proc/") != std::string::npos, error.what());
    }
}

// Runs the cases without a GUI application.
QTEST_GUILESS_MAIN(TestBannerFiles)
#include "tst_bannerfiles.moc"
