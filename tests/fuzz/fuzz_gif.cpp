// The GIF banner loader (Qt's decoder behind our checks), every frame of an
// animation included.
#include "banner/BannerErrors.h"
#include "banner/BannerPicture.h"

#include <QCoreApplication>
#include <QMovie>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Qt finds its image format plugins through the application object.
    static std::unique_ptr<QCoreApplication> app = std::make_unique<QCoreApplication>(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace snipwise;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        branding::BannerPicture picture = branding::BannerPicture::fromGifData(bytes);
        (void)picture.currentFrame();
        if (QMovie *movie = picture.movie()) {
            for (int frame = 0; frame < picture.frameCount() && movie->jumpToNextFrame(); ++frame)
                (void)picture.currentFrame();
        }
    } catch (const Exception &) { }
    return 0;
}
