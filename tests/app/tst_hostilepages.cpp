// The main window with the real browser against pages that crash or hang
// the HTML parser: each request ends within its bound with its own message,
// the window stays usable, and the next request works.

#include "AppTestSupport.h"

#include "ChildProcesses.h"
#include "HostilePages.h"
#include "TestHttpServer.h"
#include "app/WaitForm.h"
#include "ui_MainForm.h"

#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QTimer>

#include <signal.h>

#include <atomic>
#include <chrono>

using namespace snipwise;
using namespace snipwise::app;
using namespace std::chrono_literals;

namespace {

// The caption the window shows before any request succeeds; timeOutGivesOneMessage expects it
// unchanged when the only request fails.
const QByteArray DefaultCaption = "No URL currently generated";

// A loopback shortening service that answers with a short URL numbered by
// the request, or with the hostile page it is given.
struct Service
{
    // Guards hostile and delayMs, which answerWith writes and answer reads. answer holds it while
    // building the whole reply, so a reply's page and delay always come from the same answerWith
    // call.
    QMutex mutex;
    QByteArray hostile; // answered instead of a short URL when not empty
    // Copied into each response's delayMs; timeOutGivesOneMessage sets 4000 ms so the answer
    // outlasts both the 2-second window wait and the 1-second transfer bound.
    int delayMs = 0;
    // Counts every request answered, hostile or not, so short URL numbers keep rising. In
    // hostilePageFailsTheRequestOnly the first good request gets /s1, the hostile one uses up
    // number 2, and the next good one gets /s3.
    std::atomic<int> served { 0 };
    // Declared last so it is built after the mutex and fields its handler reads, and destroyed
    // before them.
    TestHttpServer server;

    // The handler ignores what was asked and lets answer build every reply from the current
    // hostile page and delay.
    Service()
        : server([this](const TestHttpServer::Request &) { return answer(); })
    { }

    // The base of every short URL this service hands out, built from the port the server actually
    // listens on.
    QByteArray prefix() const { return "http://localhost:" + QByteArray::number(server.port()); }

    shorten::ServiceSettings settings() const
    {
        return snipwise::shorten::ServiceSettings::forHost(
            "localhost:" + std::to_string(server.port()));
    }

    // An empty page brings back the numbered short URL answers, as each test does after its
    // hostile request.
    void answerWith(const QByteArray &page, int delay = 0)
    {
        QMutexLocker lock(&mutex);
        hostile = page;
        delayMs = delay;
    }

    TestHttpServer::Response answer()
    {
        QMutexLocker lock(&mutex);
        // Incremented before use, so the first request is numbered 1.
        const int number = ++served;
        TestHttpServer::Response response = hostile.isEmpty()
            ? TestHttpServer::html("<html><body><a href=\"" + prefix() + "/s"
                + QByteArray::number(number) + "\">short</a></body></html>")
            : TestHttpServer::html(hostile);
        response.delayMs = delayMs;
        return response;
    }
};

// Builds the main window with the real helper browser, its service pointed at a loopback Service.
// Members are destroyed in reverse order, so the window goes first, then the platform, and the
// server last.
struct Fixture
{
    Service service;
    TestPlatform test;
    std::unique_ptr<TMainForm> form;

    // requestTimeout bounds the window's wait for one request, fetchTimeout bounds the whole HTTP
    // transfer, and the parser options bound the helper's processor and wall time.
    explicit Fixture(snipwise::browser::NetworkHelperOptions parser,
        std::chrono::milliseconds requestTimeout = 60s,
        std::chrono::milliseconds fetchTimeout = 20s)
    {
        test.platform.service = service.settings();
        test.platform.requestTimeout = requestTimeout;
        // Whatever options the caller passes, the helper program is always the built one.
        parser.program = SNIPWISE_HELPER_PROGRAM;
        // The factory captures copies of parser and fetchTimeout, so each browser the window
        // creates gets the same limits with a 5-second connect bound.
        test.platform.createBrowser
            = [parser, fetchTimeout](
                  QObject *parent) -> std::unique_ptr<snipwise::browser::WebBrowser> {
            snipwise::http::FetchOptions options;
            options.connectTimeout = 5s;
            options.totalTimeout = fetchTimeout;
            return std::make_unique<snipwise::browser::HelperWebBrowser>(options, parser, parent);
        };
        form = std::make_unique<TMainForm>(test.platform);
        form->showFirstTime();
    }

    // The checks that follow read the caption and boxes right after the click, so the whole
    // request, error box included, completes inside the click.
    void shorten()
    {
        form->ui().Edit->setText(QStringLiteral("https://example.org/long"));
        QTest::mouseClick(form->ui().Button1, Qt::LeftButton);
    }

    QByteArray caption() const { return form->ui().lblShortURL->text().toUtf8(); }
    // The boxes the fake dialogs recorded; every test here expects at most one per request.
    std::vector<FakeDialogs::Box> &boxes() const { return FakeDialogs::current().boxes; }
    // A request that has ended must leave no TWaitForm child behind.
    bool waitWindowExists() const { return !form->findChildren<TWaitForm *>().isEmpty(); }
};

// The 2-second processor limit is the figure the expected wording names; the 50-second wall limit
// sits far beyond it, so a runaway parse is stopped by processor time.
snipwise::browser::NetworkHelperOptions quickParser()
{
    snipwise::browser::NetworkHelperOptions parser;
    parser.cpuLimit = 2s;
    parser.wallLimit = 50s;
    return parser;
}

} // namespace

class TestHostilePagesInTheWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs after each test function: every parser process must be gone, whether its parse
    // finished, was killed or was cancelled.
    void cleanup() { QCOMPARE(ParserProcesses().size(), 0); }

    // One row per hostile page, its wording chosen by outcome: a Refused page names the nesting
    // limit, any other the processor limit. The crash row carries an empty page, which the test
    // function takes as the sign to kill the parser.
    void hostilePageFailsTheRequestOnly_data()
    {
        QTest::addColumn<QByteArray>("page");
        QTest::addColumn<QString>("wording");
        for (const HostilePage &page : HostilePages())
            QTest::newRow(page.name)
                << page.body
                << (page.outcome == HostilePage::Refused
                           ? QStringLiteral("could not be read. The page nests its elements more "
                                            "than 1024 deep")
                           : QStringLiteral("could not be read. The page parser stopped: it used "
                                            "more than 2 seconds of processor time."));
            // The parser dies in the middle of the page (the test kills it).
#ifndef SNIPWISE_SANITIZED
        QTest::newRow("parser crashes")
            << QByteArray()
            << QStringLiteral(
                   "could not be read. The page parser failed: it was ended by signal SIGSEGV.");
#else
        // AddressSanitizer catches the signal in the parser and exits itself.
        QTest::newRow("parser crashes")
            << QByteArray()
            << QStringLiteral("could not be read. The page parser failed: it ended with exit "
                              "status 1 before answering.");
#endif
    }

    void hostilePageFailsTheRequestOnly()
    {
        QFETCH(QByteArray, page);
        QFETCH(QString, wording);
        // An empty page marks the crash row.
        const bool crash = page.isEmpty();
        snipwise::browser::NetworkHelperOptions parser = quickParser();
        // Raised far past the 2-second limit so only the injected signal can end the runaway
        // parse.
        if (crash) parser.cpuLimit = 600s;
        Fixture fixture(parser);
        fixture.shorten();
        const QByteArray first = fixture.caption();
        // The first request succeeds and takes number 1.
        QCOMPARE(first, fixture.service.prefix() + "/s1");

        // The crash row serves a runaway page so the parser is still busy when the signal arrives.
        fixture.service.answerWith(crash ? RunawayPage() : page);
        if (crash) {
            // The zero-delay timer fires while the click waits for its request; it waits for a
            // busy parser and sends it SIGSEGV, sending nothing if no parser is found.
            QTimer::singleShot(0, fixture.form.get(), [] {
                if (const pid_t parser = WaitForBusyParser(); parser > 0) ::kill(parser, SIGSEGV);
            });
        }
        fixture.shorten();
        QCOMPARE(fixture.boxes().size(), std::size_t(1));
        const auto &box = fixture.boxes()[0];
        QCOMPARE(qs(box.kind), QStringLiteral("error"));
        QVERIFY2(qs(box.text).startsWith(QStringLiteral("The shortening service's page ")),
            box.text.c_str());
        QVERIFY2(qs(box.text).contains(wording), box.text.c_str());
        // The failed request leaves the /s1 caption from the first one.
        QCOMPARE(fixture.caption(), first);
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(!fixture.waitWindowExists());

        fixture.boxes().clear();
        fixture.service.answerWith({});
        fixture.shorten();
        QVERIFY(fixture.boxes().empty());
        // /s3, because the hostile request used number 2.
        QCOMPARE(fixture.caption(), fixture.service.prefix() + "/s3");
    }

    // The transfer's bound and the window's wait end a slow request with the
    // same words, whichever of them comes first.
    void timeOutGivesOneMessage_data()
    {
        // Both rows expect a message naming 2 seconds, the window's wait, even when the 1-second
        // transfer bound fires first.
        QTest::addColumn<int>("requestMs");
        QTest::addColumn<int>("fetchMs");
        QTest::newRow("the transfer's bound first") << 2000 << 1000;
        QTest::newRow("the window's wait first") << 2000 << 20000;
    }

    void timeOutGivesOneMessage()
    {
        QFETCH(int, requestMs);
        QFETCH(int, fetchMs);
        Fixture fixture(quickParser(), std::chrono::milliseconds(requestMs),
            std::chrono::milliseconds(fetchMs));
        // No hostile page, only a 4000 ms delay, longer than either bound in both rows.
        fixture.service.answerWith({}, 4000);
        fixture.shorten();
        QCOMPARE(fixture.boxes().size(), std::size_t(1));
        QCOMPARE(qs(fixture.boxes()[0].text),
            QString::fromStdString("The shortening service at " + fixture.service.settings().host
                + " did not answer within 2 seconds."));
        // No request ever succeeded, so the caption stays the default.
        QCOMPARE(fixture.caption(), DefaultCaption);
        QVERIFY(fixture.form->isEnabled());
    }

    void closingWhileThePageRunsAwayEndsAtOnce()
    {
        // Limits far beyond the test's own time-out: only cancelling can end
        // the parse.
        snipwise::browser::NetworkHelperOptions parser;
        // Neither limit can fire within the test, so the parser ends only if closing cancels it.
        parser.cpuLimit = 3600s;
        parser.wallLimit = 3600s;
        Fixture fixture(parser, 3600s);
        fixture.service.answerWith(RunawayPage());
        bool busy = false;
        // Runs while the click waits: records whether a parser was busy, then closes the window in
        // the middle of the parse.
        QTimer::singleShot(0, fixture.form.get(), [&] {
            busy = WaitForBusyParser() > 0;
            fixture.form->close();
        });
        fixture.shorten();
        // Shows the close really came while the parser was running.
        QVERIFY(busy);
        // Closing during a request shows no box.
        QVERIFY(fixture.boxes().empty());
        // Hiding may take further turns of the event loop, hence the retrying check.
        QTRY_VERIFY(!fixture.form->isVisible());
        fixture.form.reset(); // as when the program ends
        // The parser must be gone right after the window is destroyed, although its limits are an
        // hour.
        QCOMPARE(ParserProcesses().size(), 0);
    }
};

SNIPWISE_GUI_TEST_MAIN(TestHostilePagesInTheWindow)
#include "tst_hostilepages.moc"
