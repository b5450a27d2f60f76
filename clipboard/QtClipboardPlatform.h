#pragma once

#include "clipboard/Clipboard.h"

#include <cstdlib>
#include <map>
#include <memory>

namespace snipwise::clipboard {

// The system clipboard through QGuiApplication::clipboard(), for the GUI
// thread. Blocks are zero-filled heap memory that this object owns: blocks it
// made and blocks handed to it are freed when replaced, emptied or when the
// object goes. A block under CF_TEXT is offered as text/plain (the bytes up to
// its zero; the program's text is UTF-8), one under CF_PNG as image/png; any
// other format N is offered as
// "application/x-snipwise-format-N". Format 0 is refused with EINVAL.
//
// Failures set errno: ENODEV when there is no GUI application or clipboard,
// EBUSY when already open or not on the GUI thread, EPERM for a clipboard
// operation while not open, EINVAL for an unknown or locked block, ENOMEM when
// memory runs out.
class QtClipboardPlatform final : public ClipboardPlatform
{
public:
    QtClipboardPlatform();
    ~QtClipboardPlatform() override;

    QtClipboardPlatform(const QtClipboardPlatform &) = delete;
    QtClipboardPlatform &operator=(const QtClipboardPlatform &) = delete;

    bool open() override;
    bool empty() override;
    bool setData(unsigned format, BlockHandle block) override;
    bool close() override;

    BlockHandle allocate(unsigned flags, std::size_t size) override;
    void *lock(BlockHandle block) override;
    bool unlock(BlockHandle block) override;
    void free(BlockHandle block) override;

private:
    struct FreeMemory
    {
        void operator()(void *memory) const noexcept { std::free(memory); }
    };
    struct Block
    {
        std::unique_ptr<unsigned char, FreeMemory> bytes;
        std::size_t size = 0;
        unsigned locks = 0;
    };

    void publish();

    bool m_open = false;
    std::map<BlockHandle, Block> m_blocks; // made and not handed over
    std::map<unsigned, Block> m_published; // handed over since the last empty()
};

} // namespace snipwise::clipboard
