#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QBuffer;
class QMovie;

namespace snipwise::branding {

// The banner as the image box shows it. It holds its own copy of the picture
// data, so it stays on screen after the banner file has been deleted.
// A GIF of several frames is animated by a QMovie over that copy; a GIF of
// one frame and a JPEG are a still image.
class BannerPicture final
{
public:
    BannerPicture(); // an empty picture
    ~BannerPicture();
    BannerPicture(BannerPicture &&other) noexcept;
    BannerPicture &operator=(BannerPicture &&other) noexcept;
    BannerPicture(const BannerPicture &) = delete;
    BannerPicture &operator=(const BannerPicture &) = delete;

    // Reads the file whole and checks that it is a GIF whose first frame
    // decodes and whose frames hold at most MaxBannerPixels. Raises
    // EBannerFileError when the file cannot be read, EInvalidGraphic otherwise.
    // A GIF of several frames is animated only when its logical screen holds
    // at most MaxAnimatedBannerPixels; a larger one shows its first frame
    // still (stillForSize() tells). The movie is paced: no frame stays for
    // less than MinBannerFrameDelay (shorter delays count as
    // ShortBannerFrameDelay) nor for less than the time its screen takes
    // at MaxAnimatedPixelsPerSecond.
    static BannerPicture loadGif(const std::string &path);
    static BannerPicture fromGifData(const QByteArray &data);
    // fromGifData in two stages, so that the decoding may run on another
    // thread: fromGifFrames() checks and decodes as fromGifData does but
    // makes no Qt object that outlives it, so any thread may call it once
    // the application object exists; animate() then gives a picture of
    // several frames its movie, on the thread that shows it (raising
    // EInvalidGraphic when it cannot be animated). Until then isAnimated()
    // is false.
    static BannerPicture fromGifFrames(const QByteArray &data);
    void animate();

    // Loads the file through JpegImage and decodes it. A file of zero bytes
    // gives an empty picture. Raises as JpegImage does.
    static BannerPicture loadJpeg(const std::string &path);
    static BannerPicture fromJpegData(const QByteArray &data);

    enum class Format { None, Gif, Jpeg };
    Format format() const { return m_format; }
    // "GIF", "JPEG", or "" for an empty picture.
    const char *formatName() const;
    // True for a GIF of several frames shown still because its screen is
    // larger than an animated banner may be.
    bool stillForSize() const { return m_stillForSize; }

    bool isEmpty() const;
    // Several frames: the movie plays them, each after its own delay.
    bool isAnimated() const { return m_movie != nullptr; }
    int frameCount() const { return m_frameCount; }
    // How often the animation runs after its first pass, in QMovie's terms:
    // -1 endlessly (a loop count of 0 in the file), 0 once (no loop setting
    // in the file), n for n more passes. 0 for stills.
    int loopCount() const;
    // The frame to draw now: the still image, or the movie's current frame.
    QImage currentFrame() const;
    // The animation, nullptr for stills. Not started: the owner of the image
    // box starts it and repaints on QMovie::updated.
    QMovie *movie() const { return m_movie.get(); }
    // The natural size of the picture (the GIF's logical screen).
    QSize size() const { return m_size; }

private:
    void reset() noexcept;

    // Declared before the movie, which reads from it: destroyed after it.
    std::unique_ptr<QBuffer> m_buffer;
    std::unique_ptr<QMovie> m_movie;
    // What animate() plays, until it does.
    QByteArray m_frames;
    std::uint64_t m_screenPixels = 0;
    QImage m_still;
    QSize m_size;
    int m_frameCount = 0;
    Format m_format = Format::None;
    bool m_stillForSize = false;
};

// How long an animated banner's frame stays at least: its own delay, but
// no less than MinBannerFrameDelay (a shorter one counts as
// ShortBannerFrameDelay), nor than its screen takes at
// MaxAnimatedPixelsPerSecond.
int BannerFrameTimeMs(int ownDelayMs, std::uint64_t screenPixels);

// The delay each frame of a GIF names in its graphic control block, in
// milliseconds, in frame order; a frame without one has the delay before it,
// as Qt's reader takes it (0 before any). Stops at the trailer or where the
// data is cut or damaged. (A movie's own figure for its current frame is less
// the time the frame took to decode, which must not count against the frame.)
std::vector<int> GifFrameDelaysMs(const QByteArray &gif);

// Loads the banner file with the decoder its bare name selects: the GIF
// decoder for the extension ".gif" (see BannerExtension), JPEG otherwise.
BannerPicture LoadBannerPicture(const std::string &path, std::string_view bareName);

// ReadBannerBytes (BannerFiles.h) as a QByteArray, for the picture decoders.
QByteArray ReadBannerFile(const std::string &path);
// The same over the file's bytes already read.
BannerPicture DecodeBannerPicture(const QByteArray &data, std::string_view bareName);
// The same without the animation (BannerPicture::fromGifFrames), for any
// thread once the application object exists; animate() completes it.
BannerPicture DecodeBannerFrames(const QByteArray &data, std::string_view bareName);

} // namespace snipwise::branding
