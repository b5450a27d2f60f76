#include "banner/BannerPicture.h"

#include "banner/BannerErrors.h"
#include "banner/BannerFiles.h"
#include "banner/BannerLimits.h"
#include "banner/BannerNames.h"
#include "banner/JpegImage.h"

#include <QBuffer>
#include <QImageReader>
#include <QMovie>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace snipwise::branding {

namespace {

constexpr char GifFormat[] = "gif";

// The signature and the logical screen descriptor's size fields.
bool hasGifHeader(const QByteArray &data)
{
    return data.size() >= 13 && (data.startsWith("GIF87a") || data.startsWith("GIF89a"));
}

// Holds each frame of a movie for at least its bounded time: pauses the movie
// when a frame arrives whose own delay is shorter, and resumes it when the
// difference has passed (QMovie then waits the frame's own delay, less the
// time the frame took to decode).
class FramePacer final : public QObject
{
public:
    FramePacer(QMovie *movie, std::uint64_t screenPixels, std::vector<int> delaysMs)
        : QObject(movie)
        , m_movie(movie)
        , m_screenPixels(screenPixels)
        , m_delaysMs(std::move(delaysMs))
    {
        m_resume.setSingleShot(true);
        connect(movie, &QMovie::frameChanged, this, &FramePacer::onFrame);
        connect(&m_resume, &QTimer::timeout, this, &FramePacer::resume);
        connect(movie, &QMovie::stateChanged, this, [this](QMovie::MovieState) {
            // Someone else paused, stopped or resumed it: their word stands.
            if (!m_changing) m_resume.stop();
        });
    }

private:
    void onFrame(int frame)
    {
        if (m_movie->state() != QMovie::Running) return;
        // The movie's figure is the file's delay less the decoding time, or its
        // own stand-in for a delay it takes as too short.
        const int named = frame >= 0 && std::size_t(frame) < m_delaysMs.size()
            ? m_delaysMs[std::size_t(frame)]
            : 0;
        const int own = std::max(named, m_movie->nextFrameDelay());
        const int wanted = BannerFrameTimeMs(own, m_screenPixels);
        if (wanted <= own) return;
        m_changing = true;
        m_movie->setPaused(true);
        m_changing = false;
        m_resume.start(wanted - std::max(own, 0));
    }

    void resume()
    {
        if (m_movie->state() != QMovie::Paused) return;
        m_changing = true;
        m_movie->setPaused(false);
        m_changing = false;
    }

    QMovie *m_movie;
    const std::uint64_t m_screenPixels;
    const std::vector<int> m_delaysMs;
    QTimer m_resume;
    bool m_changing = false;
};

} // namespace

BannerPicture::BannerPicture() = default;

BannerPicture::~BannerPicture()
{
    reset();
}

BannerPicture::BannerPicture(BannerPicture &&other) noexcept
    : m_buffer(std::move(other.m_buffer))
    , m_movie(std::move(other.m_movie))
    , m_frames(std::move(other.m_frames))
    , m_screenPixels(std::exchange(other.m_screenPixels, 0))
    , m_still(std::move(other.m_still))
    , m_size(other.m_size)
    , m_frameCount(other.m_frameCount)
    , m_format(other.m_format)
    , m_stillForSize(other.m_stillForSize)
{
    other.m_size = QSize();
    other.m_frameCount = 0;
    other.m_format = Format::None;
    other.m_stillForSize = false;
}

BannerPicture &BannerPicture::operator=(BannerPicture &&other) noexcept
{
    if (this != &other) {
        reset();
        m_buffer = std::move(other.m_buffer);
        m_movie = std::move(other.m_movie);
        m_frames = std::move(other.m_frames);
        m_screenPixels = std::exchange(other.m_screenPixels, 0);
        m_still = std::move(other.m_still);
        m_size = other.m_size;
        m_frameCount = other.m_frameCount;
        m_format = other.m_format;
        m_stillForSize = other.m_stillForSize;
        other.m_size = QSize();
        other.m_frameCount = 0;
        other.m_format = Format::None;
        other.m_stillForSize = false;
    }
    return *this;
}

void BannerPicture::reset() noexcept
{
    // The movie reads from the buffer: it goes first.
    m_movie.reset();
    m_buffer.reset();
    m_frames.clear();
    m_screenPixels = 0;
    m_still = QImage();
    m_size = QSize();
    m_frameCount = 0;
    m_format = Format::None;
    m_stillForSize = false;
}

QByteArray ReadBannerFile(const std::string &path)
{
    const std::string bytes = ReadBannerBytes(path);
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

BannerPicture BannerPicture::loadGif(const std::string &path)
{
    return fromGifData(ReadBannerFile(path));
}

BannerPicture BannerPicture::fromGifData(const QByteArray &data)
{
    BannerPicture picture = fromGifFrames(data);
    picture.animate();
    return picture;
}

BannerPicture BannerPicture::fromGifFrames(const QByteArray &data)
{
    if (static_cast<std::uint64_t>(data.size()) > MaxBannerFileBytes)
        throw EInvalidGraphic("The GIF picture is too large.");
    // Qt's reader would also take a GIF signature found further on; a banner
    // named .gif must be a GIF from its first byte.
    if (!hasGifHeader(data)) throw EInvalidGraphic("The picture is not a valid GIF image.");

    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);

    QImageReader reader(&buffer, GifFormat);
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        throw EInvalidGraphic("The picture is not a valid GIF image.");
    // Every frame is composed on the logical screen of the header, or, when
    // that names no size, on the size of the first frame (which the reader
    // reports). Check both before any frame is decoded.
    const auto screenWidth = std::uint64_t(std::uint8_t(data[6]) | std::uint8_t(data[7]) << 8);
    const auto screenHeight = std::uint64_t(std::uint8_t(data[8]) | std::uint8_t(data[9]) << 8);
    const std::uint64_t screenPixels = std::max(
        screenWidth * screenHeight, std::uint64_t(size.width()) * std::uint64_t(size.height()));
    if (screenPixels > MaxBannerPixels) {
        throw EInvalidGraphic("The GIF picture is larger than a banner may be.");
    }
    const int frames = reader.imageCount();
    QImage first = reader.read();
    if (first.isNull()) {
        throw EInvalidGraphic(
            "The GIF picture cannot be decoded: " + reader.errorString().toStdString() + ".");
    }

    BannerPicture picture;
    picture.m_size = first.size();
    // Until the movie runs, the first frame is what the box shows.
    picture.m_still = std::move(first);
    picture.m_frameCount = 1;
    picture.m_format = Format::Gif;
    if (frames <= 1) return picture;
    if (screenPixels > MaxAnimatedBannerPixels) {
        picture.m_frameCount = frames;
        picture.m_stillForSize = true;
        // Only the box's part of it is ever drawn; keep no more for the run.
        picture.m_still
            = picture.m_still.copy(0, 0, std::min(picture.m_size.width(), BannerBoxWidth),
                std::min(picture.m_size.height(), BannerBoxHeight));
        return picture;
    }

    picture.m_frames = data;
    picture.m_screenPixels = screenPixels;
    picture.m_frameCount = frames;
    return picture;
}

void BannerPicture::animate()
{
    if (m_frames.isNull()) return;
    auto buffer = std::make_unique<QBuffer>();
    std::vector<int> delays = GifFrameDelaysMs(m_frames);
    buffer->setData(std::exchange(m_frames, QByteArray()));
    buffer->open(QIODevice::ReadOnly);
    auto movie = std::make_unique<QMovie>(buffer.get(), QByteArray(GifFormat));
    // Not moved to its first frame here: a movie started after such a jump
    // would skip that frame's delay in its first pass.
    if (!movie->isValid()) throw EInvalidGraphic("The GIF picture cannot be animated.");
    new FramePacer(movie.get(), m_screenPixels, std::move(delays)); // owned by the movie
    m_buffer = std::move(buffer);
    m_movie = std::move(movie);
}

BannerPicture BannerPicture::loadJpeg(const std::string &path)
{
    return fromJpegData(ReadBannerFile(path));
}

BannerPicture BannerPicture::fromJpegData(const QByteArray &data)
{
    JpegImage jpeg;
    jpeg.loadFromData(data);
    BannerPicture picture;
    if (!jpeg.isEmpty()) {
        picture.m_still = jpeg.toImage();
        picture.m_size = picture.m_still.size();
        picture.m_frameCount = 1;
        picture.m_format = Format::Jpeg;
    }
    return picture;
}

const char *BannerPicture::formatName() const
{
    switch (m_format) {
    case Format::Gif:
        return "GIF";
    case Format::Jpeg:
        return "JPEG";
    case Format::None:
        break;
    }
    return "";
}

bool BannerPicture::isEmpty() const
{
    return m_still.isNull();
}

int BannerPicture::loopCount() const
{
    return m_movie ? m_movie->loopCount() : 0;
}

QImage BannerPicture::currentFrame() const
{
    if (m_movie) {
        QImage frame = m_movie->currentImage();
        if (!frame.isNull()) return frame;
    }
    return m_still;
}

int BannerFrameTimeMs(int ownDelayMs, std::uint64_t screenPixels)
{
    // Qt takes most short delays as 100 ms itself; not every version does.
    const int own = ownDelayMs < int(MinBannerFrameDelay.count())
        ? int(ShortBannerFrameDelay.count())
        : ownDelayMs;
    // Capped only so that the figure fits; MaxAnimatedBannerPixels keeps it far lower.
    const auto cost = static_cast<int>(
        std::min<std::uint64_t>(screenPixels * 1000 / MaxAnimatedPixelsPerSecond, 60'000));
    return std::max(own, cost);
}

std::vector<int> GifFrameDelaysMs(const QByteArray &gif)
{
    std::vector<int> delays;
    if (!hasGifHeader(gif)) return delays;
    const auto size = static_cast<std::size_t>(gif.size());
    auto byte = [&gif](std::size_t at) { return std::uint8_t(gif[qsizetype(at)]); };
    auto colourTableBytes = [](std::uint8_t flags) -> std::size_t {
        return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
    };
    // Skips a chain of sub-blocks; lands past the data's end when the chain is cut.
    auto skipSubBlocks = [&](std::size_t at) {
        while (at < size && byte(at) != 0)
            at += 1 + std::size_t(byte(at));
        return at + 1;
    };
    std::size_t at = 13 + colourTableBytes(byte(10));
    int pending = 0; // Qt's reader keeps a delay for the frames after it that name none
    while (at < size) {
        const std::uint8_t introducer = byte(at);
        if (introducer == 0x21 && at + 1 < size) {
            // A graphic control block: size 4, flags, the delay in hundredths.
            if (byte(at + 1) == 0xf9 && at + 6 < size && byte(at + 2) >= 4)
                pending = (byte(at + 4) | byte(at + 5) << 8) * 10;
            at = skipSubBlocks(at + 2);
        } else if (introducer == 0x2c && at + 10 < size) {
            // The descriptor, its colour table, the code size, then the data.
            at += 10 + colourTableBytes(byte(at + 9)) + 1;
            if (at > size) break;
            at = skipSubBlocks(at);
            if (at > size) break;
            delays.push_back(pending);
        } else {
            break; // the trailer, or not a GIF block
        }
    }
    return delays;
}

BannerPicture LoadBannerPicture(const std::string &path, std::string_view bareName)
{
    return DecodeBannerPicture(ReadBannerFile(path), bareName);
}

BannerPicture DecodeBannerPicture(const QByteArray &data, std::string_view bareName)
{
    BannerPicture picture = DecodeBannerFrames(data, bareName);
    picture.animate();
    return picture;
}

BannerPicture DecodeBannerFrames(const QByteArray &data, std::string_view bareName)
{
    if (IsGifExtension(BannerExtension(bareName))) return BannerPicture::fromGifFrames(data);
    return BannerPicture::fromJpegData(data);
}

} // namespace snipwise::branding
