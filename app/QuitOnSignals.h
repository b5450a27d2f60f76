#pragma once

#include "core/FileDescriptor.h"

#include <QObject>

#include <array>
#include <csignal>
#include <memory>

class QSocketNotifier;

namespace snipwise::app {

// While it lives, SIGTERM, SIGINT and SIGHUP (kill, Ctrl+C, a closed terminal)
// end the program as closing its windows does rather than at once: the loop
// unwinds and the application object goes, which on X11 hands the clipboard
// to the desktop's clipboard manager, so a copied short URL survives. A signal
// the program was started with ignored (nohup) stays ignored. The handler only
// writes to a pipe; the closing runs in the event loop.
class QuitOnSignals final : public QObject
{
public:
    QuitOnSignals();
    // Puts the previous handlers back: a signal during the final clean-up
    // ends the program at once, as a second Ctrl+C should.
    ~QuitOnSignals() override;
    QuitOnSignals(const QuitOnSignals &) = delete;
    QuitOnSignals &operator=(const QuitOnSignals &) = delete;

private:
    // Read and write end of a new pipe, or -1 twice.
    static std::array<int, 2> makePipe();
    explicit QuitOnSignals(std::array<int, 2> pipe);
    void closeWindows();

    static constexpr int Signals[] = { SIGTERM, SIGINT, SIGHUP };

    FileDescriptor m_read;
    FileDescriptor m_write;
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_previous[std::size(Signals)] = {};
    bool m_installed[std::size(Signals)] = {};
};

} // namespace snipwise::app
