/*
 * Implements the clipboard platform over Qt's clipboard with two maps. allocate() adds calloc'd
 * memory to m_blocks, keyed by its own address, and lock() and unlock() count its users. setData()
 * moves an unlocked block into m_published under its format and republishes every published block
 * as one QMimeData. Calls follow open(), then empty() or setData(), then close(), on the GUI
 * thread; failures are reported through errno.
 */
#include "clipboard/QtClipboardPlatform.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <new>

namespace snipwise::clipboard {

namespace {

QClipboard *systemClipboard()
{
    // Without a QGuiApplication there is no clipboard, and open() reports ENODEV.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) return nullptr;
    return QGuiApplication::clipboard();
}

bool onGuiThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

QString mimeTypeFor(unsigned format)
{
    if (format == CF_TEXT) return QStringLiteral("text/plain");
    if (format == CF_PNG) return QStringLiteral("image/png");
    // Any other format gets a MIME type built from its number, e.g. 49153 gives
    // application/x-snipwise-format-49153.
    return QStringLiteral("application/x-snipwise-format-%1").arg(format);
}

} // namespace

QtClipboardPlatform::QtClipboardPlatform() = default;
QtClipboardPlatform::~QtClipboardPlatform() = default;

bool QtClipboardPlatform::open()
{
    if (!systemClipboard()) {
        errno = ENODEV;
        return false;
    }
    // open() does not nest: a second open() before close() fails with EBUSY.
    if (m_open || !onGuiThread()) {
        errno = EBUSY;
        return false;
    }
    m_open = true;
    return true;
}

bool QtClipboardPlatform::empty()
{
    if (!m_open) {
        errno = EPERM;
        return false;
    }
    m_published.clear();
    systemClipboard()->clear(QClipboard::Clipboard);
    return true;
}

bool QtClipboardPlatform::setData(unsigned format, BlockHandle handle)
{
    if (!m_open) {
        errno = EPERM;
        return false;
    }
    const auto found = m_blocks.find(handle);
    // A block that is still locked cannot be handed over, so the caller must unlock it after
    // copying.
    if (format == 0 || found == m_blocks.end() || found->second.locks != 0) {
        errno = EINVAL;
        return false;
    }
    // Replaces (and frees) an earlier block of the same format.
    m_published[format] = std::move(found->second);
    m_blocks.erase(found);
    publish();
    return true;
}

void QtClipboardPlatform::publish()
{
    auto mime = std::make_unique<QMimeData>();
    // Each publish rebuilds the whole set, so every format handed over since the last empty()
    // stays offered together.
    for (const auto &[format, block] : m_published) {
        const auto *bytes = reinterpret_cast<const char *>(block.bytes.get());
        std::size_t length = block.size;
        // Text stops at its first zero byte, so the terminator counted in the block size is not
        // offered.
        if (format == CF_TEXT) length = strnlen(bytes, block.size);
        mime->setData(mimeTypeFor(format), QByteArray(bytes, static_cast<qsizetype>(length)));
    }
    // The clipboard takes ownership of the mime data.
    systemClipboard()->setMimeData(mime.release(), QClipboard::Clipboard);
}

bool QtClipboardPlatform::close()
{
    if (!m_open) {
        errno = EPERM;
        return false;
    }
    m_open = false;
    return true;
}

BlockHandle QtClipboardPlatform::allocate(unsigned, std::size_t size)
{
    // Every block is zero-filled, whatever the flags say. A zero-size block
    // still gets one byte so its handle is unique.
    void *memory = std::calloc(size == 0 ? 1 : size, 1);
    if (!memory) {
        if (errno == 0) errno = ENOMEM;
        return NullBlock;
    }
    // The memory address doubles as the handle, so blocks that are alive at the same time have
    // distinct handles.
    const auto handle = static_cast<BlockHandle>(reinterpret_cast<std::uintptr_t>(memory));
    try {
        // If inserting the map entry throws, no Block owns the memory yet, so the catch frees it.
        Block &block = m_blocks[handle];
        block.bytes.reset(static_cast<unsigned char *>(memory));
        block.size = size;
    } catch (const std::bad_alloc &) {
        std::free(memory);
        errno = ENOMEM;
        return NullBlock;
    }
    return handle;
}

void *QtClipboardPlatform::lock(BlockHandle handle)
{
    const auto found = m_blocks.find(handle);
    if (found == m_blocks.end()) {
        errno = EINVAL;
        return nullptr;
    }
    ++found->second.locks;
    return found->second.bytes.get();
}

bool QtClipboardPlatform::unlock(BlockHandle handle)
{
    const auto found = m_blocks.find(handle);
    if (found == m_blocks.end() || found->second.locks == 0) {
        errno = EINVAL;
        return false;
    }
    --found->second.locks;
    return true;
}

void QtClipboardPlatform::free(BlockHandle handle)
{
    // The writer reads errno after freeing a failed step's block, so freeing
    // must not change it.
    const int savedErrno = errno;
    m_blocks.erase(handle);
    errno = savedErrno;
}

} // namespace snipwise::clipboard
