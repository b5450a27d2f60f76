#include "app/MainForm.h"

#include "app/Accessibility.h"
#include "app/AppErrors.h"
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/FormSetup.h"
#include "app/HistoryForm.h"
#include "app/LinkColour.h"
#include "app/QrCodeForm.h"
#include "app/ShortUrlMenu.h"
#include "app/SkinData.h"
#include "app/WaitForm.h"
#include "banner/BannerPicture.h"
#include "branding/BrandFile.h"
#include "branding/StartupBranding.h"
#include "browser/RedirectProbe.h"
#include "clipboard/Clipboard.h"
#include "core/AsciiText.h"
#include "history/History.h"
#include "shorten/Shell.h"
#include "shorten/ShortUrlCheck.h"
#include "shorten/ShortenFlow.h"
#include "ui_MainForm.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QMovie>
#include <QPixmap>
#include <QScopeGuard>
#include <QShortcut>
#include <QTimer>

#include <algorithm>
#include <ostream>

namespace snipwise::app {

namespace {

// The rule of a click on the short URL: only a link of this scheme is opened.
bool opensInBrowser(const std::string &caption)
{
    return StartsWithNoCase(caption, 0, "http://");
}

Application &application()
{
    Application *app = Application::instance();
    if (!app) throw Exception("The application object does not exist");
    return *app;
}

} // namespace

TMainForm *MainForm = nullptr;

QIcon MainIcon()
{
    // Read as PNG by Qt's own decoder: a file added by name, or a reader left
    // to detect the format, asks every image plugin first and loads them all.
    QIcon icon;
    for (const int size : { 16, 24, 32 }) {
        QImageReader reader(QStringLiteral(":/snipwise/MAINICON-%1.png").arg(size), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}

TMainForm::TMainForm(const Platform &platform, QWidget *parent)
    : QWidget(parent,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , m_platform(platform)
    , m_ui(std::make_unique<Ui::TMainForm>())
    , m_banner(std::make_unique<branding::BannerPicture>())
{
    MainForm = this;
    auto forget = qScopeGuard([] { MainForm = nullptr; });
    InstallAccessibleInterfaces();
    m_ui->setupUi(this);
    ApplyLayoutProperties(this);
    UseFixedSize(this, QSize(492, 339));
    UseButtonFaceBackground(this);
    // The link's blue reads on a light background only.
    {
        QPalette palette = m_ui->lblShortURL->palette();
        palette.setColor(QPalette::WindowText, LinkColour(this->palette()));
        m_ui->lblShortURL->setPalette(palette);
    }
    // A window without an icon of its own shows the application's: the
    // program sets it once (main), so only a form made without it builds it.
    if (QGuiApplication::windowIcon().isNull()) setWindowIcon(MainIcon());
    m_skin = std::make_unique<SkinData>(QStringLiteral(":/snipwise/skin.qss"));

    if (!m_platform.createBrowser) throw EBrowserCreateError("No browser component is available");
    m_browser = m_platform.createBrowser(nullptr);
    if (!m_browser) throw EBrowserCreateError("The browser component could not be created");
    m_browser->setObjectName(QStringLiteral("WB"));
    if (m_platform.createRedirectProbe) {
        m_check = std::make_unique<shorten::ShortUrlCheck>(
            m_platform.createRedirectProbe(nullptr), this);
        m_check->setObjectName(QStringLiteral("ShortUrlCheck"));
        connect(m_check.get(), &shorten::ShortUrlCheck::finished, this,
            [this](const shorten::CheckResult &result) {
                Guarded([this, &result] { shortUrlChecked(result); });
            });
    }

    connect(m_ui->Button1, &QPushButton::clicked, this,
        [this] { Guarded([this] { Button1Click(); }); });
    connect(m_ui->Button2, &QPushButton::clicked, this,
        [this] { Guarded([this] { Button2Click(); }); });
    connect(m_ui->lblShortURL, &LinkLabel::clicked, this,
        [this] { Guarded([this] { lblShortURLClick(); }); });
    connect(m_ui->Image, &ImageBox::clicked, this, [this] { Guarded([this] { ImageClick(); }); });
    addKeyboardAccess();
    connect(m_browser.get(), &browser::WebBrowser::documentComplete, this,
        [this](const browser::NavigationResult &result) {
            Guarded([this, &result] { WBDocumentComplete(result); });
        });
    forget.dismiss();
}

TMainForm::~TMainForm()
{
    if (MainForm == this) MainForm = nullptr;
    // The image box may still point at the banner's movie.
    m_ui->Image->clear();
}

void TMainForm::showFirstTime()
{
    CentreOnPrimaryScreen(this);
    show();
    activateWindow();
    m_ui->Edit->setFocus(Qt::ActiveWindowFocusReason);
}

void TMainForm::Button1Click()
{
    const shorten::ShortenFlow flow(m_platform.service, m_platform.requestTimeout);
    // What the last short URL leads to no longer matters.
    if (m_check) m_check->cancel();

    setEnabled(false);
    PageLoaded = false;
    auto wait = std::make_unique<TWaitForm>(this);
    wait->setObjectName(QStringLiteral("WaitForm"));
    wait->showCentred();
    m_requestRunning = true;
    // However the request ends, the main window takes input again before the
    // wait window goes, and a close asked for meanwhile is carried out.
    const auto restore = qScopeGuard([this, &wait] {
        m_requestRunning = false;
        setEnabled(true);
        wait.reset();
        if (m_closeRequested) QTimer::singleShot(0, this, &QWidget::close);
    });

    const std::string longUrl = m_ui->Edit->text().toStdString();
    m_lastNavigation = {};
    m_browser->navigate(flow.requestUrl(longUrl));

    // Sleep until an event arrives rather than polling: the browser's
    // completion, the time limit, or a close of the window.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    connect(&limit, &QTimer::timeout, this, [&timedOut] { timedOut = true; });
    limit.start(m_platform.requestTimeout);
    while (!PageLoaded && !timedOut && !m_closeRequested)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    if (!PageLoaded) {
        m_browser->stop();
        if (m_closeRequested) return;
    }
    const std::string shortUrl
        = flow.shortUrl(PageLoaded ? &m_lastNavigation : nullptr, *m_browser);
    setShortUrlCaption(shortUrl);
    recordInHistory(shortUrl, longUrl);
    // In the background: the window takes input again at once.
    if (m_check) m_check->start(shortUrl, longUrl);
}

void TMainForm::shortUrlChecked(const shorten::CheckResult &result)
{
    if (result.verdict != shorten::CheckResult::Verdict::Different) return;
    m_platform.dialogs->warning(application().title(), shorten::LeadsElsewhereMessage(result));
}

void TMainForm::WBDocumentComplete(const browser::NavigationResult &result)
{
    m_lastNavigation = result;
    PageLoaded = true;
}

void TMainForm::lblShortURLClick()
{
    const std::string caption = m_ui->lblShortURL->text().toStdString();
    if (opensInBrowser(caption))
        m_platform.shell->open(caption);
    else
        m_platform.dialogs->information(
            application().title(), "You must choose an URL to shorten first!");
}

void TMainForm::Button2Click()
{
    clipboard::CopyTextToClipboard(*m_platform.clipboard, m_ui->lblShortURL->text().toStdString());
    m_platform.dialogs->information(application().title(), "URL copied to clipboard!");
}

void TMainForm::addKeyboardAccess()
{
    // The label and the banner stay out of the Tab cycle; Alt+U and Alt+B
    // give them the focus, where Enter presses them and the Menu key opens the
    // label's menu. The window has no mnemonics these could collide with.
    m_shortUrlMenu = new ShortUrlMenu(this);
    connect(m_shortUrlMenu->copyAction, &QAction::triggered, this,
        [this] { Guarded([this] { Button2Click(); }); });
    connect(m_shortUrlMenu->openAction, &QAction::triggered, this,
        [this] { Guarded([this] { lblShortURLClick(); }); });
    connect(m_shortUrlMenu->qrCodeAction, &QAction::triggered, this,
        [this] { Guarded([this] { ShowQrCodeClick(); }); });
    connect(m_shortUrlMenu->historyAction, &QAction::triggered, this,
        [this] { Guarded([this] { ShowHistoryClick(); }); });
    connect(m_ui->lblShortURL, &LinkLabel::contextMenuRequested, this,
        [this](const QPoint &at) { Guarded([this, at] { lblShortURLContextPopup(at); }); });
    const auto focusOn = [this](const QKeySequence &keys, QWidget *target) {
        target->setProperty(FocusShortcutProperty, keys.toString());
        connect(new QShortcut(keys, this), &QShortcut::activated, target,
            [target] { target->setFocus(Qt::ShortcutFocusReason); });
    };
    focusOn(QKeySequence(Qt::ALT | Qt::Key_U), m_ui->lblShortURL);
    focusOn(QKeySequence(Qt::ALT | Qt::Key_B), m_ui->Image);
}

void TMainForm::lblShortURLContextPopup(const QPoint &globalPos)
{
    if (m_shortUrlMenu->isVisible()) return;
    m_shortUrlMenu->historyAction->setEnabled(m_platform.history != nullptr);
    m_shortUrlMenu->popupFor(opensInBrowser(m_ui->lblShortURL->text().toStdString()), globalPos);
}

void TMainForm::ShowQrCodeClick()
{
    const std::string caption = m_ui->lblShortURL->text().toStdString();
    if (!opensInBrowser(caption)) {
        m_platform.dialogs->information(
            application().title(), "You must choose an URL to shorten first!");
        return;
    }
    // One QR code window at a time, showing the latest short URL.
    m_qrCodeForm.reset();
    m_qrCodeForm
        = std::make_unique<TQrCodeForm>(caption, *m_platform.clipboard, *m_platform.dialogs, this);
    m_qrCodeForm->show();
}

void TMainForm::recordInHistory(const std::string &shortUrl, const std::string &longUrl)
{
    if (!m_platform.history) return;
    history::Recorder recorder(*m_platform.history);
    const auto problem = recorder.record(shortUrl, longUrl);
    if (problem && !m_historyProblemTold) {
        m_historyProblemTold = true;
        // Once the request has ended and its wait window has gone.
        QTimer::singleShot(0, this,
            [this, text = *problem] { m_platform.dialogs->warning(application().title(), text); });
    }
    if (m_historyForm) m_historyForm->reload();
}

void TMainForm::ShowHistoryClick()
{
    if (!m_platform.history) return;
    if (!m_historyForm) {
        THistoryForm::Actions actions;
        actions.copy = [this](const std::string &url) {
            clipboard::CopyTextToClipboard(*m_platform.clipboard, url);
            m_historyForm->setStatus(QStringLiteral("Copied %1").arg(QString::fromStdString(url)));
        };
        actions.open = [this](const std::string &url) { m_platform.shell->open(url); };
        actions.showQrCode = [this](const std::string &url) {
            m_qrCodeForm.reset();
            m_qrCodeForm = std::make_unique<TQrCodeForm>(
                url, *m_platform.clipboard, *m_platform.dialogs, this);
            m_qrCodeForm->show();
        };
        actions.checkAgain = [this](const history::Entry &entry) {
            if (!m_historyCheck) {
                if (!m_platform.createRedirectProbe) {
                    m_historyForm->setStatus(QStringLiteral("Short URLs are not checked here."));
                    return;
                }
                m_historyCheck = std::make_unique<shorten::ShortUrlCheck>(
                    m_platform.createRedirectProbe(nullptr), this);
                connect(m_historyCheck.get(), &shorten::ShortUrlCheck::finished, this,
                    [this](const shorten::CheckResult &result) {
                        if (!m_historyForm) return;
                        const QString url = QString::fromStdString(result.shortUrl);
                        using V = shorten::CheckResult::Verdict;
                        m_historyForm->setStatus(result.verdict == V::Same
                                ? url + QStringLiteral(" leads to the URL that was shortened.")
                                : result.verdict == V::Different
                                ? QString::fromStdString(shorten::LeadsElsewhereMessage(result))
                                : url + QStringLiteral(" could not be checked now."));
                    });
            }
            m_historyCheck->start(entry.shortUrl, entry.longUrl);
        };
        actions.error = [this](const std::string &message) {
            m_platform.dialogs->warning(application().title(), message);
        };
        m_historyForm = std::make_unique<THistoryForm>(*m_platform.history, actions, this);
    }
    m_historyForm->reload();
    m_historyForm->show();
    m_historyForm->raise();
    m_historyForm->activateWindow();
}

void TMainForm::ImageClick()
{
    m_platform.shell->open(BannerLink);
}

void TMainForm::FormCreate()
{
    std::string title;
    try {
        branding::Brand brand = m_platform.loadBrand();
        title = brand.title.value_or(std::string());
        showBanner(std::move(brand.picture));
        BannerLink = brand.link.value_or(std::string());
        // Qt reads "[*]" in a title as the "modified" mark; doubled, it shows as typed.
        setWindowTitle(
            QString::fromStdString(title).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
    } catch (const branding::EBrandError &error) {
        title = error.partial().title.value_or(std::string());
        if (error.partial().bannerLoaded) showBanner(std::move(error.partial().picture));
        reportUnbranded(error.message());
    } catch (const std::exception &error) {
        reportUnbranded(error.what());
    }
    application().setTitle(title);
}

void TMainForm::reportUnbranded(const std::string &reason)
{
    // Every failure means the same to the user: an unbranded copy. Whoever
    // runs the program from a terminal learns which step failed.
    *m_platform.diagnostics << "snipwise: not branded: " << reason << std::endl;
    m_platform.dialogs->warning("Warning", "This program copy is not branded yet!");
    requestTermination();
}

void TMainForm::showBanner(branding::BannerPicture picture)
{
    *m_banner = std::move(picture);
    if (QMovie *movie = m_banner->movie()) {
        m_ui->Image->setMovie(movie);
        movie->start();
    } else {
        m_ui->Image->setImage(m_banner->currentFrame());
    }
}

void TMainForm::requestTermination()
{
    m_platform.requestQuit();
    close();
}

void TMainForm::setShortUrlCaption(const std::string &caption)
{
    m_ui->lblShortURL->setText(QString::fromStdString(caption));
    AutoSize(m_ui->lblShortURL);
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    if (m_requestRunning) {
        // The request ends first; it closes the window once it has unwound.
        m_closeRequested = true;
        event->ignore();
        return;
    }
    if (m_check) m_check->cancel();
    QWidget::closeEvent(event);
}

} // namespace snipwise::app
