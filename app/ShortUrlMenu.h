#pragma once

#include <QMenu>

namespace snipwise::app {

// The context menu of the short URL label: "Copy Short URL" does what the
// copy button does, "Open Short URL" what a click on the label does, and
// "Show QR Code" shows it as a QR code; these two need a short URL.
// "History..." shows the short URLs made before.
class ShortUrlMenu final : public QMenu
{
    Q_OBJECT

public:
    explicit ShortUrlMenu(QWidget *parent);

    // Opens the menu at globalPos. While the label holds no short URL (its
    // caption does not begin with "http://"), Open and Show QR Code are
    // disabled; Copy, like the button, copies any caption.
    void popupFor(bool hasShortUrl, const QPoint &globalPos);

    QAction *const copyAction;
    QAction *const openAction;
    QAction *const qrCodeAction;
    QAction *const historyAction;
};

} // namespace snipwise::app
