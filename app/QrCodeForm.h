#pragma once

#include <QDialog>
#include <QImage>

#include <memory>
#include <string>

namespace Ui {
class TQrCodeForm;
}

namespace snipwise::clipboard {
class ClipboardPlatform;
}

namespace snipwise::app {

class Dialogs;

// A small window that shows a short URL as a QR code and copies it as a
// picture. It is modeless: the main window stays usable beside it.
class TQrCodeForm final : public QDialog
{
    Q_OBJECT

public:
    // Throws qrcode::EQrCodeError when the text does not fit a QR code.
    TQrCodeForm(const std::string &url, clipboard::ClipboardPlatform &clipboard, Dialogs &dialogs,
        QWidget *owner);
    ~TQrCodeForm() override;

    // Handler of "Copy Picture" and Ctrl+C: the picture as PNG on the
    // clipboard, then a confirmation.
    void CopyButtonClick();

    // The picture as shown, in device pixels.
    const QImage &picture() const { return m_picture; }
    Ui::TQrCodeForm &ui() const { return *m_ui; }

private:
    std::unique_ptr<Ui::TQrCodeForm> m_ui;
    clipboard::ClipboardPlatform &m_clipboard;
    Dialogs &m_dialogs;
    QImage m_picture;
};

} // namespace snipwise::app
