/*
 * Turns bytes into a QR symbol with libqrencode, draws it as a grayscale picture and encodes
 * pictures as PNG. EncodeQr yields a QrMatrix of dark flags. QrImage scales that matrix by a whole
 * module size, which ModulePixelsFor can choose for a target side, and EncodePng serialises the
 * result. Each step throws EQrCodeError instead of returning a partial result.
 */
#include "qrcode/QrCode.h"

#include <QBuffer>

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace snipwise::qrcode {

namespace {

// Lets unique_ptr free libqrencode's symbol on every path out of EncodeQr, throws included.
struct FreeQrCode
{
    void operator()(QRcode *code) const noexcept { QRcode_free(code); }
};

} // namespace

QrMatrix EncodeQr(std::string_view bytes)
{
    if (bytes.empty()) throw EQrCodeError("There is no text to put into a QR code");
    if (bytes.size() > MaxBytes)
        throw EQrCodeError("The text is too long for a QR code: " + std::to_string(bytes.size())
            + " bytes, at most " + std::to_string(MaxBytes));

    // Cleared first so that errno, read after a null result, comes from this call; ERANGE is then
    // reported as text too long.
    errno = 0;
    // Version 0 lets libqrencode choose the smallest version that holds the bytes.
    const std::unique_ptr<QRcode, FreeQrCode> code(QRcode_encodeData(static_cast<int>(bytes.size()),
        reinterpret_cast<const unsigned char *>(bytes.data()), 0, QR_ECLEVEL_M));
    if (!code) {
        const int error = errno;
        throw EQrCodeError("The QR code could not be made: "
            + std::string(error == ERANGE ? "the text is too long" : std::strerror(error)));
    }

    QrMatrix matrix;
    matrix.width = code->width;
    const auto modules = static_cast<std::size_t>(code->width) * code->width;
    matrix.dark.resize(modules);
    // Bit 0 of each of libqrencode's bytes says whether the module is dark.
    for (std::size_t i = 0; i < modules; ++i)
        matrix.dark[i] = (code->data[i] & 1) != 0;
    return matrix;
}

QImage QrImage(const QrMatrix &matrix, int modulePixels)
{
    // Requires exactly width squared flags, so isDark below never reads past dark.
    if (matrix.width <= 0 || matrix.dark.size() != std::size_t(matrix.width) * matrix.width)
        throw EQrCodeError("The QR code has no modules");
    if (modulePixels < 1) throw EQrCodeError("A QR code module needs at least one pixel");
    // Computed in long long so a large module size cannot overflow int before the cap check; width
    // 21 at 4 pixels gives (21 + 8) * 4 = 116.
    const long long side
        = static_cast<long long>(matrix.width + 2 * QuietZoneModules) * modulePixels;
    if (side > MaxSidePixels)
        throw EQrCodeError("The QR code picture would be " + std::to_string(side)
            + " pixels wide, more than " + std::to_string(MaxSidePixels));

    QImage image(static_cast<int>(side), static_cast<int>(side), QImage::Format_Grayscale8);
    if (image.isNull()) throw EQrCodeError("Not enough memory for the QR code picture");
    // 255 is white in Grayscale8, so the quiet zone and light modules need no drawing; only dark
    // modules are set to 0.
    image.fill(255);
    const int origin = QuietZoneModules * modulePixels;
    for (int y = 0; y < matrix.width; ++y) {
        for (int row = 0; row < modulePixels; ++row) {
            // Grayscale8 uses one byte per pixel, so adding origin skips the left quiet zone.
            uchar *line = image.scanLine(origin + y * modulePixels + row) + origin;
            for (int x = 0; x < matrix.width; ++x) {
                if (matrix.isDark(x, y))
                    std::memset(line + x * modulePixels, 0, static_cast<std::size_t>(modulePixels));
            }
        }
    }
    return image;
}

int ModulePixelsFor(int matrixWidth, int sidePixels)
{
    const int modules = matrixWidth + 2 * QuietZoneModules;
    // Keeps the division below from dividing by zero or a negative count.
    if (modules <= 0) return MinModulePixels;
    // Width 21 in 256 pixels gives 256 / 29 = 8. In 40 pixels, 40 / 29 = 1 is raised to 2, so the
    // picture can then be larger than sidePixels.
    return std::max(MinModulePixels, sidePixels / modules);
}

QByteArray EncodePng(const QImage &image)
{
    QByteArray png;
    QBuffer buffer(&png);
    // The buffer writes into png, so png holds the file's bytes once save returns.
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        throw EQrCodeError("The QR code picture could not be encoded as PNG");
    return png;
}

} // namespace snipwise::qrcode
