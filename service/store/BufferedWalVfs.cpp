#include "service/store/BufferedWalVfs.h"

#include "service/ServiceErrors.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace snipwise::service {

namespace {

// A longer run goes to the file in parts. SQLite's own VFS writes less than
// 128 KiB in one call (and takes a larger write as a full disk); about 30
// pages, which a commit of 16 links rarely passes.
constexpr std::size_t BufferBytes = 127 * 1024;

sqlite3_vfs *g_default = nullptr;

// A log file: the default VFS's file, in the same allocation behind it, and
// the frames written since the last time the file was asked for anything else.
struct BufferedFile
{
    sqlite3_file base;
    sqlite3_file *real;
    char *data;
    std::size_t size;
    sqlite3_int64 start;
};

constexpr std::size_t RealOffset = (sizeof(BufferedFile) + 7) & ~std::size_t(7);

BufferedFile *self(sqlite3_file *file)
{
    return reinterpret_cast<BufferedFile *>(file);
}

sqlite3_file *real(sqlite3_file *file)
{
    return self(file)->real;
}

int flush(sqlite3_file *file)
{
    BufferedFile *buffered = self(file);
    if (buffered->size == 0) return SQLITE_OK;
    const std::size_t size = buffered->size;
    // A failed write leaves nothing to write again: the commit it was for fails.
    buffered->size = 0;
    return buffered->real->pMethods->xWrite(
        buffered->real, buffered->data, int(size), buffered->start);
}

int bufferedClose(sqlite3_file *file)
{
    const int flushed = flush(file);
    const int closed = real(file)->pMethods->xClose(real(file));
    std::free(self(file)->data);
    self(file)->data = nullptr;
    return flushed != SQLITE_OK ? flushed : closed;
}

int bufferedWrite(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset)
{
    BufferedFile *buffered = self(file);
    const auto bytes = std::size_t(amount);
    const bool follows
        = buffered->size > 0 && offset == buffered->start + sqlite3_int64(buffered->size);
    if (!follows || buffered->size + bytes > BufferBytes) {
        if (const int rc = flush(file); rc != SQLITE_OK) return rc;
        if (bytes > BufferBytes)
            return buffered->real->pMethods->xWrite(buffered->real, data, amount, offset);
        buffered->start = offset;
    }
    if (!buffered->data) {
        buffered->data = static_cast<char *>(std::malloc(BufferBytes));
        if (!buffered->data)
            return buffered->real->pMethods->xWrite(buffered->real, data, amount, offset);
    }
    std::memcpy(buffered->data + buffered->size, data, bytes);
    buffered->size += bytes;
    return SQLITE_OK;
}

// Everything but a write sees the file as written so far.
int bufferedRead(sqlite3_file *file, void *data, int amount, sqlite3_int64 offset)
{
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xRead(real(file), data, amount, offset);
}

int bufferedTruncate(sqlite3_file *file, sqlite3_int64 size)
{
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xTruncate(real(file), size);
}

int bufferedSync(sqlite3_file *file, int flags)
{
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xSync(real(file), flags);
}

int bufferedFileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xFileSize(real(file), size);
}

int bufferedLock(sqlite3_file *file, int level)
{
    return real(file)->pMethods->xLock(real(file), level);
}

int bufferedUnlock(sqlite3_file *file, int level)
{
    return real(file)->pMethods->xUnlock(real(file), level);
}

int bufferedCheckReservedLock(sqlite3_file *file, int *reserved)
{
    return real(file)->pMethods->xCheckReservedLock(real(file), reserved);
}

int bufferedFileControl(sqlite3_file *file, int op, void *argument)
{
    if (const int rc = flush(file); rc != SQLITE_OK) return rc;
    return real(file)->pMethods->xFileControl(real(file), op, argument);
}

int bufferedSectorSize(sqlite3_file *file)
{
    return real(file)->pMethods->xSectorSize(real(file));
}

int bufferedDeviceCharacteristics(sqlite3_file *file)
{
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

// Version 1 of the methods: a log has no shared memory and is not mapped.
const sqlite3_io_methods BufferedMethods = {
    1,
    bufferedClose,
    bufferedRead,
    bufferedWrite,
    bufferedTruncate,
    bufferedSync,
    bufferedFileSize,
    bufferedLock,
    bufferedUnlock,
    bufferedCheckReservedLock,
    bufferedFileControl,
    bufferedSectorSize,
    bufferedDeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int bufferedOpen(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    // Every other file is the default VFS's own, in place.
    if (!(flags & SQLITE_OPEN_WAL)) return g_default->xOpen(g_default, name, file, flags, outFlags);
    BufferedFile *buffered = self(file);
    *buffered = {};
    buffered->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(file) + RealOffset);
    const int rc = g_default->xOpen(g_default, name, buffered->real, flags, outFlags);
    // SQLite closes a file that failed to open only when it has methods.
    buffered->base.pMethods = buffered->real->pMethods ? &BufferedMethods : nullptr;
    return rc;
}

// A rolled-back transaction's frames are abandoned: the next writer, of any
// connection, writes its own over them.
void dropBuffered(void *db)
{
    sqlite3_file *log = nullptr;
    if (sqlite3_file_control(static_cast<sqlite3 *>(db), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log)
            == SQLITE_OK
        && log && log->pMethods == &BufferedMethods)
        self(log)->size = 0;
}

} // namespace

void AdoptBufferedWal(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    int level = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        level = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    // 2 is FULL, 3 EXTRA.
    if (level < 2)
        throw EStorageError("its writer buffers the write-ahead log, which needs synchronous=FULL, "
                            "but PRAGMA synchronous reads back "
            + std::to_string(level));
    sqlite3_rollback_hook(db, dropBuffered, db);
}

const char *BufferedWalVfsName()
{
    static const char *const name = [] {
        static sqlite3_vfs vfs;
        g_default = sqlite3_vfs_find(nullptr);
        // The default's own fields, pAppData among them, for its functions.
        vfs = *g_default;
        vfs.zName = "snipwise-buffered-wal";
        vfs.szOsFile = int(RealOffset) + g_default->szOsFile;
        vfs.xOpen = bufferedOpen;
        vfs.pNext = nullptr;
        sqlite3_vfs_register(&vfs, 0);
        return vfs.zName;
    }();
    return name;
}

} // namespace snipwise::service
