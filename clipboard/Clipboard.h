#pragma once

#include "clipboard/ClipboardErrors.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace snipwise::clipboard {

// Clipboard format number of plain 8-bit text with a terminating zero byte.
inline constexpr unsigned CF_TEXT = 1;
// Clipboard format number of a picture as the bytes of a PNG file, taken from
// the range of named formats (on Windows programs register it as "PNG").
inline constexpr unsigned CF_PNG = 0xC000;

// Flags of a clipboard memory block: movable, zero-filled, shareable.
inline constexpr unsigned GMEM_MOVEABLE = 0x0002;
inline constexpr unsigned GMEM_ZEROINIT = 0x0040;
inline constexpr unsigned GMEM_DDESHARE = 0x2000;
inline constexpr unsigned ClipboardBlockFlags = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE;

// Opaque handle of a memory block made by a ClipboardPlatform; NullBlock means
// "no block" (a failed allocation).
enum class BlockHandle : std::uintptr_t {};
inline constexpr BlockHandle NullBlock {};

// The clipboard and memory operations the writer needs. Each one reports a
// failure the way the system does: a false or null result with errno set.
// The writer reads errno only after a failed call.
class ClipboardPlatform
{
public:
    virtual ~ClipboardPlatform() = default;

    virtual bool open() = 0;
    // Removes every format from the clipboard. Must be called while open.
    virtual bool empty() = 0;
    // Hands the block to the clipboard under format. On success the block
    // belongs to the platform; the caller must not touch it again.
    virtual bool setData(unsigned format, BlockHandle block) = 0;
    virtual bool close() = 0;

    virtual BlockHandle allocate(unsigned flags, std::size_t size) = 0;
    // Pointer to the block's bytes until the matching unlock(), or null.
    virtual void *lock(BlockHandle block) = 0;
    virtual bool unlock(BlockHandle block) = 0;
    // Must leave errno alone when it succeeds: the writer reads the error
    // code of a failed step after freeing that step's block.
    virtual void free(BlockHandle block) = 0;
};

// The system's text for an error code as it appears in an EclipboardError:
// at most 255 bytes (a 256-byte buffer with its zero), then stripped of every
// trailing blank, control character and period.
std::string SystemErrorText(int code);
// The cutting and stripping of systemErrorText, applied to any raw text.
std::string TrimSystemMessage(std::string_view raw);

// The block size for a text of length bytes plus its zero, or nothing when it
// does not fit the writer's signed 32-bit size.
std::optional<std::int32_t> textBlockSize(std::size_t length);

// Replaces the clipboard's content by text as CF_TEXT. An empty text does
// nothing at all: the clipboard is not opened.
void CopyTextToClipboard(ClipboardPlatform &platform, const std::string &text);

// Replaces the clipboard's content by a picture, the bytes of a PNG file, as
// CF_PNG. No bytes do nothing at all, as an empty text does.
void CopyPngToClipboard(ClipboardPlatform &platform, std::string_view png);

// Opens the clipboard, empties it when clear is set, places one block and
// closes the clipboard again, also when a step fails.
void SetClipboardBuffer(
    ClipboardPlatform &platform, unsigned format, const void *data, std::int32_t size, bool clear);

// Copies size bytes of data into a new block and hands it to the clipboard,
// which must be open. A size of zero or less does nothing.
void PutClipboardBlock(
    ClipboardPlatform &platform, unsigned format, const void *data, std::int32_t size);

} // namespace snipwise::clipboard
