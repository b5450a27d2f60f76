/*
 * Tests the main window and the start-up around it on a TestPlatform of fakes: layout, fonts and
 * texts, focus and key handling, the skin, error box wording and how escaped exceptions reach a
 * box, when the banner is placed, a browser that cannot be created, opening and copying the short
 * URL, the real message boxes, and banner clicks. Most tests build a fresh window with makeForm,
 * show it with showFirstTime when they need input or painting, drive it with QTest events and read
 * the outcome from FakeDialogs' recorded boxes, the fake shell's opened list or the fake
 * clipboard. Tests that change the application title set it back to Snipwise.
 */
#include "AppTestSupport.h"
#include "BrandCases.h"
#include "TestHttpServer.h"

#include "app/FormSetup.h"
#include "app/ImageBox.h"
#include "app/LinkLabel.h"
#include "app/ShapeBox.h"
#include "app/SkinData.h"
#include "app/Startup.h"
#include "clipboard/Clipboard.h"
#include "ui_MainForm.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <sstream>
#include <stdexcept>
#include <vector>

using namespace snipwise;
using namespace snipwise::app;

namespace {

// A distinct Exception type, thrown from a click handler to show that a program error ends in an
// error box.
class ThrowingHandlerError final : public Exception
{
public:
    using Exception::Exception;
};

// The window is built but not shown; windowProperties relies on that.
std::unique_ptr<TMainForm> makeForm(TestPlatform &test)
{
    return std::make_unique<TMainForm>(test.platform);
}

} // namespace

class TestMainForm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each named control's expected geometry and font pixel size; controlsAreLaidOut also requires
    // Verdana for every one.
    void controlsAreLaidOut_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<int>("pixelSize");
        QTest::newRow("Bevel1") << "Bevel1" << QRect(11, 266, 470, 62) << 11;
        // The image sits one pixel inside Bevel1 on each side: 11 + 1 = 12, 266 + 1 = 267, 470 - 2
        // = 468, 62 - 2 = 60.
        QTest::newRow("Image") << "Image" << QRect(12, 267, 468, 60) << 11;
        QTest::newRow("Label1") << "Label1" << QRect(10, 8, 473, 73) << 12;
        QTest::newRow("Label2") << "Label2" << QRect(10, 196, 473, 65) << 11;
        QTest::newRow("Shape") << "Shape" << QRect(10, 187, 465, 1) << 11;
        QTest::newRow("Edit") << "Edit" << QRect(10, 80, 369, 22) << 12;
        QTest::newRow("Button1") << "Button1" << QRect(384, 79, 97, 23) << 12;
        QTest::newRow("Button2") << "Button2" << QRect(8, 152, 201, 25) << 12;
    }

    void controlsAreLaidOut()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(int, pixelSize);
        TestPlatform test;
        const auto form = makeForm(test);
        auto *widget = form->findChild<QWidget *>(name);
        QVERIFY(widget);
        QCOMPARE(widget->geometry(), geometry);
        QCOMPARE(widget->font().pixelSize(), pixelSize);
        QCOMPARE(widget->font().family(), QStringLiteral("Verdana"));
    }

    void windowProperties()
    {
        TestPlatform test;
        const auto form = makeForm(test);
        QCOMPARE(form->windowTitle(), QStringLiteral("Snipwise"));
        QCOMPARE(form->size(), QSize(492, 339));
        // Equal minimum and maximum sizes make the window fixed, matching the missing maximise
        // button.
        QCOMPARE(form->minimumSize(), form->maximumSize());
        QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(form->windowFlags() & Qt::WindowCloseButtonHint);
        QCOMPARE(form->font().pixelSize(), 11);
        QVERIFY(!form->windowIcon().isNull());
        for (const int size : { 16, 24, 32 })
            QVERIFY(form->windowIcon().availableSizes().contains(QSize(size, size)));
        QVERIFY(!form->isVisible());
        // The global MainForm points at the window just built.
        QCOMPARE(MainForm, form.get());
    }

    void labels()
    {
        TestPlatform test;
        const auto form = makeForm(test);
        const Ui::TMainForm &ui = form->ui();
        QVERIFY(ui.Label1->text().startsWith(
            QStringLiteral("This program alows you to create a short URL")));
        QVERIFY(ui.Label1->wordWrap());
        QVERIFY(ui.Label2->text().startsWith(
            QStringLiteral("TERMS OF USAGE:\nThe sole aim of this script")));
        QCOMPARE(ui.Label3->text(), QStringLiteral("Your short URL is:"));
        QCOMPARE(ui.Label3->pos(), QPoint(10, 112));
        QCOMPARE(ui.lblShortURL->text(), QStringLiteral("No URL currently generated"));
        QCOMPARE(ui.lblShortURL->pos(), QPoint(10, 128));
        QVERIFY(ui.lblShortURL->font().underline());
        // The colour must be the one the label paints its text with.
        QCOMPARE(
            ui.lblShortURL->palette().color(ui.lblShortURL->foregroundRole()), QColor(0, 0, 255));
        QCOMPARE(ui.lblShortURL->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(ui.Image->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(ui.Shape->fillColor(), QColor(255, 0, 0));
        QCOMPARE(ui.Shape->penColor(), QColor(255, 0, 0));
        QCOMPARE(ui.Button1->text(), QStringLiteral("Shorten URL"));
        QCOMPARE(ui.Button2->text(), QStringLiteral("Copy Short URL to Clipboard"));
        QVERIFY(ui.Edit->text().isEmpty());
        // The edit has no length limit of its own: its maximum is the int maximum.
        QCOMPARE(ui.Edit->maxLength(), std::numeric_limits<int>::max());
    }

    void shortUrlLabelSizesItself()
    {
        TestPlatform test;
        const auto form = makeForm(test);
        QLabel *label = form->ui().lblShortURL;
        const int before = label->width();
        label->setText(QStringLiteral(
            "http://localhost:8808/a-rather-long-short-url-that-runs-past-the-edge-of-the-window"));
        // AutoSize grows the label to its text even past the window's right edge rather than
        // clipping it.
        AutoSize(label);
        QVERIFY(label->width() > before);
        QVERIFY(label->geometry().right() > form->width());
    }

    void browserIsNoWidget()
    {
        TestPlatform test;
        const auto form = makeForm(test);
        QCOMPARE(form->WB().objectName(), QStringLiteral("WB"));
        // WB has that object name but is no widget, so no child widget by that name exists.
        QVERIFY(!form->findChild<QWidget *>(QStringLiteral("WB")));
    }

    void focusAndTabOrder()
    {
        TestPlatform test;
        const auto form = makeForm(test);
        form->showFirstTime();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        const Ui::TMainForm &ui = form->ui();
        // Focus reaches the edit only after activation, hence the retrying comparison.
        QTRY_COMPARE(QApplication::focusWidget(), ui.Edit);
        QCOMPARE(ui.Edit->nextInFocusChain(), ui.Button1);
        QCOMPARE(ui.Button1->nextInFocusChain(), ui.Button2);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // The frame must be centred horizontally on the primary screen's available area, to within
        // 2 pixels.
        QVERIFY(qAbs(form->frameGeometry().center().x() - available.center().x()) <= 2);
    }

    void enterAndEscPressNothing()
    {
        TestPlatform test;
        const auto form = makeForm(test);
        form->showFirstTime();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        const Ui::TMainForm &ui = form->ui();
        QSignalSpy shorten(ui.Button1, &QPushButton::clicked);
        QSignalSpy copy(ui.Button2, &QPushButton::clicked);
        // Neither button is default or auto-default, so Return and Enter in the edit press
        // nothing, and Escape does not close the window.
        QVERIFY(!ui.Button1->isDefault() && !ui.Button1->autoDefault());
        QVERIFY(!ui.Button2->isDefault() && !ui.Button2->autoDefault());
        QTest::keyClicks(ui.Edit, QStringLiteral("http://example.org/"));
        QTest::keyClick(ui.Edit, Qt::Key_Return);
        QTest::keyClick(ui.Edit, Qt::Key_Enter);
        QTest::keyClick(ui.Edit, Qt::Key_Escape);
        QCOMPARE(shorten.count(), 0);
        QCOMPARE(copy.count(), 0);
        QVERIFY(form->isVisible());
    }

    void skinDrawsEditsAndButtons()
    {
        TestPlatform test;
        const auto form = makeForm(test);
        QVERIFY(form->skin().isActive());
        // A button tagged with DisableTag must be passed over by the skin.
        QPushButton *plain = new QPushButton(QStringLiteral("plain"), form.get());
        plain->setProperty("tag", SkinData::DisableTag);
        form->showFirstTime();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QVERIFY(!form->ui().Edit->styleSheet().isEmpty());
        QVERIFY(!form->ui().Button1->styleSheet().isEmpty());
        // The skin styles edits and buttons only; labels keep an empty style sheet.
        QVERIFY(form->ui().Label1->styleSheet().isEmpty());
        QVERIFY(plain->styleSheet().isEmpty());
    }

    void unreadableSkinLeavesSystemLook()
    {
        // A resource that cannot be read leaves the skin inactive, and a new edit then gets no
        // style sheet.
        SkinData skin(QStringLiteral(":/snipwise/no-such-skin.qss"));
        QVERIFY(!skin.isActive());
        QLineEdit edit;
        edit.show();
        QVERIFY(QTest::qWaitForWindowExposed(&edit));
        QVERIFY(edit.styleSheet().isEmpty());
    }

    // The rows show a full stop added after a letter, a digit, a question mark or a non-ASCII
    // character, and none after a full stop, exclamation mark or comma, or to empty text.
    void errorBoxText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter gets a full stop") << "Disk full"
                                                 << "Disk full.";
        QTest::newRow("digit gets one") << "Error 42"
                                        << "Error 42.";
        QTest::newRow("question mark gets one") << "Really?"
                                                << "Really?.";
        QTest::newRow("full stop stays single") << "Done."
                                                << "Done.";
        QTest::newRow("exclamation mark gets none") << "Stop!"
                                                    << "Stop!";
        QTest::newRow("comma gets none") << "a,"
                                         << "a,";
        QTest::newRow("empty stays empty") << ""
                                           << "";
        QTest::newRow("non-ASCII last character gets one")
            << QString::fromUtf8("caf\xc3\xa9") << QString::fromUtf8("caf\xc3\xa9.");
    }

    void errorBoxText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(ErrorBoxText(message.toStdString())), shown);
    }

    void escapedErrorReachesErrorBoxAndProgramRunsOn()
    {
        TestPlatform test;
        // The box title must come from the application title, which is reset at the end.
        Application::instance()->setTitle("Acme Links");
        const auto form = makeForm(test);
        QPushButton *button = form->ui().Button1;
        // A handler that throws: the guard hands it to the application.
        QObject::disconnect(button, nullptr, nullptr, nullptr);
        connect(button, &QPushButton::clicked, form.get(),
            [] { Guarded([] { throw ThrowingHandlerError("Something went wrong"); }); });
        form->showFirstTime();
        QTest::mouseClick(button, Qt::LeftButton);
        // Two clicks give two boxes, showing the program goes on after the first error.
        QTest::mouseClick(button, Qt::LeftButton);
        auto &boxes = FakeDialogs::current().boxes;
        QCOMPARE(boxes.size(), std::size_t(2));
        QCOMPARE(qs(boxes[0].kind), QStringLiteral("error"));
        QCOMPARE(qs(boxes[0].title), QStringLiteral("Acme Links"));
        // ErrorBoxText has added the full stop.
        QCOMPARE(qs(boxes[0].text), QStringLiteral("Something went wrong."));
        QVERIFY(form->isVisible() && form->isEnabled());
        Application::instance()->setTitle("Snipwise");
    }

    // A raw exception thrown from an event handler with no guard: sendEvent returns false and the
    // error shows as one box with a full stop.
    void notifyCatchesWhatAHandlerLetsThrough()
    {
        TestPlatform test;
        struct Thrower : QObject
        {
            bool event(QEvent *e) override
            {
                if (e->type() == QEvent::User) throw std::runtime_error("raw failure");
                return QObject::event(e);
            }
        } thrower;
        QEvent event(QEvent::User);
        QCOMPARE(QCoreApplication::sendEvent(&thrower, &event), false);
        QCOMPARE(FakeDialogs::current().boxes.size(), std::size_t(1));
        QCOMPARE(qs(FakeDialogs::current().boxes[0].text), QStringLiteral("raw failure."));
    }

    void bannerIsPlacedOnceTheWindowIsShown_data()
    {
        QTest::addColumn<bool>("branded");
        QTest::newRow("branded") << true;
        // The loop then ends on its first turn; the placement comes first.
        QTest::newRow("not branded") << false;
    }

    // The banner passes through the program folder only once the window is
    // on screen, so that its showing never waits for the network helper.
    void bannerIsPlacedOnceTheWindowIsShown()
    {
        QFETCH(bool, branded);
        TestPlatform test;
        // The unbranded row fails the way a banner download would.
        test.platform.loadBrand = [branded] {
            if (!branded) throw std::runtime_error("failed at download: HTTP status 404");
            branding::Brand brand;
            brand.title = "Acme";
            brand.link = "https://acme.example/";
            return brand;
        };
        std::ostringstream diagnostics;
        test.platform.diagnostics = &diagnostics;
        std::vector<bool> shownWhenPlaced;
        // Records whether the window was visible at each placement; both rows expect exactly one
        // call, made with the window shown.
        test.platform.placeBanner
            = [&shownWhenPlaced] { shownWhenPlaced.push_back(MainForm && MainForm->isVisible()); };
        // A branded window runs until it is told to end.
        if (branded) QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        // Both rows end with exit code 0.
        QCOMPARE(RunSnipwise(*Application::instance(), test.platform), 0);
        QCOMPARE(shownWhenPlaced, std::vector<bool> { true });
        // Only the failed brand leads to a box.
        QCOMPARE(FakeDialogs::current().boxes.size(), std::size_t(branded ? 0 : 1));
        Application::instance()->setTitle("Snipwise");
    }

    void browserThatCannotBeCreatedEndsWithExitCode1_data()
    {
        QTest::addColumn<bool>("throws");
        QTest::newRow("factory throws") << true;
        QTest::newRow("factory gives nothing") << false;
    }

    // As the program starts: the brand asked of the network helper before the
    // window is built, its banner downloaded; the window then fails, and
    // nothing of the branding reaches the program folder.
    void browserThatCannotBeCreatedEndsWithExitCode1()
    {
        QFETCH(bool, throws);
        TestPlatform test;
        // Every request is answered with the same 100 by 40 GIF, standing for the banner.
        TestHttpServer server([](const TestHttpServer::Request &) {
            TestHttpServer::Response response;
            response.body = BuildGif(100, 40, { qRgb(255, 0, 0), qRgb(0, 0, 255) },
                { SolidGifFrame(100, 40, 1) }, std::nullopt);
            return response;
        });
        QVERIFY(server.isListening());
        QTemporaryDir program;
        QVERIFY(program.isValid());
        // An empty file named snipwise plays the program, with its brand file beside it pointing
        // the banner at the server.
        QVERIFY(QFile(program.filePath(QStringLiteral("snipwise"))).open(QIODevice::WriteOnly));
        QVERIFY(WriteBrandFile(program.filePath(QStringLiteral("snipwise.dat")),
            { "Acme", server.baseUrl() + "/banner.gif", "https://acme.example/" }));
        // Lists every entry, hidden ones too, sorted by name, so any file the run leaves behind
        // shows in the comparison.
        const auto entries = [&program] {
            return QDir(program.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
        };
        const QStringList before = entries();
        // Reading the brand through the helper downloads the banner before the window is built, as
        // at start-up.
        branding::StartupBrand brand(std::make_shared<browser::NetworkHelper>(TestHelper()),
            branding::ProgramBrandSources(
                program.filePath(QStringLiteral("snipwise")).toStdString()));
        QVERIFY(!brand.texts().failedStep); // the banner is downloaded
        // The window's start uses the brand already fetched, so no second download is made.
        test.platform.loadBrand = [&brand] { return branding::FinishBrand(brand.result()); };
        bool placed = false;
        test.platform.placeBanner = [&placed] { placed = true; };
        class ENoBrowser final : public Exception
        {
        public:
            using Exception::Exception;
        };
        // Throwing and giving no browser are both failures to create one; each must end with code
        // 1.
        test.platform.createBrowser = [throws](QObject *) -> std::unique_ptr<browser::WebBrowser> {
            if (throws) throw ENoBrowser("The browser control is missing");
            return nullptr;
        };
        QCOMPARE(RunSnipwise(*Application::instance(), test.platform), 1);
        // The failed window is not left registered.
        QCOMPARE(MainForm, nullptr);
        const auto &boxes = FakeDialogs::current().boxes;
        QCOMPARE(boxes.size(), std::size_t(1)); // no start-up warning follows
        QCOMPARE(qs(boxes[0].kind), QStringLiteral("applicationError"));
        const QString text = qs(boxes[0].text);
        if (throws) {
            // The box names the thrown type and carries its message with a full stop added.
            QVERIFY2(text.contains(QStringLiteral("ENoBrowser")), qPrintable(text));
            QVERIFY2(
                text.contains(QStringLiteral("The browser control is missing.")), qPrintable(text));
        } else {
            // A null browser is reported as EBrowserCreateError.
            QVERIFY2(text.contains(QStringLiteral("EBrowserCreateError")), qPrintable(text));
        }
        // Exactly one request: the banner download from before the window was built.
        QCOMPARE(server.requests().size(), 1);
        // The folder is as it was, so nothing of the branding was written there.
        QCOMPARE(entries(), before);
        QVERIFY(!placed);
    }

    // Opening the short URL: only a caption that begins with http:// in any
    // letter case goes to the shell, unchanged.
    void shortUrlClick_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<bool>("opened");
        QTest::newRow("generated short URL") << "http://localhost:8808/abc" << true;
        QTest::newRow("capitals kept") << "HTTP://Localhost:8808/ABC" << true;
        QTest::newRow("default caption") << "No URL currently generated" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("https") << "https://localhost:8808/abc" << false;
        QTest::newRow("blank before") << " http://localhost:8808/abc" << false;
        // Only the prefix is checked, so the bare scheme still goes to the shell.
        QTest::newRow("scheme only") << "http://" << true;
    }

    void shortUrlClick()
    {
        QFETCH(QString, caption);
        QFETCH(bool, opened);
        TestPlatform test;
        const auto form = makeForm(test);
        form->ui().lblShortURL->setText(caption);
        form->showFirstTime();
        // Clicks two pixels inside the label, on its text.
        QTest::mouseClick(form->ui().lblShortURL, Qt::LeftButton, {}, QPoint(2, 2));
        const auto &boxes = FakeDialogs::current().boxes;
        if (opened) {
            QCOMPARE(test.shell.opened.size(), std::size_t(1));
            QCOMPARE(qs(test.shell.opened[0]), caption);
            QVERIFY(boxes.empty());
        } else {
            QVERIFY(test.shell.opened.empty());
            QCOMPARE(boxes.size(), std::size_t(1));
            QCOMPARE(qs(boxes[0].kind), QStringLiteral("information"));
            QCOMPARE(qs(boxes[0].title), QStringLiteral("Snipwise"));
            QCOMPARE(qs(boxes[0].text), QStringLiteral("You must choose an URL to shorten first!"));
        }
    }

    void copyShortUrl_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::newRow("short URL") << "http://localhost:8808/abc";
        QTest::newRow("default caption is copied too") << "No URL currently generated";
        QTest::newRow("non-ASCII") << QString::fromUtf8("http://localhost:8808/\xc3\xa9");
        QTest::newRow("empty: clipboard untouched") << "";
    }

    void copyShortUrl()
    {
        QFETCH(QString, caption);
        TestPlatform test;
        // Key 1 holds "earlier" with its terminating zero, 8 bytes, to show whether the copy
        // overwrote it.
        test.clipboard.content[1] = QByteArray("earlier", 8);
        const auto form = makeForm(test);
        form->ui().lblShortURL->setText(caption);
        form->showFirstTime();
        QTest::mouseClick(form->ui().Button2, Qt::LeftButton);
        // An empty caption makes no clipboard call at all, yet the confirmation box still shows,
        // as in every row.
        if (caption.isEmpty()) {
            QVERIFY(test.clipboard.calls.isEmpty());
            QCOMPARE(test.clipboard.content[1], QByteArray("earlier", 8));
        } else {
            QCOMPARE(test.clipboard.content.size(), std::size_t(1));
            // The only entry holds the caption's UTF-8 bytes with a terminating zero, and the
            // clipboard is closed again afterwards.
            QCOMPARE(test.clipboard.content[1], caption.toUtf8() + '\0');
            QVERIFY(!test.clipboard.isOpen());
        }
        const auto &boxes = FakeDialogs::current().boxes;
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(qs(boxes[0].kind), QStringLiteral("information"));
        QCOMPARE(qs(boxes[0].text), QStringLiteral("URL copied to clipboard!"));
    }

    void clipboardHeldOpenShowsErrorAndNoConfirmation()
    {
        TestPlatform test;
        test.clipboard.content[1] = QByteArray("earlier", 8);
        // Opening the clipboard fails with EBUSY, so nothing can be written.
        test.clipboard.failAt(FakeClipboardPlatform::Step::Open, EBUSY);
        const auto form = makeForm(test);
        form->showFirstTime();
        QTest::mouseClick(form->ui().Button2, Qt::LeftButton);
        const auto &boxes = FakeDialogs::current().boxes;
        QCOMPARE(boxes.size(), std::size_t(1));
        QCOMPARE(qs(boxes[0].kind), QStringLiteral("error"));
        // The error names the failed step, the system code and its message, the lines separated by
        // CR LF; no confirmation box follows it.
        QCOMPARE(qs(boxes[0].text),
            QStringLiteral(
                "APIClipboard: could not open the clipboard.\r\nSystem error code: %1\r\n"
                "System error message: Device or resource busy.")
                .arg(EBUSY));
        QCOMPARE(test.clipboard.content[1], QByteArray("earlier", 8));
        // The caption is untouched by a failed copy.
        QCOMPARE(form->ui().lblShortURL->text(), QStringLiteral("No URL currently generated"));
    }

    // The real boxes: one default OK button that Esc presses too, the icon of
    // each kind, the caption given.
    void realBoxes_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("icon");
        QTest::addColumn<QString>("caption");
        // Information boxes carry no icon.
        QTest::newRow("information") << "information" << int(QMessageBox::NoIcon) << "Acme Links";
        QTest::newRow("warning") << "warning" << int(QMessageBox::Warning) << "Warning";
        QTest::newRow("error") << "error" << int(QMessageBox::Critical) << "Acme Links";
        // applicationError takes no caption; its title is always Application Error.
        QTest::newRow("application error")
            << "applicationError" << int(QMessageBox::Critical) << "Application Error";
    }

    void realBoxes()
    {
        QFETCH(QString, kind);
        QFETCH(int, icon);
        QFETCH(QString, caption);
        MessageBoxDialogs dialogs;
        bool checked = false;
        // The timer fires inside the modal box's own loop: it checks the active box and presses
        // Escape, which must close it through its single OK button.
        QTimer::singleShot(0, this, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            QCOMPARE(int(box->icon()), icon);
            QCOMPARE(box->windowTitle(), caption);
            QCOMPARE(box->text(), QStringLiteral("URL copied to clipboard!"));
            QCOMPARE(box->buttons().size(), 1);
            QCOMPARE(box->defaultButton(), box->buttons().constFirst());
            QCOMPARE(box->buttons().constFirst()->text(), QStringLiteral("OK"));
            checked = true;
            QTest::keyClick(box, Qt::Key_Escape);
        });
        const std::string text = "URL copied to clipboard!";
        if (kind == QStringLiteral("information"))
            dialogs.information("Acme Links", text);
        else if (kind == QStringLiteral("warning"))
            dialogs.warning("Warning", text);
        else if (kind == QStringLiteral("error"))
            dialogs.error("Acme Links", text);
        else
            dialogs.applicationError(text);
        // Proves the checks ran, since a box that never opened would skip them.
        QVERIFY(checked);
        // Escape closed the box.
        QVERIFY(!QApplication::activeModalWidget());
    }

    void bannerClickOpensBannerLinkEvenWhenEmpty_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QPoint>("where");
        QTest::newRow("link, corner") << "https://acme.example/" << QPoint(1, 1);
        // The far corner of the 468 by 60 image, still inside its box.
        QTest::newRow("link, far corner of an empty box")
            << "https://acme.example/" << QPoint(466, 58);
        QTest::newRow("empty link") << "" << QPoint(200, 30);
    }

    void bannerClickOpensBannerLinkEvenWhenEmpty()
    {
        QFETCH(QString, link);
        QFETCH(QPoint, where);
        TestPlatform test;
        const auto form = makeForm(test);
        // Set directly, so the link is opened exactly as given, empty or not.
        form->BannerLink = link.toStdString();
        form->showFirstTime();
        QTest::mouseClick(form->ui().Image, Qt::LeftButton, {}, where);
        // Any click in the box opens the link once, with no box shown.
        QCOMPARE(test.shell.opened.size(), std::size_t(1));
        QCOMPARE(qs(test.shell.opened[0]), link);
    }
};

SNIPWISE_GUI_TEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
