#pragma once

#include "app/ClickTracker.h"

#include <QImage>
#include <QMovie>
#include <QPointer>
#include <QWidget>

class QMovie;

namespace snipwise::app {

// The banner box: draws its picture at natural size from the top-left corner,
// clipped to the box, and reports a click anywhere inside the box. It is in
// no Tab cycle; once given the focus, Enter or Space click it.
class ImageBox final : public QWidget
{
    Q_OBJECT

public:
    explicit ImageBox(QWidget *parent = nullptr);

    // A still picture; clears any movie.
    void setImage(const QImage &image);
    // An animation owned elsewhere; the box repaints on every new frame.
    void setMovie(QMovie *movie);
    void clear();

    QImage image() const { return m_image; }
    QMovie *movie() const { return m_movie; }

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QImage m_image;
    QPointer<QMovie> m_movie;
    QMetaObject::Connection m_frameConnection;
    ClickTracker m_click;
};

} // namespace snipwise::app
