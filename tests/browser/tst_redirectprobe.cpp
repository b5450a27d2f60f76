// The real redirect probe against loopback services: what it asks, what it
// reports, and that it stays within its bounds.

#include "browser/RedirectProbe.h"

#include "HostileServer.h"
#include "TestHelper.h"
#include "TestHttpServer.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

#include <chrono>

using namespace snipwise::browser;
using namespace snipwise::http;
using namespace std::chrono_literals;

// Registers FetchStatus with the meta-type system so it can be a QTest data column and be read
// back by QFETCH.
Q_DECLARE_METATYPE(snipwise::http::FetchStatus)

namespace {

// A Location with a blank and raw UTF-8, as a service that stores the typed
// URL sends it.
const QByteArray RawLocation = "https://example.org/caf\xc3\xa9 au lait?a=1&b=%2B#top";

// "/slow" answers once its gate opens; a test that needs no answer never opens it.
TestHttpServer::Response route(
    const TestHttpServer::Request &request, const std::shared_ptr<TestGate> &slowGate)
{
    // Each path stands for one kind of answer a short-link service can give; any other path gets a
    // 404 page.
    const QByteArray &path = request.path;
    if (path == "/moved") return TestHttpServer::redirect(RawLocation, 301);
    if (path == "/found") return TestHttpServer::redirect("/elsewhere", 302);
    // Refuses HEAD but redirects a GET, so the probe's fallback to GET is exercised.
    if (path == "/head-refused") {
        if (request.method == "HEAD") return TestHttpServer::html("no HEAD here", 405);
        return TestHttpServer::redirect(RawLocation, 308);
    }
    if (path == "/refused-always") return TestHttpServer::html("no", 405);
    if (path == "/page") return TestHttpServer::html("<p>a page, no redirect</p>");
    if (path == "/slow") {
        TestHttpServer::Response response = TestHttpServer::redirect(RawLocation, 301);
        response.gate = slowGate;
        return response;
    }
    if (path == "/huge-header") {
        TestHttpServer::Response response = TestHttpServer::redirect(RawLocation, 301);
        // 20000 bytes of padding are more than the 16384 bytes that endlessHeadersStopAtTheCap
        // expects to find named in the error text.
        response.headers.append({ QByteArray("X-Padding"), QByteArray(20000, 'p') });
        return response;
    }
    if (path == "/head-refused-big-page") {
        if (request.method == "HEAD") return TestHttpServer::html("no", 405);
        // A 1 MiB body (1 << 20 bytes) answers the GET, so the probe must stop reading instead of
        // taking the whole page.
        return TestHttpServer::html(QByteArray(1 << 20, 'x'));
    }
    return TestHttpServer::html("<p>not here</p>", 404);
}

// The 1 s total limit ends a held /slow request quickly, well inside the 5 s connect limit.
ProbeOptions quickOptions()
{
    ProbeOptions options;
    options.connectTimeout = 5s;
    options.totalTimeout = 1s;
    return options;
}

} // namespace

class TestRedirectProbe : public QObject
{
    Q_OBJECT

    QMutex m_gateMutex;
    // Read by the server's handler and replaced by newSlowGate; m_gateMutex guards both sides.
    std::shared_ptr<TestGate> m_slowGate = std::make_shared<TestGate>();
    // The handler holds the lock only while copying the current gate into its answer, so a test
    // can swap gates between requests.
    TestHttpServer m_server { [this](const TestHttpServer::Request &request) {
        QMutexLocker lock(&m_gateMutex);
        return route(request, m_slowGate);
    } };

    // A closed gate of its own for each case; the one before stays closed.
    std::shared_ptr<TestGate> newSlowGate()
    {
        QMutexLocker lock(&m_gateMutex);
        m_slowGate = std::make_shared<TestGate>();
        return m_slowGate;
    }

    QByteArray url(const char *path) const { return m_server.baseUrl() + path; }

private Q_SLOTS:
    void answers_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<FetchStatus>("status");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<QByteArrayList>("methods");
        QTest::addColumn<bool>("inParser");
        // Each case in this process and through the page helper, as the
        // program asks.
        for (const bool inParser : { false, true }) {
            // Returns the row so the caller can stream the columns onto it; the suffix keeps the
            // two passes' row names distinct.
            const auto newRow = [inParser](const char *name) -> QTestData & {
                return QTest::addRow("%s%s", name, inParser ? " (page helper)" : "");
            };
            // HEAD alone is the expected request list when the first answer needs no GET.
            const QByteArrayList head { "HEAD" };
            newRow("redirect, Location as sent") << QByteArray("/moved") << FetchStatus::Ok << 301
                                                 << RawLocation << head << inParser;
            newRow("relative redirect, not followed")
                << QByteArray("/found") << FetchStatus::Ok << 302 << QByteArray("/elsewhere")
                << head << inParser;
            newRow("HEAD refused, then GET")
                << QByteArray("/head-refused") << FetchStatus::Ok << 308 << RawLocation
                << QByteArrayList { "HEAD", "GET" } << inParser;
            newRow("refused both ways")
                << QByteArray("/refused-always") << FetchStatus::Ok << 405 << QByteArray()
                << QByteArrayList { "HEAD", "GET" } << inParser;
            newRow("a page") << QByteArray("/page") << FetchStatus::Ok << 200 << QByteArray()
                             << head << inParser;
            newRow("not found") << QByteArray("/nothing") << FetchStatus::Ok << 404 << QByteArray()
                                << head << inParser;
            // The gate is never opened here, so no answer comes within the 1 s limit and no HTTP
            // status is known: 0.
            newRow("slow: time-out") << QByteArray("/slow") << FetchStatus::TimedOut << 0
                                     << QByteArray() << head << inParser;
            // The 301 from the status line is still reported; the location column is ignored
            // because only Ok rows compare it.
            newRow("headers over the cap") << QByteArray("/huge-header") << FetchStatus::TooLarge
                                           << 301 << QByteArray() << head << inParser;
            newRow("GET answered with a whole page")
                << QByteArray("/head-refused-big-page") << FetchStatus::TooLarge << 200
                << QByteArray() << QByteArrayList { "HEAD", "GET" } << inParser;
        }
    }

    void answers()
    {
        QFETCH(QByteArray, path);
        QFETCH(FetchStatus, status);
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, location);
        QFETCH(QByteArrayList, methods);
        QFETCH(bool, inParser);
        // The server keeps every request from earlier rows, so only those after this count belong
        // to this case.
        const int before = m_server.requests().size();
        // Made for every row, though only the page-helper pass sends the probe through it.
        NetworkHelper parser(TestHelper());
        const ProbeResult result = inParser
            ? ProbeRedirectInHelper(parser, url(path).toStdString(), quickOptions())
            : ProbeRedirect(url(path).toStdString(), quickOptions());
        QCOMPARE(result.status, status);
        QCOMPARE(result.httpStatus, long(httpStatus));
        if (status == FetchStatus::Ok)
            QCOMPARE(QByteArray::fromStdString(result.location), location);
        // An error text is expected exactly when the status is not Ok.
        QCOMPARE(result.error.empty(), status == FetchStatus::Ok);
        // askedWithGet must be true exactly when the expected list holds both HEAD and GET.
        QCOMPARE(result.askedWithGet, methods.size() == 2);
        const auto requests = m_server.requests().mid(before);
        QByteArrayList asked;
        for (const auto &request : requests)
            asked << request.method;
        // Nothing but the short URL itself is asked: no redirect is followed.
        QCOMPARE(asked, methods);
        // Every request naming the probed path is what shows that no redirect target was fetched.
        for (const auto &request : requests)
            QCOMPARE(request.path, path);
    }

    void unreachable()
    {
        quint16 closedPort = 0;
        {
            // The server is destroyed at the end of this block, so its port has nothing listening
            // by the time the probe connects.
            TestHttpServer gone(
                [](const TestHttpServer::Request &) { return TestHttpServer::Response {}; });
            closedPort = gone.port();
        }
        const ProbeResult result = ProbeRedirect(
            "http://127.0.0.1:" + std::to_string(closedPort) + "/moved", quickOptions());
        QCOMPARE(result.status, FetchStatus::Unreachable);
        QVERIFY(!result.error.empty());
    }

    void endlessHeadersStopAtTheCap()
    {
        HostileServer hostile;
        hostile.setBehaviour(HostileServer::Behaviour::EndlessHeaders);
        const std::string address = (hostile.baseUrl() + "/x").toStdString();
        NetworkHelper parser(TestHelper());
        // Both probes run while the list is built, before the loop checks either result.
        for (const ProbeResult &result : { ProbeRedirect(address, quickOptions()),
                 ProbeRedirectInHelper(parser, address, quickOptions()) }) {
            QCOMPARE(result.status, FetchStatus::TooLarge);
            // The error text must name the 16384-byte cap; on failure the text itself is printed.
            QVERIFY2(result.error.find("16384 bytes") != std::string::npos, result.error.c_str());
        }
    }

    void reportsInTheBackground_data()
    {
        QTest::addColumn<bool>("inParser");
        QTest::newRow("in this process") << false;
        QTest::newRow("through the page helper") << true;
    }

    void reportsInTheBackground()
    {
        QFETCH(bool, inParser);
        std::unique_ptr<RedirectProbe> made;
        if (inParser)
            made = std::make_unique<HelperRedirectProbe>(quickOptions(), TestHelper());
        else
            made = std::make_unique<CurlRedirectProbe>(quickOptions());
        // Both kinds are driven through the RedirectProbe base, and the result is taken only from
        // the probed signal.
        RedirectProbe &probe = *made;
        QSignalSpy probed(&probe, &RedirectProbe::probed);
        probe.probe(url("/moved").toStdString());
        QVERIFY(probed.wait(10000));
        // The ProbeResult is the first argument of the first emission.
        const auto result = probed[0][0].value<ProbeResult>();
        QCOMPARE(result.httpStatus, 301L);
        QCOMPARE(QByteArray::fromStdString(result.location), RawLocation);
        // The result echoes the URL that was asked, not the Location it found.
        QCOMPARE(QByteArray::fromStdString(result.url), url("/moved"));
    }

    // A newer probe abandons the one in flight: only the newer reports. The
    // worker runs one probe after the other, so once the newer has reported,
    // the abandoned one has ended and anything it sent is in the event queue.
    void newerProbeWins()
    {
        ProbeOptions options = quickOptions();
        // A 10 s limit keeps the held first probe alive until the second has been queued and the
        // gate opened.
        options.totalTimeout = 10s;
        CurlRedirectProbe probe(options);
        QSignalSpy probed(&probe, &RedirectProbe::probed);
        const auto gate = newSlowGate();
        probe.probe(url("/slow").toStdString());
        // Waiting until the server has the /slow request makes sure the first probe is in flight,
        // not merely queued, when the second arrives.
        QVERIFY(gate->waitForArrivals());
        probe.probe(url("/found").toStdString());
        gate->open();
        QVERIFY(probed.wait(10000));
        // Delivers any queued report from the abandoned probe before the count is checked.
        QCoreApplication::processEvents();
        QCOMPARE(probed.size(), 1);
        QCOMPARE(probed[0][0].value<ProbeResult>().httpStatus, 302L);
    }

    // A cancelled probe reports nothing, even when its answer comes after all:
    // the next probe's report proves the cancelled one has ended.
    void cancelledProbeSaysNothing()
    {
        ProbeOptions options = quickOptions();
        options.totalTimeout = 10s;
        CurlRedirectProbe probe(options);
        QSignalSpy probed(&probe, &RedirectProbe::probed);
        const auto gate = newSlowGate();
        probe.probe(url("/slow").toStdString());
        QVERIFY(gate->waitForArrivals());
        probe.cancel();
        gate->open();
        probe.probe(url("/page").toStdString());
        QVERIFY(probed.wait(10000));
        QCoreApplication::processEvents();
        // Exactly one report, and for /page, means the cancelled /slow probe stayed silent once
        // its gate opened.
        QCOMPARE(probed.size(), 1);
        QCOMPARE(QByteArray::fromStdString(probed[0][0].value<ProbeResult>().url), url("/page"));
    }

    // Destroyed while the server holds its answer: the transfer is cancelled
    // and the worker joined, well before the probe's own time limit.
    void destroyedWhileProbing()
    {
        ProbeOptions options = quickOptions();
        // 60 s is far beyond the 20 s bound below, so passing it shows the destructor did not sit
        // out the transfer.
        options.totalTimeout = 60s;
        auto probe = std::make_unique<CurlRedirectProbe>(options);
        const auto gate = newSlowGate();
        probe->probe(url("/slow").toStdString());
        QVERIFY(gate->waitForArrivals());
        // The clock covers only the destruction, started after the request has reached the server.
        QElapsedTimer clock;
        clock.start();
        probe.reset();
        QVERIFY2(clock.elapsed() < 20000, "the destructor waited for the transfer's time limit");
    }
};

QTEST_GUILESS_MAIN(TestRedirectProbe)
#include "tst_redirectprobe.moc"
