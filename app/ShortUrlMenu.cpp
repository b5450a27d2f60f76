/*
 * Builds the short URL label's context menu of four named actions, each giving its description as
 * both What's This text and status tip, and opens it with Open and Show QR Code enabled only when
 * a short URL is present. Call popupFor for each opening, since only it refreshes those enabled
 * states.
 */
#include "app/ShortUrlMenu.h"

namespace snipwise::app {

namespace {

QAction *addMenuAction(
    QMenu *menu, const char *name, const QString &text, const QString &description)
{
    QAction *action = menu->addAction(text);
    action->setObjectName(QLatin1String(name));
    // Screen readers read the "What's This" text as the item's description.
    action->setWhatsThis(description);
    action->setStatusTip(description);
    return action;
}

} // namespace

// The actions are built in their declared order and added to the menu as they are built, so the
// menu lists Copy, Open, Show QR Code, History.
ShortUrlMenu::ShortUrlMenu(QWidget *parent)
    : QMenu(parent)
    , copyAction(addMenuAction(this, "CopyShortUrl", QStringLiteral("Copy Short URL"),
          QStringLiteral("Puts the short URL on the clipboard")))
    , openAction(addMenuAction(this, "OpenShortUrl", QStringLiteral("Open Short URL"),
          QStringLiteral("Opens the short URL in the browser")))
    , qrCodeAction(addMenuAction(this, "ShowQrCode", QStringLiteral("Show QR Code"),
          QStringLiteral("Shows the short URL as a QR code to scan with a phone")))
    , historyAction(addMenuAction(this, "ShowHistory", QStringLiteral("History..."),
          QStringLiteral("Shows the short URLs made before")))
{
    setObjectName(QStringLiteral("ShortUrlMenu"));
    setAccessibleName(QStringLiteral("Short URL"));
    setAccessibleDescription(QStringLiteral("What to do with the short URL"));
}

void ShortUrlMenu::popupFor(bool hasShortUrl, const QPoint &globalPos)
{
    // Copy and History stay enabled whatever hasShortUrl is.
    openAction->setEnabled(hasShortUrl);
    qrCodeAction->setEnabled(hasShortUrl);
    popup(globalPos);
    // From the keyboard the first item is highlighted at once.
    setActiveAction(copyAction);
}

} // namespace snipwise::app
