#include "AppTestSupport.h"

#include "HostileServer.h"
#include "app/WaitForm.h"
#include "ui_MainForm.h"

#include <QLineEdit>
#include <QPushButton>

using namespace snipwise;
using namespace snipwise::app;
using Behaviour = HostileServer::Behaviour;

// Lets Behaviour serve as a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(HostileServer::Behaviour)

namespace {

// The main window with the real browser, its service a hostile server.
struct HostileFixture
{
    // Declared first so its port is known while the constructor builds the settings, and destroyed
    // only after the window.
    HostileServer server;
    TestPlatform test;
    std::unique_ptr<TMainForm> form;

    explicit HostileFixture(std::chrono::milliseconds timeout)
    {
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        test.platform.service = { "http://" + host + "/?url=", "http://" + host, host };
        test.platform.requestTimeout = timeout;
        // The first request must put prefix()/good in the caption.
        server.setGoodPage("<html><body><a href=\"" + prefix() + "/good\">" + prefix()
            + "/good</a></body></html>");
        form = std::make_unique<TMainForm>(test.platform);
        form->showFirstTime();
    }

    QByteArray prefix() const { return server.baseUrl(); }

    void shorten(const QString &longUrl)
    {
        form->ui().Edit->setText(longUrl);
        QTest::mouseClick(form->ui().Button1, Qt::LeftButton);
    }

    QByteArray caption() const { return form->ui().lblShortURL->text().toUtf8(); }
    const std::vector<FakeDialogs::Box> &boxes() const { return FakeDialogs::current().boxes; }
};

} // namespace

// Whatever the service does, a request ends within its bound as one error
// box, the window takes input again, the caption keeps the last short URL,
// and the next request works.
class TestHostileService : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failsWithinBoundAndRecovers_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QString>("wording");
        for (const HostileServiceFailure &failure : hostileServiceFailures())
            QTest::newRow(failure.name) << failure.behaviour << failure.wording;
    }

    void failsWithinBoundAndRecovers()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QString, wording);
        HostileFixture fixture(std::chrono::seconds(5));
        QVERIFY(fixture.server.isListening());
        // Only this behaviour needs a second, TLS listener; an empty return means it did not
        // start, and problem gives the reason.
        if (behaviour == Behaviour::RedirectToUntrustedTls) {
            QString problem;
            QVERIFY2(!fixture.server.startUntrustedTls(&problem).isEmpty(), qPrintable(problem));
        }
        fixture.shorten(QStringLiteral("https://example.org/first"));
        QVERIFY(fixture.boxes().empty());
        // Kept to prove the failed request leaves the caption as it was.
        const QByteArray before = fixture.caption();
        QCOMPARE(before, fixture.prefix() + "/good");

        fixture.server.setBehaviour(behaviour);
        fixture.shorten(QStringLiteral("https://example.org/second"));
        QCOMPARE(fixture.boxes().size(), std::size_t(1));
        const auto &box = fixture.boxes()[0];
        QCOMPARE(qs(box.kind), QStringLiteral("error"));
        QVERIFY2(qs(box.text).contains(wording), box.text.c_str());
        QCOMPARE(fixture.caption(), before);
        QVERIFY(fixture.form->isEnabled());
        QVERIFY(fixture.form->findChildren<TWaitForm *>().isEmpty());

        fixture.server.setBehaviour(Behaviour::Good);
        // A different link, so the recovered request is told apart from the first by the caption
        // changing to /again.
        fixture.server.setGoodPage("<html><body><a href=\"" + fixture.prefix() + "/again\">x</a>");
        fixture.shorten(QStringLiteral("https://example.org/third"));
        // The boxes are not cleared, so still one: the recovered request adds none.
        QCOMPARE(fixture.boxes().size(), std::size_t(1));
        QCOMPARE(fixture.caption(), fixture.prefix() + "/again");
    }
};

SNIPWISE_GUI_TEST_MAIN(TestHostileService)
#include "tst_hostileservice.moc"
