#include "clipboard/Clipboard.h"

#include "clipboard/ClipboardStrings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace snipwise::clipboard {

namespace {

// strerror_r comes in two flavours; glibc with _GNU_SOURCE returns the text,
// which may live outside buf. Both overloads give the text to use.
[[maybe_unused]] const char *strerrorResult(int result, const char *buf)
{
    return result == 0 ? buf : "";
}
[[maybe_unused]] const char *strerrorResult(const char *result, const char *)
{
    return result ? result : "";
}

std::string formatMessage(std::string_view stepMessage, int code)
{
    const std::string step(stepMessage);
    const std::string text = SystemErrorText(code);
    const int length
        = std::snprintf(nullptr, 0, strings::ErrorFormat, step.c_str(), code, text.c_str());
    if (length <= 0) return step;
    std::string message(static_cast<std::size_t>(length), '\0');
    std::snprintf(
        message.data(), message.size() + 1, strings::ErrorFormat, step.c_str(), code, text.c_str());
    return message;
}

// Reads errno before anything else can touch it.
std::string messageForCurrentError(std::string_view stepMessage)
{
    const int code = errno;
    return formatMessage(stepMessage, code);
}

// Keeps the clipboard open for one scope; closing runs on every exit.
class OpenClipboard final
{
public:
    explicit OpenClipboard(ClipboardPlatform &platform)
        : m_platform(platform)
    {
        if (!m_platform.open()) throw EclipboardError(strings::OpenFailed);
    }
    ~OpenClipboard() { m_platform.close(); }

    OpenClipboard(const OpenClipboard &) = delete;
    OpenClipboard &operator=(const OpenClipboard &) = delete;

private:
    ClipboardPlatform &m_platform;
};

// Owns a freshly allocated block until the clipboard accepts it. Failed steps
// free it explicitly before raising, so the error code is read afterwards;
// the destructor only covers an unexpected exception from the platform.
class OwnedBlock final
{
public:
    OwnedBlock(ClipboardPlatform &platform, BlockHandle block)
        : m_platform(platform)
        , m_block(block)
    { }
    ~OwnedBlock() { free(); }

    OwnedBlock(const OwnedBlock &) = delete;
    OwnedBlock &operator=(const OwnedBlock &) = delete;

    BlockHandle get() const { return m_block; }
    void free()
    {
        if (m_block != NullBlock) m_platform.free(m_block);
        m_block = NullBlock;
    }
    void release() { m_block = NullBlock; }

private:
    ClipboardPlatform &m_platform;
    BlockHandle m_block;
};

bool isTrimmed(unsigned char c)
{
    return c <= ' ' || c == 0x7F || c == '.';
}

} // namespace

EclipboardError::EclipboardError(std::string_view stepMessage)
    : Exception(messageForCurrentError(stepMessage))
{ }

std::string TrimSystemMessage(std::string_view raw)
{
    constexpr std::size_t bufferSize = 256;
    std::string_view text = raw.substr(0, bufferSize - 1);
    // A zero byte ends the text as it would in the buffer.
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

std::string SystemErrorText(int code)
{
    char buf[256] = {};
    const char *text = strerrorResult(strerror_r(code, buf, sizeof buf), buf);
    return TrimSystemMessage(std::string_view(text, strnlen(text, sizeof buf - 1)));
}

std::optional<std::int32_t> textBlockSize(std::size_t length)
{
    if (length >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
    return static_cast<std::int32_t>(length + 1);
}

void CopyTextToClipboard(ClipboardPlatform &platform, const std::string &text)
{
    if (text.empty()) return;
    const std::optional<std::int32_t> size = textBlockSize(text.size());
    if (!size) {
        // Too long for a block size: refuse before the clipboard is touched
        // rather than let the size wrap and report success.
        errno = EOVERFLOW;
        throw EclipboardError(strings::AllocateFailed);
    }
    // c_str() supplies the terminating zero as the block's last byte.
    SetClipboardBuffer(platform, CF_TEXT, text.c_str(), *size, true);
}

void CopyPngToClipboard(ClipboardPlatform &platform, std::string_view png)
{
    if (png.empty()) return;
    if (png.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        errno = EOVERFLOW;
        throw EclipboardError(strings::AllocateFailed);
    }
    SetClipboardBuffer(platform, CF_PNG, png.data(), static_cast<std::int32_t>(png.size()), true);
}

void SetClipboardBuffer(
    ClipboardPlatform &platform, unsigned format, const void *data, std::int32_t size, bool clear)
{
    OpenClipboard open(platform);
    if (clear) platform.empty();
    PutClipboardBlock(platform, format, data, size);
}

void PutClipboardBlock(
    ClipboardPlatform &platform, unsigned format, const void *data, std::int32_t size)
{
    if (size <= 0) return;
    const auto bytes = static_cast<std::size_t>(size);

    OwnedBlock block(platform, platform.allocate(ClipboardBlockFlags, bytes));
    if (block.get() == NullBlock) throw EclipboardError(strings::AllocateFailed);

    void *target = platform.lock(block.get());
    if (!target) {
        block.free();
        throw EclipboardError(strings::LockFailed);
    }
    std::memcpy(target, data, bytes);
    platform.unlock(block.get());

    if (!platform.setData(format, block.get())) {
        block.free();
        throw EclipboardError(strings::HandOverFailed);
    }
    block.release();
}

} // namespace snipwise::clipboard
