#pragma once

#include "core/Exception.h"

#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <string_view>
#include <vector>

namespace snipwise::qrcode {

// The most bytes one symbol holds at our level: version 40, level M, byte
// mode. More than the longest short URL the program accepts (2,048 bytes).
inline constexpr std::size_t MaxBytes = 2331;
// The light border readers need around the symbol, in modules.
inline constexpr int QuietZoneModules = 4;
// Below two pixels a module blurs on a screen and in cameras.
inline constexpr int MinModulePixels = 2;
// No picture of ours is larger than this on a side.
inline constexpr int MaxSidePixels = 8192;

class EQrCodeError final : public Exception
{
public:
    using Exception::Exception;
};

// A QR symbol: width x width modules, row by row.
struct QrMatrix
{
    int width = 0;
    std::vector<bool> dark;

    bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// The bytes exactly as given (byte mode: no character set is guessed or
// converted, so a UTF-8 text decodes to the same bytes), at error correction
// level M, which survives 15 % of the symbol lost to glare or a scuffed
// screen, in the smallest version that holds them. Throws EQrCodeError for no
// bytes or more than MaxBytes.
QrMatrix EncodeQr(std::string_view bytes);

// The symbol as a black-on-white picture: every module a square of
// modulePixels, and the quiet zone around it. Whole pixels per module keep
// the edges sharp. Throws EQrCodeError for a module size below 1 or a picture
// larger than MaxSidePixels.
QImage QrImage(const QrMatrix &matrix, int modulePixels);

// The largest whole module size whose picture, quiet zone included, fits in
// sidePixels; never less than MinModulePixels.
int ModulePixelsFor(int matrixWidth, int sidePixels);

// A picture as the bytes of a PNG file; throws EQrCodeError when it cannot be
// encoded.
QByteArray EncodePng(const QImage &image);

} // namespace snipwise::qrcode
