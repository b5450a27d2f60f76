#pragma once

#include <QByteArray>
#include <QImage>

#include <string>

namespace snipwise::branding {

// A JPEG picture held as its file's bytes. Loading reads the file and parses
// the header with libjpeg; the pixels are decoded only for display.
class JpegImage final
{
public:
    JpegImage() = default;

    // Reads the file whole (at most MaxBannerFileBytes) and parses its
    // header. Raises EBannerFileError when the file cannot be read and
    // EInvalidGraphic when it is no JPEG, is damaged, or claims more than
    // MaxBannerPixels. A file of zero bytes loads as an empty picture
    // without parsing. On failure the picture keeps what it held.
    void loadFromFile(const std::string &path);
    // The same over bytes already in memory.
    void loadFromData(const QByteArray &data);

    bool isEmpty() const { return m_data.isEmpty(); }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // Decodes the pixels: RGB, with grayscale and CMYK converted to RGB.
    // An empty picture gives a null QImage. Raises EInvalidGraphic when the
    // data cannot be decoded.
    QImage toImage() const;

private:
    QByteArray m_data;
    int m_width = 0;
    int m_height = 0;
};

} // namespace snipwise::branding
