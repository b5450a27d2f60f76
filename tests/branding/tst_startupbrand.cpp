// Start-up branding through the network helper, seen from the program: the
// brand arrives whole, nothing reaches the program folder before the window
// asks for the banner and nothing is left there whenever the helper is
// killed, and a helper that is missing, fails, talks nonsense or hangs
// leaves the program unbranded with the reason, never waiting for ever.
#include "branding/BrandMessages.h"
#include "branding/StartupBrand.h"
#include "branding/StartupBranding.h"
#include "browser/HelperProtocol.h"
#include "browser/NetworkHelper.h"

#include "BrandCases.h"
#include "ChildProcesses.h"
#include "TestHelper.h"
#include "TestHttpServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace snipwise::branding;
using namespace std::chrono_literals;

namespace {

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The names that arrived in a folder (made or moved there) since the last
// call, as inotify reports them.
class FolderArrivals final
{
public:
    explicit FolderArrivals(const QString &folder)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        ok = m_fd >= 0
            && inotify_add_watch(
                   m_fd, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO)
                >= 0;
    }
    ~FolderArrivals()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    FolderArrivals(const FolderArrivals &) = delete;
    FolderArrivals &operator=(const FolderArrivals &) = delete;

    QStringList take()
    {
        QStringList names;
        alignas(inotify_event) char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0) names << QFile::decodeName(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names;
    }

    bool ok = false;

private:
    int m_fd;
};

QByteArray bannerGif()
{
    return BuildGif(
        100, 40, { qRgb(255, 0, 0), qRgb(0, 0, 255) }, { SolidGifFrame(100, 40, 1) }, std::nullopt);
}

// Serves the banner, held back by `gate` when there is one, a byte every
// `trickleMs` when that is set.
TestHttpServer::Handler bannerServer(std::shared_ptr<TestGate> gate = {}, int trickleMs = 0)
{
    return [gate, trickleMs](const TestHttpServer::Request &) {
        TestHttpServer::Response response;
        response.body = bannerGif();
        response.gate = gate;
        response.trickleMs = trickleMs;
        return response;
    };
}

// A program folder with its executable's name and a brand file naming the
// banner at `bannerUrl`.
struct ProgramCopy
{
    QTemporaryDir dir;
    QString executable;

    explicit ProgramCopy(const QByteArray &bannerUrl)
    {
        executable = dir.filePath(QStringLiteral("snipwise"));
        QFile program(executable);
        ok = dir.isValid() && program.open(QIODevice::WriteOnly)
            && WriteBrandFile(dir.filePath(QStringLiteral("snipwise.dat")),
                { "Acme", bannerUrl, "https://acme.example/" });
    }
    BrandSources sources() const { return ProgramBrandSources(executable.toStdString()); }
    QStringList entries() const { return entriesOf(dir.path()); }
    static QStringList original()
    {
        return { QStringLiteral("snipwise"), QStringLiteral("snipwise.dat") };
    }

    bool ok = false;
};

} // namespace

class TestStartupBrand final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // The helper's private folder, beside the program folders (one file
        // system), where the test can see that it goes too.
        qputenv("TMPDIR", QFile::encodeName(m_tmp.path()));
    }

    void answersRoundTrip_data()
    {
        QTest::addColumn<bool>("failed");
        QTest::newRow("every step done") << false;
        QTest::newRow("failed at the download") << true;
    }

    void answersRoundTrip()
    {
        QFETCH(bool, failed);
        BrandTexts texts;
        texts.title = "Acme";
        texts.bannerUrl = "http://127.0.0.1/banner.gif";
        texts.bannerName = "banner.gif";
        if (failed) {
            texts.failedStep = BrandStep::Download;
            texts.failure = "HTTP status 404";
        } else {
            texts.linkFailure = "the brand file has no line 3";
            texts.banner = std::string("GIF89a\0\x01\x02", 9);
        }
        snipwise::message::Writer writer;
        WriteBrandTexts(writer, texts);
        const std::string message = writer.take();
        const std::string_view body = std::string_view(message).substr(8);
        const std::optional<BrandTexts> back = ReadBrandTexts(body);
        QVERIFY(back);
        QCOMPARE(back->title, texts.title);
        QCOMPARE(back->bannerUrl, texts.bannerUrl);
        QCOMPARE(back->bannerName, texts.bannerName);
        QVERIFY(!back->link);
        QCOMPARE(back->linkFailure, texts.linkFailure);
        QCOMPARE(back->failedStep.has_value(), failed);
        QCOMPARE(back->failure, texts.failure);
        QCOMPARE(back->banner, texts.banner);
        // Cut short or with bytes after it, it is no answer.
        QVERIFY(!ReadBrandTexts(body.substr(0, body.size() - 1)));
        QVERIFY(!ReadBrandTexts(std::string(body) + 'x'));

        snipwise::message::Writer bannerWriter;
        WriteBannerAnswer(bannerWriter, !failed);
        const std::string bannerMessage = bannerWriter.take();
        QCOMPARE(ReadBannerAnswer(std::string_view(bannerMessage).substr(8)),
            std::optional<bool>(!failed));
        QVERIFY(!ReadBannerAnswer(std::string_view(bannerMessage).substr(9)));
        QVERIFY(!ReadBannerAnswer(bannerMessage.substr(8) + 'x'));
    }

    // The banner is downloaded beside the window's set-up, but reaches the
    // program folder only when the window asks for it, and is gone again.
    void bannerReachesTheFolderOnlyWhenAsked()
    {
        TestHttpServer server(bannerServer());
        QVERIFY(server.isListening());
        ProgramCopy program(server.baseUrl() + "/img/banner.gif");
        QVERIFY(program.ok);
        auto helper = std::make_shared<snipwise::browser::NetworkHelper>(TestHelper());
        StartupBrand brand(helper, program.sources());
        const BrandTexts &texts = brand.texts();
        QVERIFY2(!texts.failedStep, texts.failure.c_str());
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(program.entries(), ProgramCopy::original());

        const BrandTexts all = brand.result();
        QVERIFY2(!all.failedStep, all.failure.c_str());
        QCOMPARE(QByteArray::fromStdString(all.banner), bannerGif());
        QCOMPARE(all.title, std::optional<std::string>("Acme"));
        QCOMPARE(all.link, std::optional<std::string>("https://acme.example/"));
        QCOMPARE(program.entries(), ProgramCopy::original());
        // The private folder is gone too (the program folder lies beside it).
        QCOMPARE(entriesOf(m_tmp.path()), QStringList { QDir(program.dir.path()).dirName() });
        // One helper, kept for the browser.
        QCOMPARE(ParserProcesses().size(), 1);
    }

    // As the program runs it: the banner's bytes come with the texts while
    // its file waits in the private folder; only the placement once the
    // window is shown moves it into the program folder, where it is removed
    // at once.
    void bannerPassesThroughTheFolderOnlyWhenPlaced()
    {
        TestHttpServer server(bannerServer());
        QVERIFY(server.isListening());
        ProgramCopy program(server.baseUrl() + "/img/banner.gif");
        QVERIFY(program.ok);
        FolderArrivals arrivals(program.dir.path());
        QVERIFY(arrivals.ok);
        {
            auto helper = std::make_shared<snipwise::browser::NetworkHelper>(TestHelper());
            StartupBrand brand(helper, program.sources());
            const BrandTexts texts = brand.take();
            QVERIFY2(!texts.failedStep, texts.failure.c_str());
            QCOMPARE(QByteArray::fromStdString(texts.banner), bannerGif());
            QCOMPARE(texts.link, std::optional<std::string>("https://acme.example/"));
            QCOMPARE(arrivals.take(), QStringList());

            brand.placeBanner();
            brand.placeBanner(); // once only
        } // waits for the placement
        QCOMPARE(arrivals.take(), QStringList { QStringLiteral("banner.gif") });
        QCOMPARE(program.entries(), ProgramCopy::original());
    }

    // The window could not be built: the brand is abandoned while the
    // download is held, and nothing reaches the program folder.
    void abandonedBrandLeavesNothing()
    {
        const auto gate = std::make_shared<TestGate>();
        TestHttpServer server(bannerServer(gate));
        QVERIFY(server.isListening());
        ProgramCopy program(server.baseUrl() + "/img/banner.gif");
        QVERIFY(program.ok);
        {
            auto helper = std::make_shared<snipwise::browser::NetworkHelper>(TestHelper());
            StartupBrand brand(helper, program.sources());
            QVERIFY(gate->waitForArrivals(1));
        }
        QCOMPARE(ChildProcesses().size(), 0); // killed and reaped
        gate->open();
        QCOMPARE(program.entries(), ProgramCopy::original());
    }

    // Whenever the helper is killed, by the program or anyone else, nothing
    // is left in the program folder.
    void killedHelperLeavesNothing()
    {
        TestHttpServer server(bannerServer({}, 1)); // a download that takes a while
        QVERIFY(server.isListening());
        const QByteArray url = server.baseUrl() + "/img/banner.gif";

        // How long one whole sequence takes, to kill within it.
        qint64 wholeMs = 0;
        {
            ProgramCopy program(url);
            QVERIFY(program.ok);
            QElapsedTimer clock;
            clock.start();
            auto helper = std::make_shared<snipwise::browser::NetworkHelper>(TestHelper());
            StartupBrand brand(helper, program.sources());
            QVERIFY(!brand.result().failedStep);
            wholeMs = clock.elapsed();
        }
        for (int run = 0; run < 20; ++run) {
            ProgramCopy program(url);
            QVERIFY(program.ok);
            const auto delay = std::chrono::microseconds(
                QRandomGenerator::global()->bounded(static_cast<int>(wholeMs * 1200)));
            {
                auto helper = std::make_shared<snipwise::browser::NetworkHelper>(TestHelper());
                std::atomic<bool> done = false;
                StartupBrand brand(helper, program.sources());
                std::thread killer([&] {
                    const auto until = std::chrono::steady_clock::now() + delay;
                    while (!done && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(100us);
                    if (const pid_t pid = helper->childPid(); pid > 0 && !done)
                        ::kill(pid, SIGKILL);
                });
                const BrandTexts texts = brand.result();
                done = true;
                killer.join();
                if (texts.failedStep)
                    QVERIFY2(texts.failure.find("network helper") != std::string::npos,
                        texts.failure.c_str());
            }
            QCOMPARE(program.entries(), ProgramCopy::original());
        }
    }

    void brokenHelperLeavesTheCopyUnbranded_data()
    {
        QTest::addColumn<QByteArray>("script"); // empty: no helper at all
        QTest::addColumn<QString>("reason"); // after "the network helper "
        QTest::newRow("missing") << QByteArray() << QStringLiteral("could not be started");
        QTest::newRow("crashes") << QByteArray("kill -SEGV $$")
                                 << QStringLiteral("failed: it was ended by signal SIGSEGV");
        QTest::newRow("exits with an error")
            << QByteArray("exit 3") << QStringLiteral("failed: it ended with exit status 3");
        // Announces an answer far longer than a brand's: refused unread.
        QTest::newRow("announces too much") << QByteArray(
            "cat >/dev/null & printf '\\377\\377\\377\\377\\377\\377\\377\\177'; "
            "exec sleep 60") << QStringLiteral("failed: its answer could not be read");
        QTest::newRow("answers nonsense")
            << QByteArray("printf '\\002\\000\\000\\000\\000\\000\\000\\000xy'; exec sleep 60")
            << QStringLiteral("gave an answer that could not be read");
        QTest::newRow("hangs") << QByteArray("exec sleep 60")
                               << QStringLiteral("took more than 1 second");
    }

    void brokenHelperLeavesTheCopyUnbranded()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString program = folder.filePath(QStringLiteral("snipwise-fetch"));
        if (!script.isEmpty()) {
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\n" + script + "\n");
            file.close();
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        BrandTexts texts;
        {
            snipwise::browser::NetworkHelperOptions options;
            options.program = program.toStdString();
            StartupBrand brand(std::make_shared<snipwise::browser::NetworkHelper>(options),
                ProgramBrandSources(folder.filePath(QStringLiteral("snipwise")).toStdString()), 1s);
            texts = brand.result();
        }
        QVERIFY(texts.failedStep == BrandStep::BrandFile);
        const QString said = QString::fromStdString(texts.failure);
        QVERIFY2(said.startsWith(QStringLiteral("the network helper ") + reason), qPrintable(said));
        QVERIFY(!texts.title && texts.banner.empty());
        QCOMPARE(ChildProcesses().size(), 0); // killed and reaped
        try {
            FinishBrand(texts);
            QFAIL("a failed helper gave a brand");
        } catch (const EBrandError &error) {
            QCOMPARE(QString::fromStdString(error.message()),
                QStringLiteral("failed at brand file: ") + said);
        }
    }

private:
    QTemporaryDir m_tmp;
};

QTEST_GUILESS_MAIN(TestStartupBrand)
#include "tst_startupbrand.moc"
