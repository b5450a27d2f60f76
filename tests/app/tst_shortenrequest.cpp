/*
 * Drives the main window's shorten button against a local fake service and checks what the user
 * sees: the new caption on success; on failure, one error box with the earlier caption kept; a
 * disabled window with a wait window while an answer is held back; and a quiet end when the window
 * closes mid-request. RequestFixture ties one ShortenService to a TestPlatform, and the form is
 * built only after the platform holds that service's settings. Tests change service.kind between
 * clicks to change the next answer. Boxes are read from FakeDialogs, not shown on screen.
 */
#include "AppTestSupport.h"

#include "ShortenService.h"
#include "app/WaitForm.h"
#include "ui_MainForm.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

using namespace snipwise;
using namespace snipwise::app;

namespace {

// Tests that expect nothing shortened yet compare the label against this caption byte for byte.
const QByteArray DefaultCaption = "No URL currently generated";

using Service = ShortenService;

struct RequestFixture
{
    Service service;
    TestPlatform test;
    std::unique_ptr<TMainForm> form;

    // Order matters: kind, the service's settings and the timeout are all on the platform before
    // TMainForm is built from it and shown.
    explicit RequestFixture(int kind, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        service.kind = kind;
        test.platform.service = service.settings();
        test.platform.requestTimeout = timeout;
        form = std::make_unique<TMainForm>(test.platform);
        form->showFirstTime();
    }

    // The tests check results as soon as this returns, so they rely on the click running the whole
    // request before mouseClick comes back.
    void shorten(const QString &longUrl)
    {
        form->ui().Edit->setText(longUrl);
        QTest::mouseClick(form->ui().Button1, Qt::LeftButton);
    }

    QByteArray caption() const { return form->ui().lblShortURL->text().toUtf8(); }
    const std::vector<FakeDialogs::Box> &boxes() const { return FakeDialogs::current().boxes; }
    // True while any TWaitForm child of the form still exists, not only while one is visible, so a
    // hidden but living wait window still counts.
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
        // Each row pairs a service behaviour with the path the caption must end with after the
        // service's prefix.
        QTest::newRow("windows-1252 page") << int(Service::Latin1) << QByteArray("/caf\xc3\xa9");
    }

    void successfulRequests()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, path);
        RequestFixture fixture(kind);
        fixture.shorten(QStringLiteral("https://example.org/a/very/long/path?with=query"));
        // A success shows no box of any kind.
        QVERIFY(fixture.boxes().empty());
        QCOMPARE(fixture.caption(), fixture.service.prefix() + path);
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());
        // The label must have been laid out with a nonzero width, or the new caption would not be
        // seen.
        QVERIFY(fixture.form->ui().lblShortURL->width() > 0);
    }

    void failedRequests_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("wording");
        for (const ShortenFailure &failure : shortenFailures())
            QTest::newRow(failure.name) << failure.kind << failure.timeoutMs << failure.wording;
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
        // The first click uses the Shorten answer, so its caption ends in /abc123, as in the
        // successful rows.
        QCOMPARE(before, fixture.service.prefix() + "/abc123");

        // Only now is the row's failing behaviour set, so the second click alone fails.
        fixture.service.kind = kind;
        fixture.shorten(QStringLiteral("https://example.org/second"));
        QCOMPARE(fixture.boxes().size(), std::size_t(1));
        const auto &box = fixture.boxes()[0];
        QCOMPARE(qs(box.kind), QStringLiteral("error"));
        QCOMPARE(qs(box.title), QStringLiteral("Snipwise"));
        QVERIFY2(qs(box.text).contains(wording), box.text.c_str());
        // Every error message must end in a full stop.
        QVERIFY2(box.text.back() == '.', box.text.c_str());
        // The failed request leaves the first request's caption in place.
        QCOMPARE(fixture.caption(), before);
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());
    }

    void unreachableService()
    {
        // Only the port outlives the block below; once the service is destroyed nothing listens
        // there, so the request cannot connect.
        quint16 closedPort = 0;
        {
            Service gone;
            closedPort = gone.port;
        }
        TestPlatform test;
        const std::string host = "localhost:" + std::to_string(closedPort);
        test.platform.service = shorten::ServiceSettings::forHost(host);
        TMainForm form(test.platform);
        form.showFirstTime();
        QTest::mouseClick(form.ui().Button1, Qt::LeftButton);
        const auto &boxes = FakeDialogs::current().boxes;
        QCOMPARE(boxes.size(), std::size_t(1));
        QVERIFY2(
            qs(boxes[0].text).contains(QStringLiteral("Could not reach the shortening service")),
            boxes[0].text.c_str());
        // Nothing was shortened before, so the label keeps the default caption.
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
        // The service records what it received: exactly one request, at its root path.
        const auto requests = fixture.service.server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].path, QByteArray("/"));
        QCOMPARE(requests[0].queryValue("url"), longUrl.toUtf8());
        // Rows like "query and fragment" hold '&' in the long URL, so finding none in the raw
        // query shows it was encoded into the one url parameter rather than splitting it.
        QCOMPARE(requests[0].rawQuery.count('&'), 0);
    }

    void windowIsDisabledWhileWaiting()
    {
        RequestFixture fixture(Service::Slow);
        bool sawDisabled = false;
        bool sawWaitWindow = false;
        bool sawRequest = false;
        // This zero-delay callback runs while the click below is still waiting for its answer,
        // which shows the click spins an event loop during the request.
        QTimer::singleShot(0, fixture.form.get(), [&] {
            // The request is at the service, which holds its answer.
            sawRequest = fixture.service.slowGate->waitForArrivals();
            sawDisabled = !fixture.form->isEnabled();
            const auto waits = fixture.form->findChildren<TWaitForm *>();
            sawWaitWindow
                = waits.size() == 1 && waits[0]->isVisible() && waits[0]->size() == QSize(385, 49);
            // Clicks aimed at the disabled window start nothing.
            QTest::mouseClick(fixture.form->ui().Button1, Qt::LeftButton);
            // Only after this does the Slow service answer, letting the request and the click
            // finish.
            fixture.service.slowGate->open();
        });
        fixture.shorten(QStringLiteral("https://example.org/"));
        QVERIFY(sawRequest);
        QVERIFY(sawDisabled);
        QVERIFY(sawWaitWindow);
        // Still one request: the click sent while the form was disabled reached nothing.
        QCOMPARE(fixture.service.server.requests().size(), 1);
        QCOMPARE(fixture.caption(), fixture.service.prefix() + "/slow");
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());
    }

    void closingDuringRequestEndsItAndThenTheWindow()
    {
        RequestFixture fixture(Service::Slow);
        // Closes the form 200 ms into a request the Slow service holds open; the click must then
        // return with no box, the default caption and no wait window.
        QTimer::singleShot(200, fixture.form.get(), [&] { fixture.form->close(); });
        fixture.shorten(QStringLiteral("https://example.org/"));
        QVERIFY(fixture.boxes().empty());
        QCOMPARE(fixture.caption(), DefaultCaption);
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());
        // The form hides only after the request has ended, so this check retries.
        QTRY_VERIFY(!fixture.form->isVisible());
    }
};

SNIPWISE_GUI_TEST_MAIN(TestShortenRequest)
#include "tst_shortenrequest.moc"
