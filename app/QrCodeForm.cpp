#include "app/QrCodeForm.h"

#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/FormSetup.h"
#include "clipboard/Clipboard.h"
#include "qrcode/QrCode.h"
#include "ui_QrCodeForm.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QShortcut>

#include <cmath>

namespace snipwise::app {

namespace {

// The picture's side on screen in logical pixels, before whole modules.
constexpr int PictureSide = 296;

} // namespace

TQrCodeForm::TQrCodeForm(const std::string &url, clipboard::ClipboardPlatform &clipboard,
    Dialogs &dialogs, QWidget *owner)
    : QDialog(owner)
    , m_ui(std::make_unique<Ui::TQrCodeForm>())
    , m_clipboard(clipboard)
    , m_dialogs(dialogs)
{
    m_ui->setupUi(this);
    ApplyLayoutProperties(this);

    // Whole device pixels per module, so the modules stay sharp at any
    // screen scale; the picture is shown at the screen's own ratio.
    const qreal ratio = owner ? owner->devicePixelRatioF() : qApp->devicePixelRatio();
    const qrcode::QrMatrix matrix = qrcode::EncodeQr(url);
    const int devicePixels = static_cast<int>(std::floor(PictureSide * ratio));
    m_picture = qrcode::QrImage(matrix, qrcode::ModulePixelsFor(matrix.width, devicePixels));
    QPixmap pixmap = QPixmap::fromImage(m_picture);
    pixmap.setDevicePixelRatio(ratio);
    m_ui->Picture->setPixmap(pixmap);

    const QString text = QString::fromStdString(url);
    m_ui->Picture->setAccessibleName(QStringLiteral("QR code of %1").arg(text));
    m_ui->Url->setAccessibleName(text);
    // A long URL is shortened in the middle to the picture's width; the
    // accessible name keeps all of it.
    m_ui->Url->setText(m_ui->Url->fontMetrics().elidedText(
        text, Qt::ElideMiddle, static_cast<int>(pixmap.deviceIndependentSize().width())));
    m_ui->Url->setToolTip(text);

    connect(m_ui->CopyButton, &QPushButton::clicked, this,
        [this] { Guarded([this] { CopyButtonClick(); }); });
    connect(m_ui->CloseButton, &QPushButton::clicked, this, &QDialog::close);
    auto *copy = new QShortcut(QKeySequence::Copy, this);
    connect(copy, &QShortcut::activated, this, [this] { Guarded([this] { CopyButtonClick(); }); });
}

TQrCodeForm::~TQrCodeForm() = default;

void TQrCodeForm::CopyButtonClick()
{
    const QByteArray png = qrcode::EncodePng(m_picture);
    clipboard::CopyPngToClipboard(m_clipboard, std::string_view(png.constData(), png.size()));
    const Application *app = Application::instance();
    m_dialogs.information(app ? app->title() : std::string(), "QR code copied to clipboard!");
}

} // namespace snipwise::app
