// What a screen reader learns through Qt's accessibility (AT-SPI on Linux):
// every control of the main window, the wait window and the QR code window
// has a name, a description and a fitting role; the short URL and the banner
// can be focused and pressed, and the short URL's menu opened, as actions.
#include "AppTestSupport.h"

#include "app/QrCodeForm.h"
#include "app/ShortUrlMenu.h"
#include "app/WaitForm.h"
#include "ui_MainForm.h"
#include "ui_QrCodeForm.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>

using namespace snipwise;
using namespace snipwise::app;

namespace {

// The short URL every Window puts on its label; it is the expected name of that link, the text the
// QR code window names, and the URL that pressing the link should open.
const QString ShortUrl = QStringLiteral("http://localhost:8808/Ab3");

QAccessibleInterface *accessible(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

// Name is the text a screen reader reads out for the object.
QString name(QObject *object)
{
    return accessible(object)->text(QAccessible::Name);
}

// The window and every control in it.
QList<QWidget *> controlsOf(QWidget *window)
{
    // The window comes first so its own name and description are checked too; findChildren walks
    // every descendant, and a child that is a window of its own is left out so it is checked only
    // as its own window.
    QList<QWidget *> controls { window };
    for (QWidget *child : window->findChildren<QWidget *>())
        if (!child->isWindow()) controls << child;
    return controls;
}

void verifyNamedAndDescribed(QWidget *window)
{
    for (QWidget *control : controlsOf(window)) {
        // Each control needs an interface and a Name and Description that are not blank; trimmed()
        // makes text of spaces alone fail, and the object name in the message tells which control
        // failed.
        QAccessibleInterface *iface = accessible(control);
        const QString id = control->objectName();
        QVERIFY2(iface, qPrintable(id));
        QVERIFY2(!iface->text(QAccessible::Name).trimmed().isEmpty(), qPrintable(id));
        QVERIFY2(!iface->text(QAccessible::Description).trimmed().isEmpty(), qPrintable(id));
    }
}

// A shown main form with a short URL and a banner link set, the two links the name and action
// tests use. The platform member is declared before the form, so it is built before the form's
// constructor takes it and is destroyed after the form.
struct Window
{
    TestPlatform test;
    std::unique_ptr<TMainForm> form;

    Window()
        : form(std::make_unique<TMainForm>(test.platform))
    {
        form->ui().lblShortURL->setText(ShortUrl);
        form->BannerLink = "https://acme.example/";
        form->showFirstTime();
        // A window that does not become active only gives a warning; the test goes on.
        if (!QTest::qWaitForWindowActive(form.get())) qWarning("main window not active");
    }
};

} // namespace

class TestAccessibility : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyControlIsNamedAndDescribed()
    {
        Window window;
        verifyNamedAndDescribed(window.form.get());

        // The wait window is parented to the main form but checked as a window of its own, with a
        // fixed name.
        TWaitForm wait(window.form.get());
        verifyNamedAndDescribed(&wait);
        QCOMPARE(name(&wait), QStringLiteral("Please wait"));
        QCOMPARE(accessible(&wait)->role(), QAccessible::Window);
        QCOMPARE(accessible(window.form.get())->role(), QAccessible::Window);
        QCOMPARE(name(window.form.get()), QStringLiteral("Snipwise"));

        // Showing the QR code makes the form create that window, which qrCodeForm() then returns.
        window.form->ShowQrCodeClick();
        QVERIFY(window.form->qrCodeForm());
        verifyNamedAndDescribed(window.form->qrCodeForm());

        // The menu's items carry the texts they show.
        QAccessibleInterface *menu = accessible(&window.form->shortUrlMenu());
        QCOMPARE(menu->role(), QAccessible::PopupMenu);
        // Four items, in the order the menu shows them.
        QCOMPARE(menu->childCount(), 4);
        QCOMPARE(menu->child(0)->text(QAccessible::Name), QStringLiteral("Copy Short URL"));
        QCOMPARE(menu->child(1)->text(QAccessible::Name), QStringLiteral("Open Short URL"));
        QCOMPARE(menu->child(2)->text(QAccessible::Name), QStringLiteral("Show QR Code"));
        QCOMPARE(menu->child(3)->text(QAccessible::Name), QStringLiteral("History..."));
    }

    void rolesAndNames_data()
    {
        // Each row gives a control's object name, its expected role as an int (the column's type)
        // and its expected Name.
        QTest::addColumn<QString>("control");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("name");
        QTest::newRow("edit") << "Edit" << int(QAccessible::EditableText) << "Long URL";
        QTest::newRow("shorten") << "Button1" << int(QAccessible::Button) << "Shorten URL";
        QTest::newRow("copy") << "Button2" << int(QAccessible::Button)
                              << "Copy Short URL to Clipboard";
        QTest::newRow("caption of the short URL")
            << "Label3" << int(QAccessible::StaticText) << "Your short URL is:";
        QTest::newRow("short URL: a link named by the URL")
            << "lblShortURL" << int(QAccessible::Link) << ShortUrl;
        QTest::newRow("banner: a link") << "Image" << int(QAccessible::Link) << "Banner";
    }

    void rolesAndNames()
    {
        QFETCH(QString, control);
        QFETCH(int, role);
        QFETCH(QString, name);
        Window window;
        // findChild searches every descendant by object name; a null result fails the row.
        QWidget *widget = window.form->findChild<QWidget *>(control);
        QVERIFY(widget);
        QCOMPARE(int(accessible(widget)->role()), role);
        QCOMPARE(accessible(widget)->text(QAccessible::Name), name);
    }

    // The label's Name follows its text as it changes; with no text it falls back to a fixed name,
    // and the label stays focusable even then.
    void shortUrlNameFollowsTheCaption()
    {
        Window window;
        LinkLabel *label = window.form->ui().lblShortURL;
        label->setText(QStringLiteral("http://localhost:8808/New"));
        QCOMPARE(name(label), QStringLiteral("http://localhost:8808/New"));
        label->setText(QString());
        QCOMPARE(name(label), QStringLiteral("Short URL"));
        QVERIFY(accessible(label)->state().focusable);
    }

    // The actions a screen reader offers, carried out as the keys would.
    void actions_data()
    {
        // A row gives the control, the action names it must offer in that order, the action to run
        // and the URL expected in the shell; an empty URL means the check is on the menu or on
        // focus instead.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("opened");
        // The standard names Qt gives the press, show-menu and set-focus actions.
        const QString press = QAccessibleActionInterface::pressAction();
        const QString menu = QAccessibleActionInterface::showMenuAction();
        const QString focus = QAccessibleActionInterface::setFocusAction();
        QTest::newRow("press the short URL")
            << "lblShortURL" << QStringList { press, menu, focus } << press << ShortUrl;
        QTest::newRow("short URL's menu")
            << "lblShortURL" << QStringList { press, menu, focus } << menu << "";
        QTest::newRow("focus the short URL")
            << "lblShortURL" << QStringList { press, menu, focus } << focus << "";
        // The banner offers no menu, only press and focus.
        QTest::newRow("press the banner")
            << "Image" << QStringList { press, focus } << press << "https://acme.example/";
        QTest::newRow("focus the banner") << "Image" << QStringList { press, focus } << focus << "";
    }

    void actions()
    {
        QFETCH(QString, control);
        QFETCH(QStringList, names);
        QFETCH(QString, action);
        QFETCH(QString, opened);
        Window window;
        QWidget *widget = window.form->findChild<QWidget *>(control);
        // actionInterface() is null for a control with no actions, which the next line fails on.
        QAccessibleActionInterface *actions = accessible(widget)->actionInterface();
        QVERIFY(actions);
        QCOMPARE(actions->actionNames(), names);
        // The keys a screen reader announces for pressing and for focusing.
        QCOMPARE(actions->keyBindingsForAction(QAccessibleActionInterface::pressAction()),
            QStringList { QStringLiteral("Return") });
        // The focus key differs by control: Alt+B for the banner and Alt+U for the short URL.
        QCOMPARE(actions->keyBindingsForAction(QAccessibleActionInterface::setFocusAction()),
            QStringList { control == QStringLiteral("Image") ? QStringLiteral("Alt+B")
                                                             : QStringLiteral("Alt+U") });
        actions->doAction(action);
        if (!opened.isEmpty()) {
            // QTRY waits, as the URL may reach the shell only after the event loop runs; exactly
            // one URL must be opened.
            QTRY_COMPARE(window.test.shell.opened.size(), std::size_t(1));
            QCOMPARE(qs(window.test.shell.opened[0]), opened);
        } else if (action == QAccessibleActionInterface::showMenuAction()) {
            QTRY_VERIFY(window.form->shortUrlMenu().isVisible());
            // Closed so the menu does not stay open when the window goes.
            window.form->shortUrlMenu().close();
        } else {
            // Focus must move to the control both for Qt and in the state the accessible interface
            // reports.
            QCOMPARE(QApplication::focusWidget(), widget);
            QVERIFY(accessible(widget)->state().focused);
        }
        // None of the actions may raise a message box.
        QVERIFY(FakeDialogs::current().boxes.empty());
    }

    // With the form disabled, as it is while a request runs, pressing the short URL must open
    // nothing.
    void noActionWhileARequestRuns()
    {
        Window window;
        window.form->setEnabled(false);
        accessible(window.form->ui().lblShortURL)
            ->actionInterface()
            ->doAction(QAccessibleActionInterface::pressAction());
        // A zero wait and processEvents give any queued open a chance to run before the check.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        QVERIFY(window.test.shell.opened.empty());
        window.form->setEnabled(true);
    }

    // The QR code window's names come from the short URL: the picture is named "QR code of "
    // followed by it, and the URL text by the URL itself.
    void qrCodeWindow()
    {
        Window window;
        window.form->ShowQrCodeClick();
        TQrCodeForm *qr = window.form->qrCodeForm();
        QVERIFY(qr);
        QCOMPARE(name(qr), QStringLiteral("QR Code"));
        QCOMPARE(int(accessible(qr->ui().Picture)->role()), int(QAccessible::Graphic));
        QCOMPARE(name(qr->ui().Picture), QStringLiteral("QR code of ") + ShortUrl);
        QCOMPARE(name(qr->ui().Url), ShortUrl);
        QCOMPARE(name(qr->ui().CopyButton), QStringLiteral("Copy Picture"));
        QCOMPARE(int(accessible(qr->ui().CopyButton)->role()), int(QAccessible::Button));
    }
};

SNIPWISE_GUI_TEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
