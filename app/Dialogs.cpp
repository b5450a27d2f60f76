#include "app/Dialogs.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace snipwise::app {

namespace {

// Shows a modal box with a single OK button that Enter and Esc both press,
// centred on the primary screen rather than over some window.
void showBox(QMessageBox::Icon icon, const std::string &title, const std::string &text)
{
    QMessageBox box(
        icon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::NoButton);
    QPushButton *ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.setTextFormat(Qt::PlainText);
    box.adjustSize();
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect frame = box.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        box.move(std::max(0, frame.left()), std::max(0, frame.top()));
    }
    box.exec();
}

} // namespace

void MessageBoxDialogs::information(const std::string &title, const std::string &text)
{
    showBox(QMessageBox::NoIcon, title, text);
}

void MessageBoxDialogs::warning(const std::string &caption, const std::string &text)
{
    showBox(QMessageBox::Warning, caption, text);
}

void MessageBoxDialogs::error(const std::string &title, const std::string &text)
{
    showBox(QMessageBox::Critical, title, text);
}

void MessageBoxDialogs::applicationError(const std::string &text)
{
    showBox(QMessageBox::Critical, "Application Error", text);
}

} // namespace snipwise::app
