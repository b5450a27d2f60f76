#include "app/LinkLabel.h"

namespace snipwise::app {

LinkLabel::LinkLabel(QWidget *parent)
    : QLabel(parent)
{ }

void LinkLabel::mousePressEvent(QMouseEvent *event)
{
    m_click.press(event);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_click.release(event, rect())) Q_EMIT clicked();
}

} // namespace snipwise::app
