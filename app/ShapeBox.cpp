#include "app/ShapeBox.h"

#include <QPainter>

namespace snipwise::app {

ShapeBox::ShapeBox(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ShapeBox::setFillColor(const QColor &color)
{
    m_fill = color;
    update();
}

void ShapeBox::setPenColor(const QColor &color)
{
    m_pen = color;
    update();
}

void ShapeBox::setPenWidth(int width)
{
    m_penWidth = std::max(0, width);
    update();
}

void ShapeBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The outline lies inside the rectangle, so a 1-pixel-high shape is a
    // rule in the pen colour and wider pens never leave the widget.
    painter.fillRect(rect(), m_pen);
    const QRect inner = rect().adjusted(m_penWidth, m_penWidth, -m_penWidth, -m_penWidth);
    if (inner.isValid()) painter.fillRect(inner, m_fill);
}

} // namespace snipwise::app
