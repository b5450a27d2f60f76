/*
 * Drives the HTTP fetch functions and the helper-backed web browser against one shared local test
 * server, plus small servers of their own for held pages. The fetch and FetchToFile cases check
 * status, HTTP code, body and error for redirects, compression, size caps, refused schemes and
 * time limits, while the parser-process cases ask the helper for GET or HEAD with and without
 * following redirects. The browser cases check that navigate only starts a load, that its
 * documentComplete report arrives on the main thread, which document bodyInnerHtml then holds, and
 * that stop, a newer navigation or destruction abandon a load without a later report. initTestCase
 * must run first, since url() and every fetch rely on the server and curl state it creates.
 */
#include "TestHelper.h"
#include "browser/Url.h"
#include "browser/WebBrowser.h"
#include "http/HttpClient.h"

#include "TestHttpServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace snipwise::browser;
using namespace snipwise::http;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(snipwise::http::FetchStatus)

namespace {

QByteArray readData(const char *name)
{
    // SNIPWISE_TEST_DATA_DIR is pasted in front as a string literal; qFatal ends the run when a
    // data file is missing, so a case never passes on an empty body.
    QFile file(QStringLiteral(SNIPWISE_TEST_DATA_DIR "/browser/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly)) qFatal("missing test data %s", name);
    return file.readAll();
}

// A page whose answer waits for its gate, on a server of its own.
struct HeldPage
{
    // Must stay declared before server, since the server's initializer copies it and members are
    // initialized in declaration order.
    std::shared_ptr<TestGate> gate = std::make_shared<TestGate>();
    // The handler holds its own copy of the gate pointer, so every request to this server waits on
    // the same gate.
    TestHttpServer server { [gate = gate](const TestHttpServer::Request &) {
        TestHttpServer::Response response = TestHttpServer::html("<p>late</p>");
        response.gate = gate;
        return response;
    } };
    std::string url() const { return (server.baseUrl() + "/held").toStdString(); }
};

TestHttpServer::Response route(const TestHttpServer::Request &request)
{
    const QByteArray &path = request.path;
    if (path == "/page")
        return TestHttpServer::html("<html><head><title>t</title></head><body>"
                                    "<a href=\"http://short.example/Ab3\">done</a></body></html>");
    // /r1 redirects to /r2, which redirects to /page: two hops that end on the page holding the
    // short link.
    if (path == "/r1") return TestHttpServer::redirect("/r2", 301);
    if (path == "/r2") return TestHttpServer::redirect("/page", 302);
    // Redirects to itself, so following never ends and the fetch must give up with
    // TooManyRedirects.
    if (path == "/loop") return TestHttpServer::redirect("/loop");
    // A redirect to a file URL, which the fetch must refuse while still reporting the 302 status.
    if (path == "/to-file") return TestHttpServer::redirect("file:///etc/passwd");
    if (path == "/gzip" || path == "/gzip-bomb") {
        TestHttpServer::Response response;
        // Both files are served as gzip; the second decompresses past the body cap, as the
        // TooLarge rows expect.
        response.body = readData(path == "/gzip" ? "page.html.gz" : "nine-mib.html.gz");
        response.headers.append({ QByteArray("Content-Encoding"), QByteArray("gzip") });
        return response;
    }
    if (path == "/missing")
        return TestHttpServer::html("<html><body><p>not here</p></body></html>", 404);
    // (8 << 20) + 1 is 8388609 bytes, one byte over 8 MiB, so the declared length alone is over
    // the cap.
    if (path == "/big") return TestHttpServer::html(QByteArray((8 << 20) + 1, 'a'));
    if (path == "/slow") {
        TestHttpServer::Response response = TestHttpServer::html("<p>late</p>");
        // 1500 ms of delay outlasts the 300 ms total limit of the slow-server row.
        response.delayMs = 1500;
        return response;
    }
    if (path == "/silent") {
        TestHttpServer::Response response;
        // Never answers, so only the cancel flag can end a fetch of it before its 20 s limit.
        response.neverAnswer = true;
        return response;
    }
    if (path == "/latin") {
        // These bytes are not UTF-8 on their own; the header names windows-1252 so the browser
        // must convert them.
        TestHttpServer::Response response = TestHttpServer::html("<p>caf\xE9 \x80</p>");
        response.headers.append(
            { QByteArray("Content-Type"), QByteArray("text/html; charset=windows-1252") });
        return response;
    }
    return TestHttpServer::html("<p>no such page</p>", 404);
}

// A port nothing listens on: taken from the system, then released.
quint16 closedPort()
{
    // The QTcpServer closes when it goes out of scope, leaving the port free with nothing bound to
    // it.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

FetchOptions quickOptions()
{
    FetchOptions options;
    // Short limits keep failing cases fast; rows and tests that need a held answer raise
    // totalTimeout.
    options.connectTimeout = 2000ms;
    options.totalTimeout = 5000ms;
    return options;
}

NavigationResult resultAt(const QSignalSpy &spy, int index)
{
    // Reads the NavigationResult carried as the first argument of the signal emission at index.
    return spy.at(index).at(0).value<NavigationResult>();
}

} // namespace

class TestWebBrowser final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void fetch_data();
    void fetch();
    void cancelStopsAFetch();
    void fetchInTheParserProcess_data();
    void fetchInTheParserProcess();
    void fetchToFileWritesTheBody();
    void fetchToFileRemovesTheFileOnFailure_data();
    void fetchToFileRemovesTheFileOnFailure();

    void requestUrl_data();
    void requestUrl();
    void typedUrlIsSentEncoded();

    void noDocumentBeforeTheFirstNavigation();
    void navigateDeliversOnTheMainThread();
    void errorStatusKeepsThePage();
    void failedNavigationLeavesNoDocument();
    void windows1252PageArrivesAsUtf8();
    void stopAbandonsTheNavigation();
    void newNavigationAbandonsThePrevious();
    void destroyDuringALoad();

private:
    QByteArray url(const char *path) const { return m_server->baseUrl() + path; }

    std::unique_ptr<CurlGlobal> m_curl;
    std::unique_ptr<TestHttpServer> m_server;
};

void TestWebBrowser::initTestCase()
{
    // CurlGlobal is created before any fetch and kept for the whole run; this one server serves
    // every case except the held pages and closed ports.
    m_curl = std::make_unique<CurlGlobal>();
    m_server = std::make_unique<TestHttpServer>(&route);
    QVERIFY(m_server->isListening());
}

void TestWebBrowser::fetch_data()
{
    QTest::addColumn<QByteArray>("path"); // a full URL when it holds "://"
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<FetchStatus>("status");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("bodyContains");

    // The body must contain the link from /page, showing the HTML came through unchanged.
    QTest::newRow("page") << QByteArray("/page") << 5000 << FetchStatus::Ok << 200
                          << QByteArray("http://short.example/Ab3");
    QTest::newRow("redirect chain followed")
        << QByteArray("/r1") << 5000 << FetchStatus::Ok << 200 << QByteArray("short.example");
    // httpStatus holds the last answer seen, a redirect, even though the fetch failed.
    QTest::newRow("redirect loop")
        << QByteArray("/loop") << 5000 << FetchStatus::TooManyRedirects << 302 << QByteArray();
    QTest::newRow("redirect to file: refused")
        << QByteArray("/to-file") << 5000 << FetchStatus::Failed << 302 << QByteArray();
    QTest::newRow("file: URL refused")
        << QByteArray("file:///etc/passwd") << 5000 << FetchStatus::Failed << 0 << QByteArray();
    QTest::newRow("gzip answer decompressed")
        << QByteArray("/gzip") << 5000 << FetchStatus::Ok << 200 << QByteArray("zipped \xC3\xA9");
    // FetchToMemory reports a 404 as Ok with the page body; FetchToFile treats the same answer as
    // Failed.
    QTest::newRow("404 is a result, not an error")
        << QByteArray("/missing") << 5000 << FetchStatus::Ok << 404 << QByteArray("not here");
    QTest::newRow("declared length over the cap")
        << QByteArray("/big") << 5000 << FetchStatus::TooLarge << 200 << QByteArray();
    QTest::newRow("decompressed body over the cap")
        << QByteArray("/gzip-bomb") << 5000 << FetchStatus::TooLarge << 200 << QByteArray();
    // The port comes from closedPort() while the rows are built, so no connection is accepted
    // there.
    QTest::newRow("connection refused")
        << "http://127.0.0.1:" + QByteArray::number(closedPort()) + "/" << 5000
        << FetchStatus::Unreachable << 0 << QByteArray();
    QTest::newRow("slow server") << QByteArray("/slow") << 300 << FetchStatus::TimedOut << 0
                                 << QByteArray();
}

void TestWebBrowser::fetch()
{
    QFETCH(QByteArray, path);
    QFETCH(int, timeoutMs);
    QFETCH(FetchStatus, status);
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, bodyContains);

    FetchOptions options = quickOptions();
    options.totalTimeout = std::chrono::milliseconds(timeoutMs);
    // A row holding "://" is used as it stands; otherwise it is a path on the local server.
    const QByteArray target = path.contains("://") ? path : url(path.constData());
    const FetchResult result = FetchToMemory(target.toStdString(), options);

    // Comparing names rather than enum values makes a mismatch print readable statuses.
    QCOMPARE(FetchStatusName(result.status), FetchStatusName(status));
    QCOMPARE(result.httpStatus, long(httpStatus));
    if (status == FetchStatus::Ok) {
        QVERIFY(result.error.empty());
        QVERIFY2(
            QByteArray::fromStdString(result.body).contains(bodyContains), result.body.c_str());
        QVERIFY(result.contentType.starts_with("text/html"));
    } else {
        QVERIFY(!result.error.empty());
        QVERIFY(result.body.empty());
    }
}

void TestWebBrowser::cancelStopsAFetch()
{
    std::atomic<bool> cancel { false };
    FetchOptions options = quickOptions();
    options.totalTimeout = 20000ms;
    // The fetch is given this flag; the canceller sets it after 200 ms, long before the 20 s
    // limit, and the jthread joins when the test returns.
    options.cancel = &cancel;
    std::jthread canceller([&cancel] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    // /silent never answers, so the Cancelled status can only come from the flag.
    const FetchResult result = FetchToMemory(url("/silent").toStdString(), options);
    QCOMPARE(FetchStatusName(result.status), FetchStatusName(FetchStatus::Cancelled));
}

// The parser process fetches as the program would, and can also be asked
// for the headers only, without following a redirect.
void TestWebBrowser::fetchInTheParserProcess_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("head");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("location"); // its end
    QTest::addColumn<QByteArray>("document"); // "" for none
    QTest::newRow("GET, redirects followed") << QByteArray("/r1") << false << true << 200
                                             << QByteArray() << QByteArray("Ab3\">done</a>");
    QTest::newRow("HEAD, first redirect reported")
        << QByteArray("/r1") << true << false << 301 << QByteArray("/r2") << QByteArray();
    QTest::newRow("GET, not followed")
        << QByteArray("/r2") << false << false << 302 << QByteArray("/page") << QByteArray();
    QTest::newRow("HEAD of a page")
        << QByteArray("/page") << true << true << 200 << QByteArray() << QByteArray();
}

void TestWebBrowser::fetchInTheParserProcess()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, head);
    QFETCH(bool, follow);
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, document);
    FetchOptions options = quickOptions();
    // HEAD rows ask for headers only, and follow=false rows make the helper report the first
    // redirect instead of its target.
    options.method = head ? HttpMethod::Head : HttpMethod::Get;
    options.followRedirects = follow;
    NetworkHelper parser(TestHelper());
    // The last argument asks for the body to be parsed only on GET; a HEAD still yields a Parsed
    // outcome with empty text.
    const FetchedPage page = parser.fetch(url(path.constData()).toStdString(), options, !head);
    QCOMPARE(FetchStatusName(page.fetch.status), FetchStatusName(FetchStatus::Ok));
    QCOMPARE(page.fetch.httpStatus, long(httpStatus));
    // Only the end of the Location is compared, so the row does not depend on whether it is
    // absolute; an empty expected end also requires no Location at all.
    QVERIFY2(QByteArray::fromStdString(page.fetch.location).endsWith(location),
        page.fetch.location.c_str());
    if (location.isEmpty()) QVERIFY(page.fetch.location.empty());
    if (httpStatus == 200) QVERIFY(page.fetch.contentType.starts_with("text/html"));
    QVERIFY(page.page.kind == ParseOutcome::Kind::Parsed);
    if (document.isEmpty())
        QVERIFY(page.page.text.empty());
    else
        QVERIFY2(
            QByteArray::fromStdString(page.page.text).contains(document), page.page.text.c_str());
}

void TestWebBrowser::fetchToFileWritesTheBody()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("page.html"));
    // Writing to a file leaves result.body empty; the file must hold the gzip answer decompressed.
    const FetchResult result
        = FetchToFile(url("/gzip").toStdString(), path.toStdString(), quickOptions());
    QCOMPARE(FetchStatusName(result.status), FetchStatusName(FetchStatus::Ok));
    QVERIFY(result.body.empty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("<html><body><p>zipped \xC3\xA9</p></body></html>"));
}

void TestWebBrowser::fetchToFileRemovesTheFileOnFailure_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<FetchStatus>("status");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("404") << QByteArray("/missing") << FetchStatus::Failed
                         << QByteArray("HTTP status 404");
    QTest::newRow("too large") << QByteArray("/gzip-bomb") << FetchStatus::TooLarge << QByteArray();
}

void TestWebBrowser::fetchToFileRemovesTheFileOnFailure()
{
    QFETCH(QByteArray, path);
    QFETCH(FetchStatus, status);
    QFETCH(QByteArray, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("banner.gif"));
    // A file already at the target path must not survive a failed fetch, old content included.
    QFile existing(file);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old content");
    existing.close();

    const FetchResult result
        = FetchToFile(url(path.constData()).toStdString(), file.toStdString(), quickOptions());
    QCOMPARE(FetchStatusName(result.status), FetchStatusName(status));
    // The error text is compared only where the row gives one; every failure still needs some
    // text.
    if (!error.isEmpty()) QCOMPARE(QByteArray::fromStdString(result.error), error);
    QVERIFY(!result.error.empty());
    QVERIFY(!QFile::exists(file));
}

void TestWebBrowser::requestUrl_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("plain") << QByteArray("http://www.s.example/?url=http://a.example/x?y=1&z=2")
                           << QByteArray("http://www.s.example/?url=http://a.example/x?y=1&z=2");
    QTest::newRow("spaces and quotes in the query")
        << QByteArray("http://s.example/?url=a b\"c<d>'e")
        << QByteArray("http://s.example/?url=a%20b%22c%3Cd%3E%27e");
    // The fragment is dropped from the URL sent on the wire.
    QTest::newRow("fragment left off") << QByteArray("http://s.example/?url=http://a.example/#top")
                                       << QByteArray("http://s.example/?url=http://a.example/");
    QTest::newRow("non-ascii and controls") << QByteArray("http://s.example/caf\xC3\xA9?q=\x01\x7F")
                                            << QByteArray("http://s.example/caf%C3%A9?q=%01%7F");
    QTest::newRow("path set") << QByteArray("http://s.example/a b{`}")
                              << QByteArray("http://s.example/a%20b%7B%60%7D");
    // Existing percent signs are left alone, even the malformed %zz, so nothing is encoded twice.
    QTest::newRow("percent signs kept") << QByteArray("http://s.example/?url=a%20b%zz")
                                        << QByteArray("http://s.example/?url=a%20b%zz");
    // Outer blanks are trimmed and CR and LF are removed even mid-query, joining a and b.
    QTest::newRow("trimmed, newlines dropped") << QByteArray(" \thttp://s.example/?url=a\r\nb \n")
                                               << QByteArray("http://s.example/?url=ab");
    QTest::newRow("no path") << QByteArray("http://s.example") << QByteArray("http://s.example");
    // Text that is not a URL comes back unchanged.
    QTest::newRow("not a URL") << QByteArray("a b") << QByteArray("a b");
}

void TestWebBrowser::requestUrl()
{
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, sent);
    QCOMPARE(QByteArray::fromStdString(RequestUrlFromTyped(typed.toStdString())), sent);
}

void TestWebBrowser::typedUrlIsSentEncoded()
{
    HelperWebBrowser browser(quickOptions(), TestHelper());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    // The typed URL has a blank in its query and a fragment, and the report must still carry it as
    // typed.
    const std::string typed = url("/page?url=http://a.example/x y&z=1#frag").toStdString();
    browser.navigate(typed);
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(FetchStatusName(resultAt(spy, 0).status), FetchStatusName(FetchStatus::Ok));
    QCOMPARE(resultAt(spy, 0).url, typed);
    // The server saw the blank as %20 and no fragment, so encoding is applied only to the request.
    QCOMPARE(m_server->requests().constLast().target,
        QByteArray("/page?url=http://a.example/x%20y&z=1"));
}

void TestWebBrowser::noDocumentBeforeTheFirstNavigation()
{
    HelperWebBrowser browser(quickOptions(), TestHelper());
    // bodyInnerHtml throws EBrowserError while no navigation has completed.
    QVERIFY_THROWS_EXCEPTION(EBrowserError, browser.bodyInnerHtml());
}

void TestWebBrowser::navigateDeliversOnTheMainThread()
{
    HelperWebBrowser browser(quickOptions(), TestHelper());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    QThread *deliveredOn = nullptr;
    // Records the thread the slot ran on when the report arrived.
    connect(&browser, &WebBrowser::documentComplete, this,
        [&deliveredOn] { deliveredOn = QThread::currentThread(); });

    const std::string target = url("/r1").toStdString();
    browser.navigate(target);
    QCOMPARE(spy.count(), 0); // navigate() only starts the load
    // QTRY_COMPARE spins the event loop until the report arrives or its timeout passes.
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(deliveredOn, QCoreApplication::instance()->thread());
    const NavigationResult result = resultAt(spy, 0);
    QCOMPARE(FetchStatusName(result.status), FetchStatusName(FetchStatus::Ok));
    QCOMPARE(result.httpStatus, 200L);
    QCOMPARE(result.url, target);
    // bodyInnerHtml returns only what sits inside body, from /page reached through both redirects.
    QCOMPARE(browser.bodyInnerHtml(), std::string("<a href=\"http://short.example/Ab3\">done</a>"));
}

void TestWebBrowser::errorStatusKeepsThePage()
{
    HelperWebBrowser browser(quickOptions(), TestHelper());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    browser.navigate(url("/missing").toStdString());
    QTRY_COMPARE(spy.count(), 1);
    const NavigationResult result = resultAt(spy, 0);
    QCOMPARE(FetchStatusName(result.status), FetchStatusName(FetchStatus::Ok));
    // A 404 is reported as an Ok navigation and its page becomes the document.
    QCOMPARE(result.httpStatus, 404L);
    QCOMPARE(browser.bodyInnerHtml(), std::string("<p>not here</p>"));
}

void TestWebBrowser::failedNavigationLeavesNoDocument()
{
    HelperWebBrowser browser(quickOptions(), TestHelper());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    browser.navigate(url("/page").toStdString());
    QTRY_COMPARE(spy.count(), 1);
    // A document is loaded first, so the failure below is seen to remove it rather than find none.
    QVERIFY(!browser.bodyInnerHtml().empty());

    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    browser.navigate(refused);
    QTRY_COMPARE(spy.count(), 2);
    const NavigationResult result = resultAt(spy, 1);
    QCOMPARE(FetchStatusName(result.status), FetchStatusName(FetchStatus::Unreachable));
    QCOMPARE(result.url, refused);
    QVERIFY(!result.error.empty());
    // The thrown message must include the fetch error, not only a generic text.
    try {
        browser.bodyInnerHtml();
        QFAIL("expected EBrowserError");
    } catch (const EBrowserError &error) {
        // The reason reaches the user through the error box.
        QVERIFY(error.message().find(result.error) != std::string::npos);
    }
}

void TestWebBrowser::windows1252PageArrivesAsUtf8()
{
    HelperWebBrowser browser(quickOptions(), TestHelper());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    browser.navigate(url("/latin").toStdString());
    QTRY_COMPARE(spy.count(), 1);
    // The windows-1252 bytes arrive re-encoded as multi-byte UTF-8 sequences.
    QCOMPARE(browser.bodyInnerHtml(), std::string("<p>caf\xC3\xA9 \xE2\x82\xAC</p>"));
}

void TestWebBrowser::stopAbandonsTheNavigation()
{
    FetchOptions options = quickOptions();
    // 20 s keeps the held page from timing out on its own before stop is checked.
    options.totalTimeout = 20000ms;
    HelperWebBrowser browser(options, TestHelper());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    browser.navigate(url("/page").toStdString());
    QTRY_COMPARE(spy.count(), 1);

    HeldPage held;
    browser.navigate(held.url());
    // The request must reach the held server before stop, so a started transfer is what gets
    // abandoned.
    QVERIFY(held.gate->waitForArrivals());
    browser.stop();
    // The page loaded before stays the document.
    QCOMPARE(browser.bodyInnerHtml(), std::string("<a href=\"http://short.example/Ab3\">done</a>"));
    held.gate->open();
    // The worker fetches one page after the other: once the next one is in,
    // the stopped one has ended, and anything it sent is in the event queue.
    browser.navigate(url("/missing").toStdString());
    QTRY_COMPARE(spy.count(), 2);
    // Any late report from the stopped load would now have been delivered; the count staying at 2
    // shows it never sent one.
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 2);
    QCOMPARE(resultAt(spy, 1).url, url("/missing").toStdString());
}

void TestWebBrowser::newNavigationAbandonsThePrevious()
{
    HelperWebBrowser browser(quickOptions(), TestHelper());
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    HeldPage held;
    browser.navigate(held.url());
    // The held request is in flight before the second navigate, which abandons it.
    QVERIFY(held.gate->waitForArrivals());
    browser.navigate(url("/missing").toStdString());
    held.gate->open();
    QTRY_COMPARE(spy.count(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 1);
    QCOMPARE(resultAt(spy, 0).url, url("/missing").toStdString());
    // Only the newer page is the document, not the held one released afterwards.
    QCOMPARE(browser.bodyInnerHtml(), std::string("<p>not here</p>"));
}

void TestWebBrowser::destroyDuringALoad()
{
    // A cancelled transfer ends within moments; a broken cancel would keep the
    // destructor waiting for the whole 30 s total timeout.
    FetchOptions options;
    // The spy lives outside the block so it can still be read after the browser is destroyed.
    std::unique_ptr<QSignalSpy> spy;
    HeldPage held;
    QElapsedTimer clock;
    {
        HelperWebBrowser browser(options, TestHelper());
        spy = std::make_unique<QSignalSpy>(&browser, &WebBrowser::documentComplete);
        browser.navigate(held.url());
        QVERIFY(held.gate->waitForArrivals());
        // The clock starts just before the block ends, so it measures the browser's destruction.
        clock.start();
    }
    QVERIFY2(clock.elapsed() < 20000, "the destructor waited for the transfer's time limit");
    QCoreApplication::processEvents();
    // No documentComplete reaches the spy from the destroyed browser, even after queued events
    // run.
    QCOMPARE(spy->count(), 0);
}

QTEST_GUILESS_MAIN(TestWebBrowser)
#include "tst_webbrowser.moc"
