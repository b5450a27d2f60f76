/*
 * Reads a whole file into memory under a size bound. It checks the size fstat reports, then counts
 * the bytes it actually reads. Every failure returns through failed(), so a result with an error
 * never carries partial bytes.
 */
#include "core/ReadFile.h"

#include "core/FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace snipwise {

namespace {

ReadFileResult failed(ReadFileError error, int systemError = 0)
{
    ReadFileResult result;
    result.error = error;
    result.systemError = systemError;
    return result;
}

} // namespace

ReadFileResult ReadFile(const std::string &path, std::size_t maxSize, FileKinds kinds)
{
    const bool regularOnly = kinds == FileKinds::RegularOnly;
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (regularOnly ? O_NONBLOCK : 0);
    FileDescriptor file(::open(path.c_str(), flags));
    if (file.get() < 0) return failed(ReadFileError::Open, errno);

    ReadFileResult result;
    struct stat info
    {
    };
    if (::fstat(file.get(), &info) == 0) {
        if (regularOnly && S_ISDIR(info.st_mode)) return failed(ReadFileError::IsFolder, EISDIR);
        if (regularOnly && !S_ISREG(info.st_mode)) return failed(ReadFileError::NotRegular);
        if (S_ISREG(info.st_mode)) {
            if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maxSize)
                return failed(ReadFileError::TooLarge);
            result.bytes.reserve(static_cast<std::size_t>(info.st_size));
        }
    } else if (regularOnly) {
        return failed(ReadFileError::Open, errno);
    }

    // Read to the end, whatever the size said: the file may have changed since,
    // and some files report none.
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than reported as a failure.
            if (errno == EINTR) continue;
            return failed(ReadFileError::Read, errno);
        }
        if (got == 0) break;
        // bytes.size() never exceeds maxSize, because every append has passed this check, so the
        // subtraction cannot wrap. For example, with maxSize 100 and 90 bytes held, a chunk of 20
        // fails because 20 > 10.
        if (static_cast<std::size_t>(got) > maxSize - result.bytes.size())
            return failed(ReadFileError::TooLarge);
        result.bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return result;
}

} // namespace snipwise
