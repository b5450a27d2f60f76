/*
 * Drives the real HelperWebBrowser against a HostileServer whose Behaviour picks one kind of
 * misbehaviour for each data row. Each row makes one navigation under short fetch bounds. It
 * checks the FetchStatus and a case-insensitive fragment of the error carried by documentComplete,
 * and confirms that no document can be read. It then switches the same server to Behaviour::Good
 * and expects the same browser to load a page holding the "Ok1" link. A separate case serves a
 * binary body and checks that the text handed out is valid UTF-8 with no NUL bytes.
 */
#include "TestHelper.h"
#include "browser/WebBrowser.h"
#include "http/HttpClient.h"

#include "HostileServer.h"

#include <QSignalSpy>
#include <QTest>

#include <chrono>

using namespace snipwise::browser;
using namespace snipwise::http;
using namespace std::chrono_literals;
using Behaviour = HostileServer::Behaviour;

// These declarations let QTest::addColumn and QFETCH carry these enum types in data rows.
Q_DECLARE_METATYPE(HostileServer::Behaviour)
Q_DECLARE_METATYPE(snipwise::http::FetchStatus)

namespace {

// Served once the server is switched to Behaviour::Good; recovery is judged by finding its "Ok1"
// link in the body.
const QByteArray GoodPage
    = "<html><body><a href=\"http://short.example/Ok1\">done</a></body></html>";

// Short bounds, so that the silent and trickling servers fail in seconds.
FetchOptions hostileOptions()
{
    FetchOptions options;
    options.connectTimeout = 2000ms;
    options.totalTimeout = 2000ms;
    return options;
}

// Blocks until documentComplete fires and returns the NavigationResult in the first argument of
// the first emission. After 20 seconds it returns a default-constructed result instead, so a hung
// load fails the caller's checks rather than stalling the run.
NavigationResult navigate(HelperWebBrowser &browser, const QByteArray &url)
{
    QSignalSpy spy(&browser, &WebBrowser::documentComplete);
    browser.navigate(url.toStdString());
    // Each case ends within its bound; the spy only stops a hung test.
    if (!spy.wait(20000)) return {};
    return spy.at(0).at(0).value<NavigationResult>();
}

} // namespace

// The real browser against servers that misbehave: each ends as a failed
// load of its own kind, and the same browser loads the next page.
class TestHostileBrowser final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QSignalSpy stores the signal's NavigationResult argument as a QVariant, which needs the type
    // registered before the first spy is made.
    void initTestCase() { qRegisterMetaType<NavigationResult>(); }

    void failsAndRecovers_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<FetchStatus>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("never answers")
            << Behaviour::NeverAnswer << FetchStatus::TimedOut << QStringLiteral("timed out");
        QTest::newRow("a byte a second")
            << Behaviour::Trickle << FetchStatus::TimedOut << QStringLiteral("timed out");
        QTest::newRow("endless body")
            << Behaviour::EndlessBody << FetchStatus::TooLarge << QStringLiteral("larger than");
        QTest::newRow("endless headers")
            << Behaviour::EndlessHeaders << FetchStatus::Failed << QStringLiteral("header");
        QTest::newRow("redirect loop") << Behaviour::RedirectLoop << FetchStatus::TooManyRedirects
                                       << QStringLiteral("redirect");
        QTest::newRow("gzip bomb")
            << Behaviour::GzipBomb << FetchStatus::TooLarge << QStringLiteral("larger than");
        QTest::newRow("hangs up") << Behaviour::HangUp << FetchStatus::Failed
                                  << QStringLiteral("empty reply");
        QTest::newRow("body cut short")
            << Behaviour::CutShort << FetchStatus::Failed << QStringLiteral("bytes remaining");
        QTest::newRow("not HTTP") << Behaviour::NotHttp << FetchStatus::Failed
                                  << QStringLiteral("HTTP/0.9");
        QTest::newRow("untrusted TLS certificate")
            << Behaviour::RedirectToUntrustedTls << FetchStatus::Failed
            << QStringLiteral("certificate");
    }

    void failsAndRecovers()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(FetchStatus, status);
        QFETCH(QString, error);
        HostileServer server;
        QVERIFY(server.isListening());
        server.setGoodPage(GoodPage);
        // Only this row needs the TLS listener. startUntrustedTls returns an empty value on
        // failure and writes the reason into problem, which then appears in the failure message.
        if (behaviour == Behaviour::RedirectToUntrustedTls) {
            QString problem;
            QVERIFY2(!server.startUntrustedTls(&problem).isEmpty(), qPrintable(problem));
        }
        HelperWebBrowser browser(hostileOptions(), TestHelper());

        server.setBehaviour(behaviour);
        const NavigationResult failed = navigate(browser, server.baseUrl() + "/?url=x");
        // FetchStatusName puts the readable status into the failure message. The error text only
        // has to contain the row's fragment, ignoring case; for example, "timed out" serves both
        // the silent and the trickling server.
        QVERIFY2(failed.status == status, FetchStatusName(failed.status));
        QVERIFY2(QString::fromStdString(failed.error).contains(error, Qt::CaseInsensitive),
            failed.error.c_str());
        // A failed load must leave no document behind, so reading the body throws EBrowserError.
        QVERIFY_THROWS_EXCEPTION(EBrowserError, browser.bodyInnerHtml());

        // Same server and same browser: this second navigation shows that the failure left the
        // browser usable.
        server.setBehaviour(Behaviour::Good);
        const NavigationResult good = navigate(browser, server.baseUrl() + "/?url=y");
        QVERIFY2(good.status == FetchStatus::Ok, good.error.c_str());
        QVERIFY(QByteArray::fromStdString(browser.bodyInnerHtml()).contains("Ok1"));
    }

    // Not a web page at all: the browser still hands out valid UTF-8 text
    // (it is the shortening request that finds no short URL in it).
    void binaryBodyGivesValidText()
    {
        HostileServer server;
        server.setBehaviour(Behaviour::Binary);
        HelperWebBrowser browser(hostileOptions(), TestHelper());
        // Only Ok is required of the fetch itself; the real checks are on the text: valid UTF-8
        // and no NUL byte.
        const NavigationResult result = navigate(browser, server.baseUrl() + "/");
        QVERIFY2(result.status == FetchStatus::Ok, result.error.c_str());
        const QByteArray body = QByteArray::fromStdString(browser.bodyInnerHtml());
        QVERIFY(body.isValidUtf8());
        QVERIFY(!body.contains('\0'));
    }
};

QTEST_GUILESS_MAIN(TestHostileBrowser)
#include "tst_hostilebrowser.moc"
