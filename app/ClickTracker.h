#pragma once

#include <QMouseEvent>
#include <QRect>

namespace snipwise::app {

// A click is a left-button press followed by its release inside the widget.
class ClickTracker final
{
public:
    void press(QMouseEvent *event)
    {
        m_pressed = event->button() == Qt::LeftButton;
        event->accept();
    }

    // True when this release completes a click inside `area`.
    bool release(QMouseEvent *event, const QRect &area)
    {
        const bool click = m_pressed && event->button() == Qt::LeftButton
            && area.contains(event->position().toPoint());
        m_pressed = false;
        event->accept();
        return click;
    }

private:
    bool m_pressed = false;
};

} // namespace snipwise::app
