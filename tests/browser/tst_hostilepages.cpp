// Pages that crash or hang the HTML parser, fetched through the real
// browser: each must end as a failed navigation with its own reason while the
// browser stays usable, and the parser process must be replaced whenever it
// died or was killed.

#include "browser/WebBrowser.h"
#include "http/HttpClient.h"

#include "ChildProcesses.h"
#include "HostilePages.h"
#include "TestHttpServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

#include <signal.h>

#include <chrono>
#include <memory>

using namespace snipwise::browser;
using namespace snipwise::http;
using namespace std::chrono_literals;

namespace {

// Served for every path except /hostile. GoodBody is what bodyInnerHtml must return for it: the
// content of the body alone.
const QByteArray GoodPage
    = "<html><body><a href=\"http://short.example/Ab3\">done</a></body></html>";
const std::string GoodBody = "<a href=\"http://short.example/Ab3\">done</a>";

// Small limits keep the overrunning cases short; the wall limit stays far
// above the processor limit so that the processor limit is what ends them.
NetworkHelperOptions testParser()
{
    NetworkHelperOptions parser;
    // SNIPWISE_HELPER_PROGRAM names the parser program. Cases that test other limits copy these
    // options and raise cpuLimit, so that only the limit under test can end the parse.
    parser.program = SNIPWISE_HELPER_PROGRAM;
    parser.cpuLimit = 2s;
    parser.wallLimit = 60s;
    return parser;
}

// Generous: the overrunning pages take the parser's whole processor limit on
// a machine that may be busy.
constexpr int ParseWaitMs = 90000;

// Reads this process's thread count from the "Threads:" line of /proc/self/status, so it works
// only on Linux. Returns -1 when the file cannot be opened or has no such line. mid(8) skips the
// eight characters of "Threads:"; for example, "Threads:\t5" gives 5.
int threadCount()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
    return -1;
}

// Returns the NavigationResult carried as the first argument of the index-th documentComplete
// emission recorded by the spy.
NavigationResult resultAt(const QSignalSpy &spy, int index)
{
    return spy.at(index).at(0).value<NavigationResult>();
}

} // namespace

class TestHostilePages final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void hostilePageFailsAndTheNextWorks_data();
    void hostilePageFailsAndTheNextWorks();
    void crashedParserIsReplaced();
    void parserOverItsWallLimitIsKilled();
    void parserOverItsMemoryLimitFails();
    void parserThatDiedIdleIsReplacedUnseen();
    void missingParserFailsTheNavigation();
    void nothingStartsBeforeTheFirstNavigation();
    void destroyWhileTheParserRunsAway();

private:
    // Builds an absolute address on the test server by appending a path such as "/page" to its
    // base URL.
    std::string url(const char *path) const { return (m_server->baseUrl() + path).toStdString(); }
    // Changes the body served at /hostile. The server's handler reads m_hostile under the same
    // mutex, so a case can swap pages while the server runs.
    void setHostile(const QByteArray &body)
    {
        QMutexLocker lock(&m_pageMutex);
        m_hostile = body;
    }

    // Created in initTestCase and kept for every case; m_curl is set up before the server and
    // before any browser.
    std::unique_ptr<CurlGlobal> m_curl;
    std::unique_ptr<TestHttpServer> m_server;
    QMutex m_pageMutex;
    QByteArray m_hostile;
};

void TestHostilePages::initTestCase()
{
    m_curl = std::make_unique<CurlGlobal>();
    // The handler answers /hostile with whatever setHostile last stored, and every other path,
    // /page included, with GoodPage.
    m_server = std::make_unique<TestHttpServer>([this](const TestHttpServer::Request &request) {
        if (request.path == "/hostile") {
            QMutexLocker lock(&m_pageMutex);
            return TestHttpServer::html(m_hostile);
        }
        return TestHttpServer::html(GoodPage);
    });
    QVERIFY(m_server->isListening());
}

void TestHostilePages::cleanup()
{
    // Every browser of a case is gone by now, and with it its parser: killed
    // and reaped, never left behind as a zombie.
    QCOMPARE(ParserProcesses().size(), 0);
}

void TestHostilePages::hostilePageFailsAndTheNextWorks_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<int>("outcome");
    for (const HostilePage &page : HostilePages())
        QTest::newRow(page.name) << page.body << int(page.outcome);
}

void TestHostilePages::hostilePageFailsAndTheNextWorks()
{
    QFETCH(QByteArray, page);
    QFETCH(int, outcome);
    setHostile(page);
    HelperWebBrowser browser(FetchOptions {}, testParser());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);

    // The first good load starts the parser, so its pid can be compared with the one left after
    // the hostile page.
    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(browser.bodyInnerHtml(), GoodBody);
    const auto before = ParserProcesses();
    QCOMPARE(before.size(), 1);

    browser.navigate(url("/hostile"));
    // A page that overruns uses the parser's whole 2-second processor limit, which is why this
    // wait is long.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, ParseWaitMs);
    const NavigationResult failed = resultAt(spy, 1);
    // The fetch itself succeeds; the failure shows only in pageError.
    QCOMPARE(FetchStatusName(failed.status), "Ok"); // the page itself arrived
    const QString reason = QString::fromStdString(failed.pageError);
    // Refused pages fail with the nesting message; all other rows hit testParser's 2-second
    // processor limit.
    if (outcome == HostilePage::Refused)
        QVERIFY2(reason.contains(QStringLiteral("nests its elements more than 1024 deep")),
            failed.pageError.c_str());
    else
        QVERIFY2(
            reason.contains(QStringLiteral("page parser stopped: it used more than 2 seconds")),
            failed.pageError.c_str());
    // Written as try/catch rather than QVERIFY_THROWS_EXCEPTION so that the thrown message can be
    // checked to include pageError.
    try {
        browser.bodyInnerHtml();
        QFAIL("a page that could not be read became the document");
    } catch (const EBrowserError &error) {
        QVERIFY2(
            error.message().find(failed.pageError) != std::string::npos, error.message().c_str());
    }

    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 3);
    QVERIFY(resultAt(spy, 2).pageError.empty());
    QCOMPARE(browser.bodyInnerHtml(), GoodBody);
    const auto after = ParserProcesses();
    QCOMPARE(after.size(), 1);
    // A refusal keeps the parser; one that overran was replaced.
    if (outcome == HostilePage::Refused)
        QCOMPARE(after[0].pid, before[0].pid);
    else
        QVERIFY(after[0].pid != before[0].pid);
}

void TestHostilePages::crashedParserIsReplaced()
{
    setHostile(RunawayPage());
    NetworkHelperOptions parser = testParser();
    // A processor limit of 600 seconds keeps the limits out of the way, so only the signal sent
    // below ends the parse.
    parser.cpuLimit = 600s;
    HelperWebBrowser browser(FetchOptions {}, parser);
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);

    browser.navigate(url("/hostile"));
    // WaitForBusyParser yields the pid of the parser once it is working on the page; the check
    // treats zero or less as no such parser.
    const pid_t crashing = WaitForBusyParser();
    QVERIFY(crashing > 0);
    // As if gumbo had hit an assertion.
    QCOMPARE(::kill(crashing, SIGABRT), 0);
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, ParseWaitMs);
    QCOMPARE(QString::fromStdString(resultAt(spy, 0).pageError),
        QStringLiteral("The page parser failed: it was ended by signal SIGABRT"));

    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(browser.bodyInnerHtml(), GoodBody);
    const auto parsers = ParserProcesses();
    QCOMPARE(parsers.size(), 1);
    // The second load ran on a fresh parser process, not on the killed one.
    QVERIFY(parsers[0].pid != crashing);
}

void TestHostilePages::parserOverItsWallLimitIsKilled()
{
    setHostile(RunawayPage());
    NetworkHelperOptions parser = testParser();
    parser.cpuLimit = 600s;
    // The processor limit is far above the 1-second wall limit, so the wall limit is what ends the
    // runaway parse.
    parser.wallLimit = 1s;
    HelperWebBrowser browser(FetchOptions {}, parser);
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);

    browser.navigate(url("/hostile"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, ParseWaitMs);
    QCOMPARE(QString::fromStdString(resultAt(spy, 0).pageError),
        QStringLiteral("The page parser stopped: it took more than 1 second"));
    QCOMPARE(ParserProcesses().size(), 0); // killed and reaped at once

    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(browser.bodyInnerHtml(), GoodBody);
}

void TestHostilePages::parserOverItsMemoryLimitFails()
{
#ifdef SNIPWISE_SANITIZED
    QSKIP("A sanitizer build cannot bound the parser's address space");
#endif
    // About a million elements: some 270 MiB in gumbo's tree.
    setHostile(QByteArray("<b></b>").repeated(1100000));
    // All the elements are siblings, so the nesting check lets the page through and only the 64
    // MiB limit can stop it.
    NetworkHelperOptions parser = testParser();
    parser.cpuLimit = 600s;
    parser.memoryLimitMib = 64;
    HelperWebBrowser browser(FetchOptions {}, parser);
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);

    browser.navigate(url("/hostile"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, ParseWaitMs);
    // gumbo does not check its allocations, so the parser either crashes or
    // reports the shortage itself; both end the page only.
    const QString reason = QString::fromStdString(resultAt(spy, 0).pageError);
    QVERIFY2(reason.startsWith(QStringLiteral("The page parser failed: it was ended by signal "))
            || reason.startsWith(QStringLiteral("The page needs more memory than the page parser "
                                                "may use (64 MiB)")),
        qPrintable(reason));

    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(browser.bodyInnerHtml(), GoodBody);
}

void TestHostilePages::parserThatDiedIdleIsReplacedUnseen()
{
    HelperWebBrowser browser(FetchOptions {}, testParser());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 1);
    const auto parsers = ParserProcesses();
    QCOMPARE(parsers.size(), 1);
    // Kills the idle parser. Waiting for state 'Z' ensures it has died but has not yet been reaped
    // when the next navigation starts.
    QCOMPARE(::kill(parsers[0].pid, SIGKILL), 0);
    QTRY_COMPARE(ParserProcesses().value(0).state, 'Z');

    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 2);
    // No pageError: the dead parser is replaced before this page is parsed, and nothing of it
    // reaches the result.
    QVERIFY2(resultAt(spy, 1).pageError.empty(), resultAt(spy, 1).pageError.c_str());
    QCOMPARE(browser.bodyInnerHtml(), GoodBody);
    const auto replaced = ParserProcesses();
    QCOMPARE(replaced.size(), 1); // the dead one was reaped
    QVERIFY(replaced[0].pid != parsers[0].pid);
}

void TestHostilePages::missingParserFailsTheNavigation()
{
    NetworkHelperOptions parser = testParser();
    // A path that cannot exist makes starting the parser fail; the error names this path, followed
    // by the reason given for it.
    parser.program = "/nonexistent/snipwise-fetch";
    HelperWebBrowser browser(FetchOptions {}, parser);
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 1);
    const QString reason = QString::fromStdString(resultAt(spy, 0).pageError);
    QVERIFY2(reason.startsWith(QStringLiteral("The network helper could not be started: "
                                              "/nonexistent/snipwise-fetch: ")),
        qPrintable(reason));
    QVERIFY_THROWS_EXCEPTION(EBrowserError, browser.bodyInnerHtml());
}

void TestHostilePages::nothingStartsBeforeTheFirstNavigation()
{
    // Counted before the browser exists. Constructing the browser must add no thread and no parser
    // process; the first navigation must add exactly one of each.
    const int threads = threadCount();
    QVERIFY(threads > 0);
    HelperWebBrowser browser(FetchOptions {}, testParser());
    QCOMPARE(threadCount(), threads);
    QCOMPARE(ParserProcesses().size(), 0);

    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    browser.navigate(url("/page"));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(threadCount(), threads + 1);
    QCOMPARE(ParserProcesses().size(), 1);
}

void TestHostilePages::destroyWhileTheParserRunsAway()
{
    // Limits far beyond the test's own time-out: only cancelling can end the
    // parse, so a destructor that waited for it would hang the test.
    setHostile(RunawayPage());
    NetworkHelperOptions parser = testParser();
    parser.cpuLimit = 3600s;
    parser.wallLimit = 3600s;
    // Held outside the browser's scope so the spy can still be read after the browser is
    // destroyed.
    std::unique_ptr<QSignalSpy> spy;
    {
        HelperWebBrowser browser(FetchOptions {}, parser);
        spy = std::make_unique<QSignalSpy>(&browser, &WebBrowser::documentComplete);
        browser.navigate(url("/hostile"));
        QVERIFY(WaitForBusyParser() > 0);
    }
    // Leaving the scope destroyed the browser mid-parse, and the parser must already be gone when
    // the destructor has returned.
    QCOMPARE(ParserProcesses().size(), 0);
    // Delivers any queued events, so a documentComplete posted during destruction would have
    // reached the spy before the count is read.
    QCoreApplication::processEvents();
    QCOMPARE(spy->count(), 0);
}

QTEST_GUILESS_MAIN(TestHostilePages)
#include "tst_hostilepages.moc"
