// The window's history: a short URL made is kept with its long URL, and the
// history window searches, copies, opens, shows the QR code, checks again,
// removes, clears and turns keeping off. A history that cannot be kept says
// so once and stops no shortening.
#include "AppTestSupport.h"
#include "ShortenService.h"

#include "app/HistoryForm.h"
#include "app/QrCodeForm.h"
#include "app/ShortUrlMenu.h"
#include "browser/RedirectProbe.h"
#include "history/History.h"
#include "ui_MainForm.h"
#include "ui_QrCodeForm.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

using namespace snipwise;
using namespace snipwise::app;

namespace {

// Holds a history file in a temporary folder, a local shortening service and a shown main form
// wired to both. Members are built in the order declared, so dir exists before file takes a path
// in it, and form, declared last, is destroyed first.
struct HistoryFixture
{
    QTemporaryDir dir;
    // The "snipwise" subfolder is not made here; unreadableHistoryStopsNoShortening makes it with
    // mkpath before writing there.
    history::HistoryFile file { dir.filePath(QStringLiteral("snipwise/history")).toStdString() };
    ShortenService service;
    TestPlatform test;
    std::unique_ptr<TMainForm> form;

    HistoryFixture()
    {
        // The platform must point at the service and the file before the form is built, as the
        // form takes the platform in its constructor.
        test.platform.service = service.settings();
        test.platform.history = &file;
        form = std::make_unique<TMainForm>(test.platform);
        form->showFirstTime();
    }

    // Shortens as the user does and waits for the short URL.
    void shorten(const QString &longUrl)
    {
        const int before = int(file.load().size());
        form->ui().Edit->setText(longUrl);
        QTest::mouseClick(form->ui().Button1, Qt::LeftButton);
        // Done when the file holds one entry more, which shows the short URL was both made and
        // kept; waits up to 15 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(int(file.load().size()), before + 1, 15000);
    }

    THistoryForm *openHistory()
    {
        // The history window opens from the short URL menu's action; historyForm() then returns
        // it.
        form->shortUrlMenu().historyAction->trigger();
        return form->historyForm();
    }
};

} // namespace

class TestHistoryForm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shortUrlsMadeAreKeptAndShown()
    {
        HistoryFixture fixture;
        fixture.shorten(QStringLiteral("https://example.org/first"));
        fixture.shorten(QStringLiteral("https://example.org/second"));
        // Entries load newest first.
        const auto entries = fixture.file.load();
        QCOMPARE(entries[0].longUrl, std::string("https://example.org/second"));
        QCOMPARE(entries[1].longUrl, std::string("https://example.org/first"));
        // The service answers both requests with the same path, so both entries share this short
        // URL.
        QCOMPARE(
            QByteArray::fromStdString(entries[0].shortUrl), fixture.service.prefix() + "/abc123");

        THistoryForm *history = fixture.openHistory();
        QVERIFY(history);
        QVERIFY(QTest::qWaitForWindowExposed(history));
        QCOMPARE(history->table()->rowCount(), 2);
        // Column 2 holds the long URL.
        QCOMPARE(
            history->table()->item(0, 2)->text(), QStringLiteral("https://example.org/second"));

        // Typing filters at once: "first" leaves one row.
        history->search()->setText(QStringLiteral("first"));
        QCOMPARE(history->table()->rowCount(), 1);
        QCOMPARE(history->table()->item(0, 2)->text(), QStringLiteral("https://example.org/first"));
        // Enter in the search box presses no button.
        QTest::keyClick(history->search(), Qt::Key_Return);
        // Nothing was removed and nothing copied.
        QCOMPARE(int(fixture.file.load().size()), 2);
        QVERIFY(fixture.test.clipboard.content.empty());

        history->copyClick();
        // The copy holds the short URL with a trailing zero byte.
        QCOMPARE(fixture.test.clipboard.content[1], fixture.service.prefix() + "/abc123" + '\0');
        history->openClick();
        QCOMPARE(fixture.test.shell.opened,
            std::vector<std::string> { (fixture.service.prefix() + "/abc123").toStdString() });
        // The QR code window is made and carries the short URL as the tooltip of its URL text.
        history->qrCodeClick();
        QVERIFY(fixture.form->qrCodeForm());
        QCOMPARE(fixture.form->qrCodeForm()->ui().Url->toolTip(),
            QString::fromUtf8(fixture.service.prefix() + "/abc123"));

        // Remove acts on the one row the search shows, so the "first" entry goes.
        history->removeClick();
        QCOMPARE(int(fixture.file.load().size()), 1);
        QCOMPARE(fixture.file.load()[0].longUrl, std::string("https://example.org/second"));
        history->search()->clear();
        QCOMPARE(history->table()->rowCount(), 1);

        // Keeping off: a new short URL is not kept; the old ones stay.
        history->keepBox()->setChecked(false);
        QVERIFY(!fixture.file.keeping());
        fixture.form->ui().Edit->setText(QStringLiteral("https://example.org/unkept"));
        QTest::mouseClick(fixture.form->ui().Button1, Qt::LeftButton);
        // The history cannot grow here, so the wait is on the third request reaching the server,
        // then on the form being enabled again.
        QTRY_COMPARE_WITH_TIMEOUT(fixture.service.server.requests().size(), qsizetype(3), 15000);
        QTRY_VERIFY(fixture.form->isEnabled());
        QCOMPARE(int(fixture.file.load().size()), 1);
        history->keepBox()->setChecked(true);
        QVERIFY(fixture.file.keeping());

        // Clear empties both the file and the table, and none of these steps raised a box.
        history->clearClick();
        QVERIFY(fixture.file.load().empty());
        QCOMPARE(history->table()->rowCount(), 0);
        QVERIFY(FakeDialogs::current().boxes.empty());
    }

    // Check Again asks the short URL where it leads now.
    void checkAgainSaysWhereItLeadsNow()
    {
        QTemporaryDir dir;
        history::HistoryFile file(dir.filePath(QStringLiteral("history")).toStdString());
        LinkService links;
        TestPlatform test;
        test.platform.service = links.settings();
        test.platform.history = &file;
        // A real curl probe, with 5 seconds to connect and 10 in all, follows the short URL.
        test.platform.createRedirectProbe
            = [](QObject *parent) -> std::unique_ptr<browser::RedirectProbe> {
            browser::ProbeOptions options;
            options.connectTimeout = std::chrono::seconds(5);
            options.totalTimeout = std::chrono::seconds(10);
            return std::make_unique<browser::CurlRedirectProbe>(options, parent);
        };
        TMainForm form(test.platform);
        form.showFirstTime();
        form.ui().Edit->setText(CheckedLongUrl);
        QTest::mouseClick(form.ui().Button1, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(int(file.load().size()), 1, 15000);
        QTRY_VERIFY(form.isEnabled());

        form.shortUrlMenu().historyAction->trigger();
        THistoryForm *history = form.historyForm();
        QVERIFY(history);
        history->checkAgainClick();
        QTRY_VERIFY_WITH_TIMEOUT(history->statusLabel()->text().endsWith(
                                     QStringLiteral("leads to the URL that was shortened.")),
            15000);
        // With the service kind changed to Mangled, the same short URL is reported as not leading
        // to the long URL.
        links.kind = LinkService::Mangled;
        history->checkAgainClick();
        QTRY_VERIFY_WITH_TIMEOUT(history->statusLabel()->text().contains(
                                     QStringLiteral("does not lead to the URL you shortened")),
            15000);
    }

    void unreadableHistoryStopsNoShortening()
    {
        HistoryFixture fixture;
        // The history path is made to hold a file with other contents, which the history cannot
        // use.
        QVERIFY(QDir().mkpath(fixture.dir.filePath(QStringLiteral("snipwise"))));
        QFile notes(fixture.dir.filePath(QStringLiteral("snipwise/history")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("not ours\n");
        notes.close();
        // Two shortenings, each needing one more server request and the short URL shown, so
        // neither is stopped.
        for (const char *path : { "/one", "/two" }) {
            const qsizetype before = fixture.service.server.requests().size();
            fixture.form->ui().Edit->setText(
                QStringLiteral("https://example.org") + QLatin1String(path));
            QTest::mouseClick(fixture.form->ui().Button1, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(fixture.service.server.requests().size(), before + 1, 15000);
            QTRY_VERIFY(fixture.form->isEnabled());
            QTRY_COMPARE(fixture.form->ui().lblShortURL->text(),
                QString::fromUtf8(fixture.service.prefix() + "/abc123"));
        }
        const auto &boxes = FakeDialogs::current().boxes;
        // One warning in all for both shortenings.
        QTRY_COMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(boxes[0].kind, std::string("warning"));
        QVERIFY2(qs(boxes[0].text).contains(QStringLiteral("is not kept in the history")),
            boxes[0].text.c_str());
        QVERIFY(notes.open(QIODevice::ReadOnly));
        // The file with other contents is left as it was.
        QCOMPARE(notes.readAll(), QByteArray("not ours\n"));
    }
};

SNIPWISE_GUI_TEST_MAIN(TestHistoryForm)
#include "tst_historyform.moc"
