#pragma once

#include <string>

class QWidget;

namespace snipwise::app {

// The boxes the program shows. The real ones are QMessageBoxes; tests record
// what would have been shown instead of blocking on a modal box.
class Dialogs
{
public:
    virtual ~Dialogs() = default;

    // Modal, centred, captioned with the application title, no icon, one
    // default "OK" button that Esc also presses.
    virtual void information(const std::string &title, const std::string &text) = 0;
    // The start-up warning (caption "Warning"), and a short URL that leads
    // somewhere else (the application title): warning icon, OK.
    virtual void warning(const std::string &caption, const std::string &text) = 0;
    // An error that escaped a handler: stop icon, OK, application title.
    virtual void error(const std::string &title, const std::string &text) = 0;
    // The main window could not be built: "Application Error", stop icon.
    virtual void applicationError(const std::string &text) = 0;
};

class MessageBoxDialogs final : public Dialogs
{
public:
    void information(const std::string &title, const std::string &text) override;
    void warning(const std::string &caption, const std::string &text) override;
    void error(const std::string &title, const std::string &text) override;
    void applicationError(const std::string &text) override;
};

} // namespace snipwise::app
