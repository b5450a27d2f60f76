#pragma once

#include "app/Platform.h"
#include "browser/WebBrowser.h"

#include <QIcon>
#include <QWidget>

#include <memory>
#include <string>

namespace Ui {
class TMainForm;
}

namespace snipwise::branding {
class BannerPicture;
}
namespace snipwise::shorten {
class ShortUrlCheck;
struct CheckResult;
} // namespace snipwise::shorten

namespace snipwise::app {

class ShortUrlMenu;
class SkinData;
class THistoryForm;
class TQrCodeForm;

// The program's icon, "MAINICON": 16, 24 and 32 pixel images.
QIcon MainIcon();

// The main window. Its behaviour lies in its event handlers, each run inside
// Guarded() so that an error reaches the application's error box.
class TMainForm final : public QWidget
{
    Q_OBJECT

public:
    // Builds the window and its controls from the stored layout; throws when a
    // control (the browser) cannot be created.
    explicit TMainForm(const Platform &platform, QWidget *parent = nullptr);
    ~TMainForm() override;

    // Handlers.
    void Button1Click();
    void WBDocumentComplete(const browser::NavigationResult &result);
    void lblShortURLClick();
    void Button2Click();
    void FormCreate();
    void ImageClick();
    // The short URL label's context menu, and its "Show QR Code".
    void lblShortURLContextPopup(const QPoint &globalPos);
    void ShowQrCodeClick();

    // Shows the window for the first time, centred on the primary screen.
    void showFirstTime();

    bool PageLoaded = false;
    std::string BannerLink;

    Ui::TMainForm &ui() const { return *m_ui; }
    browser::WebBrowser &WB() const { return *m_browser; }
    const SkinData &skin() const { return *m_skin; }
    bool requestRunning() const { return m_requestRunning; }
    ShortUrlMenu &shortUrlMenu() const { return *m_shortUrlMenu; }
    // The QR code window last shown, or null.
    TQrCodeForm *qrCodeForm() const { return m_qrCodeForm.get(); }

    // "History...": the history window, made once and shown again.
    void ShowHistoryClick();
    // Keeps a new short URL in the history; a history that cannot be kept
    // says so once and stops nothing.
    void recordInHistory(const std::string &shortUrl, const std::string &longUrl);
    // The history window while it exists, or null.
    THistoryForm *historyForm() const { return m_historyForm.get(); }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void addKeyboardAccess();
    void setShortUrlCaption(const std::string &caption);
    // Tells the user when the short URL just shown leads somewhere else.
    void shortUrlChecked(const shorten::CheckResult &result);
    // Puts the banner into the image box and starts its animation.
    void showBanner(branding::BannerPicture picture);
    // The start-up warning, after the reason has gone to the diagnostics.
    void reportUnbranded(const std::string &reason);
    void requestTermination();

    Platform m_platform;
    std::unique_ptr<Ui::TMainForm> m_ui;
    std::unique_ptr<SkinData> m_skin;
    std::unique_ptr<browser::WebBrowser> m_browser;
    std::unique_ptr<shorten::ShortUrlCheck> m_check; // null when unchecked
    std::unique_ptr<branding::BannerPicture> m_banner;
    ShortUrlMenu *m_shortUrlMenu = nullptr;
    std::unique_ptr<TQrCodeForm> m_qrCodeForm;
    std::unique_ptr<THistoryForm> m_historyForm;
    std::unique_ptr<shorten::ShortUrlCheck> m_historyCheck;
    bool m_historyProblemTold = false;
    browser::NavigationResult m_lastNavigation;
    bool m_requestRunning = false;
    bool m_closeRequested = false;
};

// The one main window while it exists; set while it is being built.
extern TMainForm *MainForm;

} // namespace snipwise::app
