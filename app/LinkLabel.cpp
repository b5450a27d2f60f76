#include "app/LinkLabel.h"

#include "app/KeyboardActivation.h"

#include <QContextMenuEvent>

namespace snipwise::app {

LinkLabel::LinkLabel(QWidget *parent)
    : QLabel(parent)
{ }

QPoint LinkLabel::keyboardMenuPosition() const
{
    return mapToGlobal(rect().bottomLeft());
}

void LinkLabel::mousePressEvent(QMouseEvent *event)
{
    m_click.press(event);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_click.release(event, rect())) Q_EMIT clicked();
}

void LinkLabel::keyPressEvent(QKeyEvent *event)
{
    if (IsActivationKey(event)) {
        event->accept();
        Q_EMIT clicked();
    } else if (IsContextMenuKey(event)) {
        // X11 follows the Menu key with a context menu event of its own; by
        // then the menu is open and takes that event.
        event->accept();
        Q_EMIT contextMenuRequested(keyboardMenuPosition());
    } else {
        QLabel::keyPressEvent(event);
    }
}

void LinkLabel::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    Q_EMIT contextMenuRequested(
        event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : keyboardMenuPosition());
}

void LinkLabel::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);
    PaintFocusFrame(this);
}

} // namespace snipwise::app
