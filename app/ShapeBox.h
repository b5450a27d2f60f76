#pragma once

#include <QColor>
#include <QWidget>

namespace snipwise::app {

// A filled rectangle with an outline, like the red rule of the main window
// and the frame of the wait window.
class ShapeBox final : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor)
    Q_PROPERTY(QColor penColor READ penColor WRITE setPenColor)
    Q_PROPERTY(int penWidth READ penWidth WRITE setPenWidth)

public:
    explicit ShapeBox(QWidget *parent = nullptr);

    QColor fillColor() const { return m_fill; }
    void setFillColor(const QColor &color);
    QColor penColor() const { return m_pen; }
    void setPenColor(const QColor &color);
    int penWidth() const { return m_penWidth; }
    void setPenWidth(int width);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_fill = Qt::white;
    QColor m_pen = Qt::black;
    int m_penWidth = 1;
};

} // namespace snipwise::app
