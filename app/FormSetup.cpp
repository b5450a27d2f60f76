#include "app/FormSetup.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>

namespace snipwise::app {

namespace {

void applyTo(QWidget *widget)
{
    if (const QVariant size = widget->property("fontPixelSize"); size.isValid()) {
        QFont font = widget->font();
        font.setPixelSize(size.toInt());
        widget->setFont(font);
    }
    if (widget->property("fontUnderline").toBool()) {
        QFont font = widget->font();
        font.setUnderline(true);
        widget->setFont(font);
    }
    if (const QVariant color = widget->property("textColor"); color.isValid()) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, color.value<QColor>());
        widget->setPalette(palette);
    }
    AutoSize(widget);
}

} // namespace

void ApplyLayoutProperties(QWidget *root)
{
    // Parents first, so a child's pixel size refines the font it inherits.
    applyTo(root);
    for (QWidget *child : root->findChildren<QWidget *>())
        applyTo(child);
}

void AutoSize(QWidget *label)
{
    if (label->property("autoSize").toBool()) label->resize(label->sizeHint());
}

void UseButtonFaceBackground(QWidget *window)
{
    QPalette palette = window->palette();
    for (const auto group : { QPalette::Active, QPalette::Inactive, QPalette::Disabled })
        palette.setColor(group, QPalette::Window, palette.color(group, QPalette::Button));
    window->setPalette(palette);
    window->setAutoFillBackground(true);
}

void UseFixedSize(QWidget *window, QSize size)
{
    if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
        // A Wayland compositor may maximise, tile or fill the screen with any
        // window and end the connection of a client whose next frame is not of
        // the size it asked for; Qt keeps a window within its maximum size, so
        // the window has a minimum only and grows with its controls where they
        // are, at the top left.
        window->setMinimumSize(size);
        window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        window->resize(size);
        return;
    }
    window->setFixedSize(size);
}

void CentreOnPrimaryScreen(QWidget *window)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    const QSize size = window->frameGeometry().size();
    const int left = available.left() + (available.width() - size.width()) / 2;
    const int top = available.top() + (available.height() - size.height()) / 2;
    window->move(std::max(0, left), std::max(0, top));
}

} // namespace snipwise::app
