#include "AppTestSupport.h"

#include "TestHttpServer.h"
#include "app/WaitForm.h"
#include "ui_MainForm.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <atomic>

using namespace snipwise;
using namespace snipwise::app;

namespace {

const QByteArray DefaultCaption = "No URL currently generated";

// A loopback shortening service. Paths other than "/" answer as the test
// case asks; "/" hands the request to `kind`.
struct Service
{
    std::atomic<int> kind { 0 };
    std::atomic<quint16> port { 0 };
    TestHttpServer server;

    enum Kind {
        Shorten,
        Slow,
        Redirect,
        ServerError,
        NoPrefix,
        Huge,
        Latin1,
        PrefixWithoutTag,
        TooDeep,
        HugeShortUrl
    };

    Service()
        : server([this](const TestHttpServer::Request &request) { return answer(request); })
    {
        port = server.port();
    }

    QByteArray prefix() const { return "http://localhost:" + QByteArray::number(port.load()); }

    shorten::ServiceSettings settings() const
    {
        const std::string host = "localhost:" + std::to_string(port.load());
        return { "http://www." + host + "/?url=", "http://" + host, host };
    }

    QByteArray shortenPage(const QByteArray &code) const
    {
        return "<!DOCTYPE html><html><head><title>Short</title></head><body>\n<h1>Your short "
               "URL</h1>\n"
               "<p><a href=\""
            + prefix() + "/" + code + "\">" + prefix() + "/" + code + "</a></p>\n</body></html>";
    }

    TestHttpServer::Response answer(const TestHttpServer::Request &request) const
    {
        if (request.path == "/result") return TestHttpServer::html(shortenPage("r3d1r"));
        switch (kind.load()) {
        case Slow: {
            auto response = TestHttpServer::html(shortenPage("slow"));
            response.delayMs = 3000;
            return response;
        }
        case Redirect:
            return TestHttpServer::redirect("/result?from=" + request.rawQuery);
        case ServerError:
            return TestHttpServer::html(shortenPage("err"), 500);
        case NoPrefix:
            return TestHttpServer::html("<html><body><p>The service is resting.</p></body></html>");
        case Huge:
            return TestHttpServer::html(shortenPage("big") + QByteArray(9 << 20, 'x'));
        case Latin1: {
            auto response = TestHttpServer::html("<html><body><p>R\xe9sultat\xa0:</p><a href=\""
                + prefix() + "/caf\xe9\">x</a></body></html>");
            response.headers.append(
                qMakePair(QByteArray("Content-Type"), QByteArray("text/html; charset=iso-8859-1")));
            return response;
        }
        case TooDeep:
            return TestHttpServer::html(
                "<html><body>" + QByteArray("<b>").repeated(150000) + shortenPage("deep"));
        case HugeShortUrl: // nearly 8 MiB inside the href, the page still under the cap
            return TestHttpServer::html("<html><body><a href=\"" + prefix() + "/"
                + QByteArray((8 << 20) - 4096, 'u') + "\">x</a></body></html>");
        case PrefixWithoutTag:
            return TestHttpServer::html("<html><body>" + prefix() + "/abc</body></html>");
        case Shorten:
        default:
            return TestHttpServer::html(shortenPage("abc123"));
        }
    }
};

struct RequestFixture
{
    Service service;
    TestPlatform test;
    std::unique_ptr<TMainForm> form;

    explicit RequestFixture(int kind, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        service.kind = kind;
        test.platform.service = service.settings();
        test.platform.requestTimeout = timeout;
        form = std::make_unique<TMainForm>(test.platform);
        form->showFirstTime();
    }

    void shorten(const QString &longUrl)
    {
        form->ui().Edit->setText(longUrl);
        QTest::mouseClick(form->ui().Button1, Qt::LeftButton);
    }

    QByteArray caption() const { return form->ui().lblShortURL->text().toUtf8(); }
    const std::vector<FakeDialogs::Box> &boxes() const { return FakeDialogs::current().boxes; }
    bool waitWindowExists() const { return !form->findChildren<TWaitForm *>().isEmpty(); }
};

} // namespace

class TestShortenRequest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void successfulRequests_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("path");
        QTest::newRow("shortening page") << int(Service::Shorten) << QByteArray("/abc123");
        QTest::newRow("after a redirect") << int(Service::Redirect) << QByteArray("/r3d1r");
        QTest::newRow("windows-1252 page") << int(Service::Latin1) << QByteArray("/caf\xc3\xa9");
    }

    void successfulRequests()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, path);
        RequestFixture fixture(kind);
        fixture.shorten(QStringLiteral("https://example.org/a/very/long/path?with=query"));
        QVERIFY(fixture.boxes().empty());
        QCOMPARE(fixture.caption(), fixture.service.prefix() + path);
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());
        QVERIFY(fixture.form->ui().lblShortURL->width() > 0);
    }

    void failedRequests_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("wording");
        QTest::newRow("error status")
            << int(Service::ServerError) << 10000 << QStringLiteral("HTTP status 500");
        QTest::newRow("page without the prefix")
            << int(Service::NoPrefix) << 10000 << QStringLiteral("holds no short URL");
        QTest::newRow("prefix but nothing to cut") << int(Service::PrefixWithoutTag) << 10000
                                                   << QStringLiteral("No short URL could be read");
        QTest::newRow("page nested too deeply") << int(
            Service::TooDeep) << 10000 << QStringLiteral("nests its elements more than 1024 deep");
        QTest::newRow("short URL of 8 MiB")
            << int(Service::HugeShortUrl) << 10000 << QStringLiteral("at most 2048 bytes");
        QTest::newRow("huge page")
            << int(Service::Huge) << 10000 << QStringLiteral("larger than 8 MiB");
        QTest::newRow("slow page")
            << int(Service::Slow) << 1000 << QStringLiteral("did not answer within 1 second");
    }

    void failedRequests()
    {
        QFETCH(int, kind);
        QFETCH(int, timeoutMs);
        QFETCH(QString, wording);
        RequestFixture fixture(kind, std::chrono::milliseconds(timeoutMs));
        // A first good request, so that the failure must keep its caption.
        fixture.service.kind = Service::Shorten;
        fixture.shorten(QStringLiteral("https://example.org/first"));
        const QByteArray before = fixture.caption();
        QCOMPARE(before, fixture.service.prefix() + "/abc123");

        fixture.service.kind = kind;
        fixture.shorten(QStringLiteral("https://example.org/second"));
        QCOMPARE(fixture.boxes().size(), std::size_t(1));
        const auto &box = fixture.boxes()[0];
        QCOMPARE(qs(box.kind), QStringLiteral("error"));
        QCOMPARE(qs(box.title), QStringLiteral("Snipwise"));
        QVERIFY2(qs(box.text).contains(wording), box.text.c_str());
        QVERIFY2(box.text.back() == '.', box.text.c_str());
        QCOMPARE(fixture.caption(), before);
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());
    }

    void unreachableService()
    {
        quint16 closedPort = 0;
        {
            Service gone;
            closedPort = gone.port;
        }
        TestPlatform test;
        const std::string host = "localhost:" + std::to_string(closedPort);
        test.platform.service = { "http://www." + host + "/?url=", "http://" + host, host };
        TMainForm form(test.platform);
        form.showFirstTime();
        QTest::mouseClick(form.ui().Button1, Qt::LeftButton);
        const auto &boxes = FakeDialogs::current().boxes;
        QCOMPARE(boxes.size(), std::size_t(1));
        QVERIFY2(
            qs(boxes[0].text).contains(QStringLiteral("Could not reach the shortening service")),
            boxes[0].text.c_str());
        QCOMPARE(form.ui().lblShortURL->text().toUtf8(), DefaultCaption);
        QVERIFY(form.isEnabled());
    }

    // The service must decode exactly what was typed, whatever it holds.
    void longUrlReachesServiceUnchanged_data()
    {
        QTest::addColumn<QString>("longUrl");
        QTest::newRow("query and fragment") << "https://example.org/p?a=1&b=2#part";
        QTest::newRow("percent, plus and blanks") << "https://example.org/a%20b+c d";
        QTest::newRow("non-ASCII")
            << QString::fromUtf8("https://example.org/caf\xc3\xa9?q=\xe2\x82\xac");
        QTest::newRow("empty") << "";
    }

    void longUrlReachesServiceUnchanged()
    {
        QFETCH(QString, longUrl);
        RequestFixture fixture(Service::Shorten);
        fixture.shorten(longUrl);
        QVERIFY(fixture.boxes().empty());
        const auto requests = fixture.service.server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].path, QByteArray("/"));
        QCOMPARE(requests[0].queryValue("url"), longUrl.toUtf8());
        QCOMPARE(requests[0].rawQuery.count('&'), 0);
    }

    void windowIsDisabledWhileWaiting()
    {
        RequestFixture fixture(Service::Slow);
        bool sawDisabled = false;
        bool sawWaitWindow = false;
        QTimer::singleShot(300, fixture.form.get(), [&] {
            sawDisabled = !fixture.form->isEnabled();
            const auto waits = fixture.form->findChildren<TWaitForm *>();
            sawWaitWindow
                = waits.size() == 1 && waits[0]->isVisible() && waits[0]->size() == QSize(385, 49);
            // Clicks aimed at the disabled window start nothing.
            QTest::mouseClick(fixture.form->ui().Button1, Qt::LeftButton);
        });
        fixture.shorten(QStringLiteral("https://example.org/"));
        QVERIFY(sawDisabled);
        QVERIFY(sawWaitWindow);
        QCOMPARE(fixture.service.server.requests().size(), 1);
        QCOMPARE(fixture.caption(), fixture.service.prefix() + "/slow");
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());
    }

    void closingDuringRequestEndsItAndThenTheWindow()
    {
        RequestFixture fixture(Service::Slow);
        QTimer::singleShot(200, fixture.form.get(), [&] { fixture.form->close(); });
        fixture.shorten(QStringLiteral("https://example.org/"));
        QVERIFY(fixture.boxes().empty());
        QCOMPARE(fixture.caption(), DefaultCaption);
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());
        QTRY_VERIFY(!fixture.form->isVisible());
    }
};

SNIPWISE_GUI_TEST_MAIN(TestShortenRequest)
#include "tst_shortenrequest.moc"
