#pragma once

#include "core/Exception.h"

#include <QApplication>

#include <exception>
#include <string>

namespace snipwise::app {

class Dialogs;

// The application object. Its notify() is the last line of defence for an
// exception that escapes an event handler: the error is shown in the error
// box and the program runs on. Handlers catch first, through Guarded().
class Application final : public QApplication
{
public:
    Application(int &argc, char **argv, Dialogs &dialogs);

    static Application *instance();

    // The application title: caption of the information and error boxes.
    const std::string &title() const { return m_title; }
    void setTitle(std::string title);

    Dialogs &dialogs() const { return m_dialogs; }

    // Shows an error that escaped a handler; never throws.
    void handleException(std::exception_ptr error) noexcept;

    bool notify(QObject *receiver, QEvent *event) override;

private:
    Dialogs &m_dialogs;
    std::string m_title;
};

// The text of the "Application Error" box for an error that stopped the main
// window from being built.
std::string ApplicationErrorText(std::exception_ptr error);

// Runs a handler body; an exception it lets escape goes to the application's
// default handler instead of unwinding through Qt.
template <typename Body> void Guarded(Body &&body) noexcept
{
    try {
        body();
    } catch (...) {
        if (Application *app = Application::instance())
            app->handleException(std::current_exception());
    }
}

} // namespace snipwise::app
