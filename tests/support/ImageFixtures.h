#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QtGlobal>

// The bytes of an image in a file format Qt can write ("JPG", "PNG").
inline QByteArray EncodeImage(const QImage &image, const char *format, int quality = 95)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality)) qFatal("Qt could not write a %s image", format);
    return data;
}

// The bytes of an image of one colour.
inline QByteArray SolidImage(QSize size, QColor colour, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return EncodeImage(image, format);
}
