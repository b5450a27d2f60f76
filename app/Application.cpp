#include "app/Application.h"

#include "app/Dialogs.h"
#include "core/Exception.h"

#include <cstdio>

namespace snipwise::app {

Application::Application(int &argc, char **argv, Dialogs &dialogs)
    : QApplication(argc, argv)
    , m_dialogs(dialogs)
{
    // The windows' titles are the brand's alone. With no display name set,
    // Qt's platform windows (xcb's among them) show the executable's name in
    // place of an empty title; a display name set to "" is appended to none
    // and keeps an empty title empty (titles set before a window first shows,
    // as all of ours are).
    setApplicationDisplayName(QStringLiteral(""));
}

Application *Application::instance()
{
    return dynamic_cast<Application *>(QCoreApplication::instance());
}

void Application::setTitle(std::string title)
{
    m_title = std::move(title);
}

namespace {

std::string messageOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const Exception &e) {
        return e.message();
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace

std::string ApplicationErrorText(std::exception_ptr error)
{
    std::string className = "unknown exception";
    try {
        std::rethrow_exception(error);
    } catch (const Exception &e) {
        className = e.className();
    } catch (const std::exception &e) {
        className = ClassNameOf(typeid(e));
    } catch (...) { }
    return "Exception " + className + " in module snipwise:\n" + ErrorBoxText(messageOf(error));
}

void Application::handleException(std::exception_ptr error) noexcept
{
    try {
        m_dialogs.error(m_title, ErrorBoxText(messageOf(error)));
    } catch (...) {
        // Showing the box failed too; the program keeps running regardless.
        std::fputs("snipwise: could not report an error\n", stderr);
    }
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handleException(std::current_exception());
        return false;
    }
}

} // namespace snipwise::app
