/*
 * Turns termination signals into an orderly close: each signal handler writes a byte to a
 * non-blocking pipe, a socket notifier on its read end wakes the event loop, and closeWindows
 * drains the pipe and closes every window. The handler finds the write end through an atomic
 * shared with the object, which the destructor clears after restoring prior handlers.
 */
#include "app/QuitOnSignals.h"

#include <QApplication>
#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace snipwise::app {

namespace {

std::atomic<int> signalPipe { -1 };

extern "C" void noteSignal(int)
{
    // A handler's write may change errno under the code it interrupted.
    const int savedErrno = errno;
    const int fd = signalPipe.load();
    const char byte = 1;
    if (fd >= 0 && ::write(fd, &byte, 1) < 0) {
        // A full pipe already holds a request to close.
    }
    errno = savedErrno;
}

} // namespace

std::array<int, 2> QuitOnSignals::makePipe()
{
    int fds[2];
    // O_NONBLOCK keeps the handler from blocking on a full pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return { -1, -1 };
    return { fds[0], fds[1] };
}

QuitOnSignals::QuitOnSignals()
    : QuitOnSignals(makePipe())
{ }

QuitOnSignals::QuitOnSignals(std::array<int, 2> pipe)
    : m_read(pipe[0])
    , m_write(pipe[1])
{
    if (m_read.get() < 0) return; // signals keep their default
    m_notifier = std::make_unique<QSocketNotifier>(m_read.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &QuitOnSignals::closeWindows);
    // Published before any handler is installed, so an early signal finds the pipe.
    signalPipe.store(m_write.get());

    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(Signals); ++i) {
        struct sigaction current = {};
        // A signal started as ignored keeps SIG_IGN.
        if (sigaction(Signals[i], nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        m_installed[i] = sigaction(Signals[i], &action, &m_previous[i]) == 0;
    }
}

QuitOnSignals::~QuitOnSignals()
{
    for (std::size_t i = 0; i < std::size(Signals); ++i)
        if (m_installed[i]) sigaction(Signals[i], &m_previous[i], nullptr);
    signalPipe.store(-1);
}

void QuitOnSignals::closeWindows()
{
    char bytes[64];
    // Draining every byte stops the notifier firing again; several signals close once.
    while (::read(m_read.get(), bytes, sizeof bytes) > 0) { }
    // The main window ends the program once it is closed; one busy with a
    // request closes when the request has unwound.
    QApplication::closeAllWindows();
}

} // namespace snipwise::app
