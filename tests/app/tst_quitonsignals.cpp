// The termination signals close the program's windows through the event
// loop, as a user's close does, instead of ending the process on the spot.
#include "app/QuitOnSignals.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <csignal>

using snipwise::app::QuitOnSignals;

namespace {

// Sets one signal's handler for a scope and puts the earlier one back.
class SignalDisposition final
{
public:
    SignalDisposition(int signal, void (*handler)(int))
        : m_signal(signal)
    {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, &m_previous);
    }
    ~SignalDisposition() { sigaction(m_signal, &m_previous, nullptr); }
    SignalDisposition(const SignalDisposition &) = delete;
    SignalDisposition &operator=(const SignalDisposition &) = delete;

private:
    int m_signal;
    struct sigaction m_previous = {};
};

void (*handlerOf(int signal))(int)
{
    struct sigaction current = {};
    sigaction(signal, nullptr, &current);
    return current.sa_handler;
}

} // namespace

class TestQuitOnSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void signalClosesTheWindows_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void signalClosesTheWindows()
    {
        QFETCH(int, signal);
        const SignalDisposition byDefault(signal, SIG_DFL);
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        {
            const QuitOnSignals quitOnSignals;
            std::raise(signal);
            QTRY_VERIFY(!window.isVisible());
        }
        QVERIFY(handlerOf(signal) == SIG_DFL);
    }

    // Started under nohup, or in the background of a script: the program
    // keeps ignoring what it was told to ignore.
    void ignoredSignalStaysIgnored()
    {
        const SignalDisposition ignored(SIGHUP, SIG_IGN);
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QuitOnSignals quitOnSignals;
        QVERIFY(handlerOf(SIGHUP) == SIG_IGN);
        std::raise(SIGHUP);
        // A signal that did reach the pipe closes the window on the next turns.
        QTest::qWait(100);
        QVERIFY(window.isVisible());
    }
};

QTEST_MAIN(TestQuitOnSignals)
#include "tst_quitonsignals.moc"
