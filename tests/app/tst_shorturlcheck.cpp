// The main window checks each new short URL in the background: a short URL
// that leads somewhere else than the typed URL gets one warning; one that
// leads there, or that cannot be checked, gets none; the window works as
// before throughout.

#include "AppTestSupport.h"

#include "ShortenService.h"
#include "browser/RedirectProbe.h"
#include "shorten/ShortUrlCheck.h"
#include "ui_MainForm.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>

using namespace snipwise;
using namespace snipwise::app;
using namespace std::chrono_literals;

namespace {

// Main window whose shortening service is a LinkService and whose redirect probes are real curl
// probes, with a spy on the window's ShortUrlCheck finished signal.
struct CheckFixture
{
    LinkService service;
    TestPlatform test;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<QSignalSpy> checked;

    explicit CheckFixture(std::chrono::milliseconds probeTimeout = 10s)
    {
        test.platform.service = service.settings();
        // The factory captures probeTimeout by value, so it keeps working after the constructor
        // returns; each probe the window asks for is a new CurlRedirectProbe with a 5 s connect
        // limit and the chosen total limit, owned by the given parent.
        test.platform.createRedirectProbe
            = [probeTimeout](QObject *parent) -> std::unique_ptr<browser::RedirectProbe> {
            browser::ProbeOptions options;
            options.connectTimeout = 5s;
            options.totalTimeout = probeTimeout;
            return std::make_unique<browser::CurlRedirectProbe>(options, parent);
        };
        form = std::make_unique<TMainForm>(test.platform);
        form->showFirstTime();
        // The spy is made after the form exists, since check() finds the ShortUrlCheck among the
        // form's children by object name; a form rebuilt later needs a new spy.
        checked = std::make_unique<QSignalSpy>(check(), &shorten::ShortUrlCheck::finished);
    }

    shorten::ShortUrlCheck *check() const
    {
        // Null when no child carries that object name.
        return form->findChild<shorten::ShortUrlCheck *>(QStringLiteral("ShortUrlCheck"));
    }

    void shorten(const QString &longUrl)
    {
        form->ui().Edit->setText(longUrl);
        QTest::mouseClick(form->ui().Button1, Qt::LeftButton);
    }

    QByteArray caption() const { return form->ui().lblShortURL->text().toUtf8(); }
    // Returned as a non-const reference so tests can clear the boxes between steps.
    std::vector<FakeDialogs::Box> &boxes() const { return FakeDialogs::current().boxes; }
};

} // namespace

class TestShortUrlCheckInTheWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void verdicts_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("warned");
        // warned is true only where the short URL leads elsewhere; a page, a 404 or a correct
        // redirect, reached directly or by GET after a 405, gives no warning.
        QTest::newRow("leads to the long URL") << int(LinkService::Correct) << false;
        QTest::newRow("leads to a mangled URL") << int(LinkService::Mangled) << true;
        QTest::newRow("no redirect: a page") << int(LinkService::Page) << false;
        QTest::newRow("no redirect: 404") << int(LinkService::NotFound) << false;
        QTest::newRow("405, then GET: correct") << int(LinkService::HeadRefused) << false;
        QTest::newRow("405, then GET: mangled") << int(LinkService::HeadRefusedMangled) << true;
    }

    void verdicts()
    {
        QFETCH(int, kind);
        QFETCH(bool, warned);
        CheckFixture fixture;
        fixture.service.kind = kind;
        fixture.shorten(CheckedLongUrl);
        // The caption comes first, the check after it.
        QCOMPARE(fixture.caption(), fixture.service.prefix() + "/s1");
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(fixture.boxes().empty());
        // Waits up to 15 s for exactly one finished report, since the check runs in the background
        // after the click has returned.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.checked->size(), 1, 15000);
        // Rows answering 405 to the first probe may be probed more than once, hence at least one.
        QVERIFY(fixture.service.probes() >= 1);

        if (!warned) {
            QVERIFY(fixture.boxes().empty());
        } else {
            QCOMPARE(fixture.boxes().size(), std::size_t(1));
            const auto &box = fixture.boxes()[0];
            QCOMPARE(qs(box.kind), QStringLiteral("warning"));
            QCOMPARE(qs(box.title), QStringLiteral("Snipwise"));
            const QString text = qs(box.text);
            // The warning names the short URL and says it does not lead to the URL shortened.
            QVERIFY2(text.contains(QString::fromUtf8(fixture.service.prefix() + "/s1")
                         + QStringLiteral(" does not lead to the URL you shortened")),
                box.text.c_str());
            // Both forms of the URL must appear: one with %26 and one with a plain &, which would
            // otherwise read the same at a glance.
            QVERIFY2(
                text.contains(QStringLiteral("https://example.org/a%20b?q=fish%26chips=1#menu")),
                box.text.c_str());
            QVERIFY2(text.contains(QStringLiteral("https://example.org/a%20b?q=fish&chips=1#menu")),
                box.text.c_str());
        }

        // The label and the copy button work as before.
        fixture.boxes().clear();
        // Boxes were cleared just before, so the copy confirmation is the only box counted.
        QTest::mouseClick(fixture.form->ui().Button2, Qt::LeftButton);
        // The copy stores the caption with a terminating NUL byte.
        QCOMPARE(fixture.test.clipboard.content[1], fixture.service.prefix() + "/s1" + '\0');
        QCOMPARE(fixture.boxes().size(), std::size_t(1));
        QCOMPARE(qs(fixture.boxes()[0].text), QStringLiteral("URL copied to clipboard!"));
        fixture.form->lblShortURLClick();
        // Clicking the label opens the current caption through the shell.
        QCOMPARE(fixture.test.shell.opened.back(), fixture.caption().toStdString());
    }

    void slowShortUrlIsNotReported()
    {
        // A 1 s total probe limit against the Slow service makes the probe give up, which must end
        // in Unknown and no box.
        CheckFixture fixture(1s);
        fixture.service.kind = LinkService::Slow;
        fixture.shorten(CheckedLongUrl);
        QCOMPARE(fixture.caption(), fixture.service.prefix() + "/s1");
        QTRY_COMPARE_WITH_TIMEOUT(fixture.checked->size(), 1, 15000);
        // The first argument of the first finished emission carries the CheckResult.
        QCOMPARE(fixture.checked->at(0).at(0).value<shorten::CheckResult>().verdict,
            shorten::CheckResult::Verdict::Unknown);
        QVERIFY(fixture.boxes().empty());
    }

    void unreachableShortUrlIsNotReported()
    {
        quint16 closedPort = 0;
        {
            TestHttpServer gone(
                [](const TestHttpServer::Request &) { return TestHttpServer::Response {}; });
            // The server is destroyed at the end of this block, so nothing listens on this port
            // afterwards.
            closedPort = gone.port();
        }
        CheckFixture fixture;
        // The page names short URLs of a host where nothing listens.
        const QByteArray closed = "http://127.0.0.1:" + QByteArray::number(closedPort);
        // Short links now start with the dead address, so the caption taken from the page's link
        // points there.
        fixture.test.platform.service.shortLinkPrefix = closed.toStdString();
        TestHttpServer pageOnly([closed](const TestHttpServer::Request &) {
            return TestHttpServer::html("<a href=\"" + closed + "/s1\">x</a>");
        });
        // Requests go to a server that answers any path with a page holding one link to the dead
        // address, which the window takes as the short URL.
        fixture.test.platform.service.requestBase = pageOnly.baseUrl().toStdString() + "/?url=";
        // The form is rebuilt from the changed platform and the spy re-made for the new form's
        // check, both before the window is shown.
        fixture.form = std::make_unique<TMainForm>(fixture.test.platform);
        fixture.checked
            = std::make_unique<QSignalSpy>(fixture.check(), &shorten::ShortUrlCheck::finished);
        fixture.form->showFirstTime();
        fixture.shorten(CheckedLongUrl);
        QCOMPARE(fixture.caption(), closed + "/s1");
        QTRY_COMPARE_WITH_TIMEOUT(fixture.checked->size(), 1, 15000);
        QCOMPARE(fixture.checked->at(0).at(0).value<shorten::CheckResult>().verdict,
            shorten::CheckResult::Verdict::Unknown);
        QVERIFY(fixture.boxes().empty());
    }

    // A newer request abandons the check of the short URL before it. The
    // probe's worker runs one probe after the other, so once the newer check
    // has reported, the abandoned one has ended and anything it sent is in the
    // event queue.
    void newerRequestAbandonsTheCheck()
    {
        CheckFixture fixture;
        fixture.service.kind = LinkService::Slow;
        fixture.shorten(CheckedLongUrl);
        // The check has started by the time the click returns, right after the caption was set.
        QVERIFY(fixture.check()->running());
        // The first probe has reached the Slow service, which holds it there.
        QVERIFY(fixture.service.slowGate->waitForArrivals());
        fixture.service.kind = LinkService::Correct;
        fixture.shorten(QStringLiteral("https://example.org/second"));
        // The second short URL ends in /s2, so the caption shows the newer request.
        QCOMPARE(fixture.caption(), fixture.service.prefix() + "/s2");
        // Releasing the held probe lets the abandoned check end; only the newer one may report.
        fixture.service.slowGate->open();
        QTRY_COMPARE_WITH_TIMEOUT(fixture.checked->size(), 1, 15000);
        // Drains anything the abandoned check queued, so a late second report would show in the
        // count.
        QCoreApplication::processEvents();
        QCOMPARE(fixture.checked->size(), 1);
        const auto result = fixture.checked->at(0).at(0).value<shorten::CheckResult>();
        QCOMPARE(result.longUrl, std::string("https://example.org/second"));
        QCOMPARE(result.verdict, shorten::CheckResult::Verdict::Same);
        QVERIFY(fixture.boxes().empty());
    }

    // Closing the window abandons the check; a check started after it is the
    // only one that reports.
    void closingAbandonsTheCheck()
    {
        CheckFixture fixture;
        fixture.service.kind = LinkService::Slow;
        fixture.shorten(CheckedLongUrl);
        QVERIFY(fixture.check()->running());
        QVERIFY(fixture.service.slowGate->waitForArrivals());
        fixture.form->close();
        // Closing stops the running check at once, before the held probe is released.
        QVERIFY(!fixture.check()->running());
        fixture.service.slowGate->open();
        fixture.service.kind = LinkService::Correct;
        const std::string shortUrl = (fixture.service.prefix() + "/s1").toStdString();
        // A check started by hand after the close still runs and is the one report the spy may
        // see.
        fixture.check()->start(shortUrl, CheckedLongUrl.toStdString());
        QTRY_COMPARE_WITH_TIMEOUT(fixture.checked->size(), 1, 15000);
        QCoreApplication::processEvents();
        QCOMPARE(fixture.checked->size(), 1);
        QCOMPARE(fixture.checked->at(0).at(0).value<shorten::CheckResult>().verdict,
            shorten::CheckResult::Verdict::Same);
        QVERIFY(fixture.boxes().empty());
        fixture.form.reset();
    }
};

SNIPWISE_GUI_TEST_MAIN(TestShortUrlCheckInTheWindow)
#include "tst_shorturlcheck.moc"
