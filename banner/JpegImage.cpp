#include "banner/JpegImage.h"

#include "banner/BannerErrors.h"
#include "banner/BannerFiles.h"
#include "banner/BannerLimits.h"
#include "banner/BannerPicture.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace snipwise::branding {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return.
// Throwing a C++ exception through libjpeg's C frames is not safe, so it
// jumps back with longjmp to the function that set the jump point. Those
// functions hold only plain C data: no destructor is skipped by the jump.
struct ErrorManager
{
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

extern "C" void OnJpegError(j_common_ptr cinfo)
{
    auto *manager = reinterpret_cast<ErrorManager *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings (such as a file cut short, which libjpeg fills with grey) are not
// fatal; keep them off stderr.
extern "C" void OnJpegMessage(j_common_ptr) { }

// Stops decoding once a progressive file has read more scans than any real
// encoder writes, through the same jump as a fatal error.
extern "C" void OnJpegProgress(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= MaxJpegScans) return;
    auto *manager = reinterpret_cast<ErrorManager *>(cinfo->err);
    std::snprintf(manager->message, sizeof manager->message, "The image has more than %d scans",
        MaxJpegScans);
    std::longjmp(manager->jump, 1);
}

struct HeaderInfo
{
    JDIMENSION width;
    JDIMENSION height;
    J_COLOR_SPACE colorSpace;
};

void installErrorManager(jpeg_decompress_struct *cinfo, ErrorManager *manager)
{
    std::memset(manager, 0, sizeof *manager);
    cinfo->err = jpeg_std_error(&manager->pub);
    manager->pub.error_exit = OnJpegError;
    manager->pub.output_message = OnJpegMessage;
}

// Returns false with `message` set on any libjpeg error.
bool readHeader(const unsigned char *data, unsigned long size, HeaderInfo *info,
    char (&message)[JMSG_LENGTH_MAX])
{
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    ErrorManager manager;
    installErrorManager(&cinfo, &manager);
    if (setjmp(manager.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::memcpy(message, manager.message, sizeof message);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, size);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, sizeof message, "%s", "The data holds no image");
        return false;
    }
    info->width = cinfo.image_width;
    info->height = cinfo.image_height;
    info->colorSpace = cinfo.jpeg_color_space;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Decodes into `bits`, 4 bytes a pixel (R, G, B, X), `stride` bytes a row,
// sized for the header's dimensions. CMYK is decoded into the same rows and
// converted to RGB in place.
bool decode(const unsigned char *data, unsigned long size, unsigned char *bits,
    std::ptrdiff_t stride, JDIMENSION width, JDIMENSION height, char (&message)[JMSG_LENGTH_MAX])
{
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    ErrorManager manager;
    installErrorManager(&cinfo, &manager);
    jpeg_progress_mgr progress;
    std::memset(&progress, 0, sizeof progress);
    progress.progress_monitor = OnJpegProgress;
    if (setjmp(manager.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::memcpy(message, manager.message, sizeof message);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    // After creating: jpeg_create_decompress clears every field but err.
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data, size);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, sizeof message, "%s", "The data holds no image");
        return false;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    const bool inverted = cinfo.saw_Adobe_marker;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBX;
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != width || cinfo.output_height != height
        || cinfo.output_components != 4) {
        jpeg_destroy_decompress(&cinfo);
        std::snprintf(message, sizeof message, "%s", "Unexpected output dimensions");
        return false;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = bits + static_cast<std::ptrdiff_t>(cinfo.output_scanline) * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (cmyk) {
            for (JDIMENSION x = 0; x < width; ++x) {
                unsigned char *p = row + 4 * x;
                // Adobe writes CMYK inverted (255 = no ink); others plainly.
                unsigned c = inverted ? p[0] : 255u - p[0];
                unsigned m = inverted ? p[1] : 255u - p[1];
                unsigned y = inverted ? p[2] : 255u - p[2];
                unsigned k = inverted ? p[3] : 255u - p[3];
                p[0] = static_cast<unsigned char>(c * k / 255u);
                p[1] = static_cast<unsigned char>(m * k / 255u);
                p[2] = static_cast<unsigned char>(y * k / 255u);
                p[3] = 255;
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

std::string reason(const char *message)
{
    return message[0] ? std::string(": ") + message : std::string();
}

} // namespace

void JpegImage::loadFromFile(const std::string &path)
{
    loadFromData(ReadBannerFile(path));
}

void JpegImage::loadFromData(const QByteArray &data)
{
    if (data.isEmpty()) {
        *this = JpegImage();
        return;
    }
    if (static_cast<std::uint64_t>(data.size()) > MaxBannerFileBytes)
        throw EInvalidGraphic("The JPEG picture is too large.");

    HeaderInfo info {};
    char message[JMSG_LENGTH_MAX] = {};
    if (!readHeader(reinterpret_cast<const unsigned char *>(data.constData()),
            static_cast<unsigned long>(data.size()), &info, message)) {
        throw EInvalidGraphic("The picture is not a valid JPEG image" + reason(message) + ".");
    }
    if (info.width == 0 || info.height == 0)
        throw EInvalidGraphic("The JPEG picture has no pixels.");
    const std::uint64_t pixels = std::uint64_t(info.width) * info.height;
    if (pixels > MaxBannerPixels) {
        throw EInvalidGraphic("The JPEG picture of " + std::to_string(info.width) + " x "
            + std::to_string(info.height) + " pixels is larger than a banner may be.");
    }
    switch (info.colorSpace) {
    case JCS_GRAYSCALE:
    case JCS_RGB:
    case JCS_YCbCr:
    case JCS_CMYK:
    case JCS_YCCK:
        break;
    default:
        throw EInvalidGraphic("The JPEG picture uses a colour space that cannot be shown.");
    }

    m_data = data;
    m_width = static_cast<int>(info.width);
    m_height = static_cast<int>(info.height);
}

QImage JpegImage::toImage() const
{
    if (isEmpty()) return {};
    QImage image(m_width, m_height, QImage::Format_RGBX8888);
    if (image.isNull()) throw EInvalidGraphic("Not enough memory to decode the JPEG picture.");
    char message[JMSG_LENGTH_MAX] = {};
    if (!decode(reinterpret_cast<const unsigned char *>(m_data.constData()),
            static_cast<unsigned long>(m_data.size()), image.bits(), image.bytesPerLine(),
            static_cast<JDIMENSION>(m_width), static_cast<JDIMENSION>(m_height), message)) {
        throw EInvalidGraphic("The JPEG picture cannot be decoded" + reason(message) + ".");
    }
    return image;
}

} // namespace snipwise::branding
