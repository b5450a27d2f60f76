#pragma once

struct sqlite3;

namespace snipwise::service {

// The name of an SQLite VFS, registered on the first call, that is the
// default one except for the write-ahead logs its connections write: a commit
// writes each of its pages to the log as two writes, a frame header and the
// page, and this writes the whole run of them to the file in one system
// call when SQLite syncs the log (or reads it, sizes it, or cuts it) instead
// of two a page.
//
// The connection's commits must sync the log (synchronous=FULL): another
// connection may read a frame as soon as the commit is in the log's index,
// and only a sync puts the frames into the file before that.
const char *BufferedWalVfsName();

// Makes a connection opened on that VFS (in WAL mode) safe to use, or throws
// EStorageError (service rule 3 in docs/topics/service-rules.md): reads
// PRAGMA synchronous back and refuses less than FULL, and makes each rollback
// drop the frames still buffered, which would otherwise reach the log later,
// over frames another connection committed there after this one let go of
// its write lock.
void AdoptBufferedWal(sqlite3 *db);

} // namespace snipwise::service
