#pragma once

#include <QByteArray>
#include <QList>
#include <QRgb>

#include <optional>

// Builds small GIF files for the banner tests (Qt can read GIF but not write
// it). Four colours, every frame with its own delay; the LZW data sends a
// clear code before every second pixel, so the code size stays at 3 bits.
struct GifFrame
{
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int delayCs = 0; // hundredths of a second
    QByteArray pixels; // width * height palette indexes 0..3
};

inline QByteArray BuildGif(int screenWidth, int screenHeight, const QList<QRgb> &palette,
    const QList<GifFrame> &frames, std::optional<int> loopCount)
{
    QByteArray gif("GIF89a");
    auto put16 = [&gif](int v) {
        gif.append(char(v & 0xff));
        gif.append(char((v >> 8) & 0xff));
    };
    put16(screenWidth);
    put16(screenHeight);
    gif.append(char(0x91)); // global colour table of 4 entries, 2 bits of colour resolution
    gif.append(char(0)); // background colour index
    gif.append(char(0)); // no aspect ratio
    for (int i = 0; i < 4; ++i) {
        const QRgb c = i < palette.size() ? palette[i] : 0;
        gif.append(char(qRed(c)));
        gif.append(char(qGreen(c)));
        gif.append(char(qBlue(c)));
    }
    if (loopCount) {
        gif.append("\x21\xff\x0bNETSCAPE2.0\x03\x01", 16);
        put16(*loopCount);
        gif.append(char(0));
    }
    for (const GifFrame &frame : frames) {
        gif.append("\x21\xf9\x04\x04", 4); // graphic control: keep the frame (disposal 1)
        put16(frame.delayCs);
        gif.append(char(0)); // no transparent colour
        gif.append(char(0));
        gif.append(char(0x2c));
        put16(frame.left);
        put16(frame.top);
        put16(frame.width);
        put16(frame.height);
        gif.append(char(0)); // no local colour table, not interlaced
        gif.append(char(2)); // minimum code size

        QByteArray lzw;
        quint32 bits = 0;
        int bitCount = 0;
        auto code = [&](int c) {
            bits |= quint32(c) << bitCount;
            bitCount += 3;
            while (bitCount >= 8) {
                lzw.append(char(bits & 0xff));
                bits >>= 8;
                bitCount -= 8;
            }
        };
        for (qsizetype i = 0; i < frame.pixels.size(); ++i) {
            if (i % 2 == 0) code(4); // clear
            code(frame.pixels[i] & 3);
        }
        code(5); // end of information
        if (bitCount > 0) lzw.append(char(bits & 0xff));
        for (qsizetype at = 0; at < lzw.size(); at += 255) {
            const QByteArray block = lzw.mid(at, 255);
            gif.append(char(block.size()));
            gif.append(block);
        }
        gif.append(char(0));
    }
    gif.append(char(0x3b));
    return gif;
}

// A frame of one colour.
inline GifFrame SolidGifFrame(int width, int height, int colourIndex, int delayCs = 0)
{
    GifFrame frame;
    frame.width = width;
    frame.height = height;
    frame.delayCs = delayCs;
    frame.pixels = QByteArray(width * height, char(colourIndex));
    return frame;
}
