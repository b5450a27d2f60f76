// The short URL's context menu, its QR code window and the keyboard's way to
// the short URL and the banner, with fake boxes, shell and clipboard.
#include "AppTestSupport.h"
#include "QrDecode.h"

#include "app/QrCodeForm.h"
#include "app/ShortUrlMenu.h"
#include "clipboard/Clipboard.h"
#include "ui_MainForm.h"
#include "ui_QrCodeForm.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QPushButton>

using namespace snipwise;
using namespace snipwise::app;

namespace {

const QString DefaultCaption = QStringLiteral("No URL currently generated");
const QString ShortUrl = QStringLiteral("http://localhost:8808/Ab3");

// Pads the base URL with characters from the 36 lowercase letters and digits, each chosen by the
// current length, until it reaches `bytes` characters; the base is 22 characters, so the first
// added one is index 22 % 36, 'w'. A `bytes` of 22 or less returns the base unchanged.
QString longShortUrl(int bytes)
{
    QString url = QStringLiteral("http://localhost:8808/");
    while (url.size() < bytes)
        url += QLatin1Char("abcdefghijklmnopqrstuvwxyz0123456789"[url.size() % 36]);
    return url;
}

// A shown main window whose label holds `caption`.
struct Window
{
    TestPlatform test;
    std::unique_ptr<TMainForm> form;

    // The caption is set before the window is shown; a window that never becomes active only gives
    // a warning, so the test goes on.
    explicit Window(const QString &caption)
        : form(std::make_unique<TMainForm>(test.platform))
    {
        form->ui().lblShortURL->setText(caption);
        form->showFirstTime();
        if (!QTest::qWaitForWindowActive(form.get())) qWarning("main window not active");
    }

    // The short URL label of the main window, where the menu is opened.
    LinkLabel *label() const { return form->ui().lblShortURL; }
    ShortUrlMenu &menu() const { return form->shortUrlMenu(); }
    const std::vector<FakeDialogs::Box> &boxes() const { return FakeDialogs::current().boxes; }

    // Alt+U, then the Menu key: the way a keyboard user opens the menu.
    void openMenuFromKeyboard()
    {
        QTest::keyClick(form.get(), Qt::Key_U, Qt::AltModifier);
        QTest::keyClick(label(), Qt::Key_Menu);
    }
};

// The four ways a test opens the menu: a mouse context-menu event, Alt+U then the Menu key, Alt+U
// then Shift+F10, and the Menu key followed by a keyboard context-menu event.
enum class Opening { RightClick, MenuKey, ShiftF10, PlatformMenuKey };

} // namespace

// Lets Opening be a column in QTest data rows.
Q_DECLARE_METATYPE(Opening)

class TestShortUrlMenu : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Open and Show QR Code need a short URL; Copy copies any caption, as the
    // button does.
    void menuOpensWithItsItems_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<Opening>("opening");
        QTest::addColumn<bool>("hasShortUrl");
        QTest::newRow("short URL, right click") << ShortUrl << Opening::RightClick << true;
        QTest::newRow("short URL, Menu key") << ShortUrl << Opening::MenuKey << true;
        QTest::newRow("short URL, Shift+F10") << ShortUrl << Opening::ShiftF10 << true;
        QTest::newRow("short URL, the window system's Menu key event")
            << ShortUrl << Opening::PlatformMenuKey << true;
        // Letter case does not matter for an http short URL on this host; the https one with the
        // same host and path, an empty caption and the default caption all disable Open and Show
        // QR Code.
        QTest::newRow("capitals") << "HTTP://LOCALHOST:8808/AB3" << Opening::MenuKey << true;
        QTest::newRow("default caption") << DefaultCaption << Opening::RightClick << false;
        QTest::newRow("empty caption") << "" << Opening::ShiftF10 << false;
        QTest::newRow("https") << "https://localhost:8808/Ab3" << Opening::RightClick << false;
    }

    void menuOpensWithItsItems()
    {
        QFETCH(QString, caption);
        QFETCH(Opening, opening);
        QFETCH(bool, hasShortUrl);
        Window window(caption);
        LinkLabel *label = window.label();
        switch (opening) {
        case Opening::RightClick: {
            // A mouse context-menu event at 3,3 inside the label, sent straight to it instead of a
            // real right click.
            QContextMenuEvent event(
                QContextMenuEvent::Mouse, QPoint(3, 3), label->mapToGlobal(QPoint(3, 3)));
            QApplication::sendEvent(label, &event);
            break;
        }
        case Opening::MenuKey:
            window.openMenuFromKeyboard();
            break;
        case Opening::ShiftF10:
            QTest::keyClick(window.form.get(), Qt::Key_U, Qt::AltModifier);
            QTest::keyClick(label, Qt::Key_F10, Qt::ShiftModifier);
            break;
        case Opening::PlatformMenuKey:
            // X11 follows the key press with this event; the menu opens once.
            window.openMenuFromKeyboard();
            // The menu is already open from the key; the extra event that follows must not open it
            // a second time.
            QTRY_VERIFY(window.menu().isVisible());
            QContextMenuEvent event(
                QContextMenuEvent::Keyboard, QPoint(0, 0), label->mapToGlobal(QPoint(0, 0)));
            QApplication::sendEvent(label, &event);
            break;
        }
        QTRY_VERIFY(window.menu().isVisible());
        const QList<QAction *> actions = window.menu().actions();
        // Exactly four items, in this order.
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0]->text(), QStringLiteral("Copy Short URL"));
        QCOMPARE(actions[1]->text(), QStringLiteral("Open Short URL"));
        QCOMPARE(actions[2]->text(), QStringLiteral("Show QR Code"));
        QVERIFY(actions[0]->isEnabled());
        QCOMPARE(actions[1]->isEnabled(), hasShortUrl);
        QCOMPARE(actions[2]->isEnabled(), hasShortUrl);
        QCOMPARE(actions[3]->text(), QStringLiteral("History..."));
        // This window keeps no history (tst_historyform has one).
        QVERIFY(!actions[3]->isEnabled());
        QVERIFY(window.boxes().empty());
        window.menu().close();
    }

    // Chosen with the keyboard: Down moves to the item, Enter runs it.
    void itemsDoWhatTheButtonAndTheLinkDo_data()
    {
        // downs counts Down presses from Copy, the item that has focus when the menu opens.
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("downs");
        QTest::addColumn<QString>("copied");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("box");
        QTest::newRow("copy") << ShortUrl << 0 << ShortUrl << ""
                              << "URL copied to clipboard!";
        QTest::newRow("copy the default caption, as the button does")
            << DefaultCaption << 0 << DefaultCaption << ""
            << "URL copied to clipboard!";
        QTest::newRow("open, capitals kept") << "HTTP://Localhost:8808/AB3" << 1 << ""
                                             << "HTTP://Localhost:8808/AB3"
                                             << "";
        // With the default caption Open, Show QR Code and History... are all disabled, so one Down
        // wraps round to Copy again and the caption is copied.
        QTest::newRow("Down skips the disabled items")
            << DefaultCaption << 1 << DefaultCaption << ""
            << "URL copied to clipboard!";
    }

    void itemsDoWhatTheButtonAndTheLinkDo()
    {
        QFETCH(QString, caption);
        QFETCH(int, downs);
        QFETCH(QString, copied);
        QFETCH(QString, opened);
        QFETCH(QString, box);
        Window window(caption);
        window.openMenuFromKeyboard();
        QTRY_VERIFY(window.menu().isVisible());
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(&window.menu(), Qt::Key_Down);
        QTest::keyClick(&window.menu(), Qt::Key_Return);
        QTRY_VERIFY(!window.menu().isVisible());

        // An empty column means that effect must not happen at all: no clipboard calls, no shell
        // open, no box.
        if (copied.isEmpty())
            QVERIFY(window.test.clipboard.calls.isEmpty());
        else
            QCOMPARE(window.test.clipboard.content[clipboard::CF_TEXT], copied.toUtf8() + '\0');
        if (opened.isEmpty())
            QVERIFY(window.test.shell.opened.empty());
        else
            QCOMPARE(window.test.shell.opened, std::vector<std::string> { opened.toStdString() });
        if (box.isEmpty()) {
            QVERIFY(window.boxes().empty());
        } else {
            QCOMPARE(window.boxes().size(), std::size_t(1));
            QCOMPARE(qs(window.boxes()[0].text), box);
        }
    }

    // The window shows the short URL as a QR code that a reader decodes to
    // exactly the caption, and copies that picture.
    void qrCodeWindowShowsAndCopiesTheShortUrl_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::newRow("short URL") << ShortUrl;
        QTest::newRow("non-ASCII")
            << QString::fromUtf8("http://localhost:8808/Gr\xC3\xBC\xC3\x9F\x65-\xE2\x82\xAC");
        // All ASCII, so 2048 characters make 2048 bytes.
        QTest::newRow("2048 bytes, the longest the label takes") << longShortUrl(2048);
    }

    void qrCodeWindowShowsAndCopiesTheShortUrl()
    {
        QFETCH(QString, caption);
        // Decoding needs an external QR reader; without one the test fails instead of being
        // skipped.
        QVERIFY2(ZbarAvailable(), "zbarimg is needed: scripts/install-deps.sh --test");
        // A different application title shows the copy box takes its title from the application;
        // the guard puts the usual title back when the test ends, pass or fail.
        Application::instance()->setTitle("Acme Links");
        const auto restoreTitle
            = qScopeGuard([] { Application::instance()->setTitle("Snipwise"); });
        Window window(caption);
        window.openMenuFromKeyboard();
        QTRY_VERIFY(window.menu().isVisible());
        // From Copy round to the last item that can be chosen: History... is
        // not, as this window keeps no history.
        QTest::keyClick(&window.menu(), Qt::Key_Up);
        // Enter runs the chosen Show QR Code, which creates and shows the QR window.
        QTest::keyClick(&window.menu(), Qt::Key_Return);

        TQrCodeForm *qr = window.form->qrCodeForm();
        QVERIFY(qr);
        QVERIFY(QTest::qWaitForWindowExposed(qr));
        QCOMPARE(qr->windowTitle(), QStringLiteral("QR Code"));
        // The URL field's tooltip holds the whole caption.
        QCOMPARE(qr->ui().Url->toolTip(), caption);

        // What the screen shows, read back. Drawn pixel for pixel, at any
        // screen scale (QT_SCALE_FACTOR): nothing blurred.
        const QImage screen = qr->ui().Picture->grab().toImage();
        // The grab is cropped to the picture's size in device pixels and its ratio set to 1, so
        // equality with picture() means every pixel was drawn unscaled.
        QImage devicePixels = screen.convertToFormat(QImage::Format_Grayscale8)
                                  .copy(QRect(QPoint(0, 0), qr->picture().size()));
        devicePixels.setDevicePixelRatio(1);
        QCOMPARE(devicePixels, qr->picture());
        QString error;
        // The grab is decoded rather than picture(), so the check covers what the screen shows.
        const auto shown = DecodeQr(screen, &error);
        QVERIFY2(shown, qPrintable(error));
        QCOMPARE(QString::fromUtf8(*shown), caption);

        QTest::mouseClick(qr->ui().CopyButton, Qt::LeftButton);
        auto &content = window.test.clipboard.content;
        // One clipboard entry, the PNG, and it must decode to the same caption.
        QCOMPARE(content.size(), std::size_t(1));
        QImage copied;
        QVERIFY(copied.loadFromData(content[clipboard::CF_PNG], "PNG"));
        QCOMPARE(copied.size(), qr->picture().size());
        const auto pasted = DecodeQr(copied, &error);
        QVERIFY2(pasted, qPrintable(error));
        QCOMPARE(QString::fromUtf8(*pasted), caption);
        // One confirmation box, titled with the application title set above.
        QCOMPARE(window.boxes().size(), std::size_t(1));
        QCOMPARE(qs(window.boxes()[0].title), QStringLiteral("Acme Links"));
        QCOMPARE(qs(window.boxes()[0].text), QStringLiteral("QR code copied to clipboard!"));

        // Ctrl+C copies too; Esc closes the window, not the program.
        content.clear();
        // The clipboard was emptied just before, so one entry afterwards shows Ctrl+C copied
        // again.
        QTest::keyClick(qr, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(content.size(), std::size_t(1));
        QTest::keyClick(qr, Qt::Key_Escape);
        QTRY_VERIFY(!qr->isVisible());
        // Esc hid the QR window only; the main window stays shown.
        QVERIFY(window.form->isVisible());
    }

    void qrCodeWindowShowsTheLatestShortUrl()
    {
        Window window(ShortUrl);
        window.form->ShowQrCodeClick();
        window.label()->setText(QStringLiteral("http://localhost:8808/Second"));
        window.form->ShowQrCodeClick();
        // Showing twice reuses the one QR window and moves it to the newer caption.
        QCOMPARE(window.form->findChildren<TQrCodeForm *>().size(), 1);
        QCOMPARE(window.form->qrCodeForm()->ui().Url->toolTip(),
            QStringLiteral("http://localhost:8808/Second"));
    }

    void qrCodeWithoutShortUrlAsksForOne()
    {
        Window window(DefaultCaption);
        window.form->ShowQrCodeClick();
        // Without a short URL no QR window is created, only the box asking for a URL.
        QVERIFY(!window.form->qrCodeForm());
        QCOMPARE(window.boxes().size(), std::size_t(1));
        QCOMPARE(
            qs(window.boxes()[0].text), QStringLiteral("You must choose an URL to shorten first!"));
    }

    void pictureCopyFailureShowsTheClipboardError()
    {
        Window window(ShortUrl);
        window.form->ShowQrCodeClick();
        TQrCodeForm *qr = window.form->qrCodeForm();
        QVERIFY(qr);
        // An earlier 8-byte text, NUL included, sits on the clipboard, and the fake then fails to
        // open the clipboard with EBUSY.
        window.test.clipboard.content[clipboard::CF_TEXT] = QByteArray("earlier", 8);
        window.test.clipboard.failAt(FakeClipboardPlatform::Step::Open, EBUSY);
        QTest::mouseClick(qr->ui().CopyButton, Qt::LeftButton);
        QCOMPARE(window.boxes().size(), std::size_t(1));
        QCOMPARE(qs(window.boxes()[0].kind), QStringLiteral("error"));
        QVERIFY(qs(window.boxes()[0].text)
                    .startsWith(QStringLiteral("APIClipboard: could not open the clipboard.")));
        // The failed copy leaves the earlier text as it was and the QR window open.
        QCOMPARE(window.test.clipboard.content[clipboard::CF_TEXT], QByteArray("earlier", 8));
        QVERIFY(qr->isVisible());
    }

    // Alt+U and Alt+B reach the label and the banner; Enter or Space presses
    // them; the Tab cycle stays Edit, Shorten URL, Copy.
    void keyboardReachesLabelAndBanner_data()
    {
        QTest::addColumn<int>("shortcut");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("opened");
        // Enter or Space on the label opens the caption and on the banner opens BannerLink; with
        // the default caption the label asks for a URL instead of opening anything.
        QTest::newRow("Alt+U, Enter")
            << int(Qt::Key_U) << int(Qt::Key_Return) << ShortUrl << ShortUrl;
        QTest::newRow("Alt+U, Space")
            << int(Qt::Key_U) << int(Qt::Key_Space) << ShortUrl << ShortUrl;
        QTest::newRow("Alt+U, Enter, default caption")
            << int(Qt::Key_U) << int(Qt::Key_Enter) << DefaultCaption << "";
        QTest::newRow("Alt+B, Enter")
            << int(Qt::Key_B) << int(Qt::Key_Return) << ShortUrl << "https://acme.example/";
        QTest::newRow("Alt+B, Space")
            << int(Qt::Key_B) << int(Qt::Key_Space) << ShortUrl << "https://acme.example/";
    }

    void keyboardReachesLabelAndBanner()
    {
        QFETCH(int, shortcut);
        QFETCH(int, key);
        QFETCH(QString, caption);
        QFETCH(QString, opened);
        Window window(caption);
        window.form->BannerLink = "https://acme.example/";
        const Ui::TMainForm &ui = window.form->ui();
        // Focus starts in the edit once the window is shown.
        QTRY_COMPARE(QApplication::focusWidget(), ui.Edit);
        QTest::keyClick(ui.Edit, Qt::Key(shortcut), Qt::AltModifier);
        // Alt+U must land on the short URL label, Alt+B on the banner image.
        QWidget *target = shortcut == Qt::Key_U ? static_cast<QWidget *>(ui.lblShortURL) : ui.Image;
        QCOMPARE(QApplication::focusWidget(), target);
        QVERIFY(ui.Edit->text().isEmpty()); // the shortcut typed nothing
        QTest::keyClick(target, Qt::Key(key));
        if (opened.isEmpty()) {
            QVERIFY(window.test.shell.opened.empty());
            QCOMPARE(window.boxes().size(), std::size_t(1));
            QCOMPARE(qs(window.boxes()[0].text),
                QStringLiteral("You must choose an URL to shorten first!"));
        } else {
            QCOMPARE(window.test.shell.opened, std::vector<std::string> { opened.toStdString() });
        }
        // Tab leaves for the Tab cycle, which never comes back here.
        QTest::keyClick(target, Qt::Key_Tab);
        // After Tab leaves the label or banner, focus goes Edit, Shorten URL, Copy and back to
        // Edit; walking past one full turn shows neither the label nor the banner rejoins the
        // cycle.
        const QWidget *cycle[] = { ui.Edit, ui.Button1, ui.Button2, ui.Edit, ui.Button1 };
        for (const QWidget *expected : cycle) {
            QCOMPARE(QApplication::focusWidget(), expected);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
    }

    void shortcutsDoNothingWhileARequestRuns()
    {
        Window window(ShortUrl);
        const Ui::TMainForm &ui = window.form->ui();
        QTRY_COMPARE(QApplication::focusWidget(), ui.Edit);
        // Disabled as during a request: Alt+U must not move focus to the label, and a context-menu
        // event must not open the menu.
        window.form->setEnabled(false);
        QTest::keyClick(window.form.get(), Qt::Key_U, Qt::AltModifier);
        QVERIFY(QApplication::focusWidget() != ui.lblShortURL);
        QContextMenuEvent event(
            QContextMenuEvent::Mouse, QPoint(3, 3), ui.lblShortURL->mapToGlobal(QPoint(3, 3)));
        QApplication::sendEvent(ui.lblShortURL, &event);
        QVERIFY(!window.menu().isVisible());
        window.form->setEnabled(true);
    }
};

SNIPWISE_GUI_TEST_MAIN(TestShortUrlMenu)
#include "tst_shorturlmenu.moc"
