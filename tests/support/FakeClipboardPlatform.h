/*
 * An in-memory ClipboardPlatform for tests. allocate hands out numbered blocks of zeroed bytes,
 * and lock returns a pointer into them. setData copies a block's bytes into `content` under a
 * format and then forgets the block. Every call is appended to `calls` before any check. Misuse,
 * such as calls while closed, unknown handles or handing over a locked block, goes to `misuse`. A
 * step chosen with failAt returns failure with its errno. Blocks that are never handed over or
 * freed stay counted by liveBlocks.
 */
#pragma once

#include "clipboard/Clipboard.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <map>
#include <vector>

// A clipboard in memory that logs every call, can fail one step with a chosen
// errno, and records any misuse (calls out of order, unknown or leaked blocks).
class FakeClipboardPlatform final : public snipwise::clipboard::ClipboardPlatform
{
public:
    using BlockHandle = snipwise::clipboard::BlockHandle;

    // None is the default, under which no step fails.
    enum class Step { None, Open, Allocate, Lock, HandOver };

    struct Allocation
    {
        unsigned flags;
        std::size_t size;
    };

    // The chosen step fails each time it is reached, not only once, until failAt is called again;
    // Step::None turns failing off.
    void failAt(Step step, int error)
    {
        m_failStep = step;
        m_failErrno = error;
    }

    // What the clipboard holds, by format; a block's bytes as handed over.
    std::map<unsigned, QByteArray> content;
    // Entries read like "allocate 0x42 10" or "setData 13 #1": hex flags and decimal size, or
    // format and block id.
    QStringList calls;
    QStringList misuse;
    // Each allocate call is recorded here, including one that then fails.
    std::vector<Allocation> allocations;
    // Non-zero: free() sets errno to this, like a system call that touches it.
    int errnoOnFree = 0;

    bool isOpen() const { return m_open; }
    std::size_t liveBlocks() const { return m_blocks.size(); }

    bool open() override
    {
        calls << QStringLiteral("open");
        // A second open is only recorded; it still succeeds unless Open is set to fail.
        if (m_open) misuse << QStringLiteral("opened twice");
        if (fails(Step::Open)) return false;
        m_open = true;
        return true;
    }

    bool empty() override
    {
        calls << QStringLiteral("empty");
        if (!requireOpen(QStringLiteral("empty"))) return false;
        // Only the handed-over content is cleared; blocks still allocated stay alive.
        content.clear();
        return true;
    }

    bool setData(unsigned format, BlockHandle handle) override
    {
        calls << QStringLiteral("setData %1 #%2").arg(format).arg(id(handle));
        if (!requireOpen(QStringLiteral("setData"))) return false;
        const auto found = m_blocks.find(handle);
        if (found == m_blocks.end()) {
            misuse << QStringLiteral("setData of unknown block");
            errno = EINVAL;
            return false;
        }
        // A locked block is still handed over; the lock only earns a misuse entry.
        if (found->second.locks != 0) misuse << QStringLiteral("setData of a locked block");
        if (fails(Step::HandOver)) return false;
        content[format] = found->second.bytes;
        // The clipboard now owns the bytes, so the handle is dropped. A later free of it is logged
        // as "free of unknown block", and liveBlocks falls by one.
        m_blocks.erase(found);
        return true;
    }

    bool close() override
    {
        calls << QStringLiteral("close");
        if (!requireOpen(QStringLiteral("close"))) return false;
        m_open = false;
        return true;
    }

    BlockHandle allocate(unsigned flags, std::size_t size) override
    {
        calls << QStringLiteral("allocate 0x%1 %2").arg(flags, 0, 16).arg(size);
        allocations.push_back({ flags, size });
        // No id is consumed on failure, so the next successful block still gets the next number.
        if (fails(Step::Allocate)) return snipwise::clipboard::NullBlock;
        // Ids start at 1 and are never reused within one fake.
        const auto handle = static_cast<BlockHandle>(++m_lastId);
        m_blocks[handle].bytes = QByteArray(static_cast<qsizetype>(size), '\0');
        return handle;
    }

    void *lock(BlockHandle handle) override
    {
        calls << QStringLiteral("lock #%1").arg(id(handle));
        const auto found = m_blocks.find(handle);
        if (found == m_blocks.end()) {
            misuse << QStringLiteral("lock of unknown block");
            errno = EINVAL;
            return nullptr;
        }
        if (fails(Step::Lock)) return nullptr;
        // Locks are counted, so two locks need two unlocks before setData sees the block as
        // unlocked.
        ++found->second.locks;
        return found->second.bytes.data();
    }

    bool unlock(BlockHandle handle) override
    {
        calls << QStringLiteral("unlock #%1").arg(id(handle));
        const auto found = m_blocks.find(handle);
        // An unknown handle and an unlock past zero give the same misuse text.
        if (found == m_blocks.end() || found->second.locks == 0) {
            misuse << QStringLiteral("unlock of a block that is not locked");
            errno = EINVAL;
            return false;
        }
        --found->second.locks;
        return true;
    }

    void free(BlockHandle handle) override
    {
        calls << QStringLiteral("free #%1").arg(id(handle));
        if (m_blocks.erase(handle) == 0) misuse << QStringLiteral("free of unknown block");
        // errno is set here whether or not the block was known.
        if (errnoOnFree != 0) errno = errnoOnFree;
    }

private:
    struct Block
    {
        QByteArray bytes;
        int locks = 0;
    };

    static unsigned long long id(BlockHandle handle)
    {
        return static_cast<unsigned long long>(handle);
    }

    bool fails(Step step)
    {
        if (m_failStep != step) return false;
        errno = m_failErrno;
        return true;
    }

    bool requireOpen(const QString &call)
    {
        if (m_open) return true;
        misuse << call + QStringLiteral(" while closed");
        // Every call made while closed reports EPERM.
        errno = EPERM;
        return false;
    }

    bool m_open = false;
    Step m_failStep = Step::None;
    int m_failErrno = 0;
    std::uintptr_t m_lastId = 0;
    std::map<BlockHandle, Block> m_blocks;
};
