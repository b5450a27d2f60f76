/*
 * Draws either a still image or the current frame of a movie, never both: setting one clears the
 * other. A movie's frameChanged is connected to a repaint, and that connection is replaced when
 * the movie changes. Mouse clicks through ClickTracker and activation keys both emit clicked.
 */
#include "app/ImageBox.h"

#include "app/KeyboardActivation.h"

#include <QMovie>
#include <QPainter>

namespace snipwise::app {

ImageBox::ImageBox(QWidget *parent)
    : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
}

void ImageBox::setImage(const QImage &image)
{
    setMovie(nullptr);
    m_image = image;
    update();
}

void ImageBox::setMovie(QMovie *movie)
{
    // Stops the previous movie's frames from repainting this box.
    disconnect(m_frameConnection);
    m_movie = movie;
    m_image = QImage();
    if (movie)
        m_frameConnection = connect(movie, &QMovie::frameChanged, this, [this] { update(); });
    update();
}

void ImageBox::clear()
{
    setImage(QImage());
}

void ImageBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setClipRect(rect());
    // The movie's own pixmap: currentImage() would convert the whole frame on
    // every paint.
    if (m_movie)
        painter.drawPixmap(QPoint(0, 0), m_movie->currentPixmap());
    else if (!m_image.isNull())
        painter.drawImage(QPoint(0, 0), m_image);
    // Ends this painter before PaintFocusFrame opens its own on the same widget.
    painter.end();
    PaintFocusFrame(this);
}

void ImageBox::mousePressEvent(QMouseEvent *event)
{
    m_click.press(event);
}

void ImageBox::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_click.release(event, rect())) Q_EMIT clicked();
}

void ImageBox::keyPressEvent(QKeyEvent *event)
{
    if (IsActivationKey(event)) {
        event->accept();
        Q_EMIT clicked();
    } else {
        QWidget::keyPressEvent(event);
    }
}

} // namespace snipwise::app
