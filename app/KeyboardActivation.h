#pragma once

#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QWidget>

namespace snipwise::app {

// A control that is not in the Tab cycle but can be given the focus (by a
// shortcut of the window) is pressed with Enter or Space, like a button.
inline bool IsActivationKey(const QKeyEvent *event)
{
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier) return false;
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter
        || event->key() == Qt::Key_Space;
}

// The keys that ask for a context menu: the Menu key and Shift+F10.
inline bool IsContextMenuKey(const QKeyEvent *event)
{
    const auto modifiers = event->modifiers() & ~Qt::KeypadModifier;
    return (event->key() == Qt::Key_Menu && modifiers == Qt::NoModifier)
        || (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
}

// The style's focus frame around a control, drawn only while it has the
// focus, so the look is unchanged for mouse users.
inline void PaintFocusFrame(QWidget *widget)
{
    if (!widget->hasFocus()) return;
    QPainter painter(widget);
    QStyleOptionFocusRect option;
    option.initFrom(widget);
    option.backgroundColor = widget->palette().color(QPalette::Window);
    widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, widget);
}

} // namespace snipwise::app
