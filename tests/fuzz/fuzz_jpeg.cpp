// The JPEG banner loader: header parsing, then decoding to pixels.
#include "banner/BannerErrors.h"
#include "banner/JpegImage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    branding::JpegImage picture;
    try {
        picture.loadFromData(bytes);
        const QImage image = picture.toImage();
        if (!picture.isEmpty()
            && (image.width() != picture.width() || image.height() != picture.height()))
            std::abort();
    } catch (const Exception &) {
        // Refused with a message: what a damaged banner must give.
    }
    return 0;
}
