// The main window on a real display, X11 or a Wayland compositor: a request
// to maximise it or make it full screen, as a compositor or a window manager
// may send whatever the window offers, leaves the program running with its
// layout at the top left, and the window returns to its own size.
#include "AppTestSupport.h"

#include "ui_MainForm.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

using namespace snipwise;
using namespace snipwise::app;

namespace {

// Opens once the compositor has shown the window's next frame: an update
// request follows the frame callback of the frame painted before it, so the
// compositor has taken that frame (a compositor that refuses a frame ends the
// connection instead, and the program with it).
class FrameGate final : public QObject
{
public:
    explicit FrameGate(QWindow *window)
        : m_window(window)
    {
        window->installEventFilter(this);
    }

    bool waitForFrames(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_updated = false;
            m_window->requestUpdate();
            if (!QTest::qWaitFor([this] { return m_updated; }, 10000)) return false;
        }
        return true;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::UpdateRequest) m_updated = true;
        return false;
    }

private:
    QWindow *m_window;
    bool m_updated = false;
};

} // namespace

class TestWindowStates : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void offersNoMaximize()
    {
        TestPlatform test;
        TMainForm form(test.platform);
        QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(form.windowFlags() & Qt::WindowFullscreenButtonHint));
        form.showFirstTime();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(!(form.windowHandle()->flags() & Qt::WindowMaximizeButtonHint));
        QCOMPARE(form.windowHandle()->minimumSize(), QSize(492, 339));
    }

    void requestedStatesKeepTheProgramAndItsLayout_data()
    {
        QTest::addColumn<int>("state");
        QTest::newRow("maximised") << int(Qt::WindowMaximized);
        QTest::newRow("full screen") << int(Qt::WindowFullScreen);
    }

    void requestedStatesKeepTheProgramAndItsLayout()
    {
        QFETCH(int, state);
        TestPlatform test;
        TMainForm form(test.platform);
        form.showFirstTime();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        FrameGate frames(form.windowHandle());
        QVERIFY(frames.waitForFrames(2));
        // As a compositor's maximize button, key or tiling asks it.
        form.setWindowState(Qt::WindowState(state));
        QVERIFY(frames.waitForFrames(3));
        QCOMPARE(form.ui().Edit->pos(), QPoint(10, 80));
        QCOMPARE(form.ui().Button1->pos(), QPoint(384, 79));
        QCOMPARE(form.ui().Button2->pos(), QPoint(8, 152));
        // Still answering: typing goes where it went before.
        form.ui().Edit->setText(QStringLiteral("http://example.org/"));
        QCOMPARE(form.ui().Edit->text(), QStringLiteral("http://example.org/"));
        form.setWindowState(Qt::WindowNoState);
        QVERIFY(frames.waitForFrames(3));
        QVERIFY(QTest::qWaitFor([&form] { return form.size() == QSize(492, 339); }, 10000));
        QVERIFY(frames.waitForFrames(1));
    }
};

SNIPWISE_GUI_TEST_MAIN(TestWindowStates)
#include "tst_windowstates.moc"
